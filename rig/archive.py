"""What Debian's archive serves, by one rule: the newest version of a package
the archive serves, for an architecture and a release, is the newest one
that its lists name (across the suites an apt state was made with: the
release, its updates and its security fixes; backports only where asked)
and whose file its pool hands out. A mirror's index may name a file its
pool has not got (yet, or any more: during an archive update, or a security
archive that lists builds it does not carry), and then the next version
down is the one.

The lists are fetched once for every process that asks (lists()): kept in
CACHE/apt/ per suite and mirror, each architecture's fetched again when
its last fetch is MAX_AGE old. What a download taught is remembered in
CACHE/archive/served/, by the file's SHA-256 from the index, for MAX_AGE:
served, or not (and why). So no check asks the archive twice for the same
file, and the builds and the checks that judge them come to the same
answer. A file is downloaded once in a process (download()); what is taken
from it is kept by whoever took it (the kernels, the sysroots, the qemus),
and a package others take too is kept whole (rig/pool.py).
"""

import atexit
import hashlib
import os
import pathlib
import shutil
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from . import cache, debian, debs, mirror
from .cache import CACHE, MAX_AGE, Unavailable
from .debs import POOL

MEMO = CACHE / 'archive' / 'served'
LISTS = CACHE / 'apt'


class NoneServed(debian.AptFailed):
    """The lists name no version (listed False), or the archive serves none
    of them."""

    def __init__(self, text, listed=True):
        super().__init__(text)
        self.listed = listed


def _memo_path(record):
    key = record.get('SHA256') or ('%s_%s_%s' % (record['Package'], record['Version'], record.get('Architecture', '')))
    return MEMO / key.replace('/', '_').replace(':', '%3a')


def _remembered(record):
    """'' when the file was found served within MAX_AGE, the reason when it
    was found missing, None when not known."""
    try:
        path = _memo_path(record)
        if time.time() - path.stat().st_mtime < MAX_AGE:
            return path.read_text().strip()
    except OSError:
        pass
    return None


def _remember(record, why):
    """Best effort: a cache this user cannot write remembers nothing."""
    path = _memo_path(record)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        new = path.with_name(path.name + '.%d.new' % os.getpid())
        new.write_text(why + '\n')
        new.replace(path)
    except OSError:
        pass


_downloads = []
_lock = threading.Lock()
_fetching = {}          # a lock per file: threads that want it wait for one download


def _download_dir():
    """Where this process keeps what it downloaded, until it ends: in the
    cache's scratch space when it may write there (a file may be a
    kernel's 100 MB)."""
    with _lock:
        if not _downloads:
            try:
                CACHE.mkdir(parents=True, exist_ok=True)
                _downloads.append(pathlib.Path(tempfile.mkdtemp(dir=CACHE, prefix='.fetch-')))
            except OSError:
                _downloads.append(pathlib.Path(tempfile.mkdtemp(prefix='spidiag-fetch-')))
            atexit.register(shutil.rmtree, _downloads[0], True)
        return _downloads[0]


def _fresh(path):
    try:
        return time.time() - path.stat().st_mtime < MAX_AGE
    except OSError:
        return False


def lists(suite, arch, others=(), m=None, now=False):
    """An apt state (rig/debian.py) of the suite (with its updates and
    security fixes, but for a backports suite) and the architectures, on
    the cache's lists: those of an architecture are fetched when the cache
    has none, or none fetched within MAX_AGE (now: in any case, as the
    archive has them now; apt asks for a file only if it changed), under a
    lock (one fetch for every process asking at once). Where the cache
    cannot be written, on lists of its own, fetched. m: the mirror
    (mirror.mirror()'s by default). AptFailed when a fetch fails."""
    m = m or mirror.mirror()
    arches = [arch, *others]
    cache.check_layout()
    key = hashlib.sha256('\n'.join(mirror.source_lines(m, suite)).encode()).hexdigest()[:12]
    home = LISTS / ('%s-%s' % (suite, key))
    work = _download_dir() / 'apt' / ('%s-%s-%s' % (suite, key, '-'.join(arches)))
    try:
        (home / 'fetched').mkdir(parents=True, exist_ok=True)
        lock = open(home / '.lock', 'a')
    except OSError:
        apt = debian.Apt(work, arch, suite, m, others)
        apt.update()
        return apt
    with lock:
        cache.take(lock, 'the lists of %s' % suite)
        apt = debian.Apt(work, arch, suite, m, others, lists=home / 'lists')
        stale = [a for a in arches if now or not _fresh(home / 'fetched' / a)]
        if cache.offline():     # lists of any age serve; those never fetched cannot be had
            stale = [a for a in stale if not (home / 'fetched' / a).is_file()]
        if stale:
            apt.update(stale)
            for a in stale:
                (home / 'fetched' / a).write_text('')
    return apt


def _whole(record):
    """Whether POOL holds the record's file whole (the index's SHA-256)."""
    kept = POOL / debian.deb_name(record)
    return kept.is_file() and _sha256(kept) == record.get('SHA256')


def _sha256(path):
    with open(path, 'rb') as f:
        return hashlib.file_digest(f, 'sha256').hexdigest()


def download(apt, record, keep=False):
    """The record's .deb, downloaded once in this process (and remembered
    as served), whichever of its threads asks. keep: one kept whole for
    others too (rig/pool.py: the Debian roots, the package checks): taken
    from POOL, or kept there. AptFailed, remembered too, when the archive
    does not serve it."""
    where = _download_dir() / _memo_path(record).name
    with _lock:
        mine = _fetching.setdefault(where, threading.Lock())
    with mine:
        kept = POOL / debian.deb_name(record)
        whole = keep and _whole(record)
        if not any(where.glob('*.deb')):
            where.mkdir(exist_ok=True)
            if whole:
                shutil.copy(kept, where / kept.name)
            else:
                _download(apt, record, where)
        found = sorted(where.glob('*.deb'))[0]
        if keep:
            _keep(found, kept, whole)
        return found


def _download(apt, record, where):
    try:
        apt.download(record, where)
    except debian.AptFailed as e:
        shutil.rmtree(where)
        if isinstance(e, debian.Stalled) or _asked(apt, record) is not False:
            raise Unavailable(str(e)) from None
        _remember(record, 'missing: %s' % e)
        raise
    _remember(record, '')


def _keep(deb, kept, there):
    """deb, kept in POOL as kept, unless it is there (best effort: a cache
    this user cannot write keeps nothing)."""
    try:
        if not there:
            POOL.mkdir(parents=True, exist_ok=True)
            new = POOL / ('.%s.%d' % (kept.name, os.getpid()))
            shutil.copy(deb, new)
            new.replace(kept)
        debs.used([kept.name])
    except OSError:
        pass


def _asked(apt, record):
    """What the archive says of the record's file, asked without fetching
    it (HTTP HEAD): True when it serves it, False when it has not got it
    (404 or 410; a file: archive's file is not there; the lists name no such
    version), None when it was not reached, which teaches nothing."""
    if cache.offline():
        return None
    try:
        uri = apt.uri(record)
    except debian.Stalled:
        return None
    except debian.AptFailed:
        return False
    if uri.startswith('file:'):
        return pathlib.Path(urllib.parse.unquote(uri[len('file:'):])).exists()
    try:
        urllib.request.urlopen(urllib.request.Request(uri, method='HEAD'), timeout=60).close()
    except urllib.error.HTTPError as e:
        return False if e.code in (404, 410) else None
    except (OSError, ValueError):
        return None
    return True


def served(apt, records, files=False):
    """Whether the archive serves the file of every record: '' when it
    does, else why not. A file is downloaded only when the cache does not
    know, or files (they are wanted: download() then has them). A file POOL
    holds whole is only asked about, and taken from there."""
    for record in records:
        known, whole = _remembered(record), _whole(record)
        if known is None and whole:
            answer = _asked(apt, record)
            if answer is not None:
                known = '' if answer else 'missing: the archive no longer serves %s' % debian.deb_name(record)
                _remember(record, known)
        if known:
            return known
        if known == '' and not files:
            continue
        try:
            download(apt, record, keep=whole)
        except debian.AptFailed as e:
            return 'missing: %s' % e
    return ''


def newest(records):
    """Records newest first, by their Version in dpkg's order (a package's
    version listed in two suites, once)."""
    unique = {}
    for r in records:
        unique.setdefault((r['Package'], r.get('Architecture'), r['Version']), r)
    order = {v: n for n, v in enumerate(debian.newest_first(r['Version'] for r in unique.values()))}
    return sorted(unique.values(), key=lambda r: order[r['Version']])


def first_served(apt, records, files=False, needs=lambda record: [record], what='it'):
    """Of records (one package's versions, or several packages'), the
    newest whose files the archive serves; needs(record): the records whose
    files that takes (by default its own); files: download them (they are
    wanted). NoneServed when none."""
    records = newest(records)
    if not records:
        raise NoneServed('the lists name no %s' % what, listed=False)
    why = []
    for record in records:
        missing = served(apt, needs(record), files)
        if not missing:
            return record
        why.append('%s %s: %s' % (record['Package'], record['Version'], missing))
    raise NoneServed('the archive serves no version of %s that its lists name (%s)' % (what, '; '.join(why)))


def newest_served(apt, package, files=False):
    """The control fields of the newest version of package (NAME or
    NAME:ARCH) that the archive serves (files: downloaded, for download()).
    NoneServed when the lists name none, or none is served."""
    return first_served(apt, apt.records(package), files, what=package)


def unpack(apt, records, root):
    """The records' files, downloaded (once in this process), unpacked into
    root in the order given. AptFailed when the archive does not serve
    one."""
    debian.unpack([download(apt, r) for r in records], root)


def unpacked(apt, names, root):
    """The newest version of each package the archive serves, unpacked
    into root; their records."""
    records = [newest_served(apt, name, files=True) for name in names]
    unpack(apt, records, root)
    return records

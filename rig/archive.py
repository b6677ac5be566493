"""What Debian's archive serves, by one rule: the newest version of a package
the archive serves, for an architecture and a release, is the newest one
that its lists name (across the suites an apt state was made with: the
release, its updates and its security fixes; backports only where asked)
and whose file its pool hands out. A mirror's index may name a file its
pool has not got (yet, or any more: during an archive update, or a security
archive that lists builds it does not carry), and then the next version
down is the one.

What a download taught is remembered in CACHE/archive/served/, by the
file's SHA-256 from the index, for MAX_AGE: served, or not (and why). So no
check asks the archive twice for the same file, and the builds and the
checks that judge them come to the same answer.
"""

import atexit
import os
import pathlib
import shutil
import tempfile
import time

from . import debian
from .cache import CACHE, MAX_AGE

MEMO = CACHE / 'archive' / 'served'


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


def spec(record):
    """How apt-get download names the version of a record: NAME:ARCH=VERSION
    (NAME=VERSION for an arch-independent package)."""
    arch = record.get('Architecture', 'all')
    return '%s%s=%s' % (record['Package'], '' if arch == 'all' else ':' + arch, record['Version'])


_downloads = []


def _download_dir():
    """Where this process keeps what it downloaded, until it ends: in the
    cache's scratch space when it may write there (a file may be a
    kernel's 100 MB)."""
    if not _downloads:
        try:
            CACHE.mkdir(parents=True, exist_ok=True)
            _downloads.append(pathlib.Path(tempfile.mkdtemp(dir=CACHE, prefix='.fetch-')))
        except OSError:
            _downloads.append(pathlib.Path(tempfile.mkdtemp(prefix='spidiag-fetch-')))
        atexit.register(shutil.rmtree, _downloads[0], True)
    return _downloads[0]


def download(apt, record):
    """The record's .deb, downloaded once in this process (and remembered
    as served). AptFailed, remembered too, when the archive does not serve
    it."""
    where = _download_dir() / _memo_path(record).name
    found = sorted(where.glob('*.deb'))
    if found:
        return found[0]
    where.mkdir(exist_ok=True)
    try:
        apt.run('apt-get', 'download', spec(record), cwd=where)
    except debian.AptFailed as e:
        shutil.rmtree(where)
        _remember(record, 'missing: %s' % e)
        raise
    _remember(record, '')
    return sorted(where.glob('*.deb'))[0]


def served(apt, records, files=False):
    """Whether the archive serves the file of every record: '' when it
    does, else why not. A file is downloaded only when the cache does not
    know, or files (they are wanted: download() then has them)."""
    for record in records:
        known = _remembered(record)
        if known:
            return known
        if known == '' and not files:
            continue
        try:
            download(apt, record)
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

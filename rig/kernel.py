"""A kernel line's boot files, fetched from Debian's archive and cached.

Each kernel line comes from its suite (with its updates and security fixes)
through a private apt state (rig/debian.py), whatever the host runs. The
cache ($SPIDIAG_BOARD_CACHE, default /var/cache/spidiag-test) keeps, per
board and kernel line, only what boots the newest kernel package the
archive serves (its lists may name a newer one whose file it no longer has):
BOARD/LINE/PACKAGE_VERSION/ with the kernel, busybox, the modules the board
loads (uncompressed, in load order), the device tree it names and a
manifest. A kernel line is looked up again when its last look is more than a
day old ($SPIDIAG_KERNEL_MAX_AGE hours), a look that found none served too;
older versions, and the kernel lines the board's descriptor no longer names,
are then removed.
"""

import dataclasses
import fcntl
import gzip
import json
import lzma
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time

from . import debian

CACHE = pathlib.Path(os.environ.get('SPIDIAG_BOARD_CACHE', '/var/cache/spidiag-test'))
MAX_AGE = float(os.environ.get('SPIDIAG_KERNEL_MAX_AGE', '24')) * 3600


class Unavailable(Exception):
    """What this host lacks to fetch a kernel (the network, a mirror, the
    right to write the cache): a reason to skip, not a failure."""


class NotServed(Unavailable):
    """The archive was asked, and serves none of the versions its lists
    name (each download failed): remembered, and not asked again until the
    last look is MAX_AGE old."""


class BadPackage(Exception):
    """A kernel line whose packages are not in the archive, or lack what
    the board boots: a failure."""


@dataclasses.dataclass(frozen=True)
class BootFiles:
    """What a kernel line boots, as kept in the cache."""
    directory: pathlib.Path
    package: str                # linux-image-6.1.0-58-arm64
    version: str                # 6.1.194-1
    release: str                # 6.1.0-58-arm64, as uname -r says
    modules: tuple              # in load order, without .ko
    busybox_version: str        # of busybox-static, from the same suite
    source: str                 # what they were taken for (_source)

    @property
    def image(self):
        return self.directory / 'kernel'

    @property
    def busybox(self):
        return self.directory / 'busybox'

    def module(self, name):
        return self.directory / 'modules' / (name + '.ko')


def say(text):
    print('== board: ' + text, file=sys.stderr, flush=True)


def _normal(module):
    """A module's name as the kernel compares them: - and _ alike."""
    return module.replace('-', '_')


def _kernel_of(fields):
    """The linux-image package a metapackage's record depends on, or None."""
    for alternative in fields.get('Depends', '').split(','):
        name = alternative.split('|')[0].split()[0] if alternative.strip() else ''
        if name.startswith('linux-image-'):
            return name
    return None


def _candidates(apt, board, line):
    """Every kernel package the kernel line's metapackage depends on in one
    of its versions the lists have (the suite, its updates, its security
    fixes), as (package, version), newest first: an index may list a
    version whose file the archive's pool no longer serves, and then the
    next one is taken. The lists are fetched: a package they lack is a fault
    of the descriptor, not of the host."""
    meta = line.metapackage(board.flavour)
    records = apt.records(meta)
    if not records:
        raise BadPackage('%s has no package %s for %s' % (line.suite, meta, board.arch))
    kernels = {}
    for fields in records:
        kernel = _kernel_of(fields)
        if kernel is None:
            continue
        for image in apt.records(kernel):
            kernels[image['Version']] = kernel
    if not kernels:
        raise BadPackage('%s (%s, %s) depends on no linux-image package there' % (meta, line.suite, board.arch))
    return [(kernels[v], v) for v in debian.newest_first(kernels)]


def _modinfo_depends(path):
    """The modules a .ko needs, from its .modinfo section ("depends=a,b")."""
    m = re.search(rb'(?:^|\0)depends=([^\0]*)\0', path.read_bytes())
    return [d for d in m.group(1).decode().split(',') if d] if m else []


def _extract(board, root, directory):
    """Take from the unpacked kernel and busybox packages (root) only what
    the board boots, into directory. Returns the kernel's release and the
    modules in load order."""
    images = sorted((root / 'boot').glob(board.image + '-*'))
    if not images:
        raise BadPackage('no /boot/%s-* in the kernel package' % board.image)
    release = images[0].name[len(board.image) + 1:]
    image = images[0].read_bytes()
    # An arm64 Image is kept gzip-compressed, a third of its size: qemu
    # unpacks it when it loads it.
    if image[0x38:0x3c] == b'ARM\x64':
        image = gzip.compress(image, compresslevel=6, mtime=0)
    (directory / 'kernel').write_bytes(image)
    for candidate in ('bin/busybox', 'usr/bin/busybox'):
        if (root / candidate).is_file():
            shutil.copy(root / candidate, directory / 'busybox')
            break
    else:
        raise BadPackage('no busybox in busybox-static')
    if board.device_tree not in ('', 'qemu'):
        found = sorted(root.glob('usr/lib/linux-image-*/**/' + board.device_tree))
        if not found:
            raise BadPackage('no %s in the kernel package' % board.device_tree)
        shutil.copy(found[0], directory / board.device_tree)

    # Modules: each wanted one after those it depends on; one built into the
    # kernel needs no loading. Both .ko and .ko.xz (Debian 13) are taken,
    # and kept uncompressed: busybox's insmod may not read xz.
    moddir = next((d for d in (root / 'lib' / 'modules' / release, root / 'usr' / 'lib' / 'modules' / release)
                   if d.is_dir()), root / 'lib' / 'modules' / release)
    files = {_normal(re.sub(r'\.ko(\.xz)?$', '', p.name)): p for p in moddir.rglob('*.ko*')}
    builtin = set()
    if (moddir / 'modules.builtin').is_file():
        for name in (moddir / 'modules.builtin').read_text().split():
            builtin.add(_normal(re.sub(r'\.ko$', '', name.rsplit('/', 1)[-1])))
    order = []
    (directory / 'modules').mkdir()

    def add(name):
        key = _normal(name)
        if key in builtin or key in order:
            return
        if key not in files:
            raise BadPackage('no module %s in the kernel package, nor built in' % name)
        target = directory / 'modules' / (key + '.ko')
        data = files[key].read_bytes()
        target.write_bytes(lzma.decompress(data) if files[key].name.endswith('.xz') else data)
        for dependency in _modinfo_depends(target):
            add(dependency)
        order.append(key)

    for name in board.modules:
        add(name)
    return release, order


def _entry(directory):
    manifest = directory / 'manifest.json'
    if not manifest.is_file():
        return None
    m = json.loads(manifest.read_text())
    return BootFiles(directory, m['package'], m['version'], m['release'], tuple(m['modules']), m['busybox'],
                     m.get('source', ''))


def _source(board, line):
    """What a kernel line's files are taken for: its metapackage and
    architecture, the image, device tree and modules the board boots.
    Cached files taken for another (the descriptor changed) are not the
    kernel line's."""
    return ' '.join([line.metapackage(board.flavour), board.arch, board.image, board.device_tree or '-',
                     ','.join(board.modules) or '-'])


def _current(line_dir):
    try:
        return _entry(line_dir / (line_dir / 'current').read_text().strip())
    except OSError:
        return None


def looked_up(home, looked, current, fetch_into, what):
    """What the cache directory home holds: current(), the entry there or
    None, while the archive was asked within MAX_AGE (the file looked says
    when, and what it said when it served nothing: NotServed); else
    fetch_into(scratch), under home's lock (boots that need the same files
    may start together), in a scratch directory that goes afterwards. Where
    fetching cannot be done here (Unavailable), the entry there still
    serves. what: what is fetched, for the error."""
    try:
        home.mkdir(parents=True, exist_ok=True)
        lock = open(home / '.lock', 'a')
    except OSError:
        found = current()
        if found:
            return found
        raise Unavailable('no %s in %s, and no right to fetch it there (run as root once)' % (what, home)) from None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = current()
        looked = home / looked
        if looked.is_file() and time.time() - looked.stat().st_mtime < MAX_AGE:
            if found:
                return found
            said = looked.read_text().strip()
            if said:
                raise NotServed('%s (asked within %g hours)' % (said, MAX_AGE / 3600))
        for old in CACHE.glob('.fetch-*'):      # what a killed fetch left a day ago or more
            if time.time() - old.stat().st_mtime > 86400:
                shutil.rmtree(old, ignore_errors=True)
        try:
            with tempfile.TemporaryDirectory(dir=CACHE, prefix='.fetch-') as scratch:
                entry = fetch_into(pathlib.Path(scratch))
        except Unavailable as e:
            if isinstance(e, NotServed):
                looked.write_text(str(e) + '\n')
            if not found:
                raise
            say('%s; using the cached %s' % (e, what))
            return found
        looked.write_text('')
        return entry


def fetch(board, line):
    """The kernel line's boot files, fetched when the cache has none, or
    when the archive was last asked more than MAX_AGE ago and has a newer
    kernel."""
    line_dir = CACHE / board.name / line.label

    def current():
        entry = _current(line_dir)
        return entry if entry and entry.source == _source(board, line) else None

    def fetch_into(scratch):
        say('looking up %s in %s (%s) for the %s board' % (line.metapackage(board.flavour), line.suite,
                                                            board.arch, board.name))
        return _fetch_into(board, line, line_dir, scratch)

    return looked_up(line_dir, 'looked-up', current, fetch_into, '%s %s kernel' % (board.name, line.name))


def _fetch_into(board, line, line_dir, scratch):
    try:
        apt = debian.Apt(scratch / 'apt', board.arch, line.suite, debian.mirror())
        apt.update()
    except (debian.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    busybox = apt.fields('busybox-static')
    if busybox is None:
        raise BadPackage('%s has no busybox-static for %s' % (line.suite, board.arch))
    candidates = _candidates(apt, board, line)
    for n, (kernel, version) in enumerate(candidates):
        key = '%s_%s' % (kernel, version)
        entry = _entry(line_dir / key)
        if entry is not None and entry.busybox_version == busybox['Version'] \
                and entry.source == _source(board, line):
            break
        try:
            entry = _fetch_version(board, line, apt, kernel, version, busybox['Version'], line_dir / key, scratch)
            break
        except debian.AptFailed as e:
            if n + 1 == len(candidates):
                raise NotServed('the archive serves none of the kernel packages of %s that its lists name (%s): %s' % (
                    line.metapackage(board.flavour), ', '.join(v for _, v in candidates), e)) from None
            say('%s %s cannot be had (%s); trying %s %s' % (kernel, version, e, *candidates[n + 1]))
    if n:
        say('took %s %s, the newest of %s that can be had' % (kernel, version, line.metapackage(board.flavour)))
    # Only the newest version that can be had stays, and only the board's
    # kernel lines.
    for old in line_dir.iterdir():
        if old.is_dir() and old.name != key:
            shutil.rmtree(old)
    for old in line_dir.parent.iterdir():
        if old.is_dir() and old.name not in [k.label for k in board.kernels]:
            shutil.rmtree(old, ignore_errors=True)
    (line_dir / 'current').write_text(key + '\n')
    return entry


def _fetch_version(board, line, apt, kernel, version, busybox, target, scratch):
    """Download one version of the kernel package and busybox-static, and
    keep what the board boots in target. AptFailed when the archive does
    not serve that kernel package."""
    say('fetching %s %s and busybox-static %s (%s)' % (kernel, version, busybox, board.arch))
    debs = scratch / 'deb'
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir()
    apt.run('apt-get', 'download', '%s=%s' % (kernel, version), cwd=debs)
    try:
        apt.run('apt-get', 'download', 'busybox-static=' + busybox, cwd=debs)
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    root = scratch / 'root'
    shutil.rmtree(root, ignore_errors=True)
    debian.unpack_debs(debs, root)
    new = target.with_name(target.name + '.new')
    shutil.rmtree(new, ignore_errors=True)
    new.mkdir(parents=True)
    release, modules = _extract(board, root, new)
    (new / 'manifest.json').write_text(json.dumps(
        {'package': kernel, 'version': version, 'release': release, 'modules': modules,
         'busybox': busybox, 'source': _source(board, line)}, indent=1) + '\n')
    shutil.rmtree(target, ignore_errors=True)
    new.rename(target)
    return _entry(target)

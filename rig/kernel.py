"""A kernel line's boot files, fetched from Debian's archive and cached.

Which kernel: every version of every linux-image-V-FLAVOUR package (V the
kernel's version, FLAVOUR the board's, rt-FLAVOUR on an rt line) that the
line's suites list is a candidate, and the newest whose files the archive
serves is the one (rig/archive.py): the image package and, from Linux 7
on, the packages of the same version it depends on, which hold the kernel,
its modules and its device trees (rig/kernelfiles.py). The metapackage
linux-image-FLAVOUR says only which source package the line's kernels come
from: a mirror's index may name, through it, a kernel its pool does not
serve.

The packages come through apt on the cache's lists (rig/archive.py),
whatever the host runs: a line's suite with its updates and security
fixes, or its backports suite alone; busybox-static from the release's own
suites. The cache (rig/cache.py) keeps, per board and kernel line, only
what boots the kernel chosen: BOARD/LINE/PACKAGE_VERSION/ with the kernel,
busybox, the modules the board loads (uncompressed, in load order), the
device tree it names and a manifest. A kernel line is looked up again when
its last look is more than a day old, a look that found none served too;
older versions, and the kernel lines the board's descriptor no longer
names, are then removed.
"""

import dataclasses
import json
import pathlib
import re
import shutil

from . import archive, debian, kernelfiles
from .cache import CACHE, BadPackage, NotServed, Unavailable, looked_up, say  # noqa: F401 (the rig's errors)

# A kernel's version in its package's name: 6.1.0-58 (Debian 12),
# 6.12.113+deb13, 6.12.115+deb13.1, 7.3.4+deb13 (not 6.12 alone, a
# metapackage's).
KERNEL_VERSION = r'\d+\.\d+\.\d+(?:-\d+|\+[a-z0-9.]+)'


@dataclasses.dataclass(frozen=True)
class BootFiles:
    """What a kernel line boots, as kept in the cache."""
    directory: pathlib.Path
    package: str                # linux-image-6.1.0-58-arm64
    version: str                # 6.1.194-1
    release: str                # 6.1.0-58-arm64, as uname -r says
    modules: tuple              # in load order, without .ko
    busybox_version: str        # of busybox-static, from the same release
    source: str                 # what they were taken for (_source)

    @property
    def image(self):
        return self.directory / 'kernel'

    @property
    def busybox(self):
        return self.directory / 'busybox'

    def module(self, name):
        return self.directory / 'modules' / (name + '.ko')


def _entry(directory):
    manifest = directory / 'manifest.json'
    if not manifest.is_file():
        return None
    m = json.loads(manifest.read_text())
    return BootFiles(directory, m['package'], m['version'], m['release'], tuple(m['modules']), m['busybox'],
                     m.get('source', ''))


def _source(board, line):
    """What a kernel line's files are taken for: its suite, the packages'
    flavour and architecture, the device tree and modules the board boots.
    Cached files taken for another (the descriptor changed) are not the
    kernel line's."""
    return ' '.join([line.suite, line.flavour(board.flavour), board.arch, board.device_tree or '-',
                     ','.join(board.modules) or '-'])


def _current(line_dir):
    try:
        return _entry(line_dir / (line_dir / 'current').read_text().strip())
    except OSError:
        return None


def candidates(apt, board, line):
    """The records of every linux-image-V-FLAVOUR version the lists name,
    of the source package the line's metapackage comes from where the lists
    name that: a release may carry a newer kernel beside its own, to be
    chosen by name (Debian 12 lists linux-6.12's as well as linux's 6.1),
    and the line is the release's own."""
    pattern = re.compile(r'linux-image-%s-%s' % (KERNEL_VERSION, re.escape(line.flavour(board.flavour))))
    sources = {debian.source_of(r)[0] for r in apt.records(line.metapackage(board.flavour))}
    return [r for name in apt.names('linux-image-') if pattern.fullmatch(name) for r in apt.records(name)
            if not sources or debian.source_of(r)[0] in sources]


def with_parts(apt, record):
    """An image package's record and those of the packages of the same
    version it depends on (Linux 7's linux-binary, -modules and -base): what
    it takes to boot it. A part the lists lack at that version stands as a
    record that cannot be downloaded."""
    parts = [record]
    for alternative in record.get('Depends', '').split(','):
        m = re.fullmatch(r'\s*(linux-[^\s(|]+)\s*\(=\s*([^)\s]+)\)\s*', alternative)
        if m and m.group(2) == record['Version']:
            listed = [r for r in apt.records(m.group(1)) if r['Version'] == record['Version']]
            parts.append(listed[0] if listed else {'Package': m.group(1), 'Version': record['Version'],
                                                   'Architecture': record.get('Architecture', 'all')})
    return parts


def fetch(board, line):
    """The kernel line's boot files, fetched when the cache has none, or
    when the archive was last asked more than a day ago and has a newer
    kernel."""
    line_dir = CACHE / board.name / line.label

    def current():
        entry = _current(line_dir)
        return entry if entry and entry.source == _source(board, line) else None

    def fetch_into(scratch):
        say('looking up linux-image-V-%s in %s (%s) for the %s board' % (
            line.flavour(board.flavour), line.suite, board.arch, board.name))
        return _fetch_into(board, line, line_dir, scratch)

    return looked_up(line_dir, 'looked-up', current, fetch_into, '%s %s kernel' % (board.name, line.name))


def _key(record):
    return '%s_%s' % (record['Package'], record['Version'])


def _fetch_into(board, line, line_dir, scratch):
    try:
        apt = archive.lists(line.suite, board.arch)
        release_apt = archive.lists(line.release, board.arch) if line.backports else apt
        busybox = archive.newest_served(release_apt, 'busybox-static')
    except (debian.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    listed = candidates(apt, board, line)
    if not listed:
        raise BadPackage('%s lists no linux-image-V-%s for %s' % (line.suite, line.flavour(board.flavour), board.arch))

    def cached(record):
        entry = _entry(line_dir / _key(record))
        return entry is not None and entry.busybox_version == busybox['Version'] \
            and entry.source == _source(board, line)

    try:
        chosen = archive.first_served(apt, listed, True, lambda r: [] if cached(r) else with_parts(apt, r),
                                      'linux-image-V-%s' % line.flavour(board.flavour))
    except archive.NoneServed as e:
        raise NotServed(str(e)) from None
    newest = archive.newest(listed)[0]
    if chosen is not newest:
        say('took %s %s, the newest kernel of %s the archive serves (its lists name %s %s too)' % (
            chosen['Package'], chosen['Version'], line.suite, newest['Package'], newest['Version']))
    target = line_dir / _key(chosen)
    if not cached(chosen):
        say('fetched %s %s and busybox-static %s (%s)' % (chosen['Package'], chosen['Version'],
                                                           busybox['Version'], board.arch))
        try:
            debs = [archive.download(apt, r) for r in with_parts(apt, chosen)] + \
                [archive.download(release_apt, busybox)]
        except debian.AptFailed as e:
            raise Unavailable(str(e)) from None
        _unpack(board, line, debs, chosen, busybox, scratch / 'root', target)
    # Only the kernel chosen stays, and only the board's kernel lines.
    for old in line_dir.iterdir():
        if old.is_dir() and old.name != target.name:
            shutil.rmtree(old)
    for old in line_dir.parent.iterdir():
        if old.is_dir() and old.name not in [k.label for k in board.kernels]:
            shutil.rmtree(old, ignore_errors=True)
    (line_dir / 'current').write_text(target.name + '\n')
    return _entry(target)


def _unpack(board, line, debs, image, busybox, root, target):
    """Unpack the packages and keep what the board boots in target."""
    debian.unpack(debs, root)
    new = target.with_name(target.name + '.new')
    shutil.rmtree(new, ignore_errors=True)
    new.mkdir(parents=True)
    release, modules = kernelfiles.extract(board, root, new)
    (new / 'manifest.json').write_text(json.dumps(
        {'package': image['Package'], 'version': image['Version'], 'release': release, 'modules': modules,
         'busybox': busybox['Version'], 'source': _source(board, line)}, indent=1) + '\n')
    shutil.rmtree(target, ignore_errors=True)
    new.rename(target)

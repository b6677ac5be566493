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
whatever the host runs: a line's suite with its updates and security fixes,
or its backports suite alone; busybox-static from the release's own suites.
The cache (rig/cache.py) keeps what boots the kernel chosen once, for every
board of its flavour and architecture:

    kernel-lines/LINE_FLAVOUR_ARCH/   the line's look at the archive
                                      (looked-up) and what it boots
                                      (current: a kernel and a busybox)
    kernels/PACKAGE_VERSION/          the kernel, its config, and the
                                      modules and device trees that the
                                      boards of the flavour (boards/, and
                                      the one asking) load and name, with
                                      a manifest (rig/kernelfiles.py)
    busybox/VERSION_ARCH/busybox      from busybox-static

A kernel line is looked up again when its last look is more than a day old,
a look that found none served too. A kernel or busybox no line boots any
more is removed once it has been kept a day; so is a line no board names
that nobody looked up within the day. A board that needs a module or device
tree its line's kernel was not taken with (its descriptor changed) has the
kernel taken again.
"""

import dataclasses
import json
import os
import pathlib
import re
import shutil
import tempfile
import time

from . import archive, cache, debian, descriptor, kernelfiles, mirror
from .cache import CACHE, BadPackage, NotServed, Unavailable, looked_up, say  # noqa: F401 (the rig's errors)

# A kernel's version in its package's name: 6.1.0-58 (Debian 12),
# 6.12.113+deb13, 6.12.115+deb13.1, 7.3.4+deb13 (not 6.12 alone, a
# metapackage's).
KERNEL_VERSION = r'\d+\.\d+\.\d+(?:-\d+|\+[a-z0-9.]+)'

LINES = CACHE / 'kernel-lines'
KERNELS = CACHE / 'kernels'
BUSYBOX = CACHE / 'busybox'


@dataclasses.dataclass(frozen=True)
class BootFiles:
    """What a board boots on a kernel line, as kept in the cache."""
    directory: pathlib.Path     # the kernel's: kernels/PACKAGE_VERSION
    package: str                # linux-image-6.1.0-58-arm64
    version: str                # 6.1.194-1
    release: str                # 6.1.0-58-arm64, as uname -r says
    modules: tuple              # the board's, in load order, without .ko
    busybox: pathlib.Path

    @property
    def image(self):
        return self.directory / 'kernel'

    def module(self, name):
        return self.directory / 'modules' / (name + '.ko')


def _kept(kernel_dir):
    """What was taken from a kernel's packages (kernelfiles.extract), or
    None."""
    try:
        return json.loads((kernel_dir / 'manifest.json').read_text())
    except (OSError, ValueError):
        return None


def _boot_files(board, kernel_dir, busybox_dir):
    """The board's files of a kept kernel and busybox; None when they are
    not there, or the kernel was not taken with what the board needs
    (BadPackage when its packages lack it)."""
    kept = _kept(kernel_dir)
    modules = kernelfiles.boots(board, kept) if kept else None
    if modules is None or not (busybox_dir / 'busybox').is_file():
        return None
    return BootFiles(kernel_dir, kept['package'], kept['version'], kept['release'], tuple(modules),
                     busybox_dir / 'busybox')


def _line_key(board, line):
    """A kernel line of a flavour and architecture, as the cache names it:
    bookworm_rt-arm64_arm64."""
    return '%s_%s_%s' % (line.suite, line.flavour(board.flavour), board.arch)


def _current(home, board):
    """The board's files of what the kernel line at home boots, or None."""
    try:
        now = json.loads((home / 'current').read_text())
    except (OSError, ValueError):
        return None
    return _boot_files(board, KERNELS / now['kernel'], BUSYBOX / now['busybox'])


def _flavour_boards(board):
    """The boards that boot the same kernel packages as board: it, and those
    of boards/ of its flavour and architecture."""
    try:
        others = descriptor.all_boards()
    except descriptor.DescriptorError:
        others = []
    return [board] + [b for b in others if (b.arch, b.flavour) == (board.arch, board.flavour) and b != board]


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
    """The board's files of the kernel line, fetched when the cache has
    none, or when the archive was last asked more than a day ago and has a
    newer kernel."""
    home = LINES / _line_key(board, line)

    def fetch_into(scratch):
        say('looking up linux-image-V-%s in %s (%s) for the %s board' % (
            line.flavour(board.flavour), line.suite, board.arch, board.name))
        return _fetch_into(board, line, home, scratch)

    return looked_up(home, 'looked-up', lambda: _current(home, board), fetch_into,
                     '%s %s kernel' % (board.name, line.name))


def _key(record):
    return '%s_%s' % (record['Package'], record['Version'])


def _fetch_into(board, line, home, scratch):
    try:
        apt = archive.lists(line.suite, board.arch)
        release_apt = archive.lists(line.release, board.arch) if line.backports else apt
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    listed = candidates(apt, board, line)
    if not listed:
        raise BadPackage('%s lists no linux-image-V-%s for %s' % (line.suite, line.flavour(board.flavour), board.arch))

    def taken(record):
        """Whether the cache has what the board boots of that kernel."""
        kept = _kept(KERNELS / _key(record))
        return kept is not None and kernelfiles.boots(board, kept) is not None

    try:
        chosen = archive.first_served(apt, listed, True, lambda r: [] if taken(r) else with_parts(apt, r),
                                      'linux-image-V-%s' % line.flavour(board.flavour))
    except archive.NoneServed as e:
        raise NotServed(str(e)) from None
    newest = archive.newest(listed)[0]
    if chosen is not newest:
        say('took %s %s, the newest kernel of %s the archive serves (its lists name %s %s too)' % (
            chosen['Package'], chosen['Version'], line.suite, newest['Package'], newest['Version']))
    kernel_dir = KERNELS / _key(chosen)
    try:
        if not taken(chosen):
            _take_kernel(board, [archive.download(apt, r) for r in with_parts(apt, chosen)], chosen,
                         scratch / 'root', kernel_dir)
        busybox_dir = _take_busybox(release_apt, board.arch, scratch / 'busybox')
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    _replace(home / 'current', json.dumps({'kernel': kernel_dir.name, 'busybox': busybox_dir.name}) + '\n')
    _prune(home)
    return _boot_files(board, kernel_dir, busybox_dir)


def _replace(path, text):
    """Write a file whole: whoever reads it at the same time reads the old
    or the new."""
    new = path.with_name(path.name + '.new')
    new.write_text(text)
    new.replace(path)


def _take_kernel(board, debs, image, root, target):
    """Unpack a kernel's packages and keep in target what the boards of its
    flavour boot."""
    boards = _flavour_boards(board)
    say('taking %s %s for the %s board%s' % (image['Package'], image['Version'], ', '.join(b.name for b in boards),
                                             's' if len(boards) > 1 else ''))
    debian.unpack(debs, root)
    new = target.with_name(target.name + '.new')
    shutil.rmtree(new, ignore_errors=True)
    new.mkdir(parents=True)
    kept = kernelfiles.extract(root, new, [m for b in boards for m in b.modules], [b.device_tree for b in boards])
    (new / 'manifest.json').write_text(json.dumps(
        dict(kept, package=image['Package'], version=image['Version'], arch=board.arch), indent=1) + '\n')
    shutil.rmtree(target, ignore_errors=True)
    new.rename(target)
    shutil.rmtree(root)


def busybox(release, arch):
    """The newest busybox-static's busybox of a release and architecture
    that the archive serves (the guest's userland of another architecture
    than its kernel's: 32-bit Arm on the arm64 board), from the cache or
    fetched into it: its path."""
    try:
        apt = archive.lists(release, arch)
        record = archive.newest_served(apt, 'busybox-static')
    except archive.NoneServed as e:
        raise NotServed(str(e)) from None
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    kept = BUSYBOX / ('%s_%s' % (record['Version'].replace(':', '%3a'), arch)) / 'busybox'
    if kept.is_file():          # read where the cache cannot be written too
        try:
            os.utime(kept.parent)       # in use: no line boots it, and _prune() keeps it for a day from now
        except OSError:
            pass
        return kept
    try:
        with tempfile.TemporaryDirectory(dir=CACHE, prefix='.fetch-') as scratch:
            return _take_busybox(apt, arch, pathlib.Path(scratch) / 'busybox') / 'busybox'
    except archive.NoneServed as e:
        raise NotServed(str(e)) from None
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    except OSError as e:
        raise Unavailable('no busybox-static %s of %s in the cache, and no right to write it there (run as root '
                          'once): %s' % (record['Version'], arch, e)) from None


def _take_busybox(apt, arch, root):
    """The newest busybox-static's busybox the archive serves (apt: the
    release's), kept once for every kernel line of its release and
    architecture: its directory. Looked for under a lock: lines asking at
    once download it once."""
    BUSYBOX.mkdir(parents=True, exist_ok=True)
    with open(BUSYBOX / '.lock', 'a') as lock:
        cache.take(lock, 'busybox-static')
        record = archive.newest_served(apt, 'busybox-static')
        newest = archive.newest(apt.records('busybox-static'))[0]
        if newest['Version'] != record['Version']:
            say('took busybox-static %s, the newest of %s for %s the archive serves (its lists name %s too)'
                % (record['Version'], apt.suite, arch, newest['Version']))
        target = BUSYBOX / ('%s_%s' % (record['Version'].replace(':', '%3a'), arch))
        if (target / 'busybox').is_file():
            return target
        debian.unpack([archive.download(apt, record)], root)
        found = next((root / p for p in ('bin/busybox', 'usr/bin/busybox') if (root / p).is_file()), None)
        if found is None:
            raise BadPackage('no busybox in busybox-static %s' % record['Version'])
        new = target.with_name(target.name + '.new')
        shutil.rmtree(new, ignore_errors=True)
        new.mkdir()
        shutil.copy(found, new / 'busybox')
        new.rename(target)
        shutil.rmtree(root)
        return target


def _prune(home):
    """Remove the kernels and busyboxes no kernel line boots once they have
    been kept for MAX_AGE (one just taken for another line may not be named
    by it yet), and the kernel lines no board names that nobody looked up
    within MAX_AGE (but home, the one asking)."""
    try:
        named = {_line_key(b, k) for b in descriptor.all_boards() for k in b.kernels}
    except descriptor.DescriptorError:
        named = None
    booted = set()
    for line_dir in sorted(LINES.iterdir()):
        looked = line_dir / 'looked-up'
        if named is not None and line_dir != home and line_dir.name not in named and \
                (not looked.is_file() or time.time() - looked.stat().st_mtime > cache.MAX_AGE):
            shutil.rmtree(line_dir, ignore_errors=True)
            continue
        try:
            now = json.loads((line_dir / 'current').read_text())
            booted |= {KERNELS / now['kernel'], BUSYBOX / now['busybox']}
        except (OSError, ValueError, KeyError):
            pass
    for top in (KERNELS, BUSYBOX):
        for old in top.iterdir():
            if old.is_dir() and old not in booted and time.time() - old.stat().st_mtime > cache.MAX_AGE:
                shutil.rmtree(old, ignore_errors=True)

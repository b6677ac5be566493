"""Debian's qemu user-mode emulators: qemu-arm, qemu-aarch64, qemu-riscv64,
qemu-i386 and qemu-x86_64, each of which runs one Linux program of its
architecture on this host, on the CPU named by `-cpu NAME`.

They come from the host release's package whose emulators are static
programs (qemu-user-static; qemu-user where that is the one), through apt
on the cache's lists (rig/archive.py), and are kept as
CACHE/qemu-user/PACKAGE_VERSION/bin/ with a manifest: only the emulator
binaries, nothing else of the package. The package is looked up again when
the last look is more than a day old (cache.looked_up); older versions are
then removed. They are called by path: never installed on the host, never
registered with binfmt_misc (a registration would change how the host runs
every foreign program).

    python3 -B -m rig.usermode      fetches them if need be; prints the
                                    package, its version and the directory
"""

import dataclasses
import json
import pathlib
import shutil
import sys

from . import archive, builds, debian, elf, mirror
from .cache import CACHE, Unavailable, looked_up, say

# The emulator of each Debian architecture the release ships.
BINARIES = {'arm64': 'qemu-aarch64', 'armel': 'qemu-arm', 'armhf': 'qemu-arm', 'riscv64': 'qemu-riscv64',
            'i386': 'qemu-i386', 'amd64': 'qemu-x86_64'}
# Where to find them, in this order: Debian 12's qemu-user-static holds
# static qemu-ARCH-static programs; a release whose qemu-user itself is
# static may keep qemu-user-static only as a name for it.
PACKAGES = ('qemu-user-static', 'qemu-user')
HOME = CACHE / 'qemu-user'


@dataclasses.dataclass(frozen=True)
class Emulators:
    """The emulators as kept in the cache."""
    directory: pathlib.Path
    package: str                # qemu-user-static
    version: str                # 1:7.2+dfsg-7+deb12u18+b3, Debian's

    def binary(self, arch):
        """The emulator of a Debian architecture (a key of BINARIES)."""
        return self.directory / 'bin' / BINARIES[arch]


def _entry(directory):
    """The emulators kept in directory, or None when it lacks any of them."""
    try:
        m = json.loads((directory / 'manifest.json').read_text())
    except (OSError, ValueError):
        return None
    entry = Emulators(directory, m['package'], m['version'])
    return entry if all(entry.binary(a).is_file() for a in BINARIES) else None


def emulators():
    """The emulators, from the cache, or fetched into it first. Raises
    Unavailable when they cannot be had here (no mirror, no network, no
    right to write the cache and none there)."""
    def current():
        if not HOME.is_dir():
            return None
        found = [e for e in (_entry(d) for d in sorted(HOME.iterdir()) if d.is_dir()) if e]
        return found[-1] if found else None

    return looked_up(HOME, 'looked-up', current, _fetch_into, 'qemu user-mode emulators')


def _fetch_into(scratch):
    codename, host = mirror.host_codename(), builds.host_arch()
    if not codename or not host:
        raise Unavailable('this host is no Debian release that dpkg names: no qemu user-mode emulators for it')
    try:
        apt = archive.lists(codename, host)
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    tried = []
    for n, name in enumerate(PACKAGES):
        try:
            fields = archive.newest_served(apt, name)
        except archive.NoneServed as e:
            tried.append(str(e))
            continue
        key = '%s_%s' % (name, fields['Version'].replace(':', '%3a'))
        if _entry(HOME / key) is None:
            say('taking %s %s (%s, %s)' % (name, fields['Version'], codename, host))
            why = _unpack(apt, fields, scratch / str(n), HOME / key)
            if why:
                tried.append('%s %s: %s' % (name, fields['Version'], why))
                continue
        for old in HOME.iterdir():
            if old.is_dir() and old.name != key:
                shutil.rmtree(old)
        return _entry(HOME / key)
    raise Unavailable('no static qemu user-mode emulators in %s (%s)' % (codename, '; '.join(tried)))


def _static_program(path):
    """Whether path is a regular file holding a static ELF program."""
    try:
        return path.is_file() and not path.is_symlink() and elf.describe(path)[1]
    except (OSError, elf.NotElf):
        return False


def _unpack(apt, fields, scratch, target):
    """Download the package and keep its emulators in target; '' when done,
    else why not (a package whose emulators are missing, links to another
    package or dynamic programs)."""
    root = scratch / 'root'
    try:
        archive.unpack(apt, [fields], root)
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    found = {}
    for binary in sorted(set(BINARIES.values())):
        path = next((p for p in (root / 'usr/bin' / (binary + '-static'), root / 'usr/bin' / binary)
                     if _static_program(p)), None)
        if path is None:
            return 'no static %s in it' % binary
        found[binary] = path
    new = target.with_name(target.name + '.new')
    shutil.rmtree(new, ignore_errors=True)
    (new / 'bin').mkdir(parents=True)
    for binary, path in found.items():
        shutil.copy(path, new / 'bin' / binary)
    (new / 'manifest.json').write_text(json.dumps({'package': fields['Package'], 'version': fields['Version']},
                                                  indent=1) + '\n')
    shutil.rmtree(target, ignore_errors=True)
    new.rename(target)
    return ''


def main():
    if len(sys.argv) != 1:
        print('usage: python3 -B -m rig.usermode', file=sys.stderr)
        return 2
    try:
        e = emulators()
    except Unavailable as why:
        print('skip: %s' % why)
        return 77
    print('%s %s %s' % (e.package, e.version, e.directory))
    return 0


if __name__ == '__main__':
    sys.exit(main())

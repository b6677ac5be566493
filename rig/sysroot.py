"""The sysroot a board build links against: the target architecture's own
C library, GCC runtime and kernel headers, as the build release's archive
has them today, with its updates and security fixes.

Debian's cross compilers come with a C library of their own
(libc6-dev-ARCH-cross), built once from the glibc a release was released
with and not rebuilt for its security fixes; a static binary carries that C
library inside it. So the board builds take instead the architecture's own
packages (libc6-dev, linux-libc-dev, libgcc-N-dev, libstdc++-N-dev; libc6
and gcc-N-base for their copyright files), fetched through apt on the
cache's lists (rig/archive.py) of the build machine's release, and
unpacked into the cache; the host's dpkg is told nothing. The cross
compiler only compiles and links: cmake/debian-cross.cmake points it at the
sysroot's headers, start files and libraries.

    CACHE/sysroot/SUITE-ARCH-gccN/KEY/   one per set of versions, the newest
                                         kept; looked up again after a day
        usr/include, usr/lib/TRIPLET, usr/lib/gcc/TRIPLET/N, the copyright
        files (usr/share/doc/PACKAGE/copyright), manifest.json

    python3 -B -m rig sysroot TRIPLET    the sysroot of the compiler
                                         TRIPLET-g++, made if need be: its
                                         directory (in a cache of the
                                         user's own, rig/cache.py's own(),
                                         where the shared one is not the
                                         user's to write and
                                         $SPIDIAG_BOARD_CACHE names none);
                                         status 3 when the
                                         release has no C library of the
                                         architecture's own (no port, or
                                         none served), 77 when it cannot be
                                         fetched here
    python3 -B -m rig sysroot --zlib TRIPLET
                                         zlib alone for the architecture
                                         (zlib1g-dev, zlib1g), for the
                                         builds without a sysroot (the cross
                                         compiler's C library; a dynamic
                                         build): CACHE/sysroot/zlib-ARCH/KEY/,
                                         from the build release, or where it
                                         has no port the next one that has

What a board build linked, for the release's records: release/linked.py.
"""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

from . import archive, builds, cache, debian, mirror
from .cache import CACHE, BadPackage, Unavailable, keep_entry, looked_up, say
from .cache import entry as _entry
from .model import RELEASES


NOT_IN_RELEASE = 3      # the exit status that says so


class NotInRelease(Exception):
    """The build machine's release has no C library of the architecture's
    own to take: it has no port of it (Debian 12 has no riscv64), or its
    archive serves none of the versions its lists name (Debian 13's armel
    glibc, from some mirrors). The cross compiler's is then the only one."""


def packages(gcc):
    """The packages of a sysroot for GCC major version gcc (zlib1g-dev:
    spidiag-wire inflates sigrok sessions)."""
    return ['libc6-dev', 'libc6', 'linux-libc-dev', 'libgcc-%s-dev' % gcc, 'libstdc++-%s-dev' % gcc,
            'gcc-%s-base' % gcc, 'zlib1g-dev']


# The source packages whose code ends up in a static binary: the C library,
# GCC's runtime (libgcc, libgcc_eh; libstdc++ as far as used) and zlib
# (spidiag-wire's). linux-libc-dev gives headers only: constants and
# structure layouts.
def linked_sources(gcc):
    return ['glibc', 'gcc-%s' % gcc, 'zlib']


# zlib alone, for a build without a sysroot: the library (static and
# shared) and its headers.
ZLIB_PACKAGES = ['zlib1g-dev', 'zlib1g']


def _dpkg_architecture(arch, variable):
    """A variable of dpkg-architecture for a Debian architecture."""
    return builds.dpkg_architecture('-a', arch, '-q' + variable)


def compiler(triplet):
    """(Debian architecture, GCC major version) of the compiler TRIPLET-g++."""
    if not shutil.which('dpkg-architecture'):
        raise Unavailable('dpkg-architecture is not installed (package dpkg-dev)')
    arch = builds.arch_of(triplet)
    try:
        gcc = subprocess.run([triplet + '-g++', '-dumpversion'], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.strip().split('.')[0]
    except (OSError, subprocess.CalledProcessError):
        raise Unavailable('%s-g++ is not installed (package g++-%s)' % (triplet, triplet)) from None
    if not arch:
        raise Unavailable('dpkg-architecture knows no architecture for %s' % triplet)
    return arch, gcc


def described(served, arch):
    """Each package served (name: its fields) as a manifest lists it, and
    the key of that set: its entry's name in the cache."""
    found = []
    for name, fields in served.items():
        source, source_version = debian.source_of(fields)
        found.append({'package': name, 'arch': arch, 'version': fields['Version'], 'source': source,
                      'source_version': source_version})
    return found, hashlib.sha256(json.dumps(found, sort_keys=True).encode()).hexdigest()[:16]


def fetch(triplet):
    """The manifest of the sysroot for TRIPLET-g++ (its 'path' the
    directory), from the cache or fetched into it."""
    arch, gcc = compiler(triplet)
    suite = mirror.host_codename()
    if suite not in RELEASES:
        raise Unavailable('this machine runs no Debian release the sysroot knows (%s)' % (suite or 'unknown'))
    home = CACHE / 'sysroot' / ('%s-%s-gcc%s' % (suite, arch, gcc))

    def current():
        try:
            entry = _entry(home / (home / 'current').read_text().strip())
        except OSError:
            return None
        # One made before the sysroot held a package more is not current.
        if entry and set(packages(gcc)) <= {p['package'] for p in entry['packages']}:
            return entry
        return None

    def fetch_into(scratch):
        return _fetch_into(home, scratch, triplet, arch, gcc, suite)

    return looked_up(home, 'looked-up', current, fetch_into, 'sysroot of %s %s' % (suite, arch))


def _fetch_into(home, scratch, triplet, arch, gcc, suite):
    try:
        apt = archive.lists(suite, arch)
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    # The newest version of each package the archive serves
    # (rig/archive.py): the cache's entry serves when it has those, else
    # they are fetched.
    served = {}
    for name in packages(gcc):
        try:
            served[name] = archive.newest_served(apt, name)
        except archive.NoneServed as e:
            if name == 'libc6-dev':
                raise NotInRelease('the archive serves no libc6-dev of %s for %s (%s)' % (suite, arch, e)
                                   if e.listed else '%s has no %s port: no C library of its own for %s'
                                   % (suite, arch, arch)) from None
            if not e.listed:
                raise BadPackage('%s has no package %s for %s' % (suite, name, arch)) from None
            raise Unavailable(str(e)) from None
    versions = {name: fields['Version'] for name, fields in served.items()}
    for entry in filter(None, (_entry(d) for d in sorted(home.iterdir()) if d.is_dir())):
        if {p['package']: p['version'] for p in entry['packages']} == versions:
            (home / 'current').write_text(pathlib.Path(entry['path']).name + '\n')
            return entry
    found, key = described(served, arch)
    # The C library's files are under the multiarch name (i386-linux-gnu),
    # GCC's under the GNU type (i686-linux-gnu).
    multiarch = _dpkg_architecture(arch, 'DEB_HOST_MULTIARCH')
    gnu_type = _dpkg_architecture(arch, 'DEB_HOST_GNU_TYPE')

    def fill(new):
        say('unpacking the %s sysroot of %s: %s' % (arch, suite, ', '.join(
            '%s %s' % (p['package'], p['version']) for p in found)))
        root = scratch / 'root'
        try:
            # Kept whole (rig/pool.py): the host's own, which the Debian
            # roots are made of too (rig/mmdebstrap.py), and each
            # architecture's libc6, which a dynamic cross package's Depends
            # are computed against (tests/dist/cross_package_check.sh).
            debian.unpack([archive.download(apt, served[name], keep=arch == builds.host_arch() or name == 'libc6')
                           for name in packages(gcc)], root)
        except debian.AptFailed as e:
            raise Unavailable(str(e)) from None
        _keep(root, new, multiarch, gnu_type, gcc)

    return keep_entry(home, key, fill, {'suite': suite, 'arch': arch, 'multiarch': multiarch, 'gnu_type': gnu_type,
                                        'gcc': gcc, 'packages': found, 'linked': linked_sources(gcc)})


# What a static C++ build does not use: the sanitizers', OpenMP's and
# profiling's runtimes, the C library's loadable conversion modules, and
# every shared library.
UNUSED = ('*san*', '*_preinit.o', 'libgomp.a', 'libitm.a', 'libgcov.a', 'libbacktrace.a', 'libstdc++fs.a',
          'gconv', 'audit', '*.so', '*.so.*')


def _keep(root, new, multiarch, gnu_type, gcc):
    """Only what a static build uses: the headers, the static libraries and
    start files, GCC's own headers and runtime, and the copyright files."""
    keep = [root / 'usr' / 'include', root / 'usr' / 'lib' / multiarch, root / 'usr' / 'lib' / 'gcc' / gnu_type / gcc]
    for path in keep:
        if not path.is_dir():
            raise BadPackage('the sysroot has no %s' % path.relative_to(root))
        shutil.copytree(path, new / path.relative_to(root), symlinks=True, ignore=shutil.ignore_patterns(*UNUSED))
    for copyright in sorted((root / 'usr' / 'share' / 'doc').glob('*/copyright')):
        target = new / copyright.relative_to(root)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(copyright, target)


def fetch_zlib(triplet):
    """The manifest of the zlib root for TRIPLET-g++'s architecture (its
    'path' the directory), from the cache or fetched into it."""
    arch, _ = compiler(triplet)
    suite = mirror.host_codename()
    if suite not in RELEASES:
        raise Unavailable('this machine runs no Debian release the sysroot knows (%s)' % (suite or 'unknown'))
    home = CACHE / 'sysroot' / ('zlib-%s' % arch)

    def current():
        try:
            return _entry(home / (home / 'current').read_text().strip())
        except OSError:
            return None

    return looked_up(home, 'looked-up', current, lambda scratch: _fetch_zlib_into(home, scratch, arch, suite),
                     'zlib of %s' % arch)


def _fetch_zlib_into(home, scratch, arch, suite):
    # The build release's; else, where the archive does not serve it for
    # the architecture (a mirror may list a release's updates and not serve
    # them: Debian 13's armel here), the release before; else the first
    # release after it that has the architecture (Debian 12 has no
    # riscv64). zlib's static library asks the C library for nothing that a
    # newer one added or took away.
    served, unserved = None, None
    later = sorted((r for r in RELEASES if RELEASES[r] > RELEASES[suite]), key=RELEASES.get)
    earlier = sorted((r for r in RELEASES if RELEASES[r] < RELEASES[suite]), key=RELEASES.get, reverse=True)
    for release in [suite, *earlier, *later]:
        try:
            apt = archive.lists(release, arch)
            served = {name: archive.newest_served(apt, name) for name in ZLIB_PACKAGES}
            break
        except archive.NoneServed as e:
            if e.listed and unserved is None:
                unserved = str(e)
        except (mirror.NoMirror, debian.AptFailed) as e:
            raise Unavailable(str(e)) from None
    if served is None and unserved:
        raise Unavailable(unserved)
    if served is None:
        raise BadPackage('no Debian release has zlib for %s' % arch)
    found, key = described(served, arch)
    multiarch = _dpkg_architecture(arch, 'DEB_HOST_MULTIARCH')

    def fill(new):
        say('unpacking zlib of %s %s: %s' % (release, arch, ', '.join(
            '%s %s' % (p['package'], p['version']) for p in found)))
        root = scratch / 'root'
        try:
            # zlib1g kept whole, as libc6 is: a dynamic cross package's
            # Depends are computed against it.
            debian.unpack([archive.download(apt, served[name], keep=name == 'zlib1g') for name in ZLIB_PACKAGES],
                          root)
        except debian.AptFailed as e:
            raise Unavailable(str(e)) from None
        for path in ['usr/include/zlib.h', 'usr/include/zconf.h',
                     *[str(p.relative_to(root)) for p in sorted((root / 'usr/share/doc').glob('*/copyright'))]]:
            (new / path).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(root / path, new / path)
        # The libraries into usr/lib/MULTIARCH: Debian 12's zlib1g has them
        # in /lib, and zlib1g-dev's libz.so leads there by an absolute link.
        libs = new / 'usr/lib' / multiarch
        libs.mkdir(parents=True)
        for lib in sorted([*(root / 'usr/lib' / multiarch).glob('libz.*'), *(root / 'lib' / multiarch).glob('libz.*')]):
            if lib.is_symlink():
                (libs / lib.name).symlink_to(pathlib.Path(os.readlink(lib)).name)
            else:
                shutil.copy(lib, libs / lib.name)

    return keep_entry(home, key, fill, {'suite': release, 'arch': arch, 'multiarch': multiarch, 'packages': found,
                                        'linked': ['zlib']})


def main(argv):
    zlib = argv[:1] == ['--zlib']
    if zlib:
        argv = argv[1:]
    if len(argv) != 1:
        print('usage: python3 -B -m rig sysroot [--zlib] TRIPLET', file=sys.stderr)
        return 2
    if 'SPIDIAG_BOARD_CACHE' not in os.environ and not cache.writable(CACHE):
        # An ordinary user's board build, where the shared cache is root's:
        # this command again, on the user's own cache.
        os.execve(sys.executable, [sys.executable, '-B', '-m', 'rig', 'sysroot', *argv],
                  dict(os.environ, SPIDIAG_BOARD_CACHE=str(cache.own())))
    try:
        entry = (fetch_zlib if zlib else fetch)(argv[0])
    except Unavailable as e:
        print('sysroot: cannot be had here: %s' % e, file=sys.stderr)
        return 77
    except NotInRelease as e:
        print('sysroot: %s' % e, file=sys.stderr)
        return NOT_IN_RELEASE
    except BadPackage as e:
        print('sysroot: %s' % e, file=sys.stderr)
        return 1
    print(entry['path'])
    return 0

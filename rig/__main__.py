"""The rig's commands, run from the source tree:

    python3 -B -m rig check               read every descriptor; a fault is
                                          one line, and status 1
    python3 -B -m rig matrix              the kernel tests, one a line:
                                          NAME BOARD KERNEL-LINE BUILD COST DEMO
    python3 -B -m rig archs               the build-time suite's tests, one per
                                          release architecture, one a line:
                                          ARCH BOARD KERNEL-LINE COST
                                          (rig/archtest.py)
    python3 -B -m rig builds              the builds the boards run, one a
                                          line: ARCH PRESET COMPILER PACKAGE
                                          ELF-ARCH (what its ELF header says)
    python3 -B -m rig packages [--demo]   the host's Debian packages for the
                                          boards (those of the demo) and the
                                          builds they run (needs dpkg-dev)
    python3 -B -m rig fetch BOARD [LINE]  that kernel line (every one) into
                                          the cache
    python3 -B -m rig mirror              the Debian mirror and its security
                                          archive, one a line (rig/mirror.py)
    python3 -B -m rig sysroot TRIPLET     the directory of the sysroot the
                                          board builds with TRIPLET-g++ link
                                          against (rig/sysroot.py)
    python3 -B -m rig mmdebstrap SUITE TARGET [OPTION...]
                                          a Debian root, from the cache's
                                          lists and packages (rig/mmdebstrap.py)
    python3 -B -m rig pool lend [UID:GID] | keep DIR [LIST...] | used LIST... | get PACKAGE:ARCH DIR
                                          the packages the cache keeps whole:
                                          lent to a root's apt, what it
                                          downloaded kept, what it holds
                                          marked used; one of them, taken
                                          (rig/pool.py)

Kernel lines are "SUITE" or "SUITE/VARIANT": "bookworm" boots Debian 12's
linux-image-V-FLAVOUR, "bookworm/rt" its linux-image-V-rt-FLAVOUR,
"trixie-backports" Debian 13's backports of newer kernels.
"""

import sys

from . import archtest, builds, descriptor, kernel, mirror, mmdebstrap, pool, sysroot

# The host packages every board needs besides its qemu: dtc; dpkg-deb and
# apt-get to fetch the kernels; CMake, a compiler and the kernel's headers
# to build spidiag, and dpkg-dev (for dpkg-buildflags, the hardening).
HOST_PACKAGES = ['device-tree-compiler', 'python3', 'apt', 'dpkg', 'debian-archive-keyring',
                 'cmake', 'make', 'g++', 'linux-libc-dev', 'dpkg-dev']


def matrix():
    """One row per kernel test. BUILD is the Debian architecture of the
    spidiag build; COST the test's CPU seconds, about; DEMO 1 for the test
    that also runs the board's demo commands."""
    for board in descriptor.all_boards():
        for line in board.kernels:
            for arch in board.spidiag:
                yield (board.test_name(line, arch), board.name, line.label, arch,
                       str(board.boot_seconds * board.boots), str(int(board.runs_demo(line, arch))))


def build_rows():
    archs = []
    for board in descriptor.all_boards():
        archs += [a for a in board.spidiag if a not in archs]
    for arch in archs:
        yield (arch, builds.preset(arch)) + builds.cross_compiler(arch) + (builds.elf_arch(arch),)


def packages(demo_only):
    wanted = list(HOST_PACKAGES)
    for board in descriptor.all_boards():
        if demo_only and not board.demo:
            continue
        wanted += board.host_packages
        wanted += [builds.cross_compiler(arch)[1] for arch in board.spidiag if arch != builds.host_arch()]
        if not demo_only:
            # Debian's own cross compiler of each architecture whose
            # build-time suite the board runs (rig/archtest.py).
            wanted += ['g++-' + builds.triplet(arch).replace('_', '-') for arch in board.debian_arch
                       if arch != builds.host_arch()]
    return [p for i, p in enumerate(wanted) if p not in wanted[:i]]


def fetch(name, line_name=None):
    board = descriptor.load(name)
    lines = [board.kernel_line(line_name)] if line_name else board.kernels
    try:
        for line in lines:
            files = kernel.fetch(board, line)
            print('%s %s: %s %s (%s)' % (board.name, line.name, files.package, files.version, files.directory))
    except kernel.Unavailable as e:
        print('rig: cannot fetch: %s' % e, file=sys.stderr)
        return 77
    except kernel.BadPackage as e:
        print('rig: %s' % e, file=sys.stderr)
        return 1
    return 0


def main(argv):
    try:
        if argv == ['check']:
            descriptor.all_boards()
            return 0
        if argv == ['matrix']:
            print(''.join(' '.join(row) + '\n' for row in matrix()), end='')
            return 0
        if argv == ['archs']:
            print(''.join(' '.join(row) + '\n' for row in archtest.rows()), end='')
            return 0
        if argv == ['builds']:
            print(''.join(' '.join(row) + '\n' for row in build_rows()), end='')
            return 0
        if argv[:1] == ['packages'] and argv[1:] in ([], ['--demo']):
            print(' '.join(packages(bool(argv[1:]))))
            return 0
        if argv[:1] == ['fetch'] and len(argv) in (2, 3):
            return fetch(*argv[1:])
        if argv[:1] == ['sysroot']:
            return sysroot.main(argv[1:])
        if argv[:1] == ['mmdebstrap']:
            return mmdebstrap.main(argv[1:])
        if argv[:1] == ['pool']:
            return pool.main(argv[1:])
        if argv == ['mirror']:
            m = mirror.mirror()
            print(m.archive)
            print(m.security)
            return 0
    except (descriptor.DescriptorError, mirror.NoMirror) as e:
        print(e, file=sys.stderr)
        return 1
    print('usage: python3 -B -m rig check | matrix | archs | builds | packages [--demo] | fetch BOARD [LINE] | mirror'
          ' | sysroot TRIPLET | mmdebstrap SUITE TARGET [OPTION...] | pool ...', file=sys.stderr)
    return 2


sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The build-time suite of one Debian release architecture, on its own
kernel: built as Debian builds the package there (rig/archbuild.py: the
architecture's cross compiler, the release's dpkg-buildflags for it, its
GoogleTest), then

  - the dependency check (tests/dist/deps_check.sh) on the dynamic spidiag,
    as the package's build runs it, on the host (it reads ELF files of any
    architecture);
  - the fake node's end-to-end cases, a static driver running the dynamic
    spidiag as /usr/bin/spidiag with the architecture's loader and C
    library beside it, on the board whose descriptor names the
    architecture in debian_arch (boards/*.toml), booted on its
    debian_arch_kernel line; the release of that line gives the flags.
    qemu-user cannot run the fake node (it has no seccomp), a kernel of
    the architecture can.

    python3 -B -m rig.archtest --arch ARCH --work DIR

Exits 77 (skipped), saying why, where the cross compiler, qemu, GoogleTest,
the release's dpkg-buildflags or the kernel cannot be had here; 1 on any
failure.
"""

import argparse
import dataclasses
import json
import pathlib
import subprocess
import sys

from . import REPO, archbuild, archive, boot, builds, debian, descriptor, elf, kernel, kerneltest, mirror, qemu
from .cache import Unavailable

SKIPPED = 77
DEPS_CHECK = REPO / 'tests/dist/deps_check.sh'


def where(arch):
    """(board, kernel line) that runs arch's suite; DescriptorError when no
    board, or two, name it."""
    found = [b for b in descriptor.all_boards() if arch in b.debian_arch]
    if len(found) != 1:
        raise descriptor.DescriptorError('%s boards name %s in debian_arch (%s): one must' % (
            len(found), arch, ', '.join(b.name for b in found) or 'none'))
    board = found[0]
    return board, board.kernel_line(board.debian_arch_kernel)


def rows():
    """One row per architecture: ARCH BOARD LINE COST (CPU seconds, about:
    the boot, a cross build the first time)."""
    for arch in descriptor.RELEASE_ARCHS:
        board, line = where(arch)
        yield arch, board.name, line.label, str(board.boot_seconds + 4)


def runtime(command, arch, binary):
    """{path in the guest: host path} of what a dynamic binary needs: its
    loader and the libraries it names, as the cross compiler finds them
    (its own C library's). Unavailable when one is not there."""
    wanted = {}
    loader = elf.interpreter(binary)
    if loader:
        wanted[loader] = pathlib.PurePosixPath(loader).name
    for soname in elf.needed(binary):
        wanted['/lib/%s/%s' % (builds.multiarch(arch), soname)] = soname
    found = {}
    for guest, name in wanted.items():
        path = subprocess.run([command, '-print-file-name=' + name], stdout=subprocess.PIPE, text=True).stdout.strip()
        if not pathlib.Path(path).is_absolute() or not pathlib.Path(path).is_file():
            raise Unavailable('%s finds no %s, which %s needs' % (command, name, binary))
        found[guest] = pathlib.Path(path).resolve()
    return found


def libc_files(arch, release, listing):
    """The files of libc6:ARCH of the release the build is made for, one
    path a line, into listing, as tests/dist/libc_files.sh lists a
    package's (its line "skip: why" where it cannot be had): what the
    dependency check lets the binary load. Where that release's archive
    serves none (here Debian 13's armel: its lists name only updates the
    archive has not got), the host release's, whose C library the cross
    compiler links against, said so. The package is kept whole in the
    cache (rig/pool.py)."""
    why = []
    for suite in dict.fromkeys([release, mirror.host_codename()]):
        try:
            apt = archive.lists(suite, arch)
            deb = archive.download(apt, archive.newest_served(apt, 'libc6'), keep=True)
        except (mirror.NoMirror, debian.AptFailed, Unavailable) as e:
            why.append('libc6:%s of %s cannot be had here: %s' % (arch, suite, e))
            continue
        if why:
            print('%s; the C library\'s files are those of %s (%s)' % (why[0], suite, deb.name))
        tar = subprocess.run(['bash', '-o', 'pipefail', '-c', 'dpkg-deb --fsys-tarfile "$1" | tar -t', 'list',
                              str(deb)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        listing.write_text(tar.stdout if tar.returncode == 0 else 'skip: %s could not be read: %s\n' % (
            deb.name, ' '.join(tar.stderr.split())))
        return
    listing.write_text('skip: %s\n' % '; '.join(why))


def deps_check(built, arch, release, checker, work):
    """The package build's dependency check on the dynamic spidiag, against
    the files of libc6:ARCH of the release (libc_files()): 0 passed, 1
    failed, 77 could not run here. checker: the host's elf_deps, or None
    (the check builds one)."""
    listing = work / 'libc6-files.txt'
    libc_files(arch, release, listing)
    argv = ['bash', str(DEPS_CHECK), str(built.spidiag), '0', str(checker or ''), str(listing)]
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print('deps_check: %s' % run.stdout.strip().replace('\n', '\n  '))
    if run.returncode not in (0, SKIPPED):
        print('FAIL: the dependency check of %s (status %d)' % (built.spidiag, run.returncode))
        return 1
    return run.returncode


def cases(board, line, files, emu, built, libraries, work):
    """The fake node's cases in the guest: their list first, then the run,
    as the kernel test's fake node board runs them."""
    driver = built.driver.name
    listing = ('%s --gtest_list_tests --gtest_output=json:/tmp/list.json >/dev/null 2>&1; s=$?; '
               'cat /tmp/list.json; status $s' % driver)
    run = ('%s --gtest_brief=1 --gtest_output=json:/tmp/cases.json >/tmp/driver.out 2>&1; s=$?; '
           'cat /tmp/cases.json; cat /tmp/driver.out >&2; status $s' % driver)
    try:
        result = boot.boot(boot.prepare(board, line, files, emu, {'spidiag': built.spidiag, driver: built.driver},
                                        [listing, run], work / 'boot', libraries=libraries))
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        print('FAIL: the %s board (%s) did not run the driver: %s' % (board.name, line.name, e))
        return 1
    listed = result.results[0]
    try:
        expected = json.loads(listed.stdout)['tests']
    except (ValueError, AttributeError, KeyError, TypeError):
        print('FAIL: the driver listed no cases in the guest (status %s)' % (listed.status if listed else 'none'))
        return 1
    print("== the %s board, %s kernel %s (%s): the fake node's %d cases, spidiag %s"
          % (board.name, line.name, result.release, line.debian, expected, kerneltest.describe_binary(built.spidiag)))
    return kerneltest.judge(result.results[1], expected)


def main():
    ap = argparse.ArgumentParser(prog='python3 -B -m rig.archtest', description=__doc__.splitlines()[0])
    ap.add_argument('--arch', required=True, choices=descriptor.RELEASE_ARCHS)
    ap.add_argument('--work', type=pathlib.Path, required=True, help='a scratch directory, kept for the next run')
    ap.add_argument('--checker', type=pathlib.Path, help="the dependency check's ELF reader (tests/dist/elf_deps)")
    ap.add_argument('--tool-option', action='append', default=[],
                    help="a compiler option of the tool's own (CMakeLists.txt: SPIDIAG_TOOL_OPTIONS)")
    args = ap.parse_args()
    try:
        board, line = where(args.arch)
    except descriptor.DescriptorError as e:
        print('FAIL: %s' % e)
        return 1
    missing = qemu.missing_tools()
    if missing:
        print('skip: %s is not installed' % missing[0])
        return SKIPPED
    try:
        emu = qemu.emulator(board)
    except Unavailable as e:
        print('skip: no qemu for the %s board here: %s' % (board.name, e))
        return SKIPPED
    try:
        command = archbuild.compiler(args.arch)
        built = archbuild.build(args.arch, line.release, args.work / 'build', args.tool_option)
    except Unavailable as e:
        print('skip: no %s build here: %s' % (args.arch, e))
        return SKIPPED
    except RuntimeError as e:
        print('FAIL: the %s build: %s' % (args.arch, e))
        return 1
    print('built: %s' % built.description)
    for binary, static in ((built.spidiag, False), (built.driver, True)):
        if elf.describe(binary) != (args.arch, static):
            print('FAIL: %s is %s, not a %s %s binary' % (binary, elf.summary(binary),
                                                        'static' if static else 'dynamic', args.arch))
            return 1
    # The cases run even when the dependency check failed: the test says
    # all it found.
    deps = deps_check(built, args.arch, line.release, args.checker, args.work)
    try:
        libraries = runtime(command, args.arch, built.spidiag)
        files = kernel.fetch(board, line)
        if args.arch != board.arch:
            # The guest's userland is the architecture's own: its shell too.
            files = dataclasses.replace(files, busybox=kernel.busybox(line.release, args.arch))
    except kernel.BadPackage as e:
        print("FAIL: the %s board's %s kernel: %s" % (board.name, line.name, e))
        return 1
    except Unavailable as e:
        print('skip: the %s board (%s) cannot run here: %s' % (board.name, line.name, e))
        return 1 if deps == 1 else SKIPPED
    fault = qemu.lacks_machine(board, emu)
    if fault:
        print('FAIL: ' + fault)
        return 1
    print('kernel package: %s %s; qemu: %s' % (files.package, files.version, emu.binary))
    status = cases(board, line, files, emu, built, libraries, args.work)
    if status or deps == 1:
        return 1
    if deps == SKIPPED:
        print('skip: all cases passed, but the dependency check could not run here')
        return SKIPPED
    return status


if __name__ == '__main__':
    sys.exit(main())

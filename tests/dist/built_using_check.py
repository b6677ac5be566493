#!/usr/bin/env python3
"""The C library a release's packages say they carry is today's.

    built_using_check.py DIST      (PYTHONPATH: the source tree)

For each spidiag_*.deb in DIST, the glibc version in its Built-Using must be
the one the build machine's release has today for the architecture of the
code inside (armel for armhf: the armhf package carries the armel build),
with its updates and security fixes: the newest a private apt state can
fetch from Debian's archive, and not older than the build machine's own libc6-dev. Where
the release has none of the architecture's own (Debian 12 has no riscv64 port;
a mirror may serve none of Debian 13's armel builds), the only C library there
is is the cross toolchain's (libc6-dev-ARCH-cross), and the package must name
the glibc that was built from.

Prints a line per package, "ok" or "FAIL: why"; exits 1 on a failure, 77
(with "skip: why") when the archive cannot be reached, 2 on bad arguments.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

from rig import debian, elf


def control(deb, field):
    return subprocess.run(['dpkg-deb', '-f', str(deb), field], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def binary_arch(deb, scratch):
    """The Debian architecture of the ELF file /usr/bin/spidiag in deb."""
    target = scratch / ('%s.bin' % deb.name)
    with open(target, 'wb') as out:
        tar = subprocess.Popen(['dpkg-deb', '--fsys-tarfile', str(deb)], stdout=subprocess.PIPE)
        subprocess.run(['tar', '-xOf', '-', './usr/bin/spidiag'], stdin=tar.stdout, stdout=out, check=True)
        tar.wait()
    return elf.describe(target)[0]


def glibc_in(built_using):
    """The glibc version a Built-Using field names, or None."""
    m = re.search(r'(?:^|, )glibc \(= ([^)]+)\)', built_using)
    return m.group(1) if m else None


def installed(package, field):
    run = subprocess.run(['dpkg-query', '-W', '-f=${%s}' % field, package], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def older(a, b):
    return subprocess.run(['dpkg', '--compare-versions', a, 'lt', b]).returncode == 0


def main(argv):
    if len(argv) != 1 or not pathlib.Path(argv[0]).is_dir():
        print('usage: built_using_check.py DIST_DIR', file=sys.stderr)
        return 2
    debs = sorted(pathlib.Path(argv[0]).glob('spidiag_*.deb'))
    if not debs:
        print('FAIL: no spidiag_*.deb in %s' % argv[0])
        return 1
    suite = debian.host_codename()
    host_glibc = installed('libc6-dev', 'source:Version')
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        inside = {deb: binary_arch(deb, scratch) for deb in debs}
        arches = sorted(set(inside.values()))
        try:
            apt = debian.Apt(scratch / 'apt', arches[0], suite, debian.mirror(), others=arches[1:])
            apt.update()
        except (debian.NoMirror, debian.AptFailed) as e:
            print('skip: the archive cannot be asked here: %s' % e)
            return 77
        # Today's: the newest version the archive serves (its lists may
        # name one its pool has not got).
        today = {}
        for arch in arches:
            (scratch / arch).mkdir()
            try:
                served = debian.download_served(apt, 'libc6-dev:' + arch, scratch / arch)
                today[arch] = debian.source_of(served)[1]
            except debian.AptFailed:
                today[arch] = None
    failed = False
    for deb in debs:
        arch = inside[deb]
        said = glibc_in(control(deb, 'Built-Using'))
        if today[arch]:
            want, where = today[arch], 'Debian %s has today for %s' % (suite, arch)
        else:
            want = glibc_in(installed('libc6-dev-%s-cross' % arch, 'Built-Using') or '')
            where = 'the cross toolchain has (%s has none of its own for %s)' % (suite, arch)
        why = []
        if said is None:
            why.append('no glibc in Built-Using')
        elif said != want:
            why.append('Built-Using has glibc %s, not %s, which %s' % (said, want, where))
        if said and today[arch] and host_glibc and older(said, host_glibc):
            why.append('glibc %s is older than this machine\'s libc6-dev (%s)' % (said, host_glibc))
        if why:
            failed = True
            print('%s: FAIL: %s' % (deb.name, '; '.join(why)))
        else:
            print('%s: ok (glibc %s, which %s)' % (deb.name, said, where))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

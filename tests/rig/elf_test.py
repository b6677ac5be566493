"""What rig/elf.py reads from an ELF file (its Debian architecture, static or
dynamic, the libraries it needs), on small programs each of Debian's
compilers for another architecture builds here: both ELF classes and both
byte orders (s390x is big-endian), 32-bit Arm with and without the
hard-float flag. The architecture expected is dpkg-architecture's for the
compiler's triplet; the libraries, those the link was given, in order.
Skipped (77) when dpkg-architecture or every one of the compilers is
missing."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from rig import elf

TRIPLETS = ['x86_64-linux-gnu', 'i686-linux-gnu', 'aarch64-linux-gnu', 'arm-linux-gnueabihf',
            'arm-linux-gnueabi', 'riscv64-linux-gnu', 'powerpc64le-linux-gnu', 's390x-linux-gnu',
            'mips64el-linux-gnuabi64']
PROGRAM = '#include <math.h>\n#include <stdio.h>\nint main(int c, char **v) { printf("%g\\n", sqrt(c)); return v[0][0]; }\n'


def compilers():
    return [t for t in TRIPLETS if shutil.which(t + '-gcc')]


def debian_arch(triplet):
    return subprocess.run(['dpkg-architecture', '-f', '-t', triplet, '-qDEB_HOST_ARCH'], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True).stdout.strip()


class ElfTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix='elf-test-'))
        self.addCleanup(shutil.rmtree, self.dir)
        (self.dir / 'program.c').write_text(PROGRAM)

    def build(self, triplet, name, *flags):
        out = self.dir / name
        subprocess.run([triplet + '-gcc', '-O1', '-o', str(out), str(self.dir / 'program.c'), *flags], check=True)
        return out

    def test_each_compiler(self):
        for triplet in compilers():
            arch = debian_arch(triplet)
            with self.subTest(triplet=triplet, arch=arch):
                # -lm before the C library, which the compiler adds last.
                dynamic = self.build(triplet, triplet + '-dynamic', '-Wl,--no-as-needed', '-lm')
                self.assertEqual(elf.describe(dynamic), (arch, False))
                self.assertEqual(elf.needed(dynamic)[:2], ['libm.so.6', 'libc.so.6'])
                self.assertEqual(elf.summary(dynamic), 'dynamic %s' % arch)
                static = self.build(triplet, triplet + '-static', '-static', '-lm')
                self.assertEqual(elf.describe(static), (arch, True))
                self.assertEqual(elf.needed(static), [])

    def test_not_elf(self):
        path = self.dir / 'program.c'
        with self.assertRaises(elf.NotElf):
            elf.describe(path)
        with self.assertRaises(elf.NotElf):
            elf.needed(path)


if __name__ == '__main__':
    if not shutil.which('dpkg-architecture'):
        print('skip: dpkg-architecture is not installed (package dpkg-dev)')
        sys.exit(77)
    if not compilers():
        print('skip: none of the compilers %s is installed' % ', '.join(t + '-gcc' for t in TRIPLETS))
        sys.exit(77)
    unittest.main()

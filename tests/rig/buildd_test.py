"""scripts/buildd's readers, on tables of what they read (no root, machine
or network): the build dependencies of a .dsc, the packages apt-get -s
says it would install (the files a foreign root is made of), and a build's
console (rig/buildd-run.sh's lines, CTest's summary and list of failures,
the kernel's messages and the serial line's carriage returns in between),
judged."""

import pathlib
import tempfile
import unittest

from rig import buildd, buildroot, buildvm

DSC = '''Format: 3.0 (quilt)
Source: spidiag
Binary: spidiag
Architecture: linux-any
Version: 0.1.0-1
Build-Depends: cmake (>= 3.22),
               debhelper-compat (= 13),
               libgtest-dev <!nocheck>,
               g++-12 [armel] | g++ (>= 4:12),
 libfoo-dev:native
Build-Depends-Indep: python3:any
Files:
 0123456789abcdef0123456789abcdef 1234 spidiag_0.1.0.orig.tar.gz
 fedcba9876543210fedcba9876543210 99 spidiag_0.1.0-1.debian.tar.xz
'''

# (name, the apt-get -s output, the file names)
APT_CASES = [
    ('one of a suite', 'Inst gcc-14-base (14.2.0-19 Debian:13.8/stable [arm64])\n',
     {'gcc-14-base_14.2.0-19_arm64.deb'}),
    ('what it breaks after it', 'Inst libc6 (2.41-12+deb13u6 Debian-Security:13/stable-security [arm64]) []\n',
     {'libc6_2.41-12+deb13u6_arm64.deb'}),
    ('an epoch', 'Inst automake (1:1.17-4 Debian:13.8/stable [all])\n', {'automake_1%3a1.17-4_all.deb'}),
    ('two suites', 'Inst tzdata (2025b-4+deb13u1 Debian:13.8/stable, Debian:13-updates/stable-updates [all])\n',
     {'tzdata_2025b-4+deb13u1_all.deb'}),
    ('an upgrade: the version installed in brackets first',
     'Inst dpkg [1.22.21] (1.22.22 Debian:13.8/stable [s390x])\n', {'dpkg_1.22.22_s390x.deb'}),
    ('configuring is not installing', 'Conf libc6 (2.41-12+deb13u6 Debian:13.8/stable [arm64])\n'
     'Reading package lists...\n', set()),
]

CONSOLE = '''[    0.000000] Linux version 6.1.0-61-powerpc64le
@@buildd kernel 6.1.0-61-powerpc64le
@@buildd step install 1000
Setting up libc6:ppc64el (2.36-9+deb12u15) ...
@@buildd result install 0
@@buildd step build-dep 1250
@@buildd result build-dep 0
@@buildd step build 1260
      Start 17: CommandLine/Spidiag.Run/NodeOnly
99% tests passed, 1 tests failed out of 93

Total Test time (real) =  60.12 sec

The following tests did not run:
\t  1 - shellcheck (Skipped)

The following tests FAILED:
\t 17 - CommandLine/Spidiag.Run/NodeOnly  # GetParam() = NodeOnly (Failed)
\t 73 - runtime_deps (Failed)
Errors while running CTest
@@buildd result build 2
@@buildd step build-end 1450
@@buildd step end 1450
@@buildd status 2
'''

PASSED = '''@@buildd step build-dep 10
@@buildd result build-dep 0
@@buildd step build 12
100% tests passed, 0 tests failed out of 104
@@buildd result build 0
@@buildd step autopkgtest 200
@@buildd result test-usage 0
@@buildd result test-fake-node 0
@@buildd step end 260
@@buildd status 0
'''

# (name, console, the process's status (None: ended at its time limit), ctest, steps, tests, status)
CONSOLE_CASES = [
    ('a failed build', CONSOLE, 2,
     '99% tests passed, 1 tests failed out of 93 (failed: CommandLine/Spidiag.Run/NodeOnly, runtime_deps)',
     {'install': 250, 'build-dep': 10, 'build': 190, 'build-end': 0}, {}, 'FAILED: build (status 2)'),
    ('carriage returns', CONSOLE.replace('\n', '\r\n'), 2,
     '99% tests passed, 1 tests failed out of 93 (failed: CommandLine/Spidiag.Run/NodeOnly, runtime_deps)',
     {'install': 250, 'build-dep': 10, 'build': 190, 'build-end': 0}, {}, 'FAILED: build (status 2)'),
    ('a passed build', PASSED, 0, '100% tests passed, 0 tests failed out of 104',
     {'build-dep': 2, 'build': 188, 'autopkgtest': 60}, {'usage': 0, 'fake-node': 0}, 'passed'),
    ('a skipped debian/test passes', PASSED.replace('test-fake-node 0', 'test-fake-node 77'), 0,
     '100% tests passed, 0 tests failed out of 104', {'build-dep': 2, 'build': 188, 'autopkgtest': 60},
     {'usage': 0, 'fake-node': 77}, 'passed'),
    ('a failed debian/test', PASSED.replace('test-fake-node 0', 'test-fake-node 1'), 0,
     '100% tests passed, 0 tests failed out of 104', {'build-dep': 2, 'build': 188, 'autopkgtest': 60},
     {'usage': 0, 'fake-node': 1}, 'FAILED: debian/tests'),
    ('past its time limit', PASSED[:PASSED.index('@@buildd result build 0')], None,
     '100% tests passed, 0 tests failed out of 104', {'build-dep': 2}, {}, 'FAILED: not done within its time limit'),
    ('the machine stopped before the build', '@@buildd kernel 6.12.124+deb13-arm64\n'
     '@@buildd failed: no disk /dev/vda: major minor\n', 0, '', {}, {},
     'FAILED: the machine: no disk /dev/vda: major minor'),
    ('a kernel message cutting the result: no build result', PASSED.replace('@@buildd result build 0',
                                                                         '@@buildd re[ 9.1] rcu: stall'), 0,
     '100% tests passed, 0 tests failed out of 104', {'build-dep': 2, 'build': 188, 'autopkgtest': 60},
     {'usage': 0, 'fake-node': 0}, 'FAILED: no result of the build (status 0)'),
]


class BuilddTest(unittest.TestCase):
    def test_build_depends(self):
        with tempfile.TemporaryDirectory() as d:
            dsc = pathlib.Path(d) / 'spidiag_0.1.0-1.dsc'
            dsc.write_text(DSC)
            self.assertEqual(buildroot.build_depends(dsc),
                             ['cmake', 'debhelper-compat', 'libgtest-dev', 'g++-12', 'libfoo-dev', 'python3'])
            with self.assertRaisesRegex(buildroot.BadPackage, 'lacks .*orig.tar.gz'):
                buildroot.dsc_files(dsc)
            for name in ('spidiag_0.1.0.orig.tar.gz', 'spidiag_0.1.0-1.debian.tar.xz'):
                (pathlib.Path(d) / name).write_text('')
            self.assertEqual([p.name for p in buildroot.dsc_files(dsc)],
                             [dsc.name, 'spidiag_0.1.0.orig.tar.gz', 'spidiag_0.1.0-1.debian.tar.xz'])

    def test_chosen(self):
        for name, said, files in APT_CASES:
            with self.subTest(name):
                self.assertEqual(buildroot.chosen(said), files)

    def test_console(self):
        for name, text, status, ctest, steps, tests, verdict in CONSOLE_CASES:
            with self.subTest(name):
                result = buildd.Result('ppc64el')
                ended = buildd.parse(text, result)
                buildd.judge(result, ended, status)
                self.assertEqual((result.ctest, result.steps, result.tests, result.status),
                                 (ctest, steps, tests, verdict))

    def test_load_order(self):
        kept = {'builtin': ['virtio_mmio'], 'depends': {'ext4': ['jbd2', 'mbcache', 'crc16'], 'jbd2': [],
                                                          'mbcache': [], 'crc16': [], 'virtio_blk': []}}
        self.assertEqual(buildvm.load_order(kept, ('virtio_mmio', 'virtio_ccw', 'virtio_blk', 'ext4')),
                         ['virtio_blk', 'jbd2', 'mbcache', 'crc16', 'ext4'])


if __name__ == '__main__':
    unittest.main()

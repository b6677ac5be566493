"""The build-time suite's test of an architecture (rig/archtest.py) where
this machine cannot give it what it needs: without the board's qemu, without
the architecture's cross compiler, and with Debian's archive not answering
and nothing in the cache, it is skipped (77) with a line that says why,
before any boot; never passed or failed. And every release architecture
has one board that runs its suite."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from rig import REPO, archtest, builds, descriptor

# The tools a boot is prepared with (rig/qemu.py), and those the build asks.
TOOLS = ('dtc', 'dpkg-deb', 'apt-get', 'apt-cache', 'dpkg', 'dpkg-architecture', 'dpkg-buildflags', 'dpkg-query',
         'perl', 'bash', 'tar', 'qemu-system-s390x', 's390x-linux-gnu-g++', 'arm-linux-gnueabihf-g++',
         'qemu-system-aarch64')


class Skips(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def run_test(self, arch, leave_out=(), env=None):
        """archtest for arch with PATH holding the tools but those left out;
        (status, output)."""
        found = {t: shutil.which(t) for t in TOOLS if t not in leave_out}
        missing = [t for t, path in found.items() if path is None]
        if missing:
            self.skipTest('%s not installed' % ', '.join(missing))
        self.work = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        bin_dir = self.work / 'bin'
        bin_dir.mkdir()
        for tool, path in found.items():
            (bin_dir / tool).symlink_to(path)
        run = subprocess.run([sys.executable, '-B', '-m', 'rig.archtest', '--arch', arch, '--work',
                              str(self.work / 'work')], cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=120,
                             env=dict(os.environ, PATH=str(bin_dir), PYTHONPATH=str(REPO), **(env or {})))
        return run.returncode, run.stdout

    def test_without_qemu(self):
        status, said = self.run_test('s390x', leave_out=('qemu-system-s390x',))
        self.assertEqual(status, 77, said)
        self.assertIn('skip: no qemu for the s390x board here: qemu-system-s390x is not installed '
                      '(package qemu-system-misc)', said.splitlines())

    def test_without_cross_compiler(self):
        status, said = self.run_test('s390x', leave_out=('s390x-linux-gnu-g++',))
        self.assertEqual(status, 77, said)
        self.assertIn('skip: no s390x build here: s390x-linux-gnu-g++ is not installed (package '
                      'g++-s390x-linux-gnu)', said.splitlines())

    def test_archive_not_answering(self):
        """Nothing cached, nothing fetched: Debian 13's dpkg-buildflags
        (armhf's flags) and GoogleTest (s390x's) cannot be had."""
        for arch in ('armhf', 's390x'):
            with self.subTest(arch=arch):
                status, said = self.run_test(arch, env={'SPIDIAG_BOARD_CACHE': str(self.dir / arch / 'cache'),
                                                        'SPIDIAG_OFFLINE': 'no network: the archive did not answer'})
                self.assertEqual(status, 77, said)
                skip = [line for line in said.splitlines() if line.startswith('skip: ')]
                self.assertEqual(len(skip), 1, said)
                self.assertTrue(skip[0].startswith('skip: no %s build here: ' % arch), said)
                self.assertIn('no network: the archive did not answer', skip[0])
                self.assertEqual(list((self.work / 'work').rglob('spidiag')), [], said)


class Boards(unittest.TestCase):
    def test_each_architecture_once(self):
        rows = list(archtest.rows())
        self.assertEqual(sorted(r[0] for r in rows), sorted(descriptor.RELEASE_ARCHS))
        for arch, board, line, cost in rows:
            self.assertIn(line, [k.label for k in descriptor.load(board).kernels])


class InAPackageBuild(unittest.TestCase):
    """dpkg-buildpackage exports the build's own DEB_HOST_* variables, which
    dpkg-architecture takes over its -a: another architecture's names must
    not come out as the build's."""

    @unittest.skipUnless(shutil.which('dpkg-architecture'), 'dpkg-architecture is not installed')
    def test_names_of_another_architecture(self):
        saved = dict(os.environ)
        os.environ.update(DEB_HOST_ARCH='amd64', DEB_HOST_GNU_TYPE='x86_64-linux-gnu',
                          DEB_HOST_MULTIARCH='x86_64-linux-gnu')
        try:
            self.assertEqual(builds.dpkg_architecture('-a', 'armhf', '-qDEB_HOST_GNU_TYPE'), 'arm-linux-gnueabihf')
            self.assertEqual(builds.dpkg_architecture('-a', 's390x', '-qDEB_HOST_MULTIARCH'), 's390x-linux-gnu')
            self.assertEqual(builds.dpkg_architecture('-t', 'aarch64-linux-gnu', '-qDEB_HOST_ARCH'), 'arm64')
        finally:
            os.environ.clear()
            os.environ.update(saved)


if __name__ == '__main__':
    unittest.main()

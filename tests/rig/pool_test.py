"""The packages the cache keeps whole for every Debian root (rig/pool.py):
lent to a root's apt as its archive directory, what it downloads kept,
what nothing used for a day removed; on a local archive served over HTTP
(tests/rig/localarchive.py), counting what real apt asks it for, with apt
on a state of its own as a root's apt would be: no network, no root
made."""

import contextlib
import fcntl
import io
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import unittest

SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix='pool-test-'))
os.environ['SPIDIAG_BOARD_CACHE'] = str(SCRATCH / 'cache')

import localarchive  # noqa: E402
from localarchive import LocalArchive  # noqa: E402
from rig import archive, cache, debian, mirror, pool  # noqa: E402 (the cache is read at import)


def stanza(package, version, arch='amd64', depends=None, suite='bookworm'):
    record = {'Suite': suite, 'Package': package, 'Version': version, 'Architecture': arch,
              'Filename': 'pool/main/%s/%s/%s_%s_%s.deb' % (package[0], package, package, version.split(':')[-1], arch)}
    if depends:
        record['Depends'] = depends
    return record


# What a root's apt installs (cmake and what it depends on), and a package
# of another architecture a package check takes.
RECORDS = [stanza('cmake', '3.25.1-1', depends='cmake-data (= 3.25.1-1), libuv1 (>= 1.38.0)'),
           stanza('cmake-data', '3.25.1-1', 'all'), stanza('libuv1', '1.44.2-1'),
           stanza('libc6', '2.36-9+deb12u15', 'arm64', suite='bookworm-security'),
           stanza('passwd', '1:4.13.1+dfsg1-0+deb12u1', suite='bookworm-security')]
CMAKE = ['cmake_3.25.1-1_amd64.deb', 'cmake-data_3.25.1-1_all.deb', 'libuv1_1.44.2-1_amd64.deb']
PASSWD = 'passwd_1%3a4.13.1+dfsg1-0+deb12u1_amd64.deb'     # as apt names a file of an epoch
DAY_AGO = time.time() - 25 * 3600


class Lent(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(cache.CACHE, ignore_errors=True)
        archive._downloads.clear()
        self.local = LocalArchive(SCRATCH / 'archive', RECORDS)
        self.mirror = self.local.serve()
        self.apt = debian.Apt(SCRATCH / 'apt', 'amd64', 'bookworm', self.mirror)
        with contextlib.redirect_stderr(io.StringIO()):
            self.apt.update()

    def tearDown(self):
        self.local.stop()

    def install(self, lent, *packages, locking=False):
        """apt-get install --download-only, lent the directory as its
        archive, as a root's apt is (locking it, as a root's apt does)."""
        return subprocess.run(['apt-get', '-q', '-y', *self.apt.options, '-o', 'Dir::Cache::Archives=%s' % lent,
                               *(['-o', 'Debug::NoLocking=0'] if locking else []), 'install', '--download-only',
                               *packages], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def fetched(self):
        return [self.local.fetched('/' + name) for name in CMAKE]

    def test_once(self):
        """The first root's apt downloads what the pool lacks, and the pool
        keeps it; the next root's apt takes it from there: each package
        downloaded once."""
        for root in ('the first root', 'the second'):
            with self.subTest(root):
                lent = pool.lend()
                said = self.install(lent, 'cmake')
                self.assertEqual(said.returncode, 0, said.stdout)
                pool.keep(lent)
                self.assertFalse(lent.exists())
                self.assertEqual(self.fetched(), [1, 1, 1])
                self.assertEqual(sorted(p.name for p in pool.POOL.glob('*.deb')), sorted(CMAKE))

    def test_listed(self):
        """A root made by mmdebstrap is lent those of the pool its suite
        lists (rig/mmdebstrap.py): by the names apt keeps them under, an
        epoch's too, so that it downloads none of them again."""
        lent = pool.lend()
        said = self.install(lent, 'passwd')
        self.assertEqual(said.returncode, 0, said.stdout)
        pool.keep(lent)
        self.assertEqual([p.name for p in pool.POOL.glob('*.deb')], [PASSWD])
        lent = pool.lend(self.apt.files())
        self.assertEqual([p.name for p in lent.glob('*.deb')], [PASSWD])
        said = self.install(lent, 'passwd')
        self.assertEqual(said.returncode, 0, said.stdout)
        self.assertEqual(self.local.fetched('/passwd_4.13.1+dfsg1-0+deb12u1_amd64.deb'), 1)

    def test_at_once(self):
        """Two roots' apt at once (the package test's two lanes): each has a
        directory of its own, so that neither meets the other's lock of its
        archive directory, held while it runs."""
        first, second = pool.lend(), pool.lend()
        with open(first / 'lock', 'w') as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            said = self.install(second, 'cmake', locking=True)
        self.assertEqual(said.returncode, 0, said.stdout)

    def test_bad_copy(self):
        """A copy in the pool that is not the file the index names (its
        size differs): apt downloads the package again, and the pool keeps
        what it downloaded."""
        pool.POOL.mkdir(parents=True)
        (pool.POOL / CMAKE[0]).write_bytes(b'not a package')
        lent = pool.lend()
        said = self.install(lent, 'cmake')
        self.assertEqual(said.returncode, 0, said.stdout)
        pool.keep(lent)
        self.assertEqual(self.fetched()[0], 1)
        served = next(self.local.top.rglob(CMAKE[0])).read_bytes()
        self.assertEqual((pool.POOL / CMAKE[0]).read_bytes(), served)

    def test_used(self):
        """What a root held and what its apt downloaded are marked used;
        what nothing used for a day goes, the rest stays. A root's listing:
        NAME<TAB>VERSION<TAB>ARCH (dpkg-query's here: of that architecture
        alone), or NAME<TAB>VERSION (autopkgtest's: of any); an epoch as
        dpkg has it, where apt's file name has %3a."""
        pool.POOL.mkdir(parents=True)
        kept = ['qemu-user-static_1%3a7.2+dfsg-7+deb12u18+b3_amd64.deb', 'libc6_2.36-9+deb12u15_amd64.deb',
                'cmake_3.25.1-1_amd64.deb', 'cmake_3.25.1-1_i386.deb', 'gcc-12-base_12.2.0-14_amd64.deb']
        gone = ['libc6_2.36-9+deb12u15_i386.deb', 'cmake_3.25.0-1_amd64.deb', 'libuv1_1.44.2-1_amd64.deb']
        for name in kept + gone:
            (pool.POOL / name).write_bytes(b'package')
            os.utime(pool.POOL / name, (DAY_AGO, DAY_AGO))
        os.utime(pool.POOL / 'gcc-12-base_12.2.0-14_amd64.deb', (time.time() - 3600,) * 2)  # used an hour ago
        lent = pool.lend()
        (lent / 'libgtest-dev_1.12.1-0.2_amd64.deb').write_bytes(b'downloaded')
        os.utime(lent / 'libgtest-dev_1.12.1-0.2_amd64.deb', (DAY_AGO, DAY_AGO))  # as the archive dated it
        dpkg, autopkgtest = SCRATCH / 'installed', SCRATCH / 'test-packages'
        dpkg.write_text('qemu-user-static\t1:7.2+dfsg-7+deb12u18+b3\tamd64\nlibc6\t2.36-9+deb12u15\tamd64\n'
                        'libc6\t2.36-9\tarm64\n')
        autopkgtest.write_text('cmake\t3.25.1-1\n')
        pool.keep(lent, [dpkg, autopkgtest, SCRATCH / 'not-written'])
        self.assertEqual(sorted(p.name for p in pool.POOL.iterdir()),
                         sorted(kept + ['libgtest-dev_1.12.1-0.2_amd64.deb']))

    @unittest.skipUnless(os.geteuid() == 0, 'needs root: the ids of a user namespace')
    def test_mapped(self):
        """Lent to a root whose ids are mapped (sbuild's, autopkgtest's: root
        is 1000000 outside): the directory is its root's, and what its apt
        downloaded as one of its ids (_apt) is kept as this user's."""
        lent = pool.lend(owner=(1000000, 1000000))
        self.assertEqual([(p.stat().st_uid, p.stat().st_gid) for p in (lent, lent / 'partial')],
                         [(1000000, 1000000)] * 2)
        (lent / CMAKE[2]).write_bytes(b'package')
        os.chown(lent / CMAKE[2], 1000042, 1000042)
        pool.keep(lent)
        self.assertEqual((pool.POOL / CMAKE[2]).stat().st_uid, 0)

    def test_get(self):
        """One package of another architecture taken (the package check's
        libc6:arm64), by two processes: downloaded once, kept whole, each
        given a copy."""
        saved = mirror.mirror, mirror.host_codename
        mirror.mirror, mirror.host_codename = lambda: self.mirror, lambda: 'bookworm'
        try:
            for n in (1, 2):
                archive._downloads.clear()      # as another process
                into = SCRATCH / ('into-%d' % n)
                into.mkdir(exist_ok=True)
                with contextlib.redirect_stderr(io.StringIO()):
                    got = pool.get('libc6:arm64', into)
                self.assertEqual(got, into / 'libc6_2.36-9+deb12u15_arm64.deb')
                self.assertEqual(self.local.fetched('/libc6_2.36-9+deb12u15_arm64.deb'), 1)
        finally:
            mirror.mirror, mirror.host_codename = saved
        self.assertTrue((pool.POOL / 'libc6_2.36-9+deb12u15_arm64.deb').is_file())


if __name__ == '__main__':
    localarchive.main(SCRATCH)

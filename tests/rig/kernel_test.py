"""Which kernel a kernel line boots, and what the rig takes from its
packages: on the recorded index (tests/rig/archive/index.txt) served by a
local archive through real apt, with kernel packages made here; no network.

The choice: every version of linux-image-V-FLAVOUR the line's suites list
is a candidate, newest first (dpkg's order), and the first whose files the
archive serves wins; the metapackage linux-image-FLAVOUR is no guide. A
look that found none served is remembered for a day, as one that found one.

The packages: Debian's two layouts, from recorded file lists of real
packages (6.12's linux-image holds everything; 7.x's linux-image is empty
and depends on linux-binary, linux-modules and linux-base), each with the
kernel, its modules (a driver built in or not), its config and its device
trees found."""

import contextlib
import fcntl
import io
import lzma
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import urllib.parse

SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix='kernel-test-'))
os.environ['SPIDIAG_BOARD_CACHE'] = str(SCRATCH / 'cache')

import localarchive  # noqa: E402
from localarchive import LocalArchive, recorded  # noqa: E402
from rig import archive, cache, debian, descriptor, kernel, kernelfiles, mirror, progress  # noqa: E402 (the cache is read at import)
from rig.model import Board, parse_kernel_line  # noqa: E402

PI = Board(name='pi', arch='armel', flavour='rpi', kernels=(parse_kernel_line('trixie'),), spidiag=('armel',),
           qemu=('qemu',), console='ttyAMA0', power_off='reboot -f', modules=('spi-bcm2835',), device_tree='pi.dtb')
VIRT = Board(name='virt', arch='arm64', flavour='arm64', kernels=tuple(map(parse_kernel_line, (
    'trixie-backports', 'trixie-backports/rt', 'bookworm'))), spidiag=('arm64',), qemu=('qemu',), console='ttyAMA0',
    power_off='poweroff -f', modules=('spi-gpio',), device_tree='broadcom/bcm2837-rpi-3-b.dtb')
INDEX = recorded()


def ko(depends=''):
    """A module file: what the rig reads of one is its .modinfo."""
    return lzma.compress(b'\x7fELF...\0depends=%s\0vermagic=x\0' % depends.encode())


def contents(record):
    """What the package of an index record holds: a 6.x kernel, or a part
    of a 7.x one, each naming its version in the kernel file."""
    name, version = record['Package'], record['Version']
    if name == 'busybox-static':
        return {'bin/busybox': b'busybox'}
    if not name.startswith('linux-') or name.startswith('linux-image-7.'):
        return {}
    release = name.split('-', 2)[2]
    modules = {'usr/lib/modules/%s/kernel/drivers/spi/spi-gpio.ko.xz' % release: ko('spi-bitbang'),
               'usr/lib/modules/%s/kernel/drivers/spi/spi-bitbang.ko.xz' % release: ko()}
    builtin = {'usr/lib/modules/%s/modules.builtin' % release: b'kernel/drivers/spi/spi-bcm2835.ko\n'}
    if name.startswith('linux-image-'):
        return {'boot/vmlinuz-' + release: b'kernel ' + version.encode(), 'boot/config-' + release: b'',
                'usr/lib/linux-image-%s/pi.dtb' % release: b'dtb',
                'usr/lib/linux-image-%s/broadcom/bcm2837-rpi-3-b.dtb' % release: b'dtb', **builtin, **modules}
    if name.startswith('linux-binary-'):
        return {'usr/lib/modules/%s/vmlinuz' % release: b'kernel ' + version.encode()}
    if name.startswith('linux-modules-'):
        return modules
    return {'usr/lib/modules/%s/dtb/broadcom/bcm2837-rpi-3-b.dtb' % release: b'dtb',
            'usr/lib/modules/%s/config' % release: b'CONFIG_SPI_GPIO=m\n', **builtin}


def renamed(record, upstream):
    """An rpi kernel's record as another upstream release would list it."""
    old = record['Version'][:-len('-1')]
    return {k: v.replace(old, upstream) for k, v in record.items()}


def rpi(*upstreams, missing=()):
    """The recorded trixie rpi kernels (all served, or the recorded pool)
    renamed to these upstream releases, with busybox; missing: those the
    pool lacks."""
    base = next(r for r in INDEX if r['Package'] == 'linux-image-6.12.107+deb13-rpi')
    busybox = [r for r in INDEX if r['Package'] == 'busybox-static']
    return [dict(renamed(base, u), **({'Pool': 'missing'} if u in missing else {})) for u in upstreams] + busybox


def fetch(board, line, records, missing=None):
    """(the kernel version taken, or the exception's class; what the rig
    said) on an archive of the records."""
    local = LocalArchive(SCRATCH / 'archive', records, missing,
                         {(r['Package'], r['Version']): contents(r) for r in records})
    mirror.mirror = local.mirror
    archive._downloads.clear()
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        try:
            files = kernel.fetch(board, line)
            taken = files.version
            if files.image.read_bytes() != b'kernel ' + taken.encode():
                taken = 'wrong kernel file'
        except (cache.Unavailable, cache.BadPackage) as e:
            taken = type(e).__name__
    return taken, said.getvalue()


def cached():
    """The kernels the cache keeps."""
    return sorted(p.name for p in kernel.KERNELS.iterdir() if p.is_dir()) if kernel.KERNELS.is_dir() else []


class KernelChoice(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(cache.CACHE, ignore_errors=True)
        cache.MAX_AGE = archive.MAX_AGE = 0         # every fetch asks the archive again

    def test_recorded(self):
        """The index as recorded: the metapackage names 6.12.121, which the
        security archive's pool lacks, as it lacks 6.12.117 in the suite's;
        6.12.113, in the security suite, is served, and newer than the
        suite's 6.12.107."""
        taken, said = fetch(PI, PI.kernels[0], INDEX)
        self.assertEqual(taken, '6.12.113-1')
        self.assertIn('took linux-image-6.12.113+deb13-rpi 6.12.113-1, the newest kernel of trixie the archive '
                      'serves (its lists name linux-image-6.12.121+deb13-rpi 6.12.121-1 too)', said)
        self.assertEqual(cached(), ['linux-image-6.12.113+deb13-rpi_6.12.113-1'])

    def test_cases(self):
        # (what, releases cached first (served then), listed, missing, taken)
        for what, first, listed, missing, taken in [
            ('the newest, served', [], ['6.12.117', '6.12.121'], [], '6.12.121-1'),
            ("dpkg's order, not the text's", [], ['6.12.9', '6.12.10'], [], '6.12.10-1'),
            ('the newest listed, not served', [], ['6.12.117', '6.12.121'], ['6.12.121'], '6.12.117-1'),
            ('none served', [], ['6.12.117', '6.12.121'], ['6.12.117', '6.12.121'], 'NotServed'),
            ('no linux-image-V-rpi listed', [], [], [], 'BadPackage'),
            ('a newer one served replaces the cached', ['6.12.117'], ['6.12.117', '6.12.121'], [], '6.12.121-1'),
            ('a newer one listed, not served: the cached stays', ['6.12.117'], ['6.12.117', '6.12.121'],
             ['6.12.121'], '6.12.117-1'),
        ]:
            with self.subTest(what):
                self.setUp()
                if first:
                    self.assertEqual(fetch(PI, PI.kernels[0], rpi(*first))[0], first[-1] + '-1')
                got, said = fetch(PI, PI.kernels[0], rpi(*listed, missing=missing))
                self.assertEqual(got, taken, said)
                kept = ['linux-image-%s+deb13-rpi_%s' % (taken[:-2], taken)] if taken.endswith('-1') else \
                    ['linux-image-%s+deb13-rpi_%s' % (first[-1], first[-1] + '-1')] if first else []
                self.assertEqual(cached(), kept)

    def test_none_served_is_remembered(self):
        """A look that found nothing served is not made again within the
        day: the same skip, without asking; after it, asked again."""
        cache.MAX_AGE = archive.MAX_AGE = 3600
        self.assertEqual(fetch(PI, PI.kernels[0], rpi('6.12.121', missing=['6.12.121']))[0], 'NotServed')
        taken, said = fetch(PI, PI.kernels[0], rpi('6.12.121'))
        self.assertEqual(taken, 'NotServed')
        self.assertNotIn('looking up', said)
        cache.MAX_AGE = archive.MAX_AGE = 0
        self.assertEqual(fetch(PI, PI.kernels[0], rpi('6.12.121'))[0], '6.12.121-1')

    def test_release_own(self):
        """Debian 12 lists linux-6.12's kernels beside its own 6.1: the
        bookworm line boots 6.1, the metapackage's source's."""
        self.assertEqual(fetch(VIRT, VIRT.kernels[2], INDEX)[0], '6.1.194-1')

    def test_linux7(self):
        """Linux 7 in trixie-backports: the image package and the three of
        its version it depends on; not the rt, cloud or 16k flavours, whose
        names end in -arm64 too; busybox from trixie itself."""
        line = VIRT.kernels[0]
        taken, said = fetch(VIRT, line, INDEX)
        self.assertEqual(taken, '7.3.4-1~bpo13+1', said)
        files = kernel._current(kernel.LINES / kernel._line_key(VIRT, line), VIRT)
        self.assertEqual((files.package, files.release, files.modules),
                         ('linux-image-7.3.4+deb13-arm64', '7.3.4+deb13-arm64', ('spi_bitbang', 'spi_gpio')))
        self.assertEqual((files.directory / 'broadcom/bcm2837-rpi-3-b.dtb').read_bytes(), b'dtb')
        # A part the pool lacks: that version cannot boot.
        modules = next(r for r in INDEX if r['Package'] == 'linux-modules-7.3.4+deb13-arm64')
        self.setUp()
        taken, said = fetch(VIRT, line, INDEX, {(modules['Package'], modules['Version'], 'arm64')})
        self.assertEqual(taken, 'NotServed')
        # The rt line's parts are not in the index.
        self.setUp()
        self.assertEqual(fetch(VIRT, VIRT.kernels[1], INDEX)[0], 'NotServed')


# ----------------------------------------- one cache for every board

# Two boards of one flavour (each with a module and a device tree the
# other has not): their kernels are the same packages.
PI3 = Board(name='pi3', arch='arm64', flavour='arm64', kernels=(parse_kernel_line('bookworm'),), spidiag=('arm64',),
            qemu=('qemu',), console='ttyAMA0', power_off='reboot -f', modules=('spi-bitbang',), device_tree='pi.dtb')
BOOKWORM = VIRT.kernels[2]
KERNEL_DEB = '/linux-image-6.1.0-58-arm64_6.1.194-1_arm64.deb'
LIST = 'bookworm/main/binary-arm64/Packages'
RELEASE = 'dists/bookworm/Release'
# A kernel of trixie's own for arm64 (the recorded index has its
# backports'), and the busybox its lines share with the backports'.
TRIXIE_ARM64 = {'Suite': 'trixie', 'Package': 'linux-image-6.12.107+deb13-arm64', 'Source': 'linux-signed-arm64',
                'Version': '6.12.107-1', 'Architecture': 'arm64',
                'Filename': 'pool/main/l/linux-signed-arm64/linux-image-6.12.107+deb13-arm64_6.12.107-1_arm64.deb'}
TRIXIE_BUSYBOX = '/busybox-static_1.37.0-6+b9_arm64.deb'
# A process that fetches a board's kernel line (argv: the mirror's two
# URIs, the board, the line).
FETCH = """
import sys
from rig import descriptor, kernel, mirror
from rig.model import Board, parse_kernel_line
lines = tuple(map(parse_kernel_line, ('bookworm', 'trixie', 'trixie-backports', 'trixie-backports/rt')))
boards = {'virt': Board(name='virt', arch='arm64', flavour='arm64', kernels=lines, spidiag=('arm64',),
                        qemu=('qemu',), console='c', power_off='p', modules=('spi-gpio',), device_tree='qemu'),
          'pi3': Board(name='pi3', arch='arm64', flavour='arm64', kernels=lines, spidiag=('arm64',),
                       qemu=('qemu',), console='c', power_off='p', modules=('spi-bitbang',), device_tree='pi.dtb')}
mirror.mirror = lambda: mirror.Mirror(sys.argv[1], sys.argv[2], keyring='')
descriptor.all_boards = lambda: list(boards.values())
try:
    print(kernel.fetch(boards[sys.argv[3]], parse_kernel_line(sys.argv[4])).directory)
except kernel.NotServed:
    print('none served')
"""


class SharedCache(unittest.TestCase):
    """What is fetched is fetched once, whoever asks, and kept once: on the
    local archive served over HTTP, counting what apt asks it for."""

    def setUp(self):
        self.empty()
        cache.MAX_AGE = archive.MAX_AGE = 24 * 3600
        self.saved = mirror.mirror, descriptor.all_boards
        descriptor.all_boards = lambda: [VIRT, PI3]     # boards/, as these tests have it

    def tearDown(self):
        mirror.mirror, descriptor.all_boards = self.saved
        self.local.stop()

    @staticmethod
    def empty():
        """As a new machine: nothing cached, nothing downloaded."""
        shutil.rmtree(cache.CACHE, ignore_errors=True)
        archive._downloads.clear()

    def serve(self, records, **slow_or_stall):
        if getattr(self, 'local', None):
            self.local.stop()
        self.local = LocalArchive(SCRATCH / 'archive', records, None,
                                  {(r['Package'], r['Version']): contents(r) for r in records})
        m = self.local.serve(**slow_or_stall)
        mirror.mirror = lambda: m
        return m

    def fetch(self, board, line):
        with contextlib.redirect_stderr(io.StringIO()):
            return kernel.fetch(board, line)

    def test_one_flavour(self):
        """Two boards of one flavour: one download of the lists and of the
        kernel, one copy kept, and each board its own modules and device
        tree from it."""
        self.serve(INDEX)
        virt = self.fetch(VIRT, BOOKWORM)
        archive._downloads.clear()      # the second as another process: nothing downloaded yet
        pi3 = self.fetch(PI3, BOOKWORM)
        self.assertEqual([self.local.fetched(f) for f in (KERNEL_DEB, LIST, RELEASE)], [1, 1, 1])
        self.assertEqual(virt.directory, pi3.directory)
        self.assertEqual(cached(), ['linux-image-6.1.0-58-arm64_6.1.194-1'])
        self.assertEqual((virt.modules, pi3.modules), (('spi_bitbang', 'spi_gpio'), ('spi_bitbang',)))
        self.assertEqual((pi3.directory / PI3.device_tree).read_bytes(), b'dtb')

    def test_one_suite(self):
        """Two kernel lines of one suite (and of one release: busybox):
        its lists fetched once."""
        self.serve(INDEX)
        self.assertEqual(self.fetch(VIRT, VIRT.kernels[0]).version, '7.3.4-1~bpo13+1')
        with self.assertRaises(cache.NotServed):
            self.fetch(VIRT, VIRT.kernels[1])      # the rt line: its parts are not in the index
        self.assertEqual([self.local.fetched(f) for f in (
            'trixie-backports/main/binary-arm64/Packages', 'dists/trixie-backports/Release',
            'trixie/main/binary-arm64/Packages', 'dists/trixie/Release')], [1, 1, 1, 1])

    def test_at_once(self):
        """Two processes asking at once (what they both need comes slowly:
        the second asks while the first fetches it): for two boards of one
        flavour, one download of the kernel, one copy; for two lines of one
        suite, one of its lists; for two lines of one release, one busybox."""
        # (what, the two fetches (board, line), what comes slowly, files
        # fetched once)
        for what, fetches, slow, once in [
            ('one flavour', [('virt', 'bookworm'), ('pi3', 'bookworm')], KERNEL_DEB, [KERNEL_DEB, LIST, RELEASE]),
            ('one suite', [('virt', 'trixie-backports'), ('virt', 'trixie-backports/rt')],
             'trixie-backports/main/binary-arm64/Packages',
             ['trixie-backports/main/binary-arm64/Packages', 'dists/trixie-backports/Release']),
            ('one release', [('virt', 'trixie'), ('virt', 'trixie-backports')], TRIXIE_BUSYBOX, [TRIXIE_BUSYBOX]),
        ]:
            with self.subTest(what):
                self.empty()
                m = self.serve(INDEX + [TRIXIE_ARM64], slow=[slow])
                env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).resolve().parents[2]))
                runs = [subprocess.Popen([sys.executable, '-B', '-c', FETCH, m.archive, m.security, board, line],
                                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                        for board, line in fetches]
                said = [r.communicate(timeout=120)[0].strip() for r in runs]
                self.assertEqual([r.returncode for r in runs], [0, 0])
                if what == 'one flavour':
                    self.assertEqual(said[0], said[1])
                self.assertEqual([self.local.fetched(f) for f in once], [1] * len(once))

    def test_wait_said(self):
        """A run that finds another fetching what it needs (the lock held)
        says so before it waits, and takes the lock once it is free."""
        self.serve(INDEX)
        lock = cache.CACHE / '.lock-test'
        lock.parent.mkdir(parents=True, exist_ok=True)
        take = "import sys; from rig import cache; cache.take(open(sys.argv[1], 'a'), 'the thing'); print('taken')"
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).resolve().parents[2]))
        with open(lock, 'a') as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = subprocess.Popen([sys.executable, '-B', '-c', take, str(lock)], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            try:
                ready = select.select([run.stderr], [], [], 30)[0]
                said = run.stderr.readline() if ready else '(nothing said within 30 s)'
                self.assertIsNone(run.poll(), 'it did not wait for the lock')
            finally:
                fcntl.flock(held, fcntl.LOCK_UN)
        out, _ = run.communicate(timeout=30)
        self.assertIn('waiting for another fetch of the thing', said)
        self.assertEqual(out.strip(), 'taken')

    def test_a_day_old(self):
        """Within the day the archive is not asked again, though it has a
        newer kernel; a look a day old is made again, and finds it."""
        self.serve(rpi('6.12.117'))
        self.assertEqual(self.fetch(PI, PI.kernels[0]).version, '6.12.117-1')
        self.serve(rpi('6.12.117', '6.12.121'))
        self.assertEqual(self.fetch(PI, PI.kernels[0]).version, '6.12.117-1')
        self.assertEqual(self.local.asked, [])
        day_ago = time.time() - 25 * 3600
        for looked in [*kernel.LINES.glob('*/looked-up'), *archive.LISTS.glob('*/fetched/*')]:
            os.utime(looked, (day_ago, day_ago))
        self.assertEqual(self.fetch(PI, PI.kernels[0]).version, '6.12.121-1')
        self.assertEqual(self.local.fetched('trixie/main/binary-armel/Packages'), 1)

    def test_kept_whole(self):
        """A package the Debian roots are made of too (the host's C
        library, which a sysroot takes): kept whole in CACHE/debs/, where
        another process takes it from, not from the archive; unless what is
        there is not the file the index names."""
        self.serve(INDEX)
        apt = archive.lists('bookworm', 'amd64')
        record = next(r for r in apt.records('libc6-dev') if r['Version'] == '2.36-9+deb12u15')
        deb = 'libc6-dev_2.36-9+deb12u15_amd64.deb'
        for what, change, fetched in [('downloaded', None, 1), ('taken from the cache', None, 1),
                                      ('not the same bytes there', b'not a package', 2)]:
            with self.subTest(what):
                if change:
                    (archive.POOL / deb).write_bytes(change)
                archive._downloads.clear()      # as another process
                got = archive.download(apt, record, keep=True)
                self.assertEqual(got.read_bytes(), deb_bytes(self.local, '/' + deb))
                self.assertEqual(self.local.fetched('/' + deb), fetched)
                self.assertEqual((archive.POOL / deb).read_bytes(), got.read_bytes())
        # A day on, whether the archive still serves it is asked (HEAD), and
        # the file taken from the cache, not fetched again.
        day_ago = time.time() - 25 * 3600
        for memo in archive.MEMO.iterdir():
            os.utime(memo, (day_ago, day_ago))
        archive._downloads.clear()
        asked = len(self.local.asked)
        self.assertEqual(archive.newest_served(apt, 'libc6-dev')['Version'], '2.36-9+deb12u15')
        archive.download(apt, record, keep=True)
        asked_for = [m for m, path in self.local.asked[asked:] if urllib.parse.unquote(path).endswith('/' + deb)]
        self.assertEqual(asked_for, ['HEAD'], self.local.asked[asked:])
        self.assertEqual(self.local.fetched('/' + deb), 2)

    def test_offline(self):
        """With SPIDIAG_OFFLINE (the archive found not to answer) nothing is
        asked: what the cache holds serves, even a day old, and what it
        lacks is Unavailable with that reason."""
        self.serve(INDEX)
        self.assertEqual(self.fetch(VIRT, BOOKWORM).version, '6.1.194-1')
        day_ago = time.time() - 25 * 3600
        for looked in kernel.LINES.glob('*/looked-up'):
            os.utime(looked, (day_ago, day_ago))
        asked = len(self.local.asked)
        with unittest.mock.patch.dict(os.environ, SPIDIAG_OFFLINE='no network: as a test says'):
            self.assertEqual(self.fetch(VIRT, BOOKWORM).version, '6.1.194-1')
            with self.assertRaises(cache.Unavailable) as caught:
                self.fetch(VIRT, VIRT.kernels[1])
        self.assertEqual(len(self.local.asked), asked)
        self.assertIn('no network: as a test says', str(caught.exception))
        # The lists: a day-old suite's serve as they are; an architecture
        # never fetched, and a package not kept, say why they cannot be had.
        for fetched in archive.LISTS.glob('*/fetched/*'):
            os.utime(fetched, (day_ago, day_ago))
        with unittest.mock.patch.dict(os.environ, SPIDIAG_OFFLINE='no network: as a test says'):
            apt = archive.lists('bookworm', 'arm64')
            kept_not = apt.records('libc6-dev-riscv64-cross')
            self.assertTrue(kept_not)
            with self.assertRaises(debian.AptFailed) as caught:
                archive.lists('bookworm', 'armhf')
            self.assertIn('no network: as a test says', str(caught.exception))
            with self.assertRaises(cache.Unavailable) as caught:
                archive.download(apt, kept_not[0])
            self.assertIn('no network: as a test says', str(caught.exception))
        self.assertEqual(len(self.local.asked), asked)

    def test_old_layout(self):
        """A cache of the layout before (a copy of the kernels per board,
        BOARD/LINE/) has those directories removed, and is not read: the
        kernel is fetched; what this layout reads the same stays."""
        old = cache.CACHE / 'virt' / 'bookworm'
        (old / 'linux-image-6.1.0-58-arm64_6.1.194-1').mkdir(parents=True)
        (old / 'looked-up').write_text('')
        (old / 'current').write_text('linux-image-6.1.0-58-arm64_6.1.194-1\n')
        (cache.CACHE / 'sysroot' / 'bookworm-arm64-gcc12').mkdir(parents=True)
        (cache.CACHE / 'sysroot' / 'bookworm-arm64-gcc12' / 'looked-up').write_text('')
        cache._checked.clear()      # as a new process
        self.serve(INDEX)
        self.assertEqual(self.fetch(VIRT, BOOKWORM).version, '6.1.194-1')
        self.assertEqual(self.local.fetched(KERNEL_DEB), 1)
        self.assertFalse((cache.CACHE / 'virt').exists())
        self.assertTrue((cache.CACHE / 'sysroot' / 'bookworm-arm64-gcc12' / 'looked-up').is_file())
        self.assertEqual((cache.CACHE / 'layout').read_text(), '%d\n' % cache.LAYOUT)

    def test_stalled(self):
        """A download that stops halfway is ended, and says in one line
        which it was and what it waited on; nothing is remembered of it."""
        m = self.serve(INDEX, stall=[KERNEL_DEB])
        saved = progress.STALL
        progress.STALL = 2
        try:
            with self.assertRaises(cache.Unavailable) as caught:
                self.fetch(VIRT, BOOKWORM)
        finally:
            progress.STALL = saved
        self.assertEqual(str(caught.exception),
                         'linux-image-6.1.0-58-arm64 6.1.194-1 (arm64): nothing came for 2 s (%s of it came; '
                         'waiting on %s and %s)' % (progress.megabytes(len(deb_bytes(self.local, KERNEL_DEB)) // 2),
                                                    m.archive, m.security))
        self.assertEqual([p.read_text() for p in archive.MEMO.glob('*') if p.read_text().strip()], [])


def deb_bytes(local, ending):
    return next(local.top.rglob(ending.lstrip('/'))).read_bytes()


# ----------------------------------------- what the rig takes, both layouts

# File lists of real packages (trimmed: the kernel, config, System.map,
# modules.builtin, the modules and device trees the boards use, and some
# that are not), and the lines of modules.builtin that matter.
LAYOUTS = {
    'linux-image-6.12.121+deb13-arm64 (6.12: one package)': (
        '6.12.121+deb13-arm64',
        ['boot/System.map-6.12.121+deb13-arm64', 'boot/config-6.12.121+deb13-arm64',
         'boot/vmlinuz-6.12.121+deb13-arm64',
         'usr/lib/linux-image-6.12.121+deb13-arm64/broadcom/bcm2711-rpi-4-b.dtb',
         'usr/lib/linux-image-6.12.121+deb13-arm64/broadcom/bcm2837-rpi-3-b.dtb',
         'usr/lib/linux-image-6.12.121+deb13-arm64/freescale/imx8mp-evk.dtb',
         'usr/lib/modules/6.12.121+deb13-arm64/kernel/drivers/spi/spi-bcm2835.ko.xz',
         'usr/lib/modules/6.12.121+deb13-arm64/kernel/drivers/spi/spi-bitbang.ko.xz',
         'usr/lib/modules/6.12.121+deb13-arm64/kernel/drivers/spi/spi-gpio.ko.xz',
         'usr/lib/modules/6.12.121+deb13-arm64/kernel/drivers/spi/spi-imx.ko.xz',
         'usr/lib/modules/6.12.121+deb13-arm64/kernel/drivers/watchdog/bcm2835_wdt.ko.xz',
         'usr/lib/modules/6.12.121+deb13-arm64/kernel/fs/configfs/configfs.ko.xz',
         'usr/lib/modules/6.12.121+deb13-arm64/modules.builtin',
         'usr/lib/modules/6.12.121+deb13-arm64/modules.order'],
        'kernel/drivers/pinctrl/bcm/pinctrl-bcm2835.ko\nkernel/drivers/spi/spidev.ko\n'),
    'linux-{binary,modules,base}-7.3.4+deb13-arm64 (7.x: three packages)': (
        '7.3.4+deb13-arm64',
        ['usr/lib/modules/7.3.4+deb13-arm64/System.map', 'usr/lib/modules/7.3.4+deb13-arm64/config',
         'usr/lib/modules/7.3.4+deb13-arm64/dtb/broadcom/bcm2711-rpi-4-b.dtb',
         'usr/lib/modules/7.3.4+deb13-arm64/dtb/broadcom/bcm2837-rpi-3-b.dtb',
         'usr/lib/modules/7.3.4+deb13-arm64/dtb/freescale/imx8mp-evk.dtb',
         'usr/lib/modules/7.3.4+deb13-arm64/modules.builtin', 'usr/lib/modules/7.3.4+deb13-arm64/modules.order',
         'usr/lib/modules/7.3.4+deb13-arm64/vmlinuz',
         'usr/lib/modules/7.3.4+deb13-arm64/kernel/drivers/spi/spi-bcm2835.ko.xz',
         'usr/lib/modules/7.3.4+deb13-arm64/kernel/drivers/spi/spi-bitbang.ko.xz',
         'usr/lib/modules/7.3.4+deb13-arm64/kernel/drivers/spi/spi-gpio.ko.xz',
         'usr/lib/modules/7.3.4+deb13-arm64/kernel/drivers/spi/spi-imx.ko.xz',
         'usr/lib/modules/7.3.4+deb13-arm64/kernel/drivers/watchdog/bcm2835_wdt.ko.xz'],
        'kernel/drivers/pinctrl/bcm/pinctrl-bcm2835.ko\nkernel/drivers/spi/spidev.ko\n'),
    'linux-image-6.12.121+deb13-armmp (6.12: one package)': (
        '6.12.121+deb13-armmp',
        ['boot/System.map-6.12.121+deb13-armmp', 'boot/config-6.12.121+deb13-armmp',
         'boot/vmlinuz-6.12.121+deb13-armmp', 'usr/lib/linux-image-6.12.121+deb13-armmp/bcm2836-rpi-2-b.dtb',
         'usr/lib/linux-image-6.12.121+deb13-armmp/imx6q-sabrelite.dtb',
         'usr/lib/modules/6.12.121+deb13-armmp/kernel/drivers/gpio/gpio-mxc.ko.xz',
         'usr/lib/modules/6.12.121+deb13-armmp/kernel/drivers/spi/spi-bcm2835.ko.xz',
         'usr/lib/modules/6.12.121+deb13-armmp/kernel/drivers/spi/spi-imx.ko.xz',
         'usr/lib/modules/6.12.121+deb13-armmp/kernel/drivers/watchdog/imx2_wdt.ko.xz',
         'usr/lib/modules/6.12.121+deb13-armmp/modules.builtin',
         'usr/lib/modules/6.12.121+deb13-armmp/modules.order'],
        'kernel/drivers/spi/spidev.ko\nkernel/drivers/spi/spi-bitbang.ko\nkernel/drivers/spi/spi-gpio.ko\n'),
    'linux-{binary,modules,base}-7.2.11+deb13-armmp (7.x: three packages)': (
        '7.2.11+deb13-armmp',
        ['usr/lib/modules/7.2.11+deb13-armmp/System.map', 'usr/lib/modules/7.2.11+deb13-armmp/config',
         'usr/lib/modules/7.2.11+deb13-armmp/dtb/bcm2836-rpi-2-b.dtb',
         'usr/lib/modules/7.2.11+deb13-armmp/dtb/imx6q-sabrelite.dtb',
         'usr/lib/modules/7.2.11+deb13-armmp/modules.builtin', 'usr/lib/modules/7.2.11+deb13-armmp/modules.order',
         'usr/lib/modules/7.2.11+deb13-armmp/vmlinuz',
         'usr/lib/modules/7.2.11+deb13-armmp/kernel/drivers/gpio/gpio-mxc.ko.xz',
         'usr/lib/modules/7.2.11+deb13-armmp/kernel/drivers/spi/spi-bcm2835.ko.xz',
         'usr/lib/modules/7.2.11+deb13-armmp/kernel/drivers/spi/spi-imx.ko.xz',
         'usr/lib/modules/7.2.11+deb13-armmp/kernel/drivers/watchdog/imx2_wdt.ko.xz'],
        'kernel/drivers/spi/spidev.ko\nkernel/drivers/spi/spi-bitbang.ko\nkernel/drivers/spi/spi-gpio.ko\n'),
}
# (board's modules, its device tree, the layouts, the modules loaded)
BOARDS = [
    (('spi-bitbang', 'spi-gpio'), 'broadcom/bcm2837-rpi-3-b.dtb', 'arm64', ['spi_bitbang', 'spi_gpio']),
    (('bcm2835_wdt', 'spi-bcm2835'), 'broadcom/bcm2711-rpi-4-b.dtb', 'arm64', ['bcm2835_wdt', 'spi_bcm2835']),
    (('spi-imx',), 'freescale/imx8mp-evk.dtb', 'arm64', ['spi_imx']),
    (('gpio-mxc', 'spi-imx', 'imx2_wdt'), 'imx6q-sabrelite.dtb', 'armmp', ['gpio_mxc', 'spi_imx', 'imx2_wdt']),
    # spi-gpio built into armmp: nothing to load, on either layout.
    (('spi-bitbang', 'spi-gpio'), 'bcm2836-rpi-2-b.dtb', 'armmp', []),
]


def unpacked(paths, builtin):
    """A root with the packages' files, each holding its own path, and
    busybox-static's."""
    root = SCRATCH / 'root'
    shutil.rmtree(root, ignore_errors=True)
    for path in paths + ['usr/bin/busybox']:
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        data = builtin.encode() if path.endswith('modules.builtin') else ko() if path.endswith('.ko.xz') else \
            path.encode()
        (root / path).write_bytes(data)
    return root


class KernelFiles(unittest.TestCase):
    def test_layouts(self):
        for modules, tree, flavour, loaded in BOARDS:
            board = Board(name='b', arch='x', flavour=flavour, kernels=(), spidiag=(), qemu=(), console='',
                          power_off='', modules=modules, device_tree=tree)
            for what, (release, paths, builtin) in LAYOUTS.items():
                if not release.endswith(flavour):
                    continue
                with self.subTest(board=tree, layout=what):
                    root = unpacked(paths, builtin)
                    out = SCRATCH / 'out'
                    shutil.rmtree(out, ignore_errors=True)
                    out.mkdir()
                    kept = kernelfiles.extract(root, out, board.modules, [tree])
                    self.assertEqual((kept['release'], kernelfiles.boots(board, kept)), (release, loaded))
                    image = next(p for p in paths if p.endswith(('vmlinuz', 'vmlinuz-' + release)))
                    config = next(p for p in paths if p.endswith(('/config', '/config-' + release)))
                    self.assertEqual((out / 'kernel').read_bytes(), image.encode())
                    self.assertEqual((out / 'config').read_bytes(), config.encode())
                    self.assertTrue((out / tree).read_bytes().endswith(tree.encode()))
                    self.assertEqual(sorted(p.name for p in (out / 'modules').iterdir()),
                                     sorted(m + '.ko' for m in loaded))

    def test_faults(self):
        """What a kernel's packages lack: one line each."""
        release, paths, builtin = LAYOUTS['linux-{binary,modules,base}-7.3.4+deb13-arm64 (7.x: three packages)']
        board = Board(name='b', arch='x', flavour='arm64', kernels=(), spidiag=(), qemu=(), console='',
                      power_off='', modules=('spi-imx',), device_tree='freescale/imx8mp-evk.dtb')
        for what, drop, change, says in [
            ('no kernel', 'vmlinuz', {}, 'no kernel in the kernel packages (looked for /boot/vmlinuz-*, '
             '/boot/vmlinux-*, /usr/lib/modules/*/vmlinuz, /usr/lib/modules/*/vmlinux)'),
            ('no such device tree', '', {'device_tree': 'freescale/imx8mq-evk.dtb'},
             'no device tree freescale/imx8mq-evk.dtb in the kernel packages (in /usr/lib/linux-image-%s or '
             '/usr/lib/modules/%s/dtb)' % (release, release)),
            ('the right name in another directory', '', {'device_tree': 'nxp/imx8mp-evk.dtb'},
             'no device tree nxp/imx8mp-evk.dtb in the kernel packages (in /usr/lib/linux-image-%s or '
             '/usr/lib/modules/%s/dtb)' % (release, release)),
            ('no such module', '', {'modules': ('spi-imx', 'spi-nosuch')},
             'no module spi-nosuch in the kernel packages, nor built in'),
        ]:
            with self.subTest(what):
                root = unpacked([p for p in paths if not (drop and p.endswith(drop))], builtin)
                out = SCRATCH / 'out'
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                changed = Board(**dict(board.__dict__, **change))
                with self.assertRaises(cache.BadPackage) as caught:
                    kernelfiles.boots(changed, kernelfiles.extract(root, out, changed.modules, [changed.device_tree]))
                self.assertEqual(str(caught.exception), says)


if __name__ == '__main__':
    localarchive.main(SCRATCH)

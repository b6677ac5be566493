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
import io
import lzma
import os
import pathlib
import shutil
import tempfile
import unittest

SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix='kernel-test-'))
os.environ['SPIDIAG_BOARD_CACHE'] = str(SCRATCH / 'cache')

import localarchive  # noqa: E402
from localarchive import LocalArchive, recorded  # noqa: E402
from rig import archive, cache, debian, kernel, kernelfiles  # noqa: E402 (the cache is read at import)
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
    debian.mirror = local.mirror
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


def cached(board, line):
    line_dir = cache.CACHE / board.name / line.label
    return sorted(p.name for p in line_dir.iterdir() if p.is_dir()) if line_dir.is_dir() else []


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
        self.assertEqual(cached(PI, PI.kernels[0]), ['linux-image-6.12.113+deb13-rpi_6.12.113-1'])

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
                self.assertEqual(cached(PI, PI.kernels[0]), kept)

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
        files = kernel._current(cache.CACHE / 'virt' / line.label)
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
                    got_release, order = kernelfiles.extract(board, root, out)
                    self.assertEqual((got_release, order), (release, loaded))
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
                with self.assertRaises(cache.BadPackage) as caught:
                    kernelfiles.extract(Board(**dict(board.__dict__, **change)), root, out)
                self.assertEqual(str(caught.exception), says)


if __name__ == '__main__':
    localarchive.main(SCRATCH)

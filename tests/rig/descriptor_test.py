"""The descriptor loader: a good descriptor reads into the values it says,
and each fault is one line naming the file, the table and the key, with
what is allowed. The faults are edits of a small good descriptor."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from rig import REPO, descriptor

GOOD = '''\
arch = "arm64"
flavour = "arm64"
kernels = ["bookworm", "bookworm/rt"]
spidiag = ["arm64"]
qemu = ["qemu-system-aarch64", "-M", "virt"]
console = "ttyAMA0"
power_off = "poweroff -f"
marker_node = "/dev/spidev1.0"

[[node]]
path = "/dev/spidev1.0"
bus = "/soc/spi@1000"
speed = 1000000
answers = "flash"

[[node]]
path = "/dev/spidev1.1"
bus = "/soc/spi@1000"
mode = ["cpol", "cpha", "lsb-first"]
speed = 3000000000
answers = "max1111"
inputs = [[0x5b, 0x00], [0x20, 0x4f]]
bind = "driver_override"

[demo]
commands = ["spidiag /dev/spidev1.0"]
'''

NODE_KEYS = 'answers, bind, bus, compatible, hides_cs_high, inputs, mode, path, qemu_device, speed, word_sizes'
GPIO_NODE_KEYS = ('answers, bind, compatible, cs_gpio, hides_cs_high, inputs, mode, path, qemu_device, speed, '
                  'word_sizes')
TOP_KEYS = ('append, arch, boot_seconds, console, debian_arch, debian_arch_kernel, demo, device_tree, fake_node, '
            'flavour, gpio, host_packages, '
            'kernels, marker_node, modules, node, power_off, qemu, qemu_before, qemu_from, spidiag, unlike_silicon')
LINES = ', '.join(r + b + v for r in ('bookworm', 'trixie', 'forky') for b in ('', '-backports') for v in ('', '/rt'))
MODES = 'cpha, cpol, cs-high, lsb-first, 3wire, tx-dual, tx-quad, rx-dual, rx-quad, tx-octal, rx-octal'

# (what is done to GOOD, the one line it gives after "FILE: ")
FAULTS = [
    (('mode = [', 'modes = ['), "[[node]] 2: 'modes' is not a key here; the keys are: " + NODE_KEYS),
    (('flavour =', 'flavor ='), "top level: 'flavor' is not a key here; the keys are: " + TOP_KEYS),
    (('speed = 1000000', 'speed = "fast"'), '[[node]] 1: \'speed\' must be an integer, not "fast"'),
    (('speed = 1000000', 'speed = true'), "[[node]] 1: 'speed' must be an integer, not true"),
    (('"cpha", "lsb', '"chpa", "lsb'), '[[node]] 2: \'mode\' has "chpa"; allowed: ' + MODES),
    (('bind = "driver_override"', 'bind = "devictree"'),
     '[[node]] 2: \'bind\' has "devictree"; allowed: devicetree, driver_override, none, refused'),
    (('console = "ttyAMA0"', 'console = "ttyAMA0"\nqemu_from = "9"'),
     'top level: \'qemu_from\' must be a qemu release such as "9.0", not "9"'),
    (('bind = "driver_override"', 'hides_cs_high = ["trixy"]'),
     '[[node]] 2: \'hides_cs_high\' has "trixy"; allowed: ' + LINES),
    (('answers = "flash"', 'answers = "eeprom"'),
     '[[node]] 1: \'answers\' has "eeprom"; allowed: flash, max1111, nothing, sdcard'),
    (('"bookworm/rt"]', '"sid"]'), 'top level: \'kernels\' has "sid"; allowed: ' + LINES),
    (('kernels = ["bookworm", ', 'kernels = "bookworm" #'),
     'top level: \'kernels\' must be a list of strings, not "bookworm"'),
    (('console = "ttyAMA0"\n', ''), "top level: 'console' is missing (required)"),
    (('console = "ttyAMA0"\n', 'console = "ttyAMA0"\ndebian_arch = ["arm"]\ndebian_arch_kernel = "bookworm"\n'),
     'top level: \'debian_arch\' has "arm"; allowed: amd64, arm64, armel, armhf, i386, ppc64el, riscv64, s390x'),
    (('console = "ttyAMA0"\n', 'console = "ttyAMA0"\ndebian_arch = ["armhf"]\ndebian_arch_kernel = "trixie"\n'),
     "top level: 'debian_arch_kernel' must be one of its kernel lines (bookworm, bookworm-rt) for debian_arch, "
     'not "trixie"'),
    (('console = "ttyAMA0"\n', 'console = "ttyAMA0"\ndebian_arch = ["armhf"]\n'),
     "top level: 'debian_arch_kernel' must be one of its kernel lines (bookworm, bookworm-rt) for debian_arch, "
     'not ""'),
    (('console = "ttyAMA0"\n', 'console = "ttyAMA0"\ndevice_tree = "/boot/x.dtb"\n'),
     'top level: \'device_tree\' must be "qemu", a .dtb file name or a path such as "freescale/imx8mp-evk.dtb", '
     'not "/boot/x.dtb"'),
    (('console = "ttyAMA0"\n', 'console = "ttyAMA0"\ndevice_tree = "../x.dtb"\n'),
     'top level: \'device_tree\' must be "qemu", a .dtb file name or a path such as "freescale/imx8mp-evk.dtb", '
     'not "../x.dtb"'),
    (('path = "/dev/spidev1.0"', 'path = "/dev/spi1.0"'),
     '[[node]] 1: \'path\' must be /dev/spidevB.D, not "/dev/spi1.0"'),
    (('bus = "/soc/spi@1000"\nspeed = 1000000', 'bus = "soc/spi@1000"\nspeed = 1000000'),
     '[[node]] 1: \'bus\' must be a device-tree path (/soc/spi@7e204000) or a label (&ecspi1), not "soc/spi@1000"'),
    (('bus = "/soc/spi@1000"\nspeed = 1000000', 'speed = 1000000'),
     "[[node]] 1: 'bus' is missing: a node names its SPI controller, or the board has a [gpio] bus"),
    (('[[0x5b, 0x00], [0x20, 0x4f]]', '[[0x5b], [0x20, 0x4f]]'),
     '[[node]] 2: \'inputs\' must be settings of 2 inputs each for "max1111"'),
    (('inputs = [[0x5b, 0x00], [0x20, 0x4f]]\n', ''),
     '[[node]] 2: \'inputs\' must be settings of 2 inputs each for "max1111"'),
    (('marker_node = "/dev/spidev1.0"', 'marker_node = "/dev/spidev9.0"'),
     'top level: \'marker_node\' must be the path of one of its nodes, not "/dev/spidev9.0"'),
    (('commands = ["spidiag /dev/spidev1.0"]', 'command = ["spidiag /dev/spidev1.0"]'),
     "[demo]: 'command' is not a key here; the keys are: commands"),
    (('\n[[node]]', '\n[gpio]\ncontroller = "/pl061@9030000"\nsck = 0\nmosi = 1\nmiso = 2\n\n[[node]]'),
     "[gpio]: 'marker' is missing (required)"),
    (('\n[[node]]', '\n[gpio]\ncontroller = "/pl061@9030000"\nsck = 0\nmosi = 1\nmiso = 2\n'
      'marker = 7\nmarkr = 6\n\n[[node]]'),
     "[gpio]: 'markr' is not a key here; the keys are: controller, marker, miso, mosi, sck"),
    (('\n[[node]]', '\n[gpio]\ncontroller = "/pl061@9030000"\nsck = 0\nmosi = 1\nmiso = 2\nmarker = 7\n\n[[node]]'),
     "[[node]] 1: 'bus' is not a key here; the keys are: " + GPIO_NODE_KEYS),
    (('[[node]]\npath = "/dev/spidev1.0"', '[node]\npath = "/dev/spidev1.0"'), None),
]


class Descriptors(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def read(self, text):
        path = self.dir / 'board.toml'
        path.write_text(text)
        return descriptor.read(path), path

    def test_good(self):
        board, _ = self.read(GOOD.replace('console = "ttyAMA0"', 'console = "ttyAMA0"\nqemu_before = "9.2"\n'
                                          'device_tree = "freescale/imx8mp-evk.dtb"'))
        self.assertEqual((board.qemu_from, board.qemu_before), ((), (9, 2)))
        self.assertEqual(board.device_tree, 'freescale/imx8mp-evk.dtb')
        self.assertEqual([k.name for k in board.kernels], ['bookworm', 'bookworm/rt'])
        self.assertEqual(board.kernels[1].metapackage(board.flavour), 'linux-image-rt-arm64')
        self.assertEqual(board.kernels[1].label, 'bookworm-rt')
        self.assertEqual(board.kernels[0].debian, 'Debian 12')
        backports = descriptor.parse_kernel_line('trixie-backports/rt')
        self.assertEqual((backports.release, backports.metapackage('arm64'), backports.label, backports.debian),
                         ('trixie', 'linux-image-rt-arm64', 'trixie-backports-rt', 'Debian 13 backports'))
        first, second = board.nodes
        self.assertEqual((first.bus_number, first.chip_select, first.sysfs_name), (1, 0, 'spi1.0'))
        self.assertEqual(first.settings(), '/dev/spidev1.0: spi mode 0x0, 8 bits per word, 1000000 Hz max\n')
        self.assertEqual(second.settings(16),
                         '/dev/spidev1.1: spi mode 0xb, 16 bits (lsb first) per word, 3000000000 Hz max\n')
        self.assertEqual((second.inputs, second.bind, board.boots), (((0x5b, 0), (0x20, 0x4f)), 'driver_override', 2))
        self.assertEqual(board.demo, ('spidiag /dev/spidev1.0',))

    def test_hidden_cs_high(self):
        """A cs-high node on a kernel line that hides 0x4 reports the rest
        of its mode."""
        board, _ = self.read(GOOD.replace('mode = ["cpol", "cpha", "lsb-first"]',
                                          'mode = ["cs-high", "cpha"]\nhides_cs_high = ["bookworm/rt"]'))
        node = board.nodes[1]
        self.assertEqual([node.settings(8, line) for line in board.kernels], [
            '/dev/spidev1.1: spi mode 0x5, 8 bits per word, 3000000000 Hz max\n',
            '/dev/spidev1.1: spi mode 0x1, 8 bits per word, 3000000000 Hz max\n'])

    def test_faults(self):
        for (old, new), message in FAULTS:
            with self.subTest(edit=new):
                self.assertIn(old, GOOD)
                with self.assertRaises(descriptor.DescriptorError) as caught:
                    self.read(GOOD.replace(old, new, 1))
                said = str(caught.exception)
                self.assertEqual(said.count('\n'), 0, said)
                if message is None:         # TOML's own complaint, after the file's name
                    self.assertTrue(said.startswith('%s: not TOML: ' % (self.dir / 'board.toml')), said)
                else:
                    self.assertEqual(said, '%s: %s' % (self.dir / 'board.toml', message))

    def test_line_fragment(self):
        """A fragment for a kernel line (board.LINE.dts) is one of the
        board's lines, or a fault: it would be read by none."""
        (self.dir / 'board.bookworm-rt.dts').write_text('')
        self.read(GOOD)
        (self.dir / 'board.trixie.dts').write_text('')
        with self.assertRaises(descriptor.DescriptorError) as caught:
            self.read(GOOD)
        self.assertEqual(str(caught.exception), '%s: the fragment of a kernel line the board has not got (it has: '
                         'bookworm, bookworm-rt)' % (self.dir / 'board.trixie.dts'))

    def test_build_without_preset(self):
        with self.assertRaises(descriptor.DescriptorError) as caught:
            self.read(GOOD.replace('spidiag = ["arm64"]', 'spidiag = ["arm64", "mips64el"]'))
        allowed = str(caught.exception).split('; allowed: ')
        self.assertEqual(allowed[0], '%s: top level: \'spidiag\' has "mips64el"' % (self.dir / 'board.toml'))
        # What is allowed is what has a preset ARCH-static.
        self.assertIn('arm64', allowed[1].split(', '))
        self.assertNotIn('mips64el', allowed[1].split(', '))

    def test_names(self):
        with self.assertRaises(descriptor.DescriptorError) as caught:
            descriptor.load('nosuch')
        self.assertEqual(str(caught.exception), "no board 'nosuch' (the boards are: %s)" % ', '.join(
            sorted(p.stem for p in (REPO / 'boards').glob('*.toml'))))
        board, _ = self.read(GOOD)
        with self.assertRaises(descriptor.DescriptorError) as caught:
            board.kernel_line('sid')
        self.assertEqual(str(caught.exception),
                         "the board board has no kernel line 'sid' (it has: bookworm, bookworm/rt)")
        self.assertEqual(board.kernel_line('bookworm-rt').name, 'bookworm/rt')

    def test_command_line(self):
        """python3 -m rig check, in a copy of the tree with one key
        misspelt: one line on stderr, status 1, no traceback."""
        tree = self.dir / 'tree'
        for part in ('rig', 'boards'):
            shutil.copytree(REPO / part, tree / part)
        shutil.copy(REPO / 'CMakePresets.json', tree)
        arm64 = tree / 'boards' / 'arm64.toml'
        arm64.write_text(arm64.read_text().replace('\nmode = [', '\nmodes = [', 1))
        run = subprocess.run([sys.executable, '-B', '-m', 'rig', 'check'], cwd=tree, text=True,
                             env=dict(os.environ, PYTHONPATH=str(tree)), capture_output=True)
        self.assertEqual((run.returncode, run.stdout), (1, ''))
        self.assertRegex(run.stderr, r"\Aboards/arm64.toml: \[\[node\]\] \d: 'modes' is not a key here; [^\n]*\n\Z")


if __name__ == '__main__':
    unittest.main()

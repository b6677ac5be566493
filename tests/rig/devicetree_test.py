"""A board's fragments against the machine's tree, before dtc sees them:
each node a fragment or the descriptor's buses name (by path, by a label the
tree carries in __symbols__, by a label a fragment gives, or inside another
node) must be in the tree, and one that is not is one line saying which,
where it is named and in which tree. The trees are small blobs written here
in the flattened format dtc writes, and read back by rig/fdt.py; no dtc."""

import pathlib
import shutil
import struct
import tempfile
import unittest
from unittest import mock

from rig import devicetree, fdt, model
from rig.model import Board, Node, parse_kernel_line

LINE = parse_kernel_line('bookworm')


def dtb(root):
    """The blob of a tree: {name: child (a dict) or property value (bytes)}."""
    structure, strings = bytearray(), bytearray()

    def pad():
        structure.extend(b'\0' * (-len(structure) % 4))

    def node(name, content):
        structure.extend(struct.pack('>I', fdt.BEGIN_NODE) + name.encode() + b'\0')
        pad()
        for key, value in content.items():
            if isinstance(value, bytes):
                structure.extend(struct.pack('>3I', fdt.PROP, len(value), len(strings)) + value)
                strings.extend(key.encode() + b'\0')
                pad()
        for key, value in content.items():
            if isinstance(value, dict):
                node(key, value)
        structure.extend(struct.pack('>I', fdt.END_NODE))

    node('', root)
    structure.extend(struct.pack('>I', fdt.END))
    start = 40 + 16                     # the header, an empty memory reservation map
    header = struct.pack('>10I', fdt.MAGIC, start + len(structure) + len(strings), start,
                         start + len(structure), 40, 17, 16, 0, len(strings), len(structure))
    return header + bytes(16) + bytes(structure) + bytes(strings)


SOC = {'soc': {'spi@1000': {'status': b'disabled\0', 'flash@0': {}}, 'gpio@2000': {}}, 'leds': {}}
LABELLED = fdt.read(dtb(dict(SOC, __symbols__={'spi1': b'/soc/spi@1000\0', 'gpio': b'/soc/gpio@2000\0'})))
BARE = fdt.read(dtb(SOC))

# (name, tree, {file: text} in boards/, the descriptor's bus, the error or None)
CASES = [
    ('paths', BARE, {'b.dts': '/delete-node/ &{/leds};\n&{/soc/spi@1000} { status = "okay"; };\n'},
     '/soc/spi@1000', None),
    ("the tree's labels", LABELLED, {'b.dts': '&spi1 { cs-gpios = <&gpio 8 1>; };\n'}, '&spi1', None),
    ("a per-line fragment's label", BARE, {'b.bookworm.dts': 'spi1: &{/soc/spi@1000} { };\n',
                                           'b.dts': '&spi1 { status = "okay"; };\n'}, '&spi1', None),
    ('nodes inside nodes', BARE, {'b.dts': '/ {\n\tsoc {\n\t\t/delete-node/ gpio@2000;\n'
                                           '\t\tspi@1000 { /delete-node/ flash@0; };\n\t};\n};\n'},
     '/soc/spi@1000', None),
    ('comments and strings name nothing', BARE,
     {'b.dts': '&{/soc/spi@1000} {\n\t/* gone@1 { */\n\t// gone@2 {\n\tlabel = "a{b};&c";\n};\n'},
     '/soc/spi@1000', None),
    ('a shared file', BARE, {'b.dts': '/include/ "shared.dtsi"\n', 'shared.dtsi': '/ { soc { nosuch@3 { }; }; };\n'},
     '/soc/spi@1000', 'boards/shared.dtsi names /soc/nosuch@3, which TREE does not have'),
    ('a shared file that is not there', BARE, {'b.dts': '/include/ "gone.dtsi"\n'}, '/soc/spi@1000',
     'boards/b.dts takes in boards/gone.dtsi, which is not there'),
    ('a path the tree has not got', BARE, {'b.dts': '&{/soc/bus@0/spi@1000} { status = "okay"; };\n'},
     '/soc/spi@1000', 'boards/b.dts names /soc/bus@0/spi@1000, which TREE does not have'),
    ('a node deleted inside another', BARE, {'b.dts': '/ { soc { /delete-node/ mmc@3000; }; };\n'},
     '/soc/spi@1000', 'boards/b.dts names /soc/mmc@3000, which TREE does not have'),
    ('a label in a tree without labels', BARE, {'b.dts': '&spi1 { status = "okay"; };\n'}, '/soc/spi@1000',
     'boards/b.dts names the label spi1, which TREE does not have '
     '(it carries no labels: boards/b.bookworm.dts can give the label its path there)'),
    ('a label the tree has not got', LABELLED, {'b.dts': '&spi1 { cs-gpios = <&gpio5 8 1>; };\n'}, '&spi1',
     'boards/b.dts names the label gpio5, which TREE does not have'),
    ("the descriptor's bus", LABELLED, {}, '&spi2', 'boards/b.toml names the label spi2, which TREE does not have'),
]


class Fragments(unittest.TestCase):
    def setUp(self):
        self.top = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.top)
        self.boards = self.top / 'boards'
        # The boards' files are in self.boards, not the source tree's.
        patch = mock.patch.object(model, 'BOARDS', self.boards)
        patch.start()
        self.addCleanup(patch.stop)

    def board(self, files, bus):
        shutil.rmtree(self.boards, ignore_errors=True)
        self.boards.mkdir()
        for name, text in files.items():
            (self.boards / name).write_text(text)
        return Board(name='b', arch='arm64', flavour='arm64', kernels=(LINE,), spidiag=('arm64',), qemu=('q',),
                     console='ttyAMA0', power_off='reboot -f',
                     nodes=(Node(path='/dev/spidev0.0', speed=1000, answers='nothing', bus=bus),))

    def test_cases(self):
        for name, tree, files, bus, error in CASES:
            with self.subTest(name):
                board = self.board(files, bus)
                try:
                    devicetree.look_up(board, LINE, tree, 'TREE')
                    said = None
                except devicetree.FragmentError as e:
                    said = str(e).replace(str(self.top) + '/', '')
                self.assertEqual(said, error)

    def test_labels_for_dtc(self):
        """The tree's labels the fragments use, and only those, are given
        to dtc, after the machine's own tree; a label a fragment gives is
        its own."""
        board = self.board({'b.dts': '&spi1 { status = "okay"; };\nmine: &{/leds} { };\n&mine { x; };\n'}, '&spi1')
        found = devicetree.look_up(board, LINE, LABELLED, 'TREE')
        self.assertEqual((found.used, found.given), ({'spi1': '/soc/spi@1000'}, {'mine': '/leds'}))
        source = devicetree.source(board, LINE, '/dts-v1/;\n/ { };\n', found)
        self.assertLess(source.index('spi1: &{/soc/spi@1000} { };'), source.index('&spi1 { status'))
        self.assertNotIn('gpio:', source)
        self.assertIn('&spi1 {\n\tspidev@0 {', source)


class Blobs(unittest.TestCase):
    def test_read(self):
        self.assertEqual(sorted(LABELLED.paths), ['/', '/__symbols__', '/leds', '/soc', '/soc/gpio@2000',
                                                  '/soc/spi@1000', '/soc/spi@1000/flash@0'])
        self.assertEqual(LABELLED.symbols, {'spi1': '/soc/spi@1000', 'gpio': '/soc/gpio@2000'})
        self.assertEqual(BARE.symbols, {})

    def test_not_a_blob(self):
        blob = dtb(SOC)
        for name, data in [('no magic', b'\0' * 64), ('cut short', blob[:len(blob) - 8]),
                           ('an unknown token', blob[:56] + struct.pack('>I', 7) + blob[60:])]:
            with self.subTest(name):
                with self.assertRaises(fdt.NotADtb):
                    fdt.read(data)


if __name__ == '__main__':
    unittest.main()

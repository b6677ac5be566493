"""The wire as VCD files (rig/vcd.py), on a GPIO trace recorded on the arm64
board (traces/gpio-msb.log: spi-gpio, four devices in SPI modes 0 to 3,
six commands) and on small written pieces.

The rules: qemu's trace has no times of the guest's, so a file has no
$timescale and its changes come in order, vcd.TICKS ticks apart (enough
samples in each half period of the clock for a reader of samples); a file
read back gives the wire it was written from. The decoder's view of a
selection made while the clock was not at the device's idle level starts
where the clock gets there, for either chip select polarity."""

import pathlib
import re
import shutil
import tempfile
import unittest

from rig import vcd
from rig.descriptor import Board, Gpio, Node

TRACES = pathlib.Path(__file__).resolve().parent / 'traces'
PL061 = Gpio(controller='/pl061@9030000', sck=0, mosi=1, miso=2, marker=7)
MODES = [(), ('cpha',), ('cpol',), ('cpol', 'cpha')]
BOARD = Board(name='arm64', arch='arm64', flavour='arm64', kernels=(), spidiag=(), qemu=('qemu',),
              console='ttyAMA0', power_off='poweroff -f', gpio=PL061,
              nodes=tuple(Node(path='/dev/spidev0.%d' % n, speed=1000000, answers='nothing', mode=mode,
                               cs_gpio=3 + n) for n, mode in enumerate(MODES)))

# (name, the clock's level at the start, changes, chip select, cpol, its
# level while selected, the decoder's view)
IDLE_CASES = [
    ('selected with the clock idle: as it is', 1, [('cs0', 0), ('sck', 0), ('sck', 1), ('cs0', 1)], 'cs0', 1, 0,
     [('cs0', 0), ('sck', 0), ('sck', 1), ('cs0', 1)]),
    ('selected with the clock high, idle low: from its fall', 1,
     [('cs0', 0), ('sck', 0), ('sck', 1), ('sck', 0), ('cs0', 1)], 'cs0', 0, 0,
     [('sck', 0), ('cs0', 0), ('sck', 1), ('sck', 0), ('cs0', 1)]),
    ('active high, the same', 1, [('cs3', 1), ('sck', 0), ('sck', 1), ('sck', 0), ('cs3', 0)], 'cs3', 0, 1,
     [('sck', 0), ('cs3', 1), ('sck', 1), ('sck', 0), ('cs3', 0)]),
    ('active high, another device selected: as it is', 1, [('cs0', 0), ('sck', 0), ('cs0', 1)], 'cs3', 0, 1,
     [('cs0', 0), ('sck', 0), ('cs0', 1)]),
    ('a selection with no clock: selected just before it ends', 1, [('cs3', 1), ('cs3', 0)], 'cs3', 0, 1,
     [('cs3', 1), ('cs3', 0)]),
]


class Vcd(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def test_recorded(self):
        pieces = vcd.split_commands(BOARD, vcd.read_changes(BOARD, TRACES / 'gpio-msb.log'))
        paths = vcd.write_vcds(BOARD, pieces, self.dir, ['spidiag -m 1 /dev/spidev0.0'])
        self.assertEqual([p.name for p in paths], ['%d.vcd' % n for n in range(1, 7)])
        for path, piece in zip(paths, pieces):
            with self.subTest(path.name):
                text = path.read_text()
                self.assertNotIn('$timescale', text)
                ticks = [int(t) for t in re.findall(r'^#(\d+)$', text, re.M)]
                self.assertEqual(ticks, [vcd.TICKS * n for n in range(len(piece.changes) + 2)])
                waves, last = vcd.read_vcd(path)
                clock = [tick for tick, _ in waves['sck']]
                self.assertTrue(all(b - a >= 4 for a, b in zip(clock, clock[1:])), clock)
                self.assertEqual(last, vcd.TICKS * (len(piece.changes) + 1))
                self.assertEqual({name: wave[0] for name, wave in waves.items()},
                                 {name: (0, level) for name, level in piece.start.items()})
                back = sorted((tick, name, level) for name, wave in waves.items() for tick, level in wave[1:])
                self.assertEqual([(name, level) for _, name, level in back], piece.changes)
        self.assertIn('$comment arm64 board command 1: spidiag -m 1 /dev/spidev0.0;', paths[0].read_text())
        # Command 1 is 0xAA and 00 to the mode 0 device: 16 clock cycles.
        self.assertEqual(sum(1 for name, _ in pieces[0].changes if name == 'sck'), 32)

    def test_from_idle_clock(self):
        for name, sck, changes, cs, cpol, active, want in IDLE_CASES:
            with self.subTest(name):
                start = {'cs0': 1, 'cs3': 0, 'sck': sck, 'mosi': 0, 'miso': 0}
                shown = vcd.selection_from_idle_clock(vcd.Piece(start, changes), cs, cpol, active)
                self.assertEqual(shown.changes, want)


if __name__ == '__main__':
    unittest.main()

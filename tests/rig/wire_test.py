"""The wire decoder on qemu's traces: GPIO traces recorded on the arm64
board (traces/gpio-*.log: spi-gpio driving four devices in SPI modes 0 to 3,
MSB or LSB first, each sent `spidiag -m 1`, then a read and a settings
report), small written traces for what a fault looks like, and the flash's
and the SD card's own trace events.

What spidiag sends is the rule: `-m 1` is one selection of 0xAA and one
zero byte, `-r 2` one of two zero bytes, a settings report none. Read with
the wrong clock phase or bit order the same wire gives other bytes."""

import dataclasses
import pathlib
import shutil
import tempfile
import unittest

from rig import wire
from rig.descriptor import Board, Gpio, Node

TRACES = pathlib.Path(__file__).resolve().parent / 'traces'
MODES = [(), ('cpha',), ('cpol',), ('cpol', 'cpha')]
PL061 = Gpio(controller='/pl061@9030000', sck=0, mosi=1, miso=2, marker=7)


def gpio_board(modes, lsb_first):
    """The board the traces were recorded on: /dev/spidev0.N selected by
    GPIO 3 + N, in the given modes."""
    extra = ('lsb-first',) if lsb_first else ()
    nodes = tuple(Node(path='/dev/spidev0.%d' % n, speed=1000000, answers='nothing', mode=mode + extra,
                       cs_gpio=3 + n) for n, mode in enumerate(modes))
    return Board(name='arm64', arch='arm64', flavour='arm64', kernels=(), spidiag=(), qemu=('qemu',),
                 console='ttyAMA0', power_off='poweroff -f', nodes=nodes, gpio=PL061)


def selections(log):
    """{command: ['spidev0.N: bytes']} of the decoded log."""
    return {n: ['%s: %s' % (node.path[5:], data.hex(' ')) for node, data in log.selections.get(n, [])]
            for n in range(log.segments)}


RECORDED = {0: ['spidev0.0: aa 00'], 1: ['spidev0.1: aa 00'], 2: ['spidev0.2: aa 00'],
            3: ['spidev0.3: aa 00'], 4: ['spidev0.3: 00 00'], 5: []}

# (trace, modes the board is read with, LSB first, selections, problems)
RECORDED_CASES = [
    ('gpio-msb.log', MODES, False, RECORDED, {}),
    ('gpio-lsb.log', MODES, True, RECORDED, {}),
    # MSB first read as LSB first and the other way: 0xAA reversed.
    ('gpio-msb.log', MODES, True, {**RECORDED, **{n: ['spidev0.%d: 55 00' % n] for n in range(4)}}, {}),
    ('gpio-lsb.log', MODES, False, {**RECORDED, **{n: ['spidev0.%d: 55 00' % n] for n in range(4)}}, {}),
    # The mode 1 device read as mode 0: each bit sampled on the leading
    # edge, before the controller sets it up, so from the second on the
    # bits come one late; spi-gpio sets the first up before the clock
    # starts. 1 0 1 0 1 0 1 0 | 0 ... read as 1 1 0 1 0 1 0 1 | 0 ...
    ('gpio-msb.log', [(), (), ('cpol',), ('cpol', 'cpha')], False,
     {**RECORDED, 1: ['spidev0.1: d5 00']}, {}),
    # The mode 2 device read as mode 0: its clock idles high, so the first
    # fall is taken for the end of a cycle that never began, the 16 cycles
    # for 16 and a half, and the deselect comes with the clock high.
    ('gpio-msb.log', [(), ('cpha',), (), ('cpol', 'cpha')], False, None,
     {2: ['/dev/spidev0.2 deselected with the clock not idle', '/dev/spidev0.2: 17 clocks, not whole bytes']}),
]


def levels():
    """The levels the boot leaves: clock, MOSI and MISO low, chip selects
    high (inactive)."""
    return [out(n, 0) for n in (0, 1, 2, 7)] + [out(n, 1) for n in (3, 4, 5, 6)]


def marker():
    return ['pl061_set_output PL061 setting output 7 to 1', 'pl061_set_output PL061 setting output 7 to 0']


def out(gpio, level):
    return 'pl061_set_output PL061 setting output %d to %d' % (gpio, level)


def clocks(count):
    return [out(0, level) for _ in range(count) for level in (1, 0)]


# (name, trace lines, selections, problems), on the mode 0 board, MSB first
WRITTEN_CASES = [
    ('boot traffic before the first marker is no command', [out(3, 0)] + clocks(8) + [out(3, 1)], {}, {}),
    ('one byte of ones', marker() + [out(3, 0), out(1, 1)] + clocks(8) + [out(3, 1)],
     {0: ['spidev0.0: ff']}, {}),
    # Said of the command that starts while the device is still selected.
    ('a chip select still active at the next marker', marker() + [out(4, 0)] + clocks(8) + marker(),
     {0: [], 1: []}, {1: ['a chip select still active between commands']}),
    ('two markers with nothing between', marker() + marker(), {0: [], 1: []}, {}),
    ('MISO driven', marker() + [out(2, 1)], {0: []}, {0: ['MISO changed level: something drove it']}),
    ('a clock with nothing selected', marker() + clocks(1), {0: []},
     {0: ['clock edge with no device selected'] * 2}),
    ('not whole bytes', marker() + [out(3, 0)] + clocks(4) + [out(3, 1)],
     {0: ['spidev0.0: ']}, {0: ['/dev/spidev0.0: 4 clocks, not whole bytes']}),
    ('two devices at once', marker() + [out(3, 0), out(4, 0)], {0: []},
     {0: ['/dev/spidev0.1 selected while /dev/spidev0.0 still was']}),
]

# (name, trace lines, selections, problems), on a board whose one device,
# in mode 0, MSB first, has its chip select (GPIO 3) active high: it idles
# low and the boot leaves it so.
CS_HIGH_CASES = [
    ('selected while high', marker() + [out(3, 1), out(1, 1)] + clocks(8) + [out(3, 0)], {0: ['spidev0.0: ff']}, {}),
    # Low is not selected: the clocks are clocks with nothing selected, and
    # the rise at the end a selection the capture does not see end.
    ('clocks while low', marker() + [out(3, 0)] + clocks(8) + [out(3, 1)], {0: []},
     {0: ['clock edge with no device selected'] * 16}),
]

FLASH = '/dev/spidev0.0'


def flash_board(marker_node=FLASH):
    nodes = (Node(path=FLASH, speed=1000000, answers='flash', bus='/spi'),
             Node(path='/dev/spidev1.0', speed=1000000, answers='sdcard', bus='/spi1'))
    return Board(name='armhf', arch='armhf', flavour='armmp', kernels=(), spidiag=(), qemu=('qemu',),
                 console='ttymxc1', power_off='reboot -f', nodes=nodes, marker_node=marker_node)


def flash(*events):
    rows = []
    for e in events:
        if isinstance(e, int):
            rows.append('m25p80_transfer [0x5563] Transfer state 0x5 len 0x1 needed 0x0 pos 0x0 addr 0x0 tx 0x%02x'
                        % e)
        else:
            rows.append('m25p80_select [0x5563] %s' % e)
    return rows


MARK = flash('select', *b'MARK', 'deselect')

# (name, trace lines, selections, problems), on the flash and SD card board
EVENT_CASES = [
    ('the controller\'s reset, then a command', flash('deselect') + MARK + flash('select', 0xaa, 0, 'deselect'),
     {0: ['spidev0.0: aa 00']}, {}),
    ('two selections in one command', MARK + flash('select', 0xaa, 'deselect', 'select', 0, 0, 'deselect'),
     {0: ['spidev0.0: aa', 'spidev0.0: 00 00']}, {}),
    ('a byte with nothing selected', MARK + flash(0xaa), {0: []},
     {0: ['byte 0xaa sent to the flash with nothing selected']}),
    ('selected twice', MARK + flash('select', 'select'), {0: []}, {0: ['flash selected twice']}),
    ('the SD card taking a command', MARK + ['sdcard_normal_command CMD0 arg 0x00000000 (state idle)'],
     {0: []}, {0: ['the SD card took a command: sdcard_normal_command CMD0 arg 0x00000000 (state idle)']}),
]


class Wire(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def decode(self, board, rows):
        path = self.dir / 'wire.log'
        path.write_text(''.join(r + '\n' for r in rows))
        return wire.read_log(board, path)

    def check(self, log, want, problems):
        if want is not None:
            self.assertEqual(selections(log), want)
        self.assertEqual(log.problems, problems)

    def test_recorded(self):
        for trace, modes, lsb_first, want, problems in RECORDED_CASES:
            with self.subTest(trace=trace, modes=modes, lsb_first=lsb_first):
                log = wire.read_log(gpio_board(modes, lsb_first), TRACES / trace)
                self.assertEqual(log.segments, 6)
                self.check(log, want, problems)

    def test_written(self):
        for name, rows, want, problems in WRITTEN_CASES:
            with self.subTest(name):
                self.check(self.decode(gpio_board(MODES[:2], False), levels() + rows), want, problems)

    def test_cs_high(self):
        board = gpio_board([('cs-high',)], False)
        start = [out(n, 0) for n in (0, 1, 2, 3, 7)]
        for name, rows, want, problems in CS_HIGH_CASES:
            with self.subTest(name):
                self.check(self.decode(board, start + rows), want, problems)

    def test_events(self):
        for name, rows, want, problems in EVENT_CASES:
            with self.subTest(name):
                self.check(self.decode(flash_board(), rows), want, problems)

    def test_mark_without_marker_node(self):
        """Where the flash is no marker node, MARK is a selection like any
        other and no command starts."""
        log = self.decode(flash_board(marker_node=''), MARK)
        self.assertEqual((log.segments, log.selections), (0, {}))

    def test_no_trace(self):
        log = wire.read_log(gpio_board(MODES, False), self.dir / 'none.log')
        self.assertEqual((log.segments, log.selections, log.problems), (0, {}, {}))
        self.assertEqual(log.observed, {'/dev/spidev0.%d' % n for n in range(4)})
        self.assertEqual(dataclasses.replace(flash_board(), marker_node='').marker_node, '')


if __name__ == '__main__':
    unittest.main()

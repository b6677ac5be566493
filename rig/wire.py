"""The boards' SPI wire, read from qemu's trace: which device was selected
and which bytes it was sent, command by command.

Two kinds of log, by board:
  - a bus bit-banged on GPIOs (the board's [gpio] table): qemu's trace
    event pl061_set_output records every level change of the GPIOs, in
    order, with no time of the guest's (rig/vcd.py). The guest pulses the
    marker GPIO before each command. The log is decoded bit by bit, with
    each device's clock polarity, phase, bit order and chip select
    polarity.
  - the devices' own trace events (rig/devices.py): qemu's flash model logs
    each selection and each byte it is sent; the guest writes "MARK" to the
    board's marker node before each command. An SD card logs the commands
    it takes.

The GPIO trace as VCD files, and sigrok's reading of them, are in
rig/vcd.py.
"""

import pathlib
import re

MARK = b'MARK'

GPIO_EVENT = re.compile(r'pl061_set_output .*?output (\d+) to (\d+)')
FLASH_EVENT = re.compile(r'm25p80_(select|transfer) .*?(deselect|select|tx 0x([0-9a-f]+))$')
SDCARD_EVENT = re.compile(r'(sdcard_(?:normal|app)_command) (.*)$')


class Log:
    """What qemu's trace shows of each command: selections[n] is the list
    of (node, bytes sent) of command n (from 0), problems[n] what was wrong
    on the wire during it, segments the number of markers seen. observed
    holds the nodes whose selections the log shows."""

    def __init__(self, board):
        self.board = board
        self.segment = -1           # -1: booting, before the first command
        self.selections = {}
        self.problems = {}
        self.observed = set()
        self.level = {}             # GPIO -> level
        self.active = None          # GPIO bus: [node, bits, in_cycle] while selected
        self.flash = None           # flash: the bytes sent while selected
        self.by_gpio = {}
        if board.gpio:
            self.by_gpio = {n.cs_gpio: n for n in board.nodes}
            self.observed = {n.path for n in board.nodes}
        self.flash_node = next((n for n in board.nodes if n.answers == 'flash'), None)
        if self.flash_node:
            self.observed.add(self.flash_node.path)

    @property
    def segments(self):
        return self.segment + 1

    def problem(self, text):
        if self.segment >= 0:
            self.problems.setdefault(self.segment, []).append(text)

    def selected(self, node, data):
        if self.segment >= 0:
            self.selections.setdefault(self.segment, []).append((node, data))

    # ------------------------------------------------------ a GPIO bus
    def gpio(self, number, level):
        g = self.board.gpio
        before = self.level.get(number)
        self.level[number] = level
        if before == level:
            return
        if number == g.marker:
            if level == 1:
                self.segment += 1
                if self.active:
                    self.problem('a chip select still active between commands')
                    self.active = None
            return
        if number == g.miso:
            self.problem('MISO changed level: something drove it')
        elif number in self.by_gpio:
            node = self.by_gpio[number]
            if level == node.cs_active:
                if self.active:
                    self.problem('%s selected while %s still was' % (node.path, self.active[0].path))
                self.active = [node, [], False]
            elif self.active and self.active[0] is node:
                node, bits, in_cycle = self.active
                if in_cycle or self.level.get(g.sck) != node.cpol:
                    self.problem('%s deselected with the clock not idle' % node.path)
                self.selected(node, to_bytes(bits, node.lsb_first))
                if len(bits) % 8:
                    self.problem('%s: %d clocks, not whole bytes' % (node.path, len(bits)))
                self.active = None
        elif number == g.sck:
            if not self.active:
                self.problem('clock edge with no device selected')
                return
            node, bits, in_cycle = self.active
            if before == node.cpol:         # leading edge: away from idle
                self.active[2] = True
                if node.cpha == 0:
                    bits.append(self.level.get(g.mosi, 0))
            elif in_cycle:                  # trailing edge: back to idle
                self.active[2] = False
                if node.cpha == 1:
                    bits.append(self.level.get(g.mosi, 0))
            elif bits:
                self.problem('%s: clock returned to idle in mid-transfer' % node.path)
            # else: the controller bringing the clock to this device's idle
            # level right after selecting it, before the first bit.

    # ------------------------------------------------------ qemu's flash
    def flash_select(self, what):
        if what == 'select':
            if self.flash is not None:
                self.problem('flash selected twice')
            self.flash = bytearray()
        elif self.flash is not None:        # else the controller's reset state
            sent, self.flash = bytes(self.flash), None
            if sent == MARK and self.board.marker_node == self.flash_node.path:
                self.segment += 1
            else:
                self.selected(self.flash_node, sent)

    def flash_byte(self, byte):
        if self.flash is None:
            self.problem('byte 0x%02x sent to the flash with nothing selected' % byte)
        else:
            self.flash.append(byte)


def to_bytes(bits, lsb_first):
    out = bytearray()
    for i in range(0, len(bits) - len(bits) % 8, 8):
        byte = bits[i:i + 8]
        if lsb_first:
            byte = byte[::-1]
        out.append(int(''.join(map(str, byte)), 2))
    return bytes(out)


def read_log(board, path):
    """The board's trace file, decoded."""
    log = Log(board)
    text = pathlib.Path(path).read_text() if pathlib.Path(path).is_file() else ''
    for row in text.splitlines():
        m = GPIO_EVENT.search(row)
        if m and board.gpio:
            log.gpio(int(m.group(1)), int(m.group(2)))
            continue
        m = FLASH_EVENT.search(row)
        if m and log.flash_node:
            if m.group(3) is not None:
                log.flash_byte(int(m.group(3), 16))
            else:
                log.flash_select(m.group(2))
            continue
        m = SDCARD_EVENT.search(row)
        if m:
            log.problem('the SD card took a command: %s %s' % (m.group(1), m.group(2)))
    return log

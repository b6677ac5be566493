"""The boards' SPI wire, read from qemu's trace: which device was selected
and which bytes it was sent, command by command.

Two kinds of log, by board:
  - a bus bit-banged on GPIO lines (the board's [gpio] table): qemu's trace
    event pl061_set_output records every level change of the lines, in order
    and without time. The guest pulses the marker line before each command.
    The log is decoded bit by bit, with each device's clock polarity, phase
    and bit order. It can also be written as one VCD file per command
    (PulseView, GTKWave and `sigrok-cli -I vcd` read them), and sigrok's SPI
    decoder reads the same wire a second time from those files.
  - the devices' own trace events (rig/devices.py): qemu's flash model logs
    each selection and each byte it is sent; the guest writes "MARK" to the
    board's marker node before each command. An SD card logs the commands
    it takes.

    rig/wire.py BOARD TRACE DIR [COMMANDS]

writes the GPIO board's trace as DIR/1.vcd, DIR/2.vcd, ... (each file names
its command, the line of the file COMMANDS, when given) and prints their
paths.
"""

import pathlib
import re
import shutil
import subprocess
import sys

MARK = b'MARK'
TIMESCALE = '1 us'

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
        self.level = {}             # GPIO line -> level
        self.active = None          # GPIO bus: [node, bits, in_cycle] while selected
        self.flash = None           # flash: the bytes sent while selected
        self.by_line = {}
        if board.gpio:
            self.by_line = {n.cs_line: n for n in board.nodes}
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
    def gpio(self, line, level):
        g = self.board.gpio
        before = self.level.get(line)
        self.level[line] = level
        if before == level:
            return
        if line == g['marker']:
            if level == 1:
                self.segment += 1
                if self.active:
                    self.problem('a chip select still active between commands')
                    self.active = None
            return
        if line == g['miso']:
            self.problem('MISO changed level: something drove it')
        elif line in self.by_line:
            node = self.by_line[line]
            if level == 0:
                if self.active:
                    self.problem('%s selected while %s still was' % (node.path, self.active[0].path))
                self.active = [node, [], False]
            elif self.active and self.active[0] is node:
                node, bits, in_cycle = self.active
                if in_cycle or self.level.get(g['sck']) != node.cpol:
                    self.problem('%s deselected with the clock not idle' % node.path)
                self.selected(node, to_bytes(bits, node.lsb_first))
                if len(bits) % 8:
                    self.problem('%s: %d clocks, not whole bytes' % (node.path, len(bits)))
                self.active = None
        elif line == g['sck']:
            if not self.active:
                self.problem('clock edge with no device selected')
                return
            node, bits, in_cycle = self.active
            if before == node.cpol:         # leading edge: away from idle
                self.active[2] = True
                if node.cpha == 0:
                    bits.append(self.level.get(g['mosi'], 0))
            elif in_cycle:                  # trailing edge: back to idle
                self.active[2] = False
                if node.cpha == 1:
                    bits.append(self.level.get(g['mosi'], 0))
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
    for line in text.splitlines():
        m = GPIO_EVENT.search(line)
        if m and board.gpio:
            log.gpio(int(m.group(1)), int(m.group(2)))
            continue
        m = FLASH_EVENT.search(line)
        if m and log.flash_node:
            if m.group(3) is not None:
                log.flash_byte(int(m.group(3), 16))
            else:
                log.flash_select(m.group(2))
            continue
        m = SDCARD_EVENT.search(line)
        if m:
            log.problem('the SD card took a command: %s %s' % (m.group(1), m.group(2)))
    return log


# ============================================ a GPIO bus as VCD files

def signals(board):
    """GPIO line -> signal name, in the order the VCD files list them: the
    chip selects as cs0, cs1, ... (by the node's chip select), then sck,
    mosi, miso."""
    g = board.gpio
    named = {n.cs_line: 'cs%d' % n.chip_select for n in sorted(board.nodes, key=lambda n: n.chip_select)}
    named.update({g['sck']: 'sck', g['mosi']: 'mosi', g['miso']: 'miso'})
    return named


def read_changes(board, path):
    """The level changes of the GPIO lines in the trace, in order, as
    (line, level); a line set again to the level it has is no change."""
    levels, changes = {}, []
    for text in pathlib.Path(path).read_text().splitlines():
        m = GPIO_EVENT.search(text)
        if not m:
            continue
        line, level = int(m.group(1)), int(m.group(2))
        if levels.get(line) != level:
            levels[line] = level
            changes.append((line, level))
    return changes


class Piece:
    """The wire during one command: the levels of the signals when it
    starts, and the changes that follow, as (signal name, level)."""

    def __init__(self, start, changes):
        self.start = start
        self.changes = changes


def split_commands(board, changes):
    """One Piece per rise of the marker line; what comes before the first
    one (the boot) is dropped."""
    named = signals(board)
    levels = {name: 0 for name in named.values()}
    pieces = []
    for line, level in changes:
        if line == board.gpio['marker']:
            if level == 1:
                pieces.append(Piece(dict(levels), []))
        elif line in named:
            levels[named[line]] = level
            if pieces:
                pieces[-1].changes.append((named[line], level))
    return pieces


def vcd_text(names, piece, comment=''):
    """The piece as a VCD: the starting levels at tick 0, change n at tick
    n, and one more tick so that viewers show the last level too."""
    ids = {name: chr(ord('!') + i) for i, name in enumerate(names)}
    out = ['$version spidiag rig/wire.py $end\n']
    if comment:
        out.append('$comment %s $end\n' % comment)
    out.append('$timescale %s $end\n' % TIMESCALE)
    out.append('$scope module spi $end\n')
    out += ['$var wire 1 %s %s $end\n' % (ids[name], name) for name in names]
    out.append('$upscope $end\n$enddefinitions $end\n')
    out.append('#0\n$dumpvars\n')
    out += ['%d%s\n' % (piece.start[name], ids[name]) for name in names]
    out.append('$end\n')
    for tick, (name, level) in enumerate(piece.changes, start=1):
        out.append('#%d\n%d%s\n' % (tick, level, ids[name]))
    out.append('#%d\n' % (len(piece.changes) + 1))
    return ''.join(out)


def write_vcds(board, pieces, directory, commands=()):
    """DIR/<n>.vcd for command n (from 1); returns the paths."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    names = list(signals(board).values())
    paths = []
    for n, piece in enumerate(pieces, start=1):
        comment = '%s board command %d' % (board.name, n)
        if n <= len(commands):
            comment += ': ' + commands[n - 1]
        comment += '; one tick per level change, not to scale in time'
        path = directory / ('%d.vcd' % n)
        path.write_text(vcd_text(names, piece, comment))
        paths.append(path)
    return paths


def read_vcd(path):
    """A VCD written by vcd_text, back as {signal: [(tick, level), ...]},
    each list starting at tick 0, and the last tick."""
    names, waves, tick = {}, {}, 0
    for text in pathlib.Path(path).read_text().splitlines():
        var = re.match(r'\$var wire 1 (\S+) (\S+) \$end$', text)
        if var:
            names[var.group(1)] = var.group(2)
            waves[var.group(2)] = []
        elif text.startswith('#'):
            tick = int(text[1:])
        elif text[:1] in ('0', '1') and text[1:] in names:
            waves[names[text[1:]]].append((tick, int(text[0])))
    return waves, tick


# ------------------------------------------------------ sigrok's decoder

def selection_from_idle_clock(piece, cs, cpol):
    """The piece as sigrok's SPI decoder is to see it for the device on chip
    select `cs` with clock polarity `cpol`.

    spi-gpio selects a device first and only then moves SCK to the device's
    idle level, when the bus's previous transfer (or the boot) left it at the
    other one: a mode 3 device (idle high) after a mode 0 one (idle low),
    say. That move is no clock cycle, no bit is set up for it, but it
    happens while the device is selected, so the decoder counts it as a
    clock edge (in mode 3 a rising one, where bits are sampled) and reads
    every byte of the selection one bit off.

    The commands could be ordered so that no selection follows a change of
    polarity, but then the table of commands would be bent to the decoder,
    and the very sequences that exercise the driver's mode switches would go
    unchecked. Instead the decoder is shown the selection from the moment
    SCK is at the idle level: a select made while it is not is moved to just
    after SCK gets there. The move to idle never carries a bit, so this
    hides no data edge; the bits, the clock cycles and the deselect are the
    wire's own, and a wrong byte or a wrong count still shows."""
    sck = piece.start['sck']
    changes = []
    pending = False             # selected while SCK was not idle
    for name, level in piece.changes:
        if name == cs and level == 0 and sck != cpol:
            pending = True
            continue
        if name == cs and level == 1 and pending:
            changes.append((cs, 0))     # a selection without a clock
            pending = False
        changes.append((name, level))
        if name == 'sck':
            sck = level
            if pending:
                changes.append((cs, 0))
                pending = False
    if pending:
        changes.append((cs, 0))
    return Piece(piece.start, changes)


def sigrok_cli():
    """The path of sigrok-cli, or None."""
    return shutil.which('sigrok-cli')


SIGROK_LINE = re.compile(r'(\d+)-(\d+) spi-\d+: ([0-9A-Fa-f ]*)')


def sigrok_spi(vcd, cs, node, annotation):
    """What sigrok's SPI decoder marks as `annotation` (mosi-transfer: each
    selection's bytes on MOSI, miso-data: each byte on MISO, ...) in the VCD
    file, for the node on chip select signal `cs`: (first sample, last
    sample, bytes) each, in order. A sample is a tick of the file."""
    decoder = 'spi:clk=sck:mosi=mosi:miso=miso:cs=%s:cpol=%d:cpha=%d:bitorder=%s' % (
        cs, node.cpol, node.cpha, 'lsb-first' if node.lsb_first else 'msb-first')
    run = subprocess.run([sigrok_cli(), '-I', 'vcd', '-i', str(vcd), '-P', decoder,
                          '-A', 'spi=' + annotation, '--protocol-decoder-samplenum'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0 or run.stderr.strip():
        raise RuntimeError('sigrok-cli on %s (status %d): %s' % (vcd, run.returncode, run.stderr.strip()))
    found = []
    for text in run.stdout.splitlines():    # "3-27 spi-1: AA 00"
        m = SIGROK_LINE.fullmatch(text)
        if not m:
            raise RuntimeError('sigrok-cli: unexpected output %r' % text)
        found.append((int(m.group(1)), int(m.group(2)), bytes.fromhex(m.group(3))))
    return found


class SigrokCheck:
    """Reads each command's selections with sigrok's SPI decoder from a
    GPIO board's trace, written as DIR/<n>.vcd for command n. The decoder
    runs once per node, on the whole run as DIR/sigrok/<cs>.vcd (with each
    selection made while the clock was not idle shown from when it is, see
    selection_from_idle_clock), and what it reads is put back with the
    command whose stretch of the wire it came from."""

    def __init__(self, board, trace, directory, commands):
        self.board = board
        self.directory = pathlib.Path(directory)
        self.pieces = split_commands(board, read_changes(board, trace))
        write_vcds(board, self.pieces, self.directory, commands)
        self.skip_reason = None if sigrok_cli() else 'sigrok-cli not found (Debian package sigrok-cli)'
        self.found = None

    def read_all(self):
        """{command n (from 1): {node path: [bytes of each selection]}}."""
        names = list(signals(self.board).values())
        found = {n: {node.path: [] for node in self.board.nodes} for n in range(1, len(self.pieces) + 1)}
        if not self.pieces:
            return found
        # The run as one piece, with a mark where each command starts,
        # which the decoder's view keeps in place and the file leaves out.
        changes = []
        for n, piece in enumerate(self.pieces, start=1):
            changes.append(('#command', n))
            changes += piece.changes
        whole = Piece(self.pieces[0].start, changes)
        for node in self.board.nodes:
            cs = 'cs%d' % node.chip_select
            if not any(name == cs for name, _ in changes):
                continue        # never selected: nothing to decode
            shown = selection_from_idle_clock(whole, cs, node.cpol)
            starts, wave = [], []       # the tick of each command's first change
            for name, level in shown.changes:
                if name == '#command':
                    starts.append(len(wave) + 1)
                else:
                    wave.append((name, level))
            vcd = self.directory / 'sigrok' / ('%s.vcd' % cs)
            vcd.parent.mkdir(exist_ok=True)
            vcd.write_text(vcd_text(names, Piece(shown.start, wave)))
            for first, _, data in sigrok_spi(vcd, cs, node, 'mosi-transfer'):
                n = max(1, sum(1 for s in starts if s <= first))
                found[n][node.path].append(data)
        return found

    def check(self, n, expected):
        """The errors for command n, whose selections should be `expected`,
        [(node, bytes on MOSI)], and the lines sigrok read."""
        if self.skip_reason:
            return [], []
        if n > len(self.pieces):
            return ['sigrok: no trace of this command'], []
        if self.found is None:
            try:
                self.found = self.read_all()
            except RuntimeError as e:
                self.found = e
        if isinstance(self.found, RuntimeError):
            return ['sigrok: %s' % self.found], []
        found = self.found[n]
        wanted = {node.path: [] for node in self.board.nodes}
        for node, data in expected:
            wanted[node.path].append(bytes(data))
        lines = ['%s: %s' % (path, data.hex(' ')) for path in found for data in found[path]]
        if found == wanted:
            return [], lines
        want = ['%s: %s' % (path, data.hex(' ')) for path in wanted for data in wanted[path]]
        return ['sigrok on the wire:\n    expected %r\n    got      %r' % (want, lines)], lines


def main(argv):
    sys.dont_write_bytecode = True
    if len(argv) not in (4, 5):
        sys.exit('usage: wire.py BOARD TRACE DIR [COMMANDS]')
    import board as boards          # noqa: E402  (rig/ is on the path)
    b = boards.load(argv[1])
    if not b.gpio:
        sys.exit('wire.py: the %s board has no GPIO bus to write as VCD' % b.name)
    commands = pathlib.Path(argv[4]).read_text().splitlines() if len(argv) == 5 else ()
    for path in write_vcds(b, split_commands(b, read_changes(b, argv[2])), argv[3], commands):
        print(path)


if __name__ == '__main__':
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    main(sys.argv)

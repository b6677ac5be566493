"""A GPIO board's wire as logic-analyser files, and sigrok's reading of it.

qemu's trace of the GPIOs (rig/wire.py) is cut at each pulse of the marker
GPIO into one piece per command and written as one VCD file per command
(PulseView, GTKWave and `sigrok-cli -I vcd` read them); sigrok's SPI decoder
reads the same wire a second time from such files.

    python3 -B -m rig.vcd BOARD TRACE DIR [COMMANDS]

writes the GPIO board's trace as DIR/1.vcd, DIR/2.vcd, ... (each file names
its command, the line of the file COMMANDS, when given) and prints their
paths.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from . import descriptor
from .wire import GPIO_EVENT

# The files carry the order of the level changes, not their times. qemu's
# trace has no time of the guest's: Debian 12's qemu (7.2) traces through
# its "log" back end only, whose one time stamp (-msg timestamp=on) is the
# host's wall clock, in microseconds, as qemu emulates the write. Measured
# on this rig's arm64 board (15-core host, TCG; a trace of two spidiag
# -m 4 -r 4 runs, 332 level changes): 1 or 2 us between changes, half
# periods of the clock 1 to 3 us (median 2), changing with the host's
# speed and load; not the guest's time, and too coarse to draw a clock with
# (under 4 steps per half period). -icount makes the guest's own clock
# deterministic, but the trace's stamps stay the host's. So the files have
# no $timescale, which is how a VCD says it has no real times (sigrok-cli
# then gives a sample rate of 0: unknown, in .sr and CSV alike), and each
# change is TICKS ticks after the one before, so that the same wire as
# sampled data (sigrok-cli -I vcd: one sample a tick) has at least TICKS
# samples in every half period of the clock, as a reader of samples wants.
TICKS = 10


def signals(board):
    """GPIO -> signal name, in the order the VCD files list them: the chip
    selects as cs0, cs1, ... (by the node's chip select), then sck, mosi,
    miso."""
    g = board.gpio
    named = {n.cs_gpio: 'cs%d' % n.chip_select for n in sorted(board.nodes, key=lambda n: n.chip_select)}
    named.update({g.sck: 'sck', g.mosi: 'mosi', g.miso: 'miso'})
    return named


def read_changes(board, path):
    """The level changes of the GPIOs in the trace, in order, as (GPIO,
    level); a GPIO set again to the level it has is no change."""
    levels, changes = {}, []
    for text in pathlib.Path(path).read_text().splitlines():
        m = GPIO_EVENT.search(text)
        if not m:
            continue
        number, level = int(m.group(1)), int(m.group(2))
        if levels.get(number) != level:
            levels[number] = level
            changes.append((number, level))
    return changes


class Piece:
    """The wire during one command: the levels of the signals when it
    starts, and the changes that follow, as (signal name, level)."""

    def __init__(self, start, changes):
        self.start = start
        self.changes = changes


def split_commands(board, changes):
    """One Piece per rise of the marker GPIO; what comes before the first
    one (the boot) is dropped."""
    named = signals(board)
    levels = {name: 0 for name in named.values()}
    pieces = []
    for number, level in changes:
        if number == board.gpio.marker:
            if level == 1:
                pieces.append(Piece(dict(levels), []))
        elif number in named:
            levels[named[number]] = level
            if pieces:
                pieces[-1].changes.append((named[number], level))
    return pieces


def vcd_text(names, piece, comment=''):
    """The piece as a VCD: the starting levels at tick 0, change n at tick
    n * TICKS, and one step more so that viewers show the last level too;
    no $timescale (no real times)."""
    ids = {name: chr(ord('!') + i) for i, name in enumerate(names)}
    out = ['$version spidiag rig/vcd.py $end\n']
    if comment:
        out.append('$comment %s $end\n' % comment)
    out.append('$scope module spi $end\n')
    out += ['$var wire 1 %s %s $end\n' % (ids[name], name) for name in names]
    out.append('$upscope $end\n$enddefinitions $end\n')
    out.append('#0\n$dumpvars\n')
    out += ['%d%s\n' % (piece.start[name], ids[name]) for name in names]
    out.append('$end\n')
    for n, (name, level) in enumerate(piece.changes, start=1):
        out.append('#%d\n%d%s\n' % (n * TICKS, level, ids[name]))
    out.append('#%d\n' % ((len(piece.changes) + 1) * TICKS))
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
        comment += '; the order of the level changes, %d ticks apart, no real times' % TICKS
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

def selection_from_idle_clock(piece, cs, cpol, active=0):
    """The piece as sigrok's SPI decoder is to see it for the device on chip
    select `cs` (at level `active` while selected) with clock polarity
    `cpol`.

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
        if name == cs and level == active and sck != cpol:
            pending = True
            continue
        if name == cs and level != active and pending:
            changes.append((cs, active))    # a selection without a clock
            pending = False
        changes.append((name, level))
        if name == 'sck':
            sck = level
            if pending:
                changes.append((cs, active))
                pending = False
    if pending:
        changes.append((cs, active))
    return Piece(piece.start, changes)


def sigrok_cli():
    """The path of sigrok-cli, or None."""
    return shutil.which('sigrok-cli')


SIGROK_LINE = re.compile(r'(\d+)-(\d+) spi-\d+: ([0-9A-Fa-f ]*)')


def sigrok_run(args):
    """sigrok-cli with args, its output and status, within a time limit.
    Its decoders are Python under /usr/share, which its Python would
    byte-compile there (into __pycache__ directories no package owns): not
    so."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE='1')
    try:
        return subprocess.run([sigrok_cli()] + [str(a) for a in args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=SIGROK_SECONDS)
    except subprocess.TimeoutExpired:
        raise RuntimeError('sigrok-cli %s: no answer within %d s' % (' '.join(map(str, args)), SIGROK_SECONDS))


SIGROK_SECONDS = 60


def sigrok_spi(vcd, cs, node, annotation, wordsize=8):
    """What sigrok's SPI decoder marks as `annotation` (mosi-transfer: each
    selection's bytes on MOSI, miso-data: each byte on MISO, ...) in the VCD
    file, for the node (or anything with its cpol, cpha, lsb_first and
    cs_active) on chip select signal `cs`: (first sample, last sample,
    bytes) each, in order. A sample is a tick of the file."""
    decoder = 'spi:clk=sck:mosi=mosi:miso=miso:cs=%s:cpol=%d:cpha=%d:bitorder=%s:cs_polarity=%s:wordsize=%d' % (
        cs, node.cpol, node.cpha, 'lsb-first' if node.lsb_first else 'msb-first',
        'active-high' if node.cs_active else 'active-low', wordsize)
    run = sigrok_run(['-I', 'vcd', '-i', vcd, '-P', decoder, '-A', 'spi=' + annotation,
                      '--protocol-decoder-samplenum'])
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
            shown = selection_from_idle_clock(whole, cs, node.cpol, node.cs_active)
            starts, wave = [], []       # the tick of each command's first change
            for name, level in shown.changes:
                if name == '#command':
                    starts.append((len(wave) + 1) * TICKS)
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
    if len(argv) not in (3, 4):
        sys.exit('usage: python3 -B -m rig.vcd BOARD TRACE DIR [COMMANDS]')
    try:
        board = descriptor.load(argv[0])
    except descriptor.DescriptorError as e:
        sys.exit(str(e))
    if not board.gpio:
        sys.exit('rig.vcd: the %s board has no GPIO bus to write as VCD' % board.name)
    commands = pathlib.Path(argv[3]).read_text().splitlines() if len(argv) == 4 else ()
    for path in write_vcds(board, split_commands(board, read_changes(board, argv[1])), argv[2], commands):
        print(path)


if __name__ == '__main__':
    main(sys.argv[1:])

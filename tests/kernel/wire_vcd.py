#!/usr/bin/env python3
"""The emulated board's SPI wire as logic-analyser files, and sigrok's SPI
decoder on them.

qemu's trace event pl061_set_output records every level change of the
board's PL061 GPIO lines, in order and without time. Before each command the
guest pulses line 7 once (scripts/board.sh), so the trace cuts into one piece
per command. Each piece becomes a Value Change Dump (VCD, IEEE 1364) with the
signals cs0 cs1 cs2 sck mosi miso, one tick per level change: the order of the
edges is the wire's, the spacing is not (qemu's trace has no time).
PulseView, GTKWave and `sigrok-cli -I vcd` read these files.

    wire_vcd.py TRACE DIR [COMMANDS]

writes DIR/1.vcd, DIR/2.vcd, ... for the first, second, ... command (each
file names its command, the line of the file COMMANDS, when given) and prints
their paths.
"""

import pathlib
import re
import shutil
import subprocess
import sys

# The board's lines (scripts/board.sh): PL061 line -> signal name, in the
# order the files list them. Line 7 is the marker between commands.
SIGNALS = {4: 'cs0', 5: 'cs1', 6: 'cs2', 0: 'sck', 1: 'mosi', 2: 'miso'}
MARKER = 7
TIMESCALE = '1 us'

TRACE_EVENT = re.compile(r'pl061_set_output .*?output (\d+) to (\d+)')


def read_trace(path):
    """The level changes in the trace, in order, as (line, level); a line
    set again to the level it has is no change."""
    levels, changes = {}, []
    for text in pathlib.Path(path).read_text().splitlines():
        m = TRACE_EVENT.search(text)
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


def split_commands(changes):
    """One Piece per rise of the marker line; what comes before the first
    one (the boot) is dropped."""
    levels = {name: 0 for name in SIGNALS.values()}
    pieces = []
    for line, level in changes:
        if line == MARKER:
            if level == 1:
                pieces.append(Piece(dict(levels), []))
        elif line in SIGNALS:
            levels[SIGNALS[line]] = level
            if pieces:
                pieces[-1].changes.append((SIGNALS[line], level))
    return pieces


def vcd_text(piece, comment=''):
    """The piece as a VCD: the starting levels at tick 0, change n at tick
    n, and one more tick so that viewers show the last level too."""
    ids = {name: chr(ord('!') + i) for i, name in enumerate(SIGNALS.values())}
    out = ['$version spidiag wire_vcd.py $end\n']
    if comment:
        out.append('$comment %s $end\n' % comment)
    out.append('$timescale %s $end\n' % TIMESCALE)
    out.append('$scope module spi $end\n')
    out += ['$var wire 1 %s %s $end\n' % (ids[name], name) for name in SIGNALS.values()]
    out.append('$upscope $end\n$enddefinitions $end\n')
    out.append('#0\n$dumpvars\n')
    out += ['%d%s\n' % (piece.start[name], ids[name]) for name in SIGNALS.values()]
    out.append('$end\n')
    for tick, (name, level) in enumerate(piece.changes, start=1):
        out.append('#%d\n%d%s\n' % (tick, level, ids[name]))
    out.append('#%d\n' % (len(piece.changes) + 1))
    return ''.join(out)


def write_vcds(pieces, directory, commands=()):
    """DIR/<n>.vcd for command n (from 1); returns the paths."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for n, piece in enumerate(pieces, start=1):
        comment = 'board command %d' % n
        if n <= len(commands):
            comment += ': ' + commands[n - 1]
        comment += '; one tick per level change, not to scale in time'
        path = directory / ('%d.vcd' % n)
        path.write_text(vcd_text(piece, comment))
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
    other one: spidev0.1 (mode 3, idle high) after spidev0.0 (mode 0, idle
    low), say. That move is no clock cycle, no bit is set up for it, but it
    happens while the device is selected, so the decoder counts it as a clock
    edge (in mode 3 a rising one, where bits are sampled) and reads every
    byte of the selection one bit off.

    The commands could be ordered so that no selection follows a change of
    polarity, but then the table of commands would be bent to the decoder,
    and the very sequences that exercise the driver's mode switches (modes
    0, 3, 1 in turn) would go unchecked. Instead the decoder is shown the
    selection from the moment SCK is at the idle level: a select made while
    it is not is moved to just after SCK gets there. The move to idle never
    carries a bit, so this hides no data edge; the bits, the clock cycles
    and the deselect are the wire's own, and a wrong byte or a wrong count
    still shows."""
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


def sigrok_spi(vcd, cs, cpol, cpha, lsb_first, annotation):
    """What sigrok's SPI decoder marks as `annotation` (mosi-transfer: each
    selection's bytes on MOSI, miso-data: each byte on MISO, ...) in the VCD
    file, for the device on chip select `cs`: (first sample, last sample,
    bytes) each, in order. A sample is a tick of the file."""
    decoder = 'spi:clk=sck:mosi=mosi:miso=miso:cs=%s:cpol=%d:cpha=%d:bitorder=%s' % (
        cs, cpol, cpha, 'lsb-first' if lsb_first else 'msb-first')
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


def sigrok_selections(vcd, cs, cpol, cpha, lsb_first):
    """The bytes sigrok's SPI decoder reads on MOSI in the VCD file, one
    bytes object per selection of chip select `cs`, in order."""
    return [data for _, _, data in sigrok_spi(vcd, cs, cpol, cpha, lsb_first, 'mosi-transfer')]


class SigrokCheck:
    """Reads each command's selections with sigrok's SPI decoder, device by
    device, from the VCD files of a trace, written to DIR/<n>.vcd, or from
    DIR/sigrok/<n>.<cs>.vcd where a selection starts with the clock not idle
    (see selection_from_idle_clock). `devices` have the attributes node,
    cs_line, cpol, cpha and lsb_first."""

    def __init__(self, trace, directory, commands, devices):
        self.devices = list(devices)
        self.directory = pathlib.Path(directory)
        self.pieces = split_commands(read_trace(trace))
        write_vcds(self.pieces, self.directory, commands)
        self.skip_reason = None if sigrok_cli() else 'sigrok-cli not found (Debian package sigrok-cli)'

    def read(self, n):
        """{node: [bytes of each selection]} for command n (from 1)."""
        piece = self.pieces[n - 1]
        found = {}
        for dev in self.devices:
            cs = SIGNALS[dev.cs_line]
            found[dev.node] = []
            if not any(name == cs for name, _ in piece.changes):
                continue        # never selected: nothing to decode
            vcd = self.directory / ('%d.vcd' % n)
            shown = selection_from_idle_clock(piece, cs, dev.cpol)
            if shown.changes != piece.changes:
                vcd = self.directory / 'sigrok' / ('%d.%s.vcd' % (n, cs))
                vcd.parent.mkdir(exist_ok=True)
                vcd.write_text(vcd_text(shown))
            found[dev.node] = sigrok_selections(vcd, cs, dev.cpol, dev.cpha, dev.lsb_first)
        return found

    def check(self, n, expected):
        """The errors for command n, whose selections should be `expected`,
        [(device, bytes on MOSI)], and the lines sigrok read."""
        if self.skip_reason:
            return [], []
        if n > len(self.pieces):
            return ['sigrok: no trace of this command'], []
        try:
            found = self.read(n)
        except RuntimeError as e:
            return ['sigrok: %s' % e], []
        wanted = {dev.node: [] for dev in self.devices}
        for dev, data in expected:
            wanted[dev.node].append(bytes(data))
        lines = ['%s: %s' % (node, data.hex(' ')) for node in found for data in found[node]]
        if found == wanted:
            return [], lines
        want = ['%s: %s' % (node, data.hex(' ')) for node in wanted for data in wanted[node]]
        return ['sigrok on the wire:\n    expected %r\n    got      %r' % (want, lines)], lines


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit('usage: wire_vcd.py TRACE DIR [COMMANDS]')
    commands = ()
    if len(argv) == 4:
        commands = pathlib.Path(argv[3]).read_text().splitlines()
    for path in write_vcds(split_commands(read_trace(argv[1])), argv[2], commands):
        print(path)


if __name__ == '__main__':
    main(sys.argv)

"""spidiag-wire on the rig's own wires: a GPIO board's capture of each
spidiag command that sent the command byte, read back by spidiag-wire and
held against what the kernel and spidiag said on the same run.

For each such command n, from its VCD file DIR/n.vcd (rig/vcd.py):
  - spidiag-wire reads the VCD, told the chip select's name (the file has
    every chip select of the bus): it must give the settings line the
    kernel printed, as the wire shows it (the mode bits CPOL, CPHA, LSB
    first and the chip select's polarity; the word size; no rate: the file
    has no real times), and, selection by selection, the bytes spidiag sent
    on MOSI and the bytes spidiag printed on MISO; untold, the same (the
    one chip select that moves is the command's);
  - the same wire as sigrok-cli writes it, a sigrok session (.sr) and CSV,
    must give spidiag-wire the same answer;
  - sigrok's SPI decoder, set to the mode spidiag-wire found, reads the
    bytes of each selection a second time: they must be the same;
  - spidiag-wire --expect, given what spidiag printed, must find everything
    the same (exit status 0), from each of the three files.

The expected values come from the run and the board's rules: the settings
line spidiag printed, the response and read bytes it printed, the command
byte 0xAA and the zero bytes spidiag sends after it, and, for the byte on
MISO that spidiag does not print (clocked in with 0xAA), what the device
answers (rig/devices.py). One rule of the kernel's shows: where a GPIO
carries a chip select, spidev reports the mode without CS_HIGH (0x4), the
GPIO's polarity carrying it (the node's hides_cs_high); the wire still
shows an active-high chip select, and --expect says so: that one field
differs (exit status 1).
"""

import re
import subprocess

from . import devices, vcd

WIRE_SECONDS = 60

SETTINGS = re.compile(r'(?P<node>\S+): spi mode 0x(?P<mode>[0-9a-f]+), (?P<bits>\d+) bits '
                      r'(?P<lsb>\(lsb first\) )?per word, (?P<rate>.*)')
RESPONSE = re.compile(r'response\( *(\d+), *(\d+)\): ((?: +[0-9a-f]{2})*)')
READ = re.compile(r'read\( *(\d+), *(\d+)\):((?: [0-9a-f]{2},?)*)')
SELECTION = re.compile(r'selection (\d+): (incomplete.*|mosi ([0-9a-f ]*?)(?:, miso ([0-9a-f ]*))?)')
VERDICT = re.compile(r'(same|differs|cannot tell): (.*)')
CS_HIGH = 0x4
LSB_FIRST = 0x8


class Printed:
    """What spidiag printed: the settings (mode, bits), the response bytes
    and the read bytes (None where it printed no such line)."""

    def __init__(self, stdout):
        self.mode = self.bits = self.response = self.read = None
        for text in stdout.splitlines():
            m = SETTINGS.fullmatch(text)
            if m and self.mode is None:
                self.mode, self.bits = int(m['mode'], 16), int(m['bits'])
            m = RESPONSE.fullmatch(text)
            if m:
                self.response = bytes.fromhex(m[3])
            m = READ.fullmatch(text)
            if m:
                self.read = bytes.fromhex(m[3].replace(',', ''))


class Answer:
    """What spidiag-wire said of a capture: its status, the settings line
    without the file's name (mode, bits, lsb first, the rate's words), the
    selections [(mosi bytes, miso bytes or None)] or a line that is not
    such, and the --expect verdicts [(word, text)]."""

    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr
        self.settings, self.selections, self.verdicts, self.bit_order_told = None, [], [], True
        for text in stdout.splitlines():
            m = SETTINGS.fullmatch(text)
            if m and self.settings is None:
                self.settings = (int(m['mode'], 16), int(m['bits']), bool(m['lsb']), m['rate'])
                continue
            if text.startswith('bit order: cannot tell'):
                self.bit_order_told = False
            m = SELECTION.fullmatch(text)
            if m:
                if m[3] is None:
                    self.selections.append(text)
                else:
                    self.selections.append((bytes.fromhex(m[3]), None if m[4] is None else bytes.fromhex(m[4])))
            m = VERDICT.fullmatch(text)
            if m:
                self.verdicts.append((m[1], m[2]))

    def parts(self):
        return {'status': self.status, 'settings': self.settings, 'selections': self.selections,
                'verdicts': self.verdicts, 'bit order told': self.bit_order_told}

    def unlike(self, other):
        """Where the answer is not the other's, but for the file's name:
        ['what: this, there that'], or none."""
        mine, theirs = self.parts(), other.parts()
        return ['%s %r, there %r' % (key, mine[key], theirs[key]) for key in mine if mine[key] != theirs[key]]

    def said(self):
        return '%r (status %d, stderr %r)' % (self.stdout, self.status, self.stderr)


def run_wire(binary, args):
    try:
        run = subprocess.run([str(binary)] + [str(a) for a in args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=WIRE_SECONDS)
    except subprocess.TimeoutExpired:
        return Answer(-1, '', 'no answer within %d s' % WIRE_SECONDS)
    return Answer(run.returncode, run.stdout, run.stderr)


class Inferred:
    """The mode spidiag-wire found, in the form vcd.sigrok_spi takes."""

    def __init__(self, mode):
        self.cpha, self.cpol = mode & 1, (mode >> 1) & 1
        self.cs_active = int(bool(mode & CS_HIGH))
        self.lsb_first = bool(mode & LSB_FIRST)


def expected_selections(node, case, printed):
    """Each selection's (MOSI, MISO): the command's own selections (the
    command byte, then zeros; a read's zeros), MISO the bytes spidiag
    printed, the first byte of the command's, which it does not print,
    what the device answers to 0xAA."""
    out = []
    for _, sent in case.wire:
        if sent[:1] == b'\xaa':
            first = devices.model(node).exchange(sent)[:1]
            out.append((bytes(sent), first + printed.response))
        else:
            out.append((bytes(sent), printed.read))
    return out


def checked_case(case, got):
    """Whether spidiag-wire is to read the command's wire: it ran (status
    0, nothing on stderr) on one node, sent the command byte first, and
    printed its settings at 8 bits per word."""
    if got is None or got.status != 0 or got.stderr or not case.wire:
        return False
    if len({node.path for node, _ in case.wire}) != 1 or case.wire[0][1][:1] != b'\xaa':
        return False
    printed = Printed(got.stdout.decode('utf-8', 'replace'))
    return printed.bits == 8 and printed.response is not None


class WireCheck:
    """spidiag-wire (the binary) on the commands' VCD files of one boot of a
    GPIO board on a kernel line, written by vcd.write_vcds into directory
    as DIR/<n>.vcd for the pieces of the wire (vcd.split_commands)."""

    def __init__(self, board, line, binary, pieces, directory):
        self.board, self.line, self.binary = board, line, binary
        self.pieces, self.directory = pieces, directory
        self.names = list(vcd.signals(board).values())
        self.skip_reason = None
        if binary is None or not binary.is_file():
            self.skip_reason = 'no spidiag-wire (%s)' % (binary or 'none given: --wire')
        self.sigrok_reason = None if vcd.sigrok_cli() else 'sigrok-cli not found (Debian package sigrok-cli)'
        self.read = {}              # node path -> the commands whose wire was read
        self.transfers = set()      # the nodes sent the command byte

    def summary(self):
        """One line on what was read, and an error where a node that had
        a transfer went unread (or none was read at all)."""
        wanted = sorted(self.transfers)
        line = 'spidiag-wire read %d captures: %s' % (
            sum(map(len, self.read.values())),
            ', '.join('%s (mode 0x%x) %d' % (path, self.board.node(path).mode_value, len(self.read.get(path, [])))
                      for path in wanted))
        missing = [path for path in wanted if not self.read.get(path)]
        if not self.read or missing:
            return line, 'spidiag-wire read no capture of %s' % (', '.join(missing) or 'any node')
        return line, None

    def expected_mode(self, node, printed):
        """The mode the wire must show: the one the kernel printed, with
        CS_HIGH where spidev leaves it out (a GPIO's polarity carries it)."""
        mode = printed.mode
        if node.cs_active and self.line is not None and self.line.name in node.hides_cs_high:
            mode |= CS_HIGH
        return mode

    def check(self, n, case, got):
        """The errors for command n (from 1) and what spidiag-wire said."""
        if case.wire and case.wire[0][1][:1] == b'\xaa':
            self.transfers.add(case.wire[0][0].path)
        if self.skip_reason or not checked_case(case, got):
            return [], []
        if n > len(self.pieces):
            return ['spidiag-wire: no trace of this command'], []
        node = case.wire[0][0]
        self.read.setdefault(node.path, []).append(n)
        stdout = got.stdout.decode('utf-8', 'replace')
        printed = Printed(stdout)
        capture = self.directory / ('%d.vcd' % n)
        cs = ['--cs', 'cs%d' % node.chip_select]
        errors = []
        answer = run_wire(self.binary, cs + [capture])
        mode = self.expected_mode(node, printed)
        want = (mode, printed.bits, bool(mode & LSB_FIRST))
        if answer.status != 0 or answer.settings is None or answer.settings[:3] != want \
                or not answer.settings[3].startswith('rate unknown'):
            errors.append('spidiag-wire %s: the settings line must say spi mode 0x%x, %d bits %sper word, '
                          'rate unknown; it said %s' % (capture.name, mode, printed.bits,
                                                        '(lsb first) ' if want[2] else '', answer.said()))
        selections = expected_selections(node, case, printed)
        if answer.selections != selections:
            errors.append('spidiag-wire %s: the selections must be %s; it said %s'
                          % (capture.name, describe(selections), answer.said()))
        # The one chip select that moves in the capture is the command's:
        # found without being named, the same answer.
        unnamed = run_wire(self.binary, [capture])
        unlike = unnamed.unlike(answer)
        if unlike:
            errors.append('spidiag-wire %s without --cs: not the answer with it: %s'
                          % (capture.name, '; '.join(unlike)))
        expect = self.directory / ('%d.txt' % n)
        expect.write_text(stdout)
        verdicts = run_wire(self.binary, cs + ['--expect', expect, capture])
        errors += self.judge_expect(capture.name, node, verdicts)
        if not self.sigrok_reason:
            try:
                errors += self.other_readers(n, capture, cs, expect, answer, verdicts)
                if answer.settings:
                    errors += self.second_reading(n, node, answer)
            except RuntimeError as e:
                errors.append('sigrok: %s' % e)
        lines = [text for text in answer.stdout.splitlines() if SETTINGS.fullmatch(text) or SELECTION.fullmatch(text)]
        if self.clock_moved_after_select(n, node):
            lines.append('(spi-gpio moved the clock to its idle level after selecting)')
        return errors, lines

    def clock_moved_after_select(self, n, node):
        piece = self.pieces[n - 1]
        cs = 'cs%d' % node.chip_select
        return vcd.selection_from_idle_clock(piece, cs, node.cpol, node.cs_active).changes != piece.changes

    def judge_expect(self, name, node, verdicts):
        """--expect: all the same, but CS_HIGH where spidev hides it, which
        must then be the one field that differs."""
        hidden = node.cs_active and self.line is not None and self.line.name in node.hides_cs_high
        differs = [text for word, text in verdicts.verdicts if word == 'differs']
        if hidden:
            ok = verdicts.status == 1 and len(differs) == 1 and 'CS_HIGH' in differs[0]
            want = 'status 1, one field differing: CS_HIGH (spidev hides 0x4 on a GPIO chip select)'
        else:
            ok = verdicts.status == 0 and not differs and verdicts.verdicts
            want = 'status 0, every field the same'
        return [] if ok else ['spidiag-wire --expect %s: must give %s; it said %s' % (name, want, verdicts.said())]

    def other_readers(self, n, capture, cs, expect, answer, verdicts):
        """The same wire as a sigrok session and as CSV: the same answers.
        sigrok-cli's VCD input as it comes: one sample a tick (downsample
        1), from the file's first time stamp (#0: skip -1), idle stretches
        kept (compress 0); with no $timescale it gives a sample rate of 0,
        which the session's metadata and the CSV's header carry on."""
        errors = []
        for suffix, output in (('sr', 'srzip'), ('csv', 'csv')):
            other = self.directory / ('%d.%s' % (n, suffix))
            other.unlink(missing_ok=True)
            args = ['-i', capture, '-I', 'vcd', '-O', output]
            run = vcd.sigrok_run(args + ['-o', other])
            if run.returncode != 0 or run.stderr.strip() or not other.is_file():
                raise RuntimeError('sigrok-cli %s (status %d): %s' % (' '.join(map(str, args)), run.returncode,
                                                                     run.stderr.strip()))
            for what, given, extra in (('', answer, []), (' --expect', verdicts, ['--expect', expect])):
                seen = run_wire(self.binary, cs + extra + [other])
                unlike = seen.unlike(given)
                if unlike:
                    errors.append('spidiag-wire%s %s: not the answer of %s: %s%s'
                                  % (what, other.name, capture.name, '; '.join(unlike),
                                     ' (stderr %r)' % seen.stderr if seen.stderr else ''))
        return errors

    def second_reading(self, n, node, answer):
        """sigrok's SPI decoder in the mode spidiag-wire found: the bytes
        of each selection. spi-gpio moves the clock to the device's idle
        level only once it has selected it; the decoder is shown each such
        selection from when the clock is idle (vcd.selection_from_idle_clock
        says why), in a file of its own; the others in the capture itself."""
        mode = Inferred(answer.settings[0])
        cs = 'cs%d' % node.chip_select
        piece = self.pieces[n - 1]
        shown = vcd.selection_from_idle_clock(piece, cs, mode.cpol, mode.cs_active)
        path = self.directory / ('%d.vcd' % n)
        if shown.changes != piece.changes:
            path = path.with_suffix('.sigrok.vcd')
            path.write_text(vcd.vcd_text(self.names, shown))
        mosi = [data for _, _, data in vcd.sigrok_spi(path, cs, mode, 'mosi-transfer', answer.settings[1])]
        miso = [data for _, _, data in vcd.sigrok_spi(path, cs, mode, 'miso-transfer', answer.settings[1])]
        decoded = list(zip(mosi, miso))
        if decoded == answer.selections and len(mosi) == len(miso):
            return []
        return ['sigrok in mode 0x%x on %s: %s; spidiag-wire: %s' % (answer.settings[0], path.name,
                                                                     describe(decoded), answer.said())]


def describe(selections):
    return '; '.join(s if isinstance(s, str) else 'mosi %s, miso %s' % (
        s[0].hex(' '), 'none' if s[1] is None else s[1].hex(' ')) for s in selections) or 'none'

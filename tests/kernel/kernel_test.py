#!/usr/bin/env python3
"""spidiag on a real kernel: the static arm64 binary against Linux's own
spidev driver, on the emulated arm64 board of scripts/board.sh.

Every command of the table below runs in the guest. For each one the test
compares stdout, stderr and the exit status byte for byte with the table, and
decodes what crossed the SPI bus from qemu's trace of the board's GPIO lines:
which chip select went active and how often, and the bytes clocked out on MOSI
while it was, read in the device's own clock mode and bit order. A
command-and-response transfer must be one selection carrying 0xAA and then one
zero byte per response byte; a plain read one selection of zero bytes; a
settings report or a usage error no bus activity at all. Where sigrok-cli is
installed, its SPI decoder reads the same wire a second time, from one VCD
file per command (wire_vcd.py), and must find the same selections.

MISO is undriven on the board and pulled low, so every byte received is 00:
the test checks that the tool prints exactly those zero bytes and the counts
the driver returns (1 + N for a message of N response bytes).
"""

import argparse
import dataclasses
import pathlib
import re
import subprocess
import sys

sys.dont_write_bytecode = True      # no __pycache__ in the source tree
import wire_vcd  # noqa: E402

# The board's devices (scripts/board.sh): PL061 line of the chip select,
# clock polarity and phase, bit order. SCK is line 0, MOSI line 1, MISO line 2,
# line 7 marks the start of each command.
SCK, MOSI, MISO, MARKER = 0, 1, 2, 7


@dataclasses.dataclass(frozen=True)
class Device:
    node: str
    cs_line: int
    cpol: int
    cpha: int
    lsb_first: bool
    settings: str


DEV0 = Device('/dev/spidev0.0', 4, 0, 0, False,
              '/dev/spidev0.0: spi mode 0x0, 8 bits per word, 500000 Hz max\n')
DEV1 = Device('/dev/spidev0.1', 5, 1, 1, True,
              '/dev/spidev0.1: spi mode 0xb, 8 bits (lsb first) per word, 1000000 Hz max\n')
DEV2 = Device('/dev/spidev0.2', 6, 0, 1, False,
              '/dev/spidev0.2: spi mode 0x1, 8 bits per word, 3000000000 Hz max\n')
DEVICES = {d.cs_line: d for d in (DEV0, DEV1, DEV2)}

USAGE = 'usage: spidiag [-h] [-m N] [-r N] /dev/spidevB.D\n'
ENOTTY = 'Inappropriate ioctl for device'


def response(n, result):
    """The response line for n bytes received, all of them 00."""
    return 'response(%2d, %2d): ' % (n, result) + ' 00' * n + '\n'


def read_line(n):
    """The read line for n bytes read, all of them 00."""
    return 'read(%2d, %2d): 00 00,' % (n, n) + ' 00' * (n - 2) + '\n'


def message(dev, n):
    """On the wire: one selection of dev, the command byte, n zero bytes."""
    return (dev, bytes([0xAA]) + bytes(n))


def plain_read(dev, n):
    """On the wire: one selection of dev with n zero bytes shifted out."""
    return (dev, bytes(n))


@dataclasses.dataclass(frozen=True)
class Case:
    command: str        # a line for the guest's shell
    stdout: str
    stderr: str
    status: int
    wire: tuple         # selections in order: (device, bytes sent on MOSI)


CASES = [
    # Settings of each device, as the driver holds them from the device tree.
    Case('spidiag /dev/spidev0.0', DEV0.settings, '', 0, ()),
    Case('spidiag /dev/spidev0.1', DEV1.settings, '', 0, ()),
    Case('spidiag /dev/spidev0.2', DEV2.settings, '', 0, ()),
    # Command and response: one message, the device selected throughout; the
    # driver returns the bytes of both transfers.
    Case('spidiag -m 4 /dev/spidev0.0', DEV0.settings + response(4, 5), '', 0,
         (message(DEV0, 4),)),
    Case('spidiag -m 1 /dev/spidev0.1', DEV1.settings + response(1, 2), '', 0,
         (message(DEV1, 1),)),
    Case('spidiag -m 100 /dev/spidev0.2', DEV2.settings + response(32, 33), '', 0,
         (message(DEV2, 32),)),
    Case('spidiag -vv -m3x /dev/spidev0.1', DEV1.settings + response(3, 4), '', 0,
         (message(DEV1, 3),)),
    Case('spidiag -m 4294967299 /dev/spidev0.0', DEV0.settings + response(3, 4), '', 0,
         (message(DEV0, 3),)),
    # Plain reads, clamped to 2..32 bytes.
    Case('spidiag -r 4 /dev/spidev0.0', DEV0.settings + read_line(4), '', 0,
         (plain_read(DEV0, 4),)),
    Case('spidiag -r 1 /dev/spidev0.1', DEV1.settings + read_line(2), '', 0,
         (plain_read(DEV1, 2),)),
    Case('spidiag -r 40 /dev/spidev0.2', DEV2.settings + read_line(32), '', 0,
         (plain_read(DEV2, 32),)),
    # Both: the transfer first, whatever the order of the options; the node
    # may come before the options.
    Case('spidiag -r 2 -m 3 /dev/spidev0.0',
         DEV0.settings + response(3, 4) + read_line(2), '', 0,
         (message(DEV0, 3), plain_read(DEV0, 2))),
    Case('spidiag /dev/spidev0.1 -m 2 -r 3 -v',
         DEV1.settings + response(2, 3) + read_line(3), '', 0,
         (message(DEV1, 2), plain_read(DEV1, 3))),
    # Counts of 0 (or no digits at all) ask for nothing: no transfer at all.
    Case('spidiag -m 0 -r abc /dev/spidev0.2', DEV2.settings, '', 0, ()),
    # Usage errors: nothing opened, nothing on the bus.
    Case('spidiag', '', USAGE, 1, ()),
    Case('spidiag -h /dev/spidev0.0', '', USAGE, 1, ()),
    Case('spidiag -m -1 /dev/spidev0.0', '', USAGE, 1, ()),
    Case('spidiag -m 2147483648 /dev/spidev0.0', '', USAGE, 1, ()),
    Case('spidiag -x /dev/spidev0.0', '', "spidiag: invalid option -- 'x'\n" + USAGE, 1, ()),
    Case('spidiag /dev/spidev0.0 -m', '',
         "spidiag: option requires an argument -- 'm'\n" + USAGE, 1, ()),
    Case('spidiag /dev/spidev0.0 /dev/spidev0.1', '', USAGE, 1, ()),
    Case('POSIXLY_CORRECT=1 spidiag /dev/spidev0.0 -m 4', '', USAGE, 1, ()),
    # A node that is not there, and one that is not a spidev node: the
    # driver's refusals come back as the failure reports, and the run goes on.
    Case('spidiag /dev/spidev0.3', '', 'open: No such file or directory\n', 1, ()),
    Case('spidiag -m 2 -r 2 /dev/null', '',
         'SPI rd_mode: %s\nSPI_IOC_MESSAGE: %s\nshort read\n' % (ENOTTY, ENOTTY), 0, ()),
]


# ---------------------------------------------------------------- the wire

class Wire:
    """Follows the PL061 output lines through qemu's trace and collects, per
    command, the chip-select periods and the bits sampled on MOSI."""

    def __init__(self):
        self.level = {}
        self.segment = -1           # -1: booting, before the first command
        self.selections = {}        # segment -> [(device, bits)]
        self.problems = {}          # segment -> [text]
        self.active = None          # (device, bits, in_cycle) while selected

    def problem(self, text):
        if self.segment >= 0:
            self.problems.setdefault(self.segment, []).append(text)

    def sample(self):
        self.active[1].append(self.level.get(MOSI, 0))

    def event(self, line, level):
        before = self.level.get(line)
        self.level[line] = level
        if before == level:
            return
        if line == MARKER:
            if level == 1:
                self.segment += 1
                if self.active:
                    self.problem('a chip select still active between commands')
                    self.active = None
            return
        if line == MISO:
            self.problem('MISO changed level: something drove it')
        elif line in DEVICES:
            dev = DEVICES[line]
            if level == 0:
                if self.active:
                    self.problem('%s selected while %s still was' % (dev.node, self.active[0].node))
                self.active = [dev, [], False]
            elif self.active and self.active[0] is dev:
                dev, bits, in_cycle = self.active
                if in_cycle or self.level.get(SCK) != dev.cpol:
                    self.problem('%s deselected with the clock not idle' % dev.node)
                if self.segment >= 0:
                    self.selections.setdefault(self.segment, []).append((dev, bits))
                self.active = None
        elif line == SCK:
            if not self.active:
                self.problem('clock edge with no device selected')
                return
            dev, bits, in_cycle = self.active
            if before == dev.cpol:      # leading edge: away from idle
                self.active[2] = True
                if dev.cpha == 0:
                    self.sample()
            elif in_cycle:              # trailing edge: back to idle
                self.active[2] = False
                if dev.cpha == 1:
                    self.sample()
            elif bits:
                self.problem('%s: clock returned to idle in mid-transfer' % dev.node)
            # else: the controller bringing the clock to this device's idle
            # level right after selecting it, before the first bit.


def to_bytes(bits, lsb_first):
    out = bytearray()
    for i in range(0, len(bits) - len(bits) % 8, 8):
        byte = bits[i:i + 8]
        if lsb_first:
            byte = byte[::-1]
        out.append(int(''.join(map(str, byte)), 2))
    return bytes(out)


def describe(selections):
    """One line per selection: the node, the clock cycles, the bytes."""
    lines = []
    for dev, data in selections:
        if isinstance(data, list):      # decoded bits
            text = '%s: %d clocks: %s' % (dev.node, len(data), to_bytes(data, dev.lsb_first).hex(' '))
        else:                           # expected bytes
            text = '%s: %d clocks: %s' % (dev.node, 8 * len(data), data.hex(' '))
        lines.append(text)
    return lines


TRACE_EVENT = re.compile(r'pl061_set_output .*?output (\d+) to (\d+)')


def decode_trace(path):
    wire = Wire()
    for text in path.read_text().splitlines():
        m = TRACE_EVENT.search(text)
        if m:
            wire.event(int(m.group(1)), int(m.group(2)))
    return wire


# ------------------------------------------------------------- the console

CONSOLE_LINE = re.compile(r'@@case (\d+) (status|stdout|stderr) ?(.*)$')


def parse_console(path):
    results = {}
    for text in path.read_text(errors='replace').splitlines():
        m = CONSOLE_LINE.match(text)
        if not m:
            continue
        n, what, value = int(m.group(1)), m.group(2), m.group(3).strip()
        entry = results.setdefault(n, {})
        entry[what] = int(value) if what == 'status' else bytes.fromhex(value).decode('utf-8', 'replace')
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--source', type=pathlib.Path, required=True, help='the source tree')
    ap.add_argument('--work', type=pathlib.Path, required=True, help='a scratch directory')
    args = ap.parse_args()
    board = args.source / 'scripts' / 'board.sh'
    args.work.mkdir(parents=True, exist_ok=True)

    binary = subprocess.run(['bash', str(board), 'build'], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    commands = args.work / 'commands'
    commands.write_text(''.join(c.command + '\n' for c in CASES))
    trace = args.work / 'gpio.trace'
    trace.unlink(missing_ok=True)       # qemu appends to an existing file
    boot = subprocess.run(['bash', str(board), 'run', binary, str(commands), str(args.work / 'board'), str(trace)])
    if boot.returncode != 0:
        print('FAIL: the emulated board did not run the commands (see above)')
        return 1

    results = parse_console(args.work / 'board' / 'console.txt')
    wire = decode_trace(trace)
    # The same wire, read by sigrok's SPI decoder from the VCD files.
    sigrok = wire_vcd.SigrokCheck(trace, args.work / 'vcd', [c.command for c in CASES], DEVICES.values())
    if sigrok.skip_reason:
        print('SKIP the cross-check with sigrok: ' + sigrok.skip_reason)
    failed = False
    for n, case in enumerate(CASES, start=1):
        errors = []
        got = results.get(n)
        if got is None or set(got) != {'status', 'stdout', 'stderr'}:
            errors.append('no complete result on the console')
        else:
            for what in ('stdout', 'stderr', 'status'):
                if got[what] != getattr(case, what):
                    errors.append('%s:\n    expected %r\n    got      %r' % (what, getattr(case, what), got[what]))
        # Commands are numbered from 1, trace segments from 0.
        wanted = describe(case.wire)
        seen = describe(wire.selections.get(n - 1, []))
        if seen != wanted:
            errors.append('on the wire:\n    expected %r\n    got      %r' % (wanted, seen))
        for text in wire.problems.get(n - 1, []):
            errors.append('on the wire: ' + text)
        sigrok_errors, sigrok_seen = sigrok.check(n, case.wire)
        errors += sigrok_errors
        if errors:
            failed = True
            print('FAIL %s' % case.command)
            for e in errors:
                print('  ' + e)
        else:
            print('ok   %s%s%s' % (case.command, ''.join('\n       wire: ' + s for s in seen),
                                 ''.join('\n       sigrok: ' + s for s in sigrok_seen)))
    if wire.segment + 1 != len(CASES):
        failed = True
        print('FAIL: the trace shows %d command markers for %d commands' % (wire.segment + 1, len(CASES)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""spidiag on a real kernel: the static binaries against Linux's own spidev
driver, on the emulated boards of scripts/board.sh.

Every command of a board's table runs in the guest. For each one the test
compares stdout, stderr and the exit status byte for byte with the table, and
checks what crossed the SPI bus in the wire log qemu keeps of the board. A
command-and-response transfer must be one selection carrying 0xAA and then one
zero byte per response byte; a plain read one selection of zero bytes; a
settings report or a usage error no bus activity at all. Where sigrok-cli is
installed, its SPI decoder reads the same wire a second time, from one VCD
file per command (wire_vcd.py), and must find the same selections.

arm64 (virt, spi-gpio): MISO is undriven and pulled low, so every byte
received is 00: the test checks that the tool prints exactly those zero bytes
and the counts the driver returns (1 + N for a message of N response bytes).
The wire log is the trace of the GPIO lines, decoded bit by bit.

armhf (sabrelite, spi-imx): qemu's flash model on ECSPI1 answers 00 and logs
each selection and byte; qemu's MAX1111 ADC on ECSPI5 answers with a
conversion of the inputs the test gives qemu. The board boots twice, with two
different inputs, and the expected answers are computed from them, so that a
printed value can only have come from the device.

Exits 77 (skipped) when a tool, a binary or the board's kernel is missing.
"""

import argparse
import dataclasses
import pathlib
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True      # no __pycache__ in the source tree
import wire_vcd  # noqa: E402

# ========================================================= the arm64 board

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


def response(n, result, answer=None):
    """The response line for n bytes received: answer, or n bytes 00."""
    answer = bytes(n) if answer is None else answer
    return 'response(%2d, %2d): ' % (n, result) + ''.join(' %02x' % b for b in answer) + '\n'


def read_line(n, answer=None):
    """The read line for n bytes read: answer, or n bytes 00."""
    answer = bytes(n) if answer is None else answer
    return 'read(%2d, %2d): %02x %02x,' % (n, n, answer[0], answer[1]) + \
        ''.join(' %02x' % b for b in answer[2:]) + '\n'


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


# ========================================================= the armhf board

FLASH = Device('/dev/spidev0.0', None, 0, 0, False,
               '/dev/spidev0.0: spi mode 0x0, 8 bits per word, 1000000 Hz max\n')
ADC = Device('/dev/spidev4.0', None, 1, 1, False,
             '/dev/spidev4.0: spi mode 0x3, 8 bits per word, 2000000 Hz max\n')
# The flash's node after spi_set_bits has set 16 bits per word.
FLASH16 = FLASH.settings.replace('8 bits', '16 bits')
EINVAL = 'Invalid argument'
# The marker the guest writes to the flash's node before each command.
MARK = b'MARK'

# The two boots: ADC inputs 2 and 3. The second one's difference is
# negative, so the answer wraps.
ADC_INPUTS = [(0x5b, 0x00), (0x20, 0x4f)]


class Max1111:
    """What qemu's MAX1111 model answers, byte for byte. 0xAA is a control
    byte: start, channel 2 against channel 3, differential. While it is
    clocked in the ADC answers 00; then, with d = input2 - input3 (8 bits,
    wrapping), it answers (d >> 2) & 0x3f, then (d & 3) << 6, then 00 until
    the next control byte. It does not look at its chip select, so a
    conversion not read out within one message is read by the next one."""

    def __init__(self, input2, input3):
        self.d = (input2 - input3) & 0xff
        self.pending = []

    def exchange(self, sent):
        answer = bytearray()
        for byte in sent:
            if byte == 0xAA:
                answer.append(0)
                self.pending = [(self.d >> 2) & 0x3f, (self.d & 3) << 6]
            else:
                answer.append(self.pending.pop(0) if self.pending else 0)
        return bytes(answer)

    def message(self, n):
        """The response line of `-m n` and what the ADC answered."""
        return response(n, n + 1, self.exchange(bytes([0xAA]) + bytes(n))[1:])

    def read(self, n):
        return read_line(n, self.exchange(bytes(n)))


def with_16_bits(command):
    """The command with the flash's node set to 16 bits per word, and back
    to 8 after it, keeping its exit status."""
    return ('spi_set_bits %s 16 && %s; s=$?; spi_set_bits %s 8; exit $s'
            % (FLASH.node, command, FLASH.node))


def sabrelite_cases(input2, input3):
    """The armhf board's table for one setting of the ADC's inputs. The
    cases on the ADC come in the order they run: its state carries from
    one command to the next."""
    adc = Max1111(input2, input3)
    return [
        # Settings, as the driver holds them from the device tree.
        Case('spidiag /dev/spidev0.0', FLASH.settings, '', 0, ()),
        Case('spidiag /dev/spidev4.0', ADC.settings, '', 0, ()),
        # The flash answers 00 to everything spidiag sends.
        Case('spidiag -m 4 /dev/spidev0.0', FLASH.settings + response(4, 5), '', 0,
             (message(FLASH, 4),)),
        Case('spidiag -m 100 /dev/spidev0.0', FLASH.settings + response(32, 33), '', 0,
             (message(FLASH, 32),)),
        Case('spidiag -r 1 /dev/spidev0.0', FLASH.settings + read_line(2), '', 0,
             (plain_read(FLASH, 2),)),
        Case('spidiag -r 2 -m 3 /dev/spidev0.0',
             FLASH.settings + response(3, 4) + read_line(2), '', 0,
             (message(FLASH, 3), plain_read(FLASH, 2))),
        Case('spidiag /dev/spidev0.0 -r 40 -v', FLASH.settings + read_line(32), '', 0,
             (plain_read(FLASH, 32),)),
        Case('spidiag -m 0 -r abc /dev/spidev0.0', FLASH.settings, '', 0, ()),
        # Usage errors: nothing on the bus.
        Case('spidiag -m -1 /dev/spidev0.0', '', USAGE, 1, ()),
        Case('spidiag -x /dev/spidev0.0', '', "spidiag: invalid option -- 'x'\n" + USAGE, 1, ()),
        # The ADC: a conversion and what follows it, over several commands.
        Case('spidiag -m 4 /dev/spidev4.0', ADC.settings + adc.message(4), '', 0, ()),
        Case('spidiag -m 1 -r 4 /dev/spidev4.0',
             ADC.settings + adc.message(1) + adc.read(4), '', 0, ()),
        Case('spidiag -r 2 /dev/spidev4.0', ADC.settings + adc.read(2), '', 0, ()),
        Case('spidiag -r 3 -m 1 /dev/spidev4.0',
             ADC.settings + adc.message(1) + adc.read(3), '', 0, ()),
        Case('spidiag -m 2 /dev/spidev4.0', ADC.settings + adc.message(2), '', 0, ()),
        Case('spidiag -m 32 /dev/spidev4.0', ADC.settings + adc.message(32), '', 0, ()),
        # 16 bits per word: a transfer must be whole words, so the 1-byte
        # command transfer makes the driver refuse the whole message
        # (EINVAL, nothing on the bus); the read of 4 bytes, two words,
        # still runs, and one of 3 bytes is refused too.
        Case(with_16_bits('spidiag -m 2 -r 4 /dev/spidev0.0'),
             FLASH16 + read_line(4), 'SPI_IOC_MESSAGE: %s\n' % EINVAL, 0,
             (plain_read(FLASH, 4),)),
        Case(with_16_bits('spidiag -r 3 /dev/spidev0.0'),
             FLASH16, 'read: %s\n' % EINVAL, 0, ()),
    ]


class FlashLog:
    """Follows qemu's trace of the flash model on ECSPI1: each selection
    and the bytes sent during it, cut into one piece per command at the
    guest's markers."""

    def __init__(self):
        self.segment = -1           # -1: booting, before the first command
        self.selections = {}        # segment -> [(device, bytes)]
        self.problems = {}          # segment -> [text]
        self.active = None          # the bytes sent while selected

    def problem(self, text):
        if self.segment >= 0:
            self.problems.setdefault(self.segment, []).append(text)

    def select(self):
        if self.active is not None:
            self.problem('selected twice')
        self.active = bytearray()

    def deselect(self):
        if self.active is None:
            return                  # the controller's reset state
        sent, self.active = bytes(self.active), None
        if sent == MARK:
            self.segment += 1
        elif self.segment >= 0:
            self.selections.setdefault(self.segment, []).append((FLASH, sent))

    def transfer(self, byte):
        if self.active is None:
            self.problem('byte 0x%02x sent with nothing selected' % byte)
        else:
            self.active.append(byte)


FLASH_EVENT = re.compile(r'm25p80_(select|transfer) .*?(deselect|select|tx 0x([0-9a-f]+))$')


def decode_flash_log(path):
    log = FlashLog()
    for text in path.read_text().splitlines():
        m = FLASH_EVENT.search(text)
        if not m:
            continue
        if m.group(2) == 'select':
            log.select()
        elif m.group(2) == 'deselect':
            log.deselect()
        else:
            log.transfer(int(m.group(3), 16))
    return log


# ------------------------------------------------------------- the console

def read_result(directory, n):
    """Command n's status, stdout and stderr as the board decoded them into
    directory (N.status, N.stdout, N.stderr), or None for those missing."""
    got = {}
    for what in ('status', 'stdout', 'stderr'):
        path = directory / ('%d.%s' % (n, what))
        if not path.is_file():
            return None
        text = path.read_bytes().decode('utf-8', 'replace')
        got[what] = int(text) if what == 'status' else text
    return got


# ------------------------------------------------------------ the boots

SKIPPED = 77


@dataclasses.dataclass
class Boot:
    name: str
    cases: list
    options: list       # scripts/board.sh options
    decode: object      # wire log -> its selections and problems per command


def boots_of(board, setup):
    if board == 'arm64':
        return [Boot('arm64 board', CASES, [], decode_trace)]
    return [Boot('armhf board, ADC input2=0x%02x input3=0x%02x' % inputs, sabrelite_cases(*inputs),
                 ['--adc', '0x%x,0x%x' % inputs, '--add', str(setup)], decode_flash_log)
            for inputs in ADC_INPUTS]


def why_not(args):
    """What this host lacks to run the board, or None."""
    qemu = {'arm64': 'qemu-system-aarch64', 'armhf': 'qemu-system-arm'}[args.board]
    for tool in (qemu, 'dtc', 'cpio', 'gzip', 'file'):
        if shutil.which(tool) is None:
            return '%s is not installed' % tool
    wanted = [('spidiag', args.binary)]
    if args.board == 'armhf':
        wanted.append(('spi_set_bits', args.setup))
    for name, path in wanted:
        if path is None or not path.is_file():
            return 'no static %s %s: build the %s-static preset (with its cross compiler) first' % (
                args.board, name, args.board)
    return None


def start(args, boot, work):
    """Boot the board in the background with the boot's commands."""
    work.mkdir(parents=True, exist_ok=True)
    commands = work / 'commands'
    commands.write_text(''.join(c.command + '\n' for c in boot.cases))
    trace = work / 'wire.log'
    trace.unlink(missing_ok=True)       # qemu appends to an existing file
    return subprocess.Popen(['bash', str(args.source / 'scripts' / 'board.sh'), '--board', args.board]
                            + boot.options + ['run', str(args.binary), str(commands), str(work / 'board'), str(trace)])


def check(boot, work):
    """Compare each command's results and wire with the table; True when
    all match."""
    print('== %s' % boot.name)
    wire = boot.decode(work / 'wire.log')
    # The arm64 board's wire log is the GPIO lines themselves: sigrok's SPI
    # decoder reads it a second time, from VCD files.
    sigrok = None
    if boot.decode is decode_trace:
        sigrok = wire_vcd.SigrokCheck(work / 'wire.log', work / 'vcd', [c.command for c in boot.cases],
                                      DEVICES.values())
        if sigrok.skip_reason:
            print('SKIP the cross-check with sigrok: ' + sigrok.skip_reason)
    failed = False
    for n, case in enumerate(boot.cases, start=1):
        errors = []
        got = read_result(work / 'board' / 'case', n)
        if got is None:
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
        sigrok_errors, sigrok_seen = sigrok.check(n, case.wire) if sigrok else ([], [])
        errors += sigrok_errors
        if errors:
            failed = True
            print('FAIL %s' % case.command)
            for e in errors:
                print('  ' + e)
        else:
            print('ok   %s%s%s' % (case.command, ''.join('\n       wire: ' + s for s in seen),
                                 ''.join('\n       sigrok: ' + s for s in sigrok_seen)))
    if wire.segment + 1 != len(boot.cases):
        failed = True
        print('FAIL: the wire log shows %d command markers for %d commands' % (wire.segment + 1, len(boot.cases)))
    return not failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--source', type=pathlib.Path, required=True, help='the source tree')
    ap.add_argument('--work', type=pathlib.Path, required=True, help='a scratch directory')
    ap.add_argument('--board', choices=('arm64', 'armhf'), default='arm64')
    ap.add_argument('--binary', type=pathlib.Path, help="the board's static spidiag")
    ap.add_argument('--setup', type=pathlib.Path, help="the board's static spi_set_bits (armhf)")
    args = ap.parse_args()

    reason = why_not(args)
    if reason:
        print('skip: ' + reason)
        return SKIPPED
    # Once, before the boots start together.
    fetch = subprocess.run(['bash', str(args.source / 'scripts' / 'board.sh'), '--board', args.board, 'fetch'])
    if fetch.returncode == SKIPPED:
        print("skip: the %s board's kernel is not in the cache and cannot be fetched (see above)" % args.board)
        return SKIPPED
    if fetch.returncode != 0:
        print("FAIL: could not fetch the %s board's kernel" % args.board)
        return 1

    boots = boots_of(args.board, args.setup)
    works = [args.work / ('boot%d' % i) for i in range(len(boots))]
    running = [start(args, boot, work) for boot, work in zip(boots, works)]
    ok = True
    for boot, work, proc in zip(boots, works, running):
        if proc.wait() != 0:
            print('FAIL: the %s did not run the commands (see above)' % boot.name)
            ok = False
        elif not check(boot, work):
            ok = False
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())

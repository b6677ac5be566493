#!/usr/bin/env python3
"""spidiag on a real kernel: a static build against Linux's own spidev
driver, on an emulated board (rig/board.py, boards/*.toml), one kernel line.

The table of commands is made from the board's descriptor: each node's
settings line as its device tree asks for it, transfers and reads on every
node with what the device there answers (rig/devices.py), the usage errors,
and the failures a real kernel gives (a missing node, a stale one, one that
is not spidev, one the user may not open, words the transfer does not fill).
For each command the test compares stdout, stderr and the exit status byte
for byte, and checks what crossed the bus where qemu logs it
(rig/wire.py): a command-and-response transfer must be one selection
carrying 0xAA and then one zero byte per response byte; a plain read one
selection of zero bytes; a settings report, a usage error or a failure no
bus activity at all. On a GPIO bus sigrok's SPI decoder reads the same
wire a second time.

A board whose devices have inputs (the armhf board's ADC) boots once for
each setting of them, at the same time, the later boots with the commands on
those devices only; the expected answers are computed from the inputs, so a
printed value can only have come from the device.

A board with no SPI (fake_node in its descriptor) runs instead the
end-to-end cases of the fake node, a static build of their driver given
with --driver, and passes only when every case ran and passed there.

    kernel_test.py --board BOARD --kernel LINE --build ARCH --work DIR
                   [--spidiag FILE] [--driver FILE]

The build of ARCH is build/ARCH-static/spidiag (the board presets'),
unless --spidiag names one. Exits 77 (skipped) when a tool, a binary or the
kernel is missing. When only part of the checks can run here (no sigrok-cli,
or a host's qemu without the device that answers on a node), the others run,
a failure among them is a failure, and otherwise the test is skipped, saying
what did not run.
"""

import argparse
import dataclasses
import json
import pathlib
import subprocess
import sys

sys.dont_write_bytecode = True      # no __pycache__ in the source tree
REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / 'rig'))
import board as boards  # noqa: E402
import devices  # noqa: E402
import elf  # noqa: E402
import wire  # noqa: E402

SKIPPED = 77
USAGE = 'usage: spidiag [-h] [-m N] [-r N] /dev/spidevB.D\n'
ENOENT = 'No such file or directory'
ENOTTY = 'Inappropriate ioctl for device'
ENXIO = 'No such device or address'
EACCES = 'Permission denied'
EINVAL = 'Invalid argument'
SPIDEV_MAJOR = 153          # spidev's character device major number
# The helpers the board presets build beside spidiag (tests/kernel/): one
# sets a device's word size, one runs a program as a user without root's
# rights.
HELPERS = ('spi_set_bits', 'run_as')
NOBODY = 65534


@dataclasses.dataclass(frozen=True)
class Case:
    command: str        # a line for the guest's shell
    stdout: str
    stderr: str
    status: int
    wire: tuple = ()    # selections in order: (node, bytes sent on MOSI)


def response(n, result, answer):
    return 'response(%2d, %2d): ' % (n, result) + ''.join(' %02x' % b for b in answer) + '\n'


def read_line(n, answer):
    return 'read(%2d, %2d): %02x %02x,' % (n, n, answer[0], answer[1]) + \
        ''.join(' %02x' % b for b in answer[2:]) + '\n'


class Table:
    """The commands of one boot and what each must give, in the order they
    run: a device's state carries from one command to the next."""

    def __init__(self, board, inputs):
        self.board = board
        self.models = {n.path: devices.model(n, inputs.get(n.path)) for n in board.nodes}
        self.cases = []

    def message(self, node, n):
        """spidiag's -m n on the node: its line and its selection. The
        driver returns the bytes of both transfers, 1 + n."""
        sent = bytes([0xAA]) + bytes(n)
        answer = self.models[node.path].exchange(sent)[1:]
        return response(n, n + 1, answer), (node, sent)

    def read(self, node, n):
        answer = self.models[node.path].exchange(bytes(n))
        return read_line(n, answer), (node, bytes(n))

    def run(self, command, node, operations, bits=8):
        """A command that opens the node and does the operations, each
        ('m', n) or ('r', n), in the order spidiag does them."""
        out, selections = node.settings(bits), []
        for kind, n in sorted(operations):          # -m before -r, whatever the order
            line, selection = self.message(node, n) if kind == 'm' else self.read(node, n)
            out += line
            selections.append(selection)
        self.add(command, out, '', 0, tuple(selections))

    def add(self, command, stdout, stderr, status, selections=()):
        self.cases.append(Case(command, stdout, stderr, status, selections))


# The variants of the command line, spread over the nodes in turn: option
# forms, counts clamped to 32 (and a read to at least 2), the transfer
# before the read whatever the order, options after the node.
VARIANTS = [
    ('spidiag -m 4 {}', [('m', 4)]),
    ('spidiag -m 100 {}', [('m', 32)]),
    ('spidiag -vv -m3x {}', [('m', 3)]),
    ('spidiag -m 4294967299 {}', [('m', 3)]),
    ('spidiag -r 4 {}', [('r', 4)]),
    ('spidiag -r 1 {}', [('r', 2)]),
    ('spidiag -r 40 {}', [('r', 32)]),
    ('spidiag -r 2 -m 3 {}', [('m', 3), ('r', 2)]),
    ('spidiag {} -m 2 -r 3 -v', [('m', 2), ('r', 3)]),
    ('spidiag -m 0 -r abc {}', []),
    ('spidiag -m 32 -r 32 {}', [('m', 32), ('r', 32)]),
]


def table(board, inputs, absent=()):
    """The board's commands for one setting of its devices' inputs. On the
    nodes in absent, where this host's qemu has no device to answer, no
    transfers or reads."""
    t = Table(board, inputs)
    used = [n for n in board.nodes if n.bind != 'none' and n.path not in absent]

    # Each device's settings, as its device tree node set them. One bound
    # to no driver at boot is handed to spidev through sysfs first; one
    # that nothing binds has no node.
    for node in board.nodes:
        device = '/sys/bus/spi/devices/' + node.sysfs_name
        if node.bind == 'driver_override':
            t.run('echo spidev >%s/driver_override && echo %s >/sys/bus/spi/drivers/spidev/bind && spidiag %s'
                  % (device, node.sysfs_name, node.path), node, [])
        elif node.bind == 'none':
            t.add('[ -d %s ] && [ ! -e %s/driver ] && spidiag %s' % (device, device, node.path),
                  '', 'open: %s\n' % ENOENT, 1)
        else:
            t.run('spidiag ' + node.path, node, [])

    # A transfer and a read on every device, the read going on where the
    # transfer left the device.
    for node in used:
        t.run('spidiag -m 1 -r 4 ' + node.path, node, [('m', 1), ('r', 4)])
    for i, (command, operations) in enumerate(VARIANTS):
        node = used[i % len(used)]
        t.run(command.format(node.path), node, operations)

    # Usage errors: nothing opened, nothing on the bus.
    first = used[0].path
    for command, stderr in [
            ('spidiag', USAGE),
            ('spidiag -h ' + first, USAGE),
            ('spidiag -m -1 ' + first, USAGE),
            ('spidiag -m 2147483648 ' + first, USAGE),
            ('spidiag -x ' + first, "spidiag: invalid option -- 'x'\n" + USAGE),
            ('spidiag %s -m' % first, "spidiag: option requires an argument -- 'm'\n" + USAGE),
            ('spidiag %s %s' % (first, used[-1].path), USAGE),
            ('POSIXLY_CORRECT=1 spidiag %s -m 4' % first, USAGE)]:
        t.add(command, '', stderr, 1)

    # What the kernel answers for a node that is not there, one whose
    # device is gone (a stale node made by hand), one that is not spidev,
    # and one the user may not open until its group may.
    bus = used[0].bus_number
    free = max(n.chip_select for n in board.nodes if n.bus_number == bus) + 1
    t.add('spidiag /dev/spidev%d.%d' % (bus, free), '', 'open: %s\n' % ENOENT, 1)
    t.add('mknod /tmp/spidev-stale c %d 99 && spidiag /tmp/spidev-stale' % SPIDEV_MAJOR,
          '', 'open: %s\n' % ENXIO, 1)
    t.add('spidiag -m 2 -r 2 /dev/null', '',
          'SPI rd_mode: %s\nSPI_IOC_MESSAGE: %s\nshort read\n' % (ENOTTY, ENOTTY), 0)
    nobody = 'run_as %d %d ' % (NOBODY, NOBODY)
    t.add(nobody + 'spidiag ' + first, '', 'open: %s\n' % EACCES, 1)
    t.run('chgrp %d %s && chmod 660 %s && %sspidiag -m 2 %s; s=$?; chmod 600 %s; chgrp 0 %s; status $s'
          % (NOBODY, first, first, nobody, first, first, first), used[0], [('m', 2)])

    # 16 bits per word, where the controller takes them: a transfer is
    # whole words, so the 1-byte command transfer makes the SPI core refuse
    # the whole message, nothing on the bus; a read of 4 bytes, two words,
    # still runs, and one of 3 bytes is refused too.
    for node in used:
        if 16 in node.word_sizes:
            def at_16_bits(command, node=node):
                return ('spi_set_bits %s 16 && %s; s=$?; spi_set_bits %s 8; status $s'
                        % (node.path, command, node.path))
            line, selection = t.read(node, 4)
            t.add(at_16_bits('spidiag -m 2 -r 4 ' + node.path), node.settings(16) + line,
                  'SPI_IOC_MESSAGE: %s\n' % EINVAL, 0, (selection,))
            t.add(at_16_bits('spidiag -r 3 ' + node.path), node.settings(16), 'read: %s\n' % EINVAL, 0)
            break
    return t.cases


# ------------------------------------------------------------- checking

def describe(selections):
    return ['%s: %d clocks: %s' % (node.path, 8 * len(data), data.hex(' ')) for node, data in selections]


def check(board, cases, boot, work):
    """Compare each command's results and wire with the table: (all match,
    what could not be checked here or None)."""
    log = wire.read_log(board, boot.wire)
    sigrok = None
    if board.gpio:
        sigrok = wire.SigrokCheck(board, boot.wire, work / 'vcd', [c.command for c in cases])
        if sigrok.skip_reason:
            print('not checked here: the second reading of the wire, by sigrok: ' + sigrok.skip_reason)
    failed = False
    for n, (case, got) in enumerate(zip(cases, boot.results), start=1):
        errors = []
        if got is None:
            errors.append('no complete result on the console')
        else:
            for what, have in (('stdout', got.stdout.decode('utf-8', 'replace')),
                               ('stderr', got.stderr.decode('utf-8', 'replace')), ('status', got.status)):
                if have != getattr(case, what):
                    errors.append('%s:\n    expected %r\n    got      %r' % (what, getattr(case, what), have))
        # Commands are numbered from 1, the log's pieces from 0.
        wanted = describe([s for s in case.wire if s[0].path in log.observed])
        seen = describe(log.selections.get(n - 1, []))
        if seen != wanted:
            errors.append('on the wire:\n    expected %r\n    got      %r' % (wanted, seen))
        errors += ['on the wire: ' + text for text in log.problems.get(n - 1, [])]
        sigrok_errors, sigrok_seen = sigrok.check(n, case.wire) if sigrok else ([], [])
        errors += sigrok_errors
        if errors:
            failed = True
            print('FAIL %s' % case.command)
            for e in errors:
                print('  ' + e)
        else:
            print('ok   %s%s%s%s' % (case.command,
                                   ''.join('\n       out: ' + s for s in case.stdout.splitlines()),
                                   ''.join('\n       wire: ' + s for s in seen),
                                   ''.join('\n       sigrok: ' + s for s in sigrok_seen)))
    if log.observed and log.segments != len(cases):
        failed = True
        print('FAIL: the wire log shows %d command markers for %d commands' % (log.segments, len(cases)))
    unchecked = 'the second reading of the wire, by sigrok (%s)' % sigrok.skip_reason \
        if sigrok and sigrok.skip_reason else None
    return not failed, unchecked


def fake_node_cases(board, line, args, binary):
    """The fake node's end-to-end cases, run by their driver in the guest
    with the build as /usr/bin/spidiag."""
    listing = args.work / 'cases.json'
    subprocess.run([str(args.driver), '--gtest_list_tests', '--gtest_output=json:%s' % listing],
                   check=True, stdout=subprocess.DEVNULL)
    expected = json.loads(listing.read_text())['tests']
    driver = args.driver.name
    command = ('%s --gtest_brief=1 --gtest_output=json:/tmp/cases.json >/tmp/driver.out 2>&1; s=$?; '
               'cat /tmp/cases.json; cat /tmp/driver.out >&2; status $s' % driver)
    result = boards.boot(board, line, {'spidiag': binary, driver: args.driver}, [command], args.work / 'boot')
    print('== the %s board, %s kernel %s (%s): the fake node\'s %d cases, spidiag %s'
          % (board.name, line.name, result.release, line.debian, expected, describe_binary(binary)))
    got = result.results[0]
    try:
        report = json.loads(got.stdout)
    except (ValueError, AttributeError):
        print('FAIL: the driver wrote no report (status %s)' % (got.status if got else 'none'))
        sys.stdout.write(got.stderr.decode('utf-8', 'replace') if got else '')
        return 1
    ran, bad = 0, []
    for suite in report.get('testsuites', []):
        for test in suite.get('testsuite', []):
            ran += 1
            name = '%s.%s' % (suite['name'], test['name'])
            if test.get('result') != 'COMPLETED' or test.get('failures'):
                bad.append((name, test.get('result'), [f.get('failure', '') for f in test.get('failures', [])]))
    for name, how, failures in bad:
        print('FAIL %s (%s)' % (name, how))
        for f in failures:
            print('  ' + f.replace('\n', '\n  '))
    if got.status != 0 or bad or ran != expected:
        print('FAIL: %d of %d cases ran, %d did not pass (driver status %d)' % (ran, expected, len(bad), got.status))
        return 1
    print('ok: all %d cases passed' % ran)
    return 0


def describe_binary(path):
    return '%s (%s)' % (path, elf.summary(path))


def why_not(board, args, binary):
    """What this host lacks to run the test, or None."""
    missing = boards.missing_tools(board)
    if missing:
        return '%s is not installed' % missing[0]
    if not binary.is_file():
        return 'no %s spidiag at %s: build it first (cmake --preset %s-static)' % (args.build, binary, args.build)
    if board.fake_node:
        if args.driver is None or not args.driver.is_file():
            return 'no static driver of the fake node cases (--driver): build the default preset first'
        return None
    for helper in HELPERS:
        if not (binary.parent / helper).is_file():
            return 'no %s beside %s: build the %s-static preset, which builds it too' % (
                helper, binary, args.build)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--board', required=True)
    ap.add_argument('--kernel', required=True, help='the kernel line, e.g. bookworm or bookworm/rt')
    ap.add_argument('--build', required=True, help="the Debian architecture of spidiag's build")
    ap.add_argument('--work', type=pathlib.Path, required=True, help='a scratch directory')
    ap.add_argument('--spidiag', type=pathlib.Path, help='the static build (default build/ARCH-static/spidiag)')
    ap.add_argument('--driver', type=pathlib.Path, help='the static driver of the fake node cases')
    args = ap.parse_args()

    board = boards.load(args.board)
    line = board.line(args.kernel)
    binary = args.spidiag or boards.static_build(args.build)
    reason = why_not(board, args, binary)
    if reason:
        print('skip: ' + reason)
        return SKIPPED
    if elf.describe(binary) != (args.build, True):
        print('FAIL: %s is a %s binary, not a static %s one' % (binary, elf.summary(binary), args.build))
        return 1
    try:
        files = boards.fetch(board, line)
    except boards.Unavailable as e:
        print("skip: the %s board's %s kernel is not in the cache and cannot be fetched: %s"
              % (board.name, line.name, e))
        return SKIPPED
    except boards.BadPackage as e:
        print("FAIL: the %s board's %s kernel: %s" % (board.name, line.name, e))
        return 1
    print('kernel package: %s %s' % (files.package, files.version))
    if board.fake_node:
        return fake_node_cases(board, line, args, binary)

    programs = {'spidiag': binary}
    for helper in HELPERS:
        programs[helper] = binary.parent / helper
    absent = boards.absent_devices(board)
    settings = max([len(n.inputs) for n in board.nodes if n.path not in absent] + [1])
    boots, tables = [], []
    for i in range(settings):
        inputs = {n.path: n.inputs[i] for n in board.nodes if n.inputs and n.path not in absent}
        cases = table(board, inputs, absent)
        if i > 0:
            # The later settings only change what the devices with inputs
            # answer: their commands alone run again.
            cases = [c for c in cases if any(path in c.command.split() for path in inputs)]
        tables.append((inputs, cases))
        boots.append(dict(board=board, line=line, programs=programs, commands=[c.command for c in cases],
                          work=args.work / ('boot%d' % i), inputs=inputs))
    ok, unchecked = True, []
    for (inputs, cases), job, result in zip(tables, boots, boards.boot_all(boots)):
        what = ''.join(', %s inputs %s' % (path, ' '.join('0x%02x' % v for v in value))
                       for path, value in inputs.items())
        if isinstance(result, Exception):
            print('FAIL: the %s board (%s%s) did not run the commands: %s' % (board.name, line.name, what, result))
            ok = False
            continue
        print('== the %s board, %s kernel %s (%s)%s: spidiag %s'
              % (board.name, line.name, result.release, line.debian, what, describe_binary(binary)))
        passed, missed = check(board, cases, result, job['work'])
        ok = ok and passed
        if missed and missed not in unchecked:
            unchecked.append(missed)
    if absent:
        unchecked.append('%s: no transfers or reads ran there' % boards.absent_reason(board, absent))
    # What could not be checked here makes the test a skip, not a pass.
    if ok and unchecked:
        print('skip: %s; all %d commands that ran passed'
              % ('; '.join(unchecked), sum(len(cases) for _, cases in tables)))
        return SKIPPED
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""spidiag on a real kernel: a static build against Linux's own spidev
driver, on an emulated board (boards/*.toml), one kernel line.

The table of commands comes from the board's descriptor (rig/cases.py). For
each command the test compares stdout, stderr and the exit status byte for
byte, and checks what crossed the bus where qemu logs it (rig/wire.py). On a
GPIO bus sigrok's SPI decoder reads the same wire a second time
(rig/vcd.py), and, in the test of the kernel's own build, spidiag-wire
(--wire) reads each transfer's capture as VCD, sigrok session and CSV,
against what spidiag printed (rig/wirecheck.py).

A board whose devices have inputs (the armhf board's ADC) boots once for
each setting of them, at the same time, the later boots with the commands on
those devices only; the expected answers are computed from the inputs, so a
printed value can only have come from the device.

A board with no SPI (fake_node in its descriptor) runs instead the
end-to-end cases of the fake node, a static build of their driver given
with --driver, and passes only when every case ran and passed there.

    python3 -B -m rig.kerneltest --board BOARD --kernel LINE --build ARCH
                                 --work DIR [--spidiag FILE] [--driver FILE]
                                 [--wire FILE]

The build of ARCH is build/ARCH-static/spidiag (the board presets'),
unless --spidiag names one. Exits 77 (skipped) when a tool, a binary or the
kernel is missing. When only part of the checks can run here (no sigrok-cli,
no spidiag-wire, or a host's qemu without the device that answers on a node),
the others run,
a failure among them is a failure, and otherwise the test is skipped, saying
what did not run.
"""

import argparse
import json
import pathlib
import subprocess
import sys

from . import boot, builds, cases, descriptor, elf, kernel, qemu, vcd, wire, wirecheck
from . import demo as rig_demo

SKIPPED = 77
# The helpers the board presets build beside spidiag (tests/kernel/): one
# sets a device's word size, one runs a program as a user without root's
# rights.
HELPERS = ('spi_set_bits', 'run_as')


# ------------------------------------------------------------- checking

def describe(selections):
    return ['%s: %d clocks: %s' % (node.path, 8 * len(data), data.hex(' ')) for node, data in selections]


def check(board, cases, boot, work, after=0, line=None, wire_binary=None):
    """Compare each command's results and wire with the table: (all match,
    what could not be checked here, a list). after: how many commands ran
    after the table's (the demo's). wire_binary: spidiag-wire, which reads
    the wire of a GPIO bus on the kernel line; False: not in this test."""
    log = wire.read_log(board, boot.wire)
    sigrok = reader = None
    unchecked = []
    if board.gpio:
        sigrok = vcd.SigrokCheck(board, boot.wire, work / 'vcd', [c.command for c in cases])
        if wire_binary is not False:
            reader = wirecheck.WireCheck(board, line, wire_binary, sigrok.pieces, work / 'vcd')
        reasons = [('the second reading of the wire, by sigrok', sigrok.skip_reason)]
        if reader and reader.skip_reason:
            reasons.append(("spidiag-wire's reading of the wire", reader.skip_reason))
        elif reader:
            reasons.append(("spidiag-wire's reading of the wire as .sr and CSV", reader.sigrok_reason))
        for what, reason in reasons:
            if reason:
                print('not checked here: %s: %s' % (what, reason))
                unchecked.append('%s (%s)' % (what, reason))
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
        wire_errors, wire_seen = reader.check(n, case, got) if reader else ([], [])
        errors += wire_errors
        if errors:
            failed = True
            print('FAIL %s' % case.command)
            for e in errors:
                print('  ' + e)
        else:
            print('ok   %s%s%s%s%s' % (case.command,
                                     ''.join('\n       out: ' + s for s in case.stdout.splitlines()),
                                     ''.join('\n       wire: ' + s for s in seen),
                                     ''.join('\n       sigrok: ' + s for s in sigrok_seen),
                                     ''.join('\n       spidiag-wire: ' + s for s in wire_seen)))
    if log.observed and log.segments != len(cases) + after:
        failed = True
        print('FAIL: the wire log shows %d command markers for %d commands' % (log.segments, len(cases) + after))
    if reader and not reader.skip_reason:
        said, fault = reader.summary()
        print(said)
        if fault:
            failed = True
            print('FAIL: ' + fault)
    return not failed, unchecked


def fake_node_cases(board, line, files, emu, args, binary):
    """The fake node's end-to-end cases, run by their driver in the guest
    with the build as /usr/bin/spidiag."""
    listing = args.work / 'cases.json'
    subprocess.run([str(args.driver), '--gtest_list_tests', '--gtest_output=json:%s' % listing],
                   check=True, stdout=subprocess.DEVNULL)
    expected = json.loads(listing.read_text())['tests']
    driver = args.driver.name
    command = ('%s --gtest_brief=1 --gtest_output=json:/tmp/cases.json >/tmp/driver.out 2>&1; s=$?; '
               'cat /tmp/cases.json; cat /tmp/driver.out >&2; status $s' % driver)
    try:
        result = boot.boot(boot.prepare(board, line, files, emu, {'spidiag': binary, driver: args.driver}, [command],
                                        args.work / 'boot'))
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print('FAIL: the %s board (%s) did not run the driver: %s' % (board.name, line.name, e))
        return 1
    print('== the %s board, %s kernel %s (%s): the fake node\'s %d cases, spidiag %s'
          % (board.name, line.name, result.release, line.debian, expected, describe_binary(binary)))
    return judge(result.results[0], expected)


def judge(got, expected):
    """0 when the driver's run (a console result: its report on stdout)
    ran all expected cases and each passed, else 1; says which did not."""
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
    missing = qemu.missing_tools()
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
    ap = argparse.ArgumentParser(prog='python3 -B -m rig.kerneltest', description=__doc__.splitlines()[0])
    ap.add_argument('--board', required=True)
    ap.add_argument('--kernel', required=True, help='the kernel line, e.g. bookworm or bookworm/rt')
    ap.add_argument('--build', required=True, help="the Debian architecture of spidiag's build")
    ap.add_argument('--work', type=pathlib.Path, required=True, help='a scratch directory')
    ap.add_argument('--spidiag', type=pathlib.Path, help='the static build (default build/ARCH-static/spidiag)')
    ap.add_argument('--driver', type=pathlib.Path, help='the static driver of the fake node cases')
    ap.add_argument('--wire', type=pathlib.Path, help="spidiag-wire, the host's build, to read a GPIO bus's wire")
    args = ap.parse_args()
    for name in ('demo.txt', 'demo.absent'):            # from an earlier run
        (args.work / name).unlink(missing_ok=True)

    try:
        board = descriptor.load(args.board)
        line = board.kernel_line(args.kernel)
    except descriptor.DescriptorError as e:
        print('FAIL: %s' % e)
        return 1
    binary = args.spidiag or builds.static_build(args.build)
    reason = why_not(board, args, binary)
    if reason:
        print('skip: ' + reason)
        return SKIPPED
    try:
        described = elf.describe(binary)
    except (OSError, elf.NotElf) as e:
        print('FAIL: %s' % e)
        return 1
    if described != (builds.elf_arch(args.build), True):
        print('FAIL: %s is a %s binary, not a static %s one' % (binary, elf.summary(binary),
                                                              builds.elf_arch(args.build)))
        return 1
    try:
        files = kernel.fetch(board, line)
    except kernel.Unavailable as e:
        print("skip: the %s board's %s kernel is not in the cache and cannot be fetched: %s"
              % (board.name, line.name, e))
        return SKIPPED
    except kernel.BadPackage as e:
        print("FAIL: the %s board's %s kernel: %s" % (board.name, line.name, e))
        return 1
    try:
        emu = qemu.emulator(board)
    except kernel.Unavailable as e:
        print('skip: no qemu for the %s board here: %s' % (board.name, e))
        return SKIPPED
    fault = qemu.lacks_machine(board, emu)
    if fault:
        print('FAIL: ' + fault)
        return 1
    print('kernel package: %s %s; qemu: %s' % (files.package, files.version, emu.binary))
    for text in board.unlike_silicon:
        print('unlike the silicon: ' + text)
    if board.fake_node:
        return fake_node_cases(board, line, files, emu, args, binary)
    return node_cases(board, line, files, emu, args, binary)


def node_cases(board, line, files, emu, args, binary):
    """The table's commands on the board's nodes, one boot for each setting
    of the inputs of the devices that have some, side by side. The demo's
    board, kernel line and build (the first of each) runs the demo's
    commands too, after the table's in the first boot, and writes what
    scripts/demo shows of them to WORK/demo.txt (and to WORK/demo.absent
    why some could not run here): the README's test reads them, and no boot
    is made twice."""
    programs = {'spidiag': binary}
    for helper in HELPERS:
        programs[helper] = binary.parent / helper
    absent = qemu.absent_devices(board, emu)
    demo = board.demo if board.runs_demo(line, args.build) else ()
    demo_ran = rig_demo.runnable(board, demo, absent)
    settings = max([len(n.inputs) for n in board.nodes if n.path not in absent] + [1])
    launches, tables = [], []
    for i in range(settings):
        inputs = {n.path: n.inputs[i] for n in board.nodes if n.inputs and n.path not in absent}
        table = cases.table(board, inputs, absent, line)
        if i > 0:
            # The later settings only change what the devices with inputs
            # answer: their commands alone run again.
            table = [c for c in table if any(board.node(path).used_by(c.command) for path in inputs)]
        tables.append((inputs, table))
        commands = [c.command for c in table]
        if i == 0 and demo:
            commands += demo_ran
        try:
            launches.append(boot.prepare(board, line, files, emu, programs, commands,
                                         args.work / ('boot%d' % i), inputs=inputs, absent=absent))
        except (RuntimeError, subprocess.CalledProcessError) as e:
            print('FAIL: the %s board (%s) could not be prepared: %s' % (board.name, line.name, e))
            return 1
    ok, unchecked = True, []
    for (inputs, table), launch, result in zip(tables, launches, boot.boot_all(launches)):
        what = ''.join(', %s inputs %s' % (path, ' '.join('0x%02x' % v for v in value))
                       for path, value in inputs.items())
        if isinstance(result, Exception):
            print('FAIL: the %s board (%s%s) did not run the commands: %s' % (board.name, line.name, what, result))
            ok = False
            continue
        print('== the %s board, %s kernel %s (%s)%s: spidiag %s'
              % (board.name, line.name, result.release, line.debian, what, describe_binary(binary)))
        after = len(demo_ran) if launch is launches[0] and demo else 0
        # The wire is the kernel's: spidiag-wire reads it in the test of the
        # kernel's own build (a 32-bit build's is the same driver's wire).
        reads_wire = args.wire if args.build == board.arch else False
        passed, missed = check(board, table, result, launch.console.parent, after, line, reads_wire)
        if after:
            chunks, _ = rig_demo.render(board, line, binary, demo, result.release, result.results[len(table):],
                                        True, absent, emu)
            (args.work / 'demo.txt').write_bytes(b''.join(data for stream, data in chunks if stream == 1))
            if absent:
                (args.work / 'demo.absent').write_text(qemu.absent_reason(emu, absent) + '\n')
        ok = ok and passed
        unchecked += [m for m in missed if m not in unchecked]
    if absent:
        unchecked.append('%s: no transfers or reads ran there' % qemu.absent_reason(emu, absent))
    # What could not be checked here makes the test a skip, not a pass.
    if ok and unchecked:
        print('skip: %s; all %d commands that ran passed'
              % ('; '.join(unchecked), sum(len(table) for _, table in tables)))
        return SKIPPED
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())

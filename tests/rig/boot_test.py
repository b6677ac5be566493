"""The rig's faults around a boot, each one line (then the console's last
lines), with stand-ins for qemu: small Python programs that print what a
guest would and then behave as the fault does. A console that falls silent
(a kernel halted after a panic it could not reboot from) or says nothing at
all ends the boot after SILENCE seconds, not BOOT_TIMEOUT; a qemu that ends
early says so; a qemu without the board's machine is found out from its QMP
monitor before anything boots."""

import pathlib
import shutil
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

from rig import boot, qemu
from rig.model import Board, parse_kernel_line

GUEST_DONE = 'print("@@board kernel 6.1.0-58-arm64\\n@@board ready\\n@@case 1 status 0\\n@@case 1 stdout 6f6b0a\\n'\
             '@@case 1 stderr\\n@@board done", flush=True)\n'
HALTED = ('print("[    0.97] Kernel panic - not syncing: Attempted to kill init!\\n'
          '[    0.98] Reboot failed -- System halted", flush=True)\n')

# (name, the stand-in's program, its lines' count, what boot() raises, quoted lines)
CASES = [
    ('halted after a panic', HALTED + 'time.sleep(30)\n', 2,
     'its console said nothing for 1 s after its last line', ['  [    0.98] Reboot failed -- System halted']),
    ('silent from the start', 'time.sleep(30)\n', 0, 'its console said nothing at all in 1 s', []),
    ('talking, never done', 'while True:\n    print("[    1.0] still here", flush=True)\n    time.sleep(0.2)\n', None,
     'it was not through its commands within 2 s', ['  [    1.0] still here']),
    ('qemu ends early', 'print("qemu-system-aarch64: -dtb board.dtb: cannot load", flush=True)\nsys.exit(1)\n', 1,
     'qemu ended (status 1) before the guest was through its commands',
     ['  qemu-system-aarch64: -dtb board.dtb: cannot load']),
    ('the guest fails', 'print("@@board kernel 6.12.1\\n@@board failed: insmod spi_imx", flush=True)\nsys.exit(0)\n',
     2, 'the guest failed: insmod spi_imx',
     ['  @@board failed: insmod spi_imx']),
]

# A qemu's QMP monitor, as much as the rig asks of it.
QMP = textwrap.dedent('''\
    import json, sys
    print(json.dumps({"QMP": {"version": {}}}), flush=True)
    for line in sys.stdin:
        ask = json.loads(line)
        if ask["execute"] == "query-version":
            out = {"return": {"qemu": {"major": 10, "minor": 0, "micro": 2}}}
        elif ask["execute"] == "query-machines":
            out = {"return": [{"name": "raspi3b"}, {"name": "virt-10.0", "alias": "virt"}], "id": ask["id"]}
        elif ask["execute"] == "quit":
            break
        else:
            out = {"return": {}}
        print(json.dumps(out), flush=True)
    ''')


def board(machine):
    line = parse_kernel_line('bookworm')
    return Board(name='b', arch='arm64', flavour='arm64', kernels=(line,), spidiag=('arm64',),
                 qemu=('qemu-system-aarch64', '-M', machine, '-nographic'), console='ttyAMA0', power_off='reboot -f')


class Boots(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.work)
        limits = mock.patch.multiple(boot, SILENCE=1, BOOT_TIMEOUT=2, POWER_OFF_SECONDS=0.5)
        limits.start()
        self.addCleanup(limits.stop)

    def launch(self, program):
        return boot.Launch(None, [sys.executable, '-c', 'import sys, time\n' + program], {}, 1,
                           self.work / 'console.txt', self.work / 'wire.log')

    def test_faults(self):
        for name, program, rows, first, quoted in CASES:
            with self.subTest(name):
                began = time.monotonic()
                with self.assertRaises(RuntimeError) as caught:
                    boot.boot(self.launch(program))
                took = time.monotonic() - began
                said = str(caught.exception).split('\n')
                self.assertEqual(said[0], '%s (console: %s)' % (first, self.work / 'console.txt'))
                self.assertEqual(said[1:][-len(quoted):] if quoted else said[1:], quoted)
                if rows is not None:
                    self.assertEqual(len(said) - 1, rows)
                self.assertLess(took, 10, 'ended by the rig in time')

    def test_done(self):
        """A guest through its commands: qemu is ended after its power-off
        had a moment, and the results come back."""
        got = boot.boot(self.launch(GUEST_DONE + 'time.sleep(30)\n'))
        self.assertEqual((got.release, got.results[0].stdout), ('6.1.0-58-arm64', b'ok\n'))


class Machines(unittest.TestCase):
    def setUp(self):
        work = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, work)
        program = work / 'qemu-system-aarch64'
        program.write_text('#!%s\n%s' % (sys.executable, QMP))
        program.chmod(0o755)
        silent = work / 'qemu-silent'
        silent.write_text('#!/bin/sh\nexit 1\n')
        silent.chmod(0o755)
        self.emu, self.silent = qemu.Emulator(str(program), (10, 0, 2)), qemu.Emulator(str(silent), (10, 0, 2))

    def test_machines(self):
        for machine, emu, said in [
                ('raspi3b', 'emu', None), ('virt', 'emu', None), ('virt,gic-version=3', 'emu', None),
                ('raspi4b', 'emu', "%s 10.0.2 has no machine 'raspi4b' (boards/b.toml; qemu_from names the first "
                                   "qemu release that has it)"),
                ('raspi4b', 'silent', None)]:
            with self.subTest(machine=machine, qemu=emu):
                emulator = getattr(self, emu)
                expected = said % emulator.binary if said else None
                self.assertEqual(qemu.lacks_machine(board(machine), emulator), expected)


if __name__ == '__main__':
    unittest.main()

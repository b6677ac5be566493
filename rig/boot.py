"""One boot of a board: prepare() makes its files from a kernel line's boot
files (rig/kernel.py) and the programs and commands to run; boot() runs qemu
on them once and brings back what the console said. Neither fetches."""

import concurrent.futures
import dataclasses
import os
import pathlib
import subprocess
import threading

from . import console, devicetree, devices, initramfs

BOOT_TIMEOUT = int(os.environ.get('SPIDIAG_BOARD_TIMEOUT', '300'))
POWER_OFF_SECONDS = 3


@dataclasses.dataclass
class Launch:
    """A boot, prepared: the qemu command and where its output goes."""
    board: object
    command: list
    env: dict
    count: int                  # commands the guest runs
    console: pathlib.Path
    wire: pathlib.Path


@dataclasses.dataclass
class Boot:
    """What came back from a board: the kernel release the guest reported,
    each command's result (None where the console has none), where the
    console and the wire log are."""
    release: str
    results: list
    console: pathlib.Path
    wire: pathlib.Path


def trace_events(board):
    """qemu's trace events that log the board's wire."""
    events = ['pl061_set_output'] if board.gpio else []
    for node in board.nodes:
        events += [e for e in devices.trace_events_of(node.answers) if e not in events]
    return events


def prepare(board, line, files, emulator, programs, commands, work, inputs=None, wire=True, absent=()):
    """The files of a boot of the board on a kernel line's files and a
    qemu (rig/qemu.py), running programs (name in /usr/bin: host path) and
    commands, in work. inputs:
    {node path: the inputs of the device that answers there} (the first
    setting of each by default); absent: the nodes whose device this
    host's qemu lacks."""
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    dtb = devicetree.make(board, line, files, emulator, work)
    initrd = initramfs.make(board, files, work, programs, commands)
    # The kernel's crypto self-tests take seconds on an emulated CPU (three
    # on the i.MX6) and test nothing of SPI; quiet leaves the console, a
    # slow emulated UART, to errors and the guest's own lines.
    append = ['console=' + board.console, 'panic=-1', 'rdinit=/init', 'cryptomgr.notests', 'quiet']
    append += board.append.split()
    command = emulator.command(board) + ['-kernel', str(files.image), '-initrd', str(initrd),
                                         '-append', ' '.join(append)]
    if dtb:
        command += ['-dtb', str(dtb)]
    for node in board.nodes:
        if node.qemu_device and node.path not in absent:
            given = (inputs or {}).get(node.path, node.inputs[0] if node.inputs else ())
            command += ['-device', node.qemu_device + ''.join(
                ',%s=%d' % p for p in devices.qemu_properties(node.answers, given))]
    trace = work / 'wire.log'
    trace.unlink(missing_ok=True)       # qemu appends to a file that is there
    events = trace_events(board) if wire else []
    if events:
        command += ['-d', ','.join('trace:' + e for e in events), '-D', str(trace)]
    return Launch(board, command, emulator.environ(), len(commands), work / 'console.txt', trace)


def boot(launch):
    """Run qemu once on a prepared boot. Once the guest says it is done,
    its power-off has a moment to end qemu, and then qemu is ended."""
    proc = subprocess.Popen(launch.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=launch.env)
    timer = threading.Timer(BOOT_TIMEOUT, proc.kill)
    timer.start()
    ending = threading.Timer(POWER_OFF_SECONDS, proc.terminate)
    out = bytearray()
    try:
        for row in proc.stdout:
            out += row
            if row.rstrip(b'\r\n') == console.DONE.encode():
                ending.start()
        proc.wait()
    finally:
        timer.cancel()
        ending.cancel()
        proc.stdout.close()
    text = out.decode('utf-8', 'replace').replace('\r', '')
    launch.console.write_text(text)
    said = console.parse(text, launch.count)
    name = launch.board.name
    if not said.done:
        if proc.returncode == -9 and timer.finished.is_set():
            raise RuntimeError('the %s board did not get through its commands within %d s (console: %s)'
                               % (name, BOOT_TIMEOUT, launch.console))
        tail = '\n'.join(text.splitlines()[-30:])
        raise RuntimeError('the %s board did not get through its commands%s (qemu status %d; console: %s)\n%s'
                           % (name, ': ' + said.failure if said.failure else '', proc.returncode,
                              launch.console, tail))
    return Boot(said.release, said.results, launch.console, launch.wire)


def boot_all(launches):
    """boot() each prepared boot at once; the Boots, or the exceptions, in
    order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(launches))) as pool:
        futures = [pool.submit(boot, launch) for launch in launches]
        out = []
        for f in futures:
            try:
                out.append(f.result())
            except Exception as e:      # reported by the caller, boot by boot
                out.append(e)
        return out

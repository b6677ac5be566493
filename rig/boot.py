"""One boot of a board: prepare() makes its files from a kernel line's boot
files (rig/kernel.py) and the programs and commands to run; boot() runs qemu
on them once and brings back what the console said. Neither fetches."""

import concurrent.futures
import dataclasses
import os
import pathlib
import subprocess
import threading
import time

from . import ENDING, console, devicetree, devices, initramfs

BOOT_TIMEOUT = int(os.environ.get('SPIDIAG_BOARD_TIMEOUT', '300'))
# A boot whose console says nothing for this long has stopped: a kernel
# that panicked and could not reboot (no restart handler yet) halts, and
# qemu would run on to BOOT_TIMEOUT.
SILENCE = int(os.environ.get('SPIDIAG_BOARD_SILENCE', '60'))
POWER_OFF_SECONDS = 3
TAIL = 12                       # the console's last lines, quoted when a boot fails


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


def prepare(board, line, files, emulator, programs, commands, work, inputs=None, wire=True, absent=(),
            libraries=None):
    """The files of a boot of the board on a kernel line's files and a
    qemu (rig/qemu.py), running programs (name in /usr/bin: host path) and
    commands, in work. inputs:
    {node path: the inputs of the device that answers there} (the first
    setting of each by default); absent: the nodes whose device this
    host's qemu lacks."""
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    dtb = devicetree.make(board, line, files, emulator, work)
    initrd = initramfs.make(board, files, work, programs, commands, libraries)
    # The kernel's crypto self-tests take seconds on an emulated CPU (three
    # on the i.MX6) and test nothing of SPI; quiet leaves the console, a
    # slow emulated UART, to errors and the guest's own lines.
    # earlycon: the console from the kernel's first lines, on the UART the
    # tree's /chosen names, so that a kernel that dies before its console
    # driver starts still says why.
    append = ['console=' + board.console, 'quiet', 'earlycon', 'panic=-1', 'rdinit=/init', 'cryptomgr.notests']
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


_running = set()        # the qemus running now


def _stop_running():
    for proc in list(_running):
        proc.kill()


ENDING.append(_stop_running)


def boot(launch):
    """Run qemu once on a prepared boot. Once the guest says it is done,
    its power-off has a moment to end qemu, and then qemu is ended; so it is
    when the boot takes longer than BOOT_TIMEOUT, or its console says
    nothing for SILENCE seconds. A boot that did not get through its
    commands is a RuntimeError: why, in one line, then the console's last
    lines."""
    proc = subprocess.Popen(launch.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=launch.env)
    _running.add(proc)
    heard = [time.monotonic()]      # when the console last said something
    stopped = []                    # what made the rig end qemu
    finished = threading.Event()

    def watch():
        begun = time.monotonic()
        while not finished.wait(0.25):
            now = time.monotonic()
            for what, since, limit in (('timeout', begun, BOOT_TIMEOUT), ('silence', heard[0], SILENCE)):
                if now - since > limit:
                    stopped.append(what)
                    proc.kill()
                    return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    ending = threading.Timer(POWER_OFF_SECONDS, proc.terminate)
    out = bytearray()
    try:
        for row in proc.stdout:
            out += row
            heard[0] = time.monotonic()
            if row.rstrip(b'\r\n') == console.DONE.encode():
                ending.start()
        proc.wait()
    finally:
        _running.discard(proc)
        finished.set()
        ending.cancel()
        proc.stdout.close()
    text = out.decode('utf-8', 'replace').replace('\r', '')
    launch.console.write_text(text)
    said = console.parse(text, launch.count)
    if said.done:
        return Boot(said.release, said.results, launch.console, launch.wire)
    rows = text.splitlines()
    if said.failure:
        why = 'the guest failed: ' + said.failure
    elif stopped == ['silence']:
        why = ('its console said nothing for %d s after its last line' if rows
               else 'its console said nothing at all in %d s') % SILENCE
    elif stopped:
        why = 'it was not through its commands within %d s' % BOOT_TIMEOUT
    else:
        why = 'qemu ended (status %d) before the guest was through its commands' % proc.returncode
    raise RuntimeError('%s (console: %s)%s' % (why, launch.console, ''.join('\n  ' + r for r in rows[-TAIL:])))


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

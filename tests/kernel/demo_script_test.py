#!/usr/bin/env python3
"""scripts/demo itself: one command line on the arm64 board, booted, whose
output must be what the descriptor and spidiag's rules say; and what it
cannot do: a board, kernel line or build it does not have, a missing option
value, each one line on stderr and a non-zero status, with nothing booted
and no traceback; stopped by SIGTERM or SIGINT while it boots, it ends
within seconds, removing what it made (its TMPDIR is left empty), without a
traceback. (The README's demo block is checked against the kernel
tests' boots, tests/kernel/readme_demo_test.py.) PYTHONPATH: the source
tree.

    demo_script_test.py SOURCE_DIR

Exits 77 (skipped) when scripts/demo cannot run here (not root, with
packages missing; no network, as scripts/test found: SPIDIAG_OFFLINE).
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from rig import cases, descriptor

BOARDS = ', '.join(sorted(p.stem for p in (pathlib.Path(sys.argv[1]) / 'boards').glob('*.toml')))

# (arguments, the line on stderr)
CASES = [
    (['--board', 'nosuch'], "demo: no board 'nosuch' (the boards are: %s)" % BOARDS),
    (['--kernel', 'sid'], "demo: the arm64 board has no kernel line 'sid' (it has: bookworm, trixie, trixie-backports, "
     "bookworm/rt, trixie/rt, trixie-backports/rt)"),
    (['--board', 'riscv64', '--kernel', 'bookworm', '/dev/spidev0.0'],
     "demo: the riscv64 board has no kernel line 'bookworm' (it has: trixie, trixie-backports)"),
    (['--build', 'mips64el', '/dev/spidev0.0'], None),
    (['--board'], None),
]


def one_command(script):
    """scripts/demo -m 1 /dev/spidev0.1: a boot of the arm64 board; stdout
    must be the header, the command, the node's settings and a response of
    00 (nothing drives MISO there)."""
    board = descriptor.load('arm64')
    node = board.node('/dev/spidev0.1')
    run = subprocess.run([script, '-m', '1', node.path], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if run.returncode == 77:
        print('skip: scripts/demo cannot run here: ' + run.stderr.strip().replace('\n', ' '))
        return 77
    header = (r'== on the emulated arm64 board \(%s kernel \S+\): build/arm64-static/spidiag, static arm64\n'
              % board.kernels[0].debian)
    want = '$ spidiag -m 1 %s\n' % node.path + node.settings(8, board.kernels[0]) + cases.response(1, 2, b'\0')
    ok = run.returncode == 0 and re.fullmatch(header + re.escape(want), run.stdout) is not None
    print('%s scripts/demo -m 1 %s: status %d\n%s%s' % ('ok  ' if ok else 'FAIL', node.path, run.returncode,
                                                      run.stdout, run.stderr))
    return 0 if ok else 1


def stopped(script, signum):
    """scripts/demo -m 1 /dev/spidev0.1 sent signum once its directory is
    made (in a TMPDIR of the test's own): it must end within 20 s with
    the signal's status (128 + its number), leave TMPDIR empty, and print
    no traceback."""
    tmp = tempfile.mkdtemp(prefix='demo-stopped-')
    try:
        proc = subprocess.Popen([script, '-m', '1', '/dev/spidev0.1'], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, TMPDIR=tmp),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        deadline = time.monotonic() + 600
        while not any(pathlib.Path(tmp).glob('spidiag-demo.*')) and proc.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        made = sorted(p.name for p in pathlib.Path(tmp).iterdir())
        proc.send_signal(signum)
        try:
            _, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            err += '(still running 20 s after the signal)'
        left = sorted(p.name for p in pathlib.Path(tmp).iterdir())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    name = signal.Signals(signum).name
    ok = made != [] and left == [] and proc.returncode == 128 + signum and 'Traceback' not in err
    print('%s scripts/demo stopped by %s: status %s, made %s, left %s%s' % (
        'ok  ' if ok else 'FAIL', name, proc.returncode, made, left, (', stderr %r' % err) if not ok else ''))
    return ok


def main():
    if os.environ.get('SPIDIAG_OFFLINE'):
        print('skip: scripts/demo fetches its builds\' C library and its kernels: %s' % os.environ['SPIDIAG_OFFLINE'])
        return 77
    status = one_command(sys.argv[1] + '/scripts/demo')
    if status == 77:
        return status
    # The first error through scripts/demo too, the others straight to what
    # it runs once the packages are there.
    failed = status != 0
    for n, (args, line) in enumerate(CASES):
        demo = [sys.argv[1] + '/scripts/demo'] if n == 0 else [sys.executable, '-B', '-m', 'rig.demo']
        run = subprocess.run(demo + args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if run.returncode == 77:
            print('skip: scripts/demo cannot run here: ' + run.stderr.strip().replace('\n', ' '))
            return 77
        said = run.stderr.splitlines()
        # Without an expected line: one line, and not Python's.
        ok = (run.returncode not in (0, 77) and run.stdout == '' and len(said) == 1
              and (said[0] == line if line else not said[0].startswith('Traceback')))
        print('%s scripts/demo %s: status %d, stderr %r' % ('ok  ' if ok else 'FAIL', ' '.join(args),
                                                            run.returncode, run.stderr))
        failed = failed or not ok
    for signum in (signal.SIGTERM, signal.SIGINT):
        failed = not stopped(sys.argv[1] + '/scripts/demo', signum) or failed
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

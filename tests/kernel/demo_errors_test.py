#!/usr/bin/env python3
"""scripts/demo on what it cannot do: a board, kernel line or build it does
not have, a missing option value. Each is one line on stderr and a
non-zero status, with nothing booted and no traceback. (PYTHONPATH: the
source tree.)

    demo_errors_test.py SOURCE_DIR

Exits 77 (skipped) when scripts/demo cannot run here (not root, with
packages missing).
"""

import pathlib
import subprocess
import sys

BOARDS = ', '.join(sorted(p.stem for p in (pathlib.Path(sys.argv[1]) / 'boards').glob('*.toml')))

# (arguments, the line on stderr)
CASES = [
    (['--board', 'nosuch'], "demo: no board 'nosuch' (the boards are: %s)" % BOARDS),
    (['--kernel', 'sid'], "demo: the arm64 board has no kernel line 'sid' (it has: bookworm, trixie, bookworm/rt)"),
    (['--board', 'riscv64', '--kernel', 'bookworm', '/dev/spidev0.0'],
     "demo: the riscv64 board has no kernel line 'bookworm' (it has: trixie)"),
    (['--build', 'mips64el', '/dev/spidev0.0'], None),
    (['--board'], None),
]


def main():
    # The first through scripts/demo itself, the others straight to what it
    # runs once the packages are there.
    demo = [sys.argv[1] + '/scripts/demo']
    failed = False
    for args, line in CASES:
        run = subprocess.run(demo + args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        demo = [sys.executable, '-B', '-m', 'rig.demo']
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
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""scripts/limit on small shell commands: its status, what it says, how
soon it ends, and that nothing it ran is left running afterwards (each
command's processes inherit a marker in their environment, looked for in
/proc).

    limit_test.py SOURCE_DIR
"""

import os
import pathlib
import subprocess
import sys
import time

# (name, limit, command line, status, words its stderr must hold, the
# most seconds it may take)
CASES = [
    ('in time: the status passes through', 5, 'exit 3', 3, [], 5),
    ('in time, ended by a signal: 128 + its number, as the shell says', 5, 'kill -TERM $$', 143, [], 5),
    ('past the limit: stopped, naming the step and what it waited for', 1,
     'sleep 300 | cat', 124, ['limit: the step: not done after 1 s; still running:', 'sleep 300'], 8),
    ('past the limit, in a session of its own', 1,
     'setsid sleep 300 & wait', 124, ['not done after 1 s', 'sleep 300'], 8),
    ('past the limit, deaf to SIGTERM: killed after the grace', 1,
     "trap '' TERM; sleep 300; true", 124, ['not done after 1 s'], 20),
    ('in time, leaving a process behind: named and stopped', 5,
     'setsid sleep 300 & exit 0', 0, ['limit: the step: ended, leaving these running; stopped:', 'sleep 300'], 8),
]


def left_running(marker):
    """The processes whose environment holds the marker."""
    found = []
    for entry in pathlib.Path('/proc').iterdir():
        try:
            if entry.name.isdigit() and marker in (entry / 'environ').read_bytes().split(b'\0'):
                found.append(entry.name)
        except OSError:
            pass
    return found


def main(source):
    limit = str(pathlib.Path(source) / 'scripts' / 'limit')
    failed = False
    for n, (name, seconds, command, status, said, most) in enumerate(CASES):
        marker = 'LIMIT_TEST=%d-%d' % (n, time.monotonic_ns())
        start = time.monotonic()
        try:
            run = subprocess.run([limit, str(seconds), 'the step', 'bash', '-c', command],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                                 env=dict(os.environ, LIMIT_TEST=marker.split('=', 1)[1]))
            returncode, stderr = run.returncode, run.stderr
        except subprocess.TimeoutExpired as e:
            # Its pipes held open by what it left running, say.
            returncode, stderr = None, (e.stderr or b'').decode(errors='replace')
        took = time.monotonic() - start
        problems = []
        if returncode != status:
            problems.append('status %s, not %d' % (returncode, status))
        problems += ['stderr lacks %r' % w for w in said if w not in stderr]
        if took > most:
            problems.append('took %.1f s (at most %d)' % (took, most))
        left = left_running(marker.encode())
        if left:
            problems.append('left running: %s' % ' '.join(left))
            for pid in left:
                os.kill(int(pid), 9)
        print('%s %s (%.1f s)' % ('FAIL' if problems else 'ok  ', name, took))
        for p in problems:
            print('   ' + p)
        if problems:
            print('   stderr: ' + stderr.replace('\n', '\n   '))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))

"""What a download shows while it runs (rig/progress.py), on a command that
writes a file a piece at a time: on a terminal, its line rewritten in place
with the bytes so far of its size and the rate, under its step's count,
and its end line left at the end; in a file, a line when it starts and one
when it ends, and no control character. And the time limits: a download
that stalls, or runs past its limit, is ended with what it started, and
says so in one line."""

import contextlib
import io
import os
import pathlib
import re
import shutil
import sys
import tempfile
import unittest

from rig import progress

SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix='progress-test-'))
# Writes its pid to ARGV[1] + '.pid', then N pieces of 1000 bytes to
# ARGV[1], PAUSE seconds apart; then waits WAIT seconds.
WRITER = """
import os, sys, time
path, n, pause, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
open(path + '.pid', 'w').write(str(os.getpid()))
with open(path, 'wb') as f:
    for _ in range(n):
        f.write(bytes(1000))
        f.flush()
        time.sleep(pause)
time.sleep(wait)
"""


class Stream(io.StringIO):
    """stderr, on a terminal or not; what was written, write by write."""

    def __init__(self, terminal):
        super().__init__()
        self.terminal, self.writes = terminal, []

    def isatty(self):
        return self.terminal

    def write(self, text):
        self.writes.append(text)
        return super().write(text)


def screens(writes):
    """What a terminal shows after each write: its lines, as far as the
    display draws them (text, newlines, ESC [ N F: up N lines to their
    start, ESC [ J: erase from there down)."""
    lines, row, out = [''], 0, []
    for text in writes:
        for token in re.findall(r'\x1b\[\d*[A-Za-z]|\n|[^\x1b\n]+', text):
            if token == '\n':
                row += 1
                if row == len(lines):
                    lines.append('')
            elif token.endswith('F'):
                row = max(0, row - int(token[2:-1] or 1))
            elif token == '\x1b[J':
                del lines[row:]
                lines.append('')
            elif token.startswith('\x1b'):
                raise AssertionError('a control sequence the display does not use: %r' % token)
            else:
                lines[row] = token
        out.append([line for line in lines if line])
    return out


def without_seconds(text):
    return re.sub(r'in \d+\.\d s', 'in S s', text)


class Lines(unittest.TestCase):
    def download(self, terminal, pieces=4, pause=0.5, wait=0, seconds=None):
        """What a download of a file written so showed, on a terminal or
        not: (its Stream, the Stalled it raised or None)."""
        out, target = Stream(terminal), SCRATCH / 'file'
        target.unlink(missing_ok=True)
        stalled = None
        with contextlib.redirect_stderr(out):
            with progress.step('fetching 2 things', 2) as step:
                try:
                    progress.run([sys.executable, '-c', WRITER, str(target), str(pieces), str(pause), str(wait)],
                                 'thing 1.0', 'the test', progress.file_bytes(target), size=pieces * 1000,
                                 seconds=seconds)
                except progress.Stalled as e:
                    stalled = e
                step.advance()
        return out, stalled

    def test_file(self):
        out, _ = self.download(terminal=False)
        self.assertEqual(without_seconds(out.getvalue()),
                         '== board: downloading thing 1.0 (4 kB)\n== board: downloaded thing 1.0: 4 kB in S s\n')
        self.assertTrue(all(c == '\n' or ' ' <= c < '\x7f' for c in out.getvalue()), repr(out.getvalue()))

    def test_terminal(self):
        out, _ = self.download(terminal=True)
        shown = screens(out.writes)
        # In place: while it runs, the step's line and the download's, and
        # no more: each drawing goes back over the last.
        running = [s for s in shown if any(line.startswith('  thing 1.0') for line in s)]
        self.assertTrue(running)
        self.assertTrue(all(len(s) == 2 and s[0] == 'fetching 2 things: 0 of 2 done' for s in running), running)
        pattern = r'  thing 1\.0  ([0-4]) kB of 4 kB  \d+ kB/s'
        self.assertTrue(all(re.fullmatch(pattern, s[1]) for s in running), running)
        # Its bytes so far, as they came.
        self.assertGreaterEqual(len({re.fullmatch(pattern, s[1]).group(1) for s in running}), 3, running)
        # Then the step's count, and at the end only the end line.
        self.assertIn(['== board: downloaded thing 1.0: 4 kB in S s', 'fetching 2 things: 1 of 2 done'],
                      [[without_seconds(line) for line in s] for s in shown])
        self.assertEqual([without_seconds(line) for line in shown[-1]], ['== board: downloaded thing 1.0: 4 kB in S s'])

    def test_said_above(self):
        """What is said while a download runs goes above its line."""
        out = Stream(True)
        with contextlib.redirect_stderr(out):
            item = progress.Download('thing 1.0', 4000)
            progress.DISPLAY.begin(item, '')
            progress.say('something else')
            progress.DISPLAY.end(item, '')
        shown = screens(out.writes)
        self.assertIn(['something else', '  thing 1.0  0 kB of 4 kB  0 kB/s'], shown)
        self.assertEqual(shown[-1], ['something else'])

    def test_limits(self):
        """Ended, in one line, with the command and what it started."""
        saved = progress.STALL
        progress.STALL = 1
        try:
            # (what, pieces, pause, wait, limit, what it says)
            for what, pieces, pause, wait, seconds, says in [
                ('stalled', 1, 0, 30, None, 'thing 1.0: nothing came for 1 s (1 kB of it came; waiting on the test)'),
                ('past its limit', 50, 0.2, 0, 2, 'thing 1.0: not done in 2 s (%d kB of it came; waiting on the test)'),
            ]:
                with self.subTest(what):
                    out, stalled = self.download(False, pieces, pause, wait, seconds)
                    self.assertIsNotNone(stalled)
                    came = re.search(r'\((\d+) kB of it came', str(stalled))
                    self.assertEqual(str(stalled), says.replace('%d', came.group(1)) if '%d' in says else says)
                    pid = int((SCRATCH / 'file.pid').read_text())
                    with self.assertRaises(ProcessLookupError):
                        os.kill(pid, 0)
                    # A start line and no end line: it did not end.
                    self.assertEqual(out.getvalue(), '== board: downloading thing 1.0 (%d kB)\n' % pieces)
        finally:
            progress.STALL = saved


if __name__ == '__main__':
    try:
        unittest.main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)

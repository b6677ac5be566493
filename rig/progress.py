"""What the rig shows of its downloads while they run, and the time limits
they run under.

On a terminal (stderr is one), each download has a line of its own,
rewritten in place a few times a second: what it fetches, the bytes so far
of its size, the rate; a step (the demo's fetch of its boards) has one
above them with its count. Whatever else is said goes above those lines,
and a download that ends leaves its end line there. Elsewhere (a log file,
CI) a download says one line when it starts and one when it ends, with its
size and seconds, and nothing more: no control characters.

A download is a command (apt-get, mmdebstrap) whose bytes so far something
on disk shows: the file it writes, or the files of a directory. run()
polls that, and ends the command, saying in one line which step it was and
what it waited for, when nothing has come for STALL seconds or when it has
run past its time limit (sized to its work by the caller: limit()).
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

STALL = float(os.environ.get('SPIDIAG_FETCH_STALL', '120'))
# The slowest link a download is given time for, in bytes a second, and
# the time any command gets besides (connecting, apt reading its lists on
# two slow cores).
SLOWEST = 100e3
GRACE = 120
POLL = 0.2          # seconds between two looks at the bytes
REDRAW = 0.25       # and between two drawings of the lines on a terminal


class Stalled(Exception):
    """A command that was ended: nothing came for STALL seconds, or it ran
    past its limit."""


def limit(size):
    """The seconds a download of size bytes may take."""
    return GRACE + size / SLOWEST


def megabytes(n):
    """A size as apt says it: 812 kB, 60.0 MB."""
    return '%.0f kB' % (n / 1e3) if n < 1e6 else '%.1f MB' % (n / 1e6)


class Download:
    """A download as shown: what it fetches, its size (None when not
    known beforehand), its bytes so far."""

    def __init__(self, what, size, verbs=('downloading', 'downloaded')):
        self.what, self.size, self.verbs = what, size, verbs
        self.done = 0
        self.begun = time.monotonic()
        self.rate = 0.0
        self._last = (self.begun, 0)

    def update(self, done, now):
        """The bytes so far; the rate is taken over the last second or so
        (over the time so far, in the first)."""
        when, then = self._last
        if now - when >= 1:
            self.rate = (done - then) / (now - when)
            self._last = (now, done)
        elif when == self.begun and now > when:
            self.rate = done / (now - when)
        self.done = done

    def line(self):
        so_far = megabytes(self.done) + (' of ' + megabytes(self.size) if self.size else ' so far')
        return '  %s  %s  %s/s' % (self.what, so_far, megabytes(self.rate))

    def start_line(self):
        return '%s %s%s' % (self.verbs[0], self.what, ' (%s)' % megabytes(self.size) if self.size else '')

    def end_line(self, now):
        return '%s %s: %s in %.1f s' % (self.verbs[1], self.what, megabytes(self.done or self.size or 0),
                                         now - self.begun)


class Step:
    """A step made of parts (the demo's boards): its line shows how many
    are done."""

    def __init__(self, title, total):
        self.title, self.total, self.count = title, total, 0

    def line(self):
        return '%s: %d of %d done' % (self.title, self.count, self.total)


class Display:
    """The lines of the running steps and downloads on a terminal, or
    their start and end lines elsewhere; one for the process (the demo
    fetches from several threads)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live = []          # Steps and Downloads, in the order begun
        self.drawn = 0          # lines of them on the terminal now
        self.last = 0.0

    @staticmethod
    def stream():
        return sys.stderr

    def terminal(self):
        try:
            return self.stream().isatty()
        except (AttributeError, ValueError):
            return False

    def _erase(self, out):
        if self.drawn:
            out.write('\x1b[%dF\x1b[J' % self.drawn)
            self.drawn = 0

    def _draw(self, out):
        width = shutil.get_terminal_size().columns - 1
        for item in self.live:
            out.write(item.line()[:width] + '\n')
        self.drawn = len(self.live)
        self.last = time.monotonic()

    def say(self, text):
        """A line above the live ones (where there are any)."""
        with self.lock:
            out = self.stream()
            if self.terminal():
                self._erase(out)
                out.write(text + '\n')
                self._draw(out)
            else:
                out.write(text + '\n')
            out.flush()

    def begin(self, item, prefix):
        with self.lock:
            self.live.append(item)
            out = self.stream()
            if self.terminal():
                self._erase(out)
                self._draw(out)
            elif isinstance(item, Download):
                out.write(prefix + item.start_line() + '\n')
            out.flush()

    def end(self, item, prefix, said=None):
        """The item is over: its end line, said (or none when None)."""
        with self.lock:
            out = self.stream()
            terminal = self.terminal()
            if terminal:
                self._erase(out)
            self.live.remove(item)
            if said:
                out.write(prefix + said + '\n')
            if terminal:
                self._draw(out)
            out.flush()

    def refresh(self, step=None):
        """Redraw the live lines, at most every REDRAW seconds; at once when
        a part of step is done (counted)."""
        with self.lock:
            if step:
                step.count += 1
            if self.terminal() and self.live and (step or time.monotonic() - self.last >= REDRAW):
                out = self.stream()
                self._erase(out)
                self._draw(out)
                out.flush()


DISPLAY = Display()


def say(text):
    DISPLAY.say(text)


class step:
    """with step(title, total) as s: ... s.advance() as each part is done."""

    def __init__(self, title, total):
        self.item = Step(title, total)

    def __enter__(self):
        DISPLAY.begin(self.item, '')
        return self

    def advance(self):
        DISPLAY.refresh(self.item)

    def __exit__(self, *exc):
        DISPLAY.end(self.item, '')


def file_bytes(path):
    """Bytes so far of a file being written."""
    path = pathlib.Path(path)
    return lambda: path.stat().st_size if path.is_file() else 0


def directory_bytes(path, skip=None):
    """Bytes so far of the files a command writes into a directory and
    moves on from (apt's partial/): each file counts with the most it was
    seen to hold; not those whose names hold skip."""
    path, seen = pathlib.Path(path), {}

    def measure():
        try:
            for entry in os.scandir(path):
                if entry.is_file(follow_symlinks=False) and not (skip and skip in entry.name):
                    seen[entry.name] = max(seen.get(entry.name, 0), entry.stat().st_size)
        except OSError:
            pass
        return sum(seen.values())
    return measure


def _stop(proc):
    """End the command and what it started (apt's methods): its process
    group, which is its own."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run(command, what, waiting, measure, size=None, seconds=None, cwd=None, env=None, prefix='== board: ',
        total=None, busy=None, verbs=('downloading', 'downloaded'), stdout=None):
    """Run a download's command, showing it as what (with its size when
    known); measure(): its bytes so far; total(): what came in all, when
    it is done (by default the bytes measured); busy(): something that
    changes while the command does other work than downloading (a log it
    writes); verbs: what the start and end lines say it does; stdout:
    where the command's output goes (by default it is returned). (status,
    stdout, stderr) when it ends; Stalled, saying what
    and that it was waiting on waiting, when neither changed for STALL
    seconds or it ran past seconds (by default limit(size))."""
    seconds = seconds or limit(size or 0)
    item = Download(what, size, verbs)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout or out,
                                stderr=err, start_new_session=True)
        DISPLAY.begin(item, prefix)
        said, heard, stopped, doing = None, time.monotonic(), None, None
        try:
            while True:
                try:
                    proc.wait(POLL)
                    break
                except subprocess.TimeoutExpired:
                    pass
                now, done, was = time.monotonic(), measure(), doing
                doing = busy() if busy else None
                if done != item.done or doing != was:
                    heard = now
                item.update(done, now)
                if now - heard > STALL:
                    stopped = 'nothing came for %d s' % STALL
                elif now - item.begun > seconds:
                    stopped = 'not done in %d s' % seconds
                if stopped:
                    _stop(proc)
                    break
                DISPLAY.refresh()
            if not stopped and proc.returncode == 0:
                item.update(total() if total else measure(), time.monotonic())
                said = item.end_line(time.monotonic())
        finally:
            if proc.poll() is None:
                _stop(proc)
            DISPLAY.end(item, prefix, said)
        if stopped:
            raise Stalled('%s: %s (%s of it came; waiting on %s)' % (what, stopped, megabytes(item.done), waiting))
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read().decode(errors='replace'), err.read().decode(errors='replace')

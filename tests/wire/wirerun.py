"""What spidiag-wire's tests share: the binary under test, a scratch
directory of their own, and a run of the binary with limits on its time
and memory.

Each test program is run as
`python3 -B tests/wire/NAME_test.py BINARY PEAK_RUN`
(CTest gives the binary's path; SPIDIAG_WIRE_SANITIZED=1 when it is built
with ASan and UBSan). Files go into a directory made in the working
directory (the build tree) and removed at the end, also on SIGINT and
SIGTERM."""

import os
import pathlib
import itertools
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

BINARY = None
PEAK_RUN = None
WORK = None
SANITIZED = os.environ.get('SPIDIAG_WIRE_SANITIZED') == '1'
# Peak memory allowed: the program's own bound; under ASan the shadow
# memory and the allocator's quarantine come on top.
MEMORY_KB = 256 * 1024 if SANITIZED else 64 * 1024
ADDRESS_SPACE = 512 * 1024 * 1024     # RLIMIT_AS, not with ASan (which reserves terabytes)
SANITIZER_EXIT = 86
ENV = dict(os.environ,
           ASAN_OPTIONS="exitcode=%d:quarantine_size_mb=16" % SANITIZER_EXIT,
           UBSAN_OPTIONS='exitcode=%d:print_stacktrace=1:halt_on_error=1' % SANITIZER_EXIT,
           LC_ALL='C')


class Result:
    def __init__(self, status, stdout, stderr, maxrss_kb, timed_out):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.maxrss_kb = maxrss_kb
        self.timed_out = timed_out

    @property
    def lines(self):
        return self.stdout.decode(errors='replace').splitlines()

    @property
    def err_lines(self):
        """stderr's lines: ended by newlines (not by the other characters
        Python's splitlines takes for line ends)."""
        text = self.stderr.decode(errors='replace')
        return text[:-1].split('\n') if text.endswith('\n') else (text.split('\n') if text else [])

    def __repr__(self):
        return 'status %s%s, peak %d KiB\nstdout:\n%s\nstderr:\n%s' % (
            self.status, ' (timed out)' if self.timed_out else '', self.maxrss_kb,
            self.stdout.decode(errors='replace')[:4000], self.stderr.decode(errors='replace')[:4000])


def _limits(seconds):
    def apply():
        resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds + 1))
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


_reports = itertools.count()


def run(args, stdin=None, seconds=30, cwd=None):
    """spidiag-wire ARGS; stdin: bytes for its standard input (None:
    /dev/null). Stopped after `seconds`; its output kept to 16 MiB. Run
    under peak_run, which measures its peak memory."""
    report = pathlib.Path(WORK) / ('.peak-%d' % next(_reports))
    proc = subprocess.Popen([PEAK_RUN, str(report), BINARY] + [str(a) for a in args], cwd=cwd or WORK,
                            env=ENV, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=_limits(seconds), start_new_session=True)
    out, err = bytearray(), bytearray()

    def drain(pipe, into):
        while True:
            block = pipe.read(65536)
            if not block:
                break
            if len(into) < 16 << 20:
                into += block

    def feed():
        try:
            proc.stdin.write(stdin)
        except BrokenPipeError:
            pass
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass

    threads = [threading.Thread(target=drain, args=(proc.stdout, out)),
               threading.Thread(target=drain, args=(proc.stderr, err))]
    if stdin is not None:
        threads.append(threading.Thread(target=feed))
    for t in threads:
        t.start()
    killed = False
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        killed = True
    try:           # whatever is left of the session (the program, if the runner was stopped)
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    for t in threads:
        t.join()
    proc.stdout.close()
    proc.stderr.close()
    status, maxrss = proc.returncode, 0
    if report.exists():
        words = report.read_text().split()
        status, maxrss = int(words[0]), int(words[1])
        report.unlink()
    return Result(status, bytes(out), bytes(err), maxrss, killed)


def write(name, data):
    """WORK/name with the bytes; returns its path."""
    path = pathlib.Path(WORK) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


class WireCase(unittest.TestCase):
    maxDiff = None

    def assertBounded(self, result, what):
        """Ended by itself in time and memory, with no sanitizer report,
        status 0, 1 or 2 and at most one line on stderr with 2."""
        self.assertFalse(result.timed_out, '%s: not done in time\n%r' % (what, result))
        self.assertNotIn(b'Sanitizer', result.stderr, '%s: sanitizer report\n%r' % (what, result))
        self.assertNotIn(b'runtime error:', result.stderr, '%s: sanitizer report\n%r' % (what, result))
        self.assertIn(result.status, (0, 1, 2), '%s: status\n%r' % (what, result))
        self.assertLessEqual(result.maxrss_kb, MEMORY_KB, '%s: peak memory\n%r' % (what, result))
        if result.status == 2:
            self.assertLessEqual(len(result.err_lines), 1, '%s: more than one line\n%r' % (what, result))
            # a clear line: short, and no terminal controls from the file
            self.assertLessEqual(len(result.stderr), 1024, '%s: a line of %d bytes\n%r'
                                 % (what, len(result.stderr), result))
            controls = [c for c in result.stderr.rstrip(b'\n') if c < 0x20 and c != 0x09 or c == 0x7f]
            self.assertFalse(controls, '%s: control characters on stderr\n%r' % (what, result))

    def assertFails(self, result, what):
        """Status 2 and one line `spidiag-wire: ...` on stderr."""
        self.assertBounded(result, what)
        self.assertEqual(result.status, 2, '%s\n%r' % (what, result))
        self.assertEqual(len(result.err_lines), 1, '%s: one line on stderr\n%r' % (what, result))
        self.assertTrue(result.err_lines[0].startswith('spidiag-wire: '), '%s\n%r' % (what, result))


def main():
    """unittest.main on the binary given as the first argument."""
    global BINARY, PEAK_RUN, WORK
    if len(sys.argv) < 3:
        sys.stderr.write('usage: %s SPIDIAG_WIRE PEAK_RUN [unittest arguments]\n' % sys.argv[0])
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    PEAK_RUN = os.path.abspath(sys.argv.pop(1))
    for program in (BINARY, PEAK_RUN):
        if not os.access(program, os.X_OK):
            sys.stderr.write('%s: no program %s\n' % (sys.argv[0], program))
            sys.exit(2)

    def interrupted(signum, frame):
        raise KeyboardInterrupt('signal %d' % signum)
    signal.signal(signal.SIGTERM, interrupted)
    with tempfile.TemporaryDirectory(prefix='wire-test-', dir=os.getcwd()) as work:
        WORK = work
        program = unittest.main(module='__main__', exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)

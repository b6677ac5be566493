#!/usr/bin/env python3
"""scripts/build on a small project of its own (one C++ file, one preset,
a configure that takes a second): each case starts from a new copy, puts
the build directory in the state a run side by side, a killed run or a
failed one leaves, then runs scripts/build and checks its exit status and
what it built.

    build_test.py SOURCE_DIR

Exits 77 (skipped) when cmake, make, a C++ compiler or flock is missing.
"""

import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

CMAKELISTS = '''cmake_minimum_required(VERSION 3.22)
project(fixture CXX)
# Each configure says when it starts and ends, and takes a second, so that
# two at once would overlap in the log.
file(APPEND ${CMAKE_SOURCE_DIR}/configures.log "start\\n")
execute_process(COMMAND sleep 1)
if(DEFINED ENV{FIXTURE_FAIL_CONFIGURE})
  message(FATAL_ERROR "configure fails, as asked")
endif()
file(APPEND ${CMAKE_SOURCE_DIR}/configures.log "end\\n")
add_executable(hello hello.cpp)
'''
PRESETS = '''{"version": 3, "configurePresets": [{"name": "p", "binaryDir": "${sourceDir}/build/${presetName}",
  "generator": "Unix Makefiles"}], "buildPresets": [{"name": "p", "configurePreset": "p"}]}
'''
HELLO = 'int main() { return 42; }\n'


def project(script):
    """A new copy of the small project, with scripts/build."""
    top = pathlib.Path(tempfile.mkdtemp(prefix='build-test.'))
    (top / 'scripts').mkdir()
    shutil.copy(script, top / 'scripts' / 'build')
    (top / 'CMakeLists.txt').write_text(CMAKELISTS)
    (top / 'CMakePresets.json').write_text(PRESETS)
    (top / 'hello.cpp').write_text(HELLO)
    return top


def build(top, env=None):
    return subprocess.Popen([str(top / 'scripts' / 'build'), '-j', '2', 'p'], cwd=top, text=True,
                            start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, **(env or {})))


def finish(run, limit=120):
    """(exit status, output) of a run; status None when it ran past the
    limit (it is killed)."""
    try:
        out, _ = run.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, 9)
        out, _ = run.communicate()
        return None, out + '(still running after %d s)\n' % limit
    return run.returncode, out


def configuring(top, run, limit=60):
    """Wait until the run's configure has started; a problem when the run
    ended first or the limit passed."""
    deadline = time.monotonic() + limit
    while not (top / 'configures.log').is_file():
        if run.poll() is not None:
            return 'the run ended (status %s) before its configure started' % run.returncode
        if time.monotonic() > deadline:
            return 'no configure started within %d s' % limit
        time.sleep(0.05)
    return None


def first_run(top):
    """A first run on a new directory: its problem, or None."""
    rc, out = finish(build(top))
    return 'the first run: status %s:\n%s' % (rc, out) if rc != 0 else None


def runs(top):
    """Whether the program built is there and does what its source says."""
    hello = top / 'build' / 'p' / 'hello'
    return hello.is_file() and subprocess.run([str(hello)]).returncode == 42


def side_by_side(top):
    """Two runs at once on a new directory: the second waits for the first,
    and the configures never overlap."""
    first = build(top)
    waited = configuring(top, first)
    if waited:
        finish(first)
        return [waited]
    second = build(top)
    (rc1, out1), (rc2, out2) = finish(first), finish(second)
    log = (top / 'configures.log').read_text().split()
    problems = []
    if rc1 or rc2:
        problems.append('statuses %s and %s:\n%s%s' % (rc1, rc2, out1, out2))
    if log != ['start', 'end'] * (len(log) // 2) or not log:
        problems.append('the configures overlapped: %s' % ' '.join(log))
    if 'waiting for another run' not in out2:
        problems.append('the second run did not say it waited:\n' + out2)
    return problems


def half_written_cache(top):
    """A configure killed while writing its cache (what two configures at
    once left): the cache's first 126 lines, without CMAKE_MAKE_PROGRAM;
    the next run configures afresh."""
    problem = first_run(top)
    if problem:
        return [problem]
    cache = top / 'build' / 'p' / 'CMakeCache.txt'
    kept = [line for line in cache.read_text().splitlines()[:126] if 'CMAKE_MAKE_PROGRAM' not in line]
    cache.write_text('\n'.join(kept) + '\n')
    (top / 'build' / 'p' / '.configuring').touch()
    return []


def truncated_object(top):
    """A build killed while the compiler wrote an object: the object is cut
    short and newer than its source; the next run builds from clean."""
    problem = first_run(top)
    if problem:
        return [problem]
    objects = list((top / 'build' / 'p').rglob('hello.cpp.o'))
    objects[0].write_bytes(objects[0].read_bytes()[:100])
    (top / 'build' / 'p' / 'hello').unlink()
    (top / 'build' / 'p' / '.building').touch()
    return []


def plain_cmake(top):
    """A directory configured and built by plain cmake commands is taken
    as it is: nothing is built again from clean."""
    subprocess.run(['cmake', '--preset', 'p'], cwd=top, capture_output=True, check=True)
    subprocess.run(['cmake', '--build', '--preset', 'p'], cwd=top, capture_output=True, check=True)
    built = (top / 'build' / 'p' / 'hello').stat().st_mtime_ns
    rc, out = finish(build(top))
    if rc != 0 or (top / 'build' / 'p' / 'hello').stat().st_mtime_ns != built:
        return ['a plain cmake build was built again (status %s):\n%s' % (rc, out)]
    return []


def killed_configure(top):
    """A run killed in the middle of its configure (the whole process
    group, as a terminal's ^C or a CI's time limit does)."""
    first = subprocess.Popen([str(top / 'scripts' / 'build'), 'p'], cwd=top, start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    waited = configuring(top, first)
    if first.poll() is None:
        os.killpg(first.pid, 9)
    first.wait()
    if waited:
        return [waited]
    # What makes the next run configure afresh.
    if not (top / 'build' / 'p' / '.configuring').exists():
        return ['the killed configure left the directory taken for configured']
    return []


def failed_configure(top):
    """A configure that fails, in a directory configured before, leaves it
    no longer taken for configured: the next run configures again."""
    problem = first_run(top)
    if problem:
        return [problem]
    rc, out = finish(build(top, {'FIXTURE_FAIL_CONFIGURE': '1'}))
    if rc != 1 or 'build: the configure of build/p failed' not in out:
        return ['a failing configure gave status %s:\n%s' % (rc, out)]
    if not (top / 'build' / 'p' / '.configuring').exists():
        return ['a failing configure left the directory taken for configured']
    return []


def lock_held(top):
    """Another run holding the directory past the time limit: one line
    saying so, status 1, soon."""
    (top / 'build').mkdir()
    with open(top / 'build' / '.p.lock', 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        start = time.monotonic()
        rc, out = finish(build(top, {'SPIDIAG_BUILD_LOCK_WAIT': '1'}), limit=30)
        took = time.monotonic() - start
    problems = []
    if rc != 1 or 'still locked by another run after 1 s' not in out or took > 10:
        problems.append('with the lock held: status %s after %.1f s:\n%s' % (rc, took, out))
    return problems


# Each leaves the directory as a run would; all but the last are then
# built by the next run.
CASES = [side_by_side, half_written_cache, truncated_object, plain_cmake, killed_configure, failed_configure,
         lock_held]


def main(source):
    for tool in ('cmake', 'make', 'c++', 'flock'):
        if not shutil.which(tool):
            print('skip: %s not installed' % tool)
            return 77
    failed = False
    for case in CASES:
        top = project(pathlib.Path(source) / 'scripts' / 'build')
        try:
            problems = case(top)
            if not problems and case is not lock_held:
                # Whatever the case left, the next run repairs it.
                rc, out = finish(build(top))
                if rc != 0 or not runs(top):
                    problems.append('the run afterwards: status %s, program %s:\n%s'
                                    % (rc, 'built' if runs(top) else 'missing or wrong', out))
        finally:
            shutil.rmtree(top, ignore_errors=True)
        print('%s %s' % ('FAIL' if problems else 'ok  ', case.__name__))
        for p in problems:
            print('   ' + p.replace('\n', '\n   '))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))

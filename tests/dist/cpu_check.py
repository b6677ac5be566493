"""Every binary of a release run on the oldest CPU its name promises, under
Debian's qemu user-mode emulator of its architecture (rig/usermode.py) with
that CPU named (-cpu).

    cpu_check.py DIST_DIR VERSION [ARCH...]     (PYTHONPATH: the source tree)

The binaries: each spidiag-VERSION-linux-ARCH and
spidiag-wire-VERSION-linux-ARCH file of DIST_DIR and the ./usr/bin/spidiag
and ./usr/bin/spidiag-wire of each spidiag_VERSION_ARCH.deb, for every ARCH
of the table below (or those named); one missing fails, and so does a file
of an architecture the table lacks. On each CPU of its architecture each
spidiag must:
  - for `-h`, print the usage text on stderr naming itself as it was called,
    nothing on stdout, and end with status 1;
  - for a node that does not exist (a path in an empty directory), print
    `open: No such file or directory` on stderr (perror's line, in the C
    locale: the tool sets no other), nothing on stdout, and end with status 1;
and each spidiag-wire:
  - for `--help`, print its usage line first on stdout, naming itself as it
    was called, nothing on stderr, and end with status 0;
  - for a capture that does not exist, print one line on stderr, nothing on
    stdout, and end with status 2.
A binary that needs a newer CPU dies of SIGILL: qemu ends itself with the
guest's signal (a shell shows the status 132).

Prints one line per binary and CPU, "NAME on CPU: ok" or "NAME on CPU:
FAIL: why"; exits 1 on any failure (an emulator that does not know a CPU of
the table is one: the check's set-up), 77 with "skip: why" when the
emulators cannot be had here, 2 on bad arguments.
"""

import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

from rig import usermode
from rig.kernel import Unavailable

# The oldest CPU each file's name promises, by Debian architecture; the
# first of each is that architecture's baseline in Debian.
CPUS = {
    # Debian's armel: ARMv5TE (ARM926EJ-S, as on AT91SAM9, i.MX28,
    # Kirkwood boards); and ARMv6, the ARM1176 of a Raspberry Pi Zero or 1.
    'armel': ('arm926', 'arm1176'),
    # Debian's armhf is ARMv7-A, but Raspberry Pi OS's 32-bit system also
    # calls itself armhf and runs on the Pi Zero's and Pi 1's ARM1176
    # (ARMv6): a file named armhf must run there.
    'armhf': ('arm1176',),
    # Debian's arm64: ARMv8.0-A, the Cortex-A53 of a Raspberry Pi 3.
    'arm64': ('cortex-a53',),
    # Debian's riscv64: RV64GC, the SiFive U54.
    'riscv64': ('sifive-u54',),
    # Debian's i386: i686 (CMOV) without SSE or SSE2, a Pentium II.
    'i386': ('pentium2',),
    # Debian's amd64: the x86-64 baseline (SSE2); qemu64 adds only SSE3 and
    # CMPXCHG16B to it, none of SSSE3, SSE4, AVX.
    'amd64': ('qemu64',),
}

USAGE = 'usage: %s [-h] [-m N] [-r N] /dev/spidevB.D\n'
WIRE_USAGE = 'usage: %s [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE\n'
PROGRAMS = ('spidiag', 'spidiag-wire')
MISSING = 'open: No such file or directory\n'
TIMEOUT = 60    # seconds for one run; a start takes well under one


class BadArguments(Exception):
    pass


def binaries(dist, version, arches, work):
    """[(name shown, path, architecture, program)] of the release's
    binaries, the packaged ones unpacked under work; and a FAIL line for
    each file that is missing or of no architecture of the table."""
    found, problems = [], []
    for arch in arches:
        for program in PROGRAMS:
            plain = dist / ('%s-%s-linux-%s' % (program, version, arch))
            if plain.is_file():
                found.append((plain.name, plain, arch, program))
            else:
                problems.append('%s: FAIL: missing' % plain.name)
        deb = dist / ('spidiag_%s_%s.deb' % (version, arch))
        if not deb.is_file():
            problems.append('%s: FAIL: missing' % deb.name)
            continue
        root = work / deb.name
        run = subprocess.run(['dpkg-deb', '-x', str(deb), str(root)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        for program in PROGRAMS:
            packaged = root / 'usr' / 'bin' / program
            if run.returncode != 0 or not packaged.is_file():
                problems.append('%s: FAIL: no ./usr/bin/%s in it (dpkg-deb -x: status %d %s)' % (
                    deb.name, program, run.returncode, ' '.join(run.stdout.split())))
                continue
            found.append(('%s:/usr/bin/%s' % (deb.name, program), packaged, arch, program))
    pattern = re.compile(r'spidiag(?:-wire)?-%s-linux-(.+)|spidiag_%s_(.+)\.deb' % (
        re.escape(version), re.escape(version)))
    for path in sorted(dist.iterdir()):
        m = pattern.fullmatch(path.name)
        if m and (m.group(1) or m.group(2)) not in CPUS:
            problems.append('%s: FAIL: no CPU to check it on: %s is no architecture of the table' % (
                path.name, m.group(1) or m.group(2)))
    return found, problems


def no_core_files():
    """In the child: an emulated program that dies leaves no core file."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run(emulator, cpu, binary, args, cwd):
    """(status, stdout, stderr) of the binary on the CPU; the status is
    negative when qemu ended by a signal (that of the guest), None when the
    run took more than TIMEOUT seconds."""
    try:
        r = subprocess.run([str(emulator), '-cpu', cpu, str(binary)] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={'LC_ALL': 'C'},
                           timeout=TIMEOUT, preexec_fn=no_core_files)
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or b'', e.stderr or b''
    return r.returncode, r.stdout, r.stderr


def status_text(status):
    if status is None:
        return 'no end within %d s' % TIMEOUT
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = 'signal %d' % -status
        return 'killed by %s (signal %d, a shell status %d)' % (name, -status, 128 - status)
    return 'status %d' % status


def mismatch(what, got, want_err):
    """Why a run's (status, stdout, stderr) is not (1, nothing, want_err),
    or ''."""
    status, out, err = got
    if (status, out, err) == (1, b'', want_err.encode()):
        return ''
    why = [status_text(status) + ('' if status in (1, None) or status < 0 else ', not status 1')]
    if err != want_err.encode():
        why.append('stderr %r, not %r' % (err.decode(errors='replace'), want_err))
    if out:
        why.append('stdout %r, not empty' % out.decode(errors='replace')[:200])
    return '%s: %s' % (what, ', '.join(why))


def known_cpus(emulator):
    """The CPU models the emulator lists for -cpu help (the words of its
    answer: a model's name is one word of its line). qemu 7.2 ends the
    listing with status 1, so the status says nothing here. None when the
    emulator cannot be run on this host."""
    try:
        r = subprocess.run([str(emulator), '-cpu', 'help'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           env={'LC_ALL': 'C'}, timeout=TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return set(r.stdout.decode(errors='replace').split())


def wire_mismatch(what, got, want_out, want_status):
    """Why a run of spidiag-wire's (status, stdout, stderr) is not
    want_status with stdout starting with want_out and nothing on stderr
    (want_out None: nothing on stdout and one line on stderr), or ''."""
    status, out, err = got
    why = []
    if status != want_status:
        why.append(status_text(status) + ', not status %d' % want_status)
    if want_out is not None:
        if not out.startswith(want_out.encode()):
            why.append('stdout %r, not starting %r' % (out.decode(errors='replace')[:200], want_out))
        if err:
            why.append('stderr %r, not empty' % err.decode(errors='replace')[:200])
    else:
        if out:
            why.append('stdout %r, not empty' % out.decode(errors='replace')[:200])
        if err.count(b'\n') != 1 or not err.endswith(b'\n'):
            why.append('stderr %r, not one line' % err.decode(errors='replace')[:200])
    return '%s: %s' % (what, ', '.join(why)) if why else ''


def check(emulators, name, binary, arch, cpu, missing_node, known, program='spidiag'):
    """'' when the binary passes on the CPU, else why not."""
    emulator = emulators.binary(arch)
    if known[emulator] is None:
        return 'set-up of the check: %s (%s %s) does not run here' % (
            emulator, emulators.package, emulators.version)
    if cpu not in known[emulator]:
        return 'set-up of the check: %s (%s %s) knows no CPU %s' % (
            emulator.name, emulators.package, emulators.version, cpu)
    if program == 'spidiag-wire':
        missing_capture = missing_node.parent / 'run.sr'
        why = [wire_mismatch('--help', run(emulator, cpu, binary, ['--help'], missing_node.parent),
                             WIRE_USAGE % binary, 0),
               wire_mismatch('a missing capture', run(emulator, cpu, binary, [str(missing_capture)],
                                                      missing_node.parent), None, 2)]
        return '; '.join(w for w in why if w)
    why = [mismatch('-h', run(emulator, cpu, binary, ['-h'], missing_node.parent),
                    USAGE % binary),
           mismatch('a missing node', run(emulator, cpu, binary, [str(missing_node)], missing_node.parent),
                    MISSING)]
    return '; '.join(w for w in why if w)


def arguments(argv):
    if len(argv) < 2:
        raise BadArguments('usage: cpu_check.py DIST_DIR VERSION [ARCH...]')
    dist, version, arches = pathlib.Path(argv[0]), argv[1], argv[2:] or list(CPUS)
    if not dist.is_dir():
        raise BadArguments('cpu_check.py: %s is not a directory' % dist)
    if not re.fullmatch(r'[0-9A-Za-z.+~-]+', version):
        raise BadArguments('cpu_check.py: %r is not a version' % version)
    unknown = [a for a in arches if a not in CPUS]
    if unknown:
        raise BadArguments('cpu_check.py: no CPU known for %s (the table has %s)' % (
            ', '.join(unknown), ', '.join(CPUS)))
    return dist.resolve(), version, arches


def main(argv):
    try:
        dist, version, arches = arguments(argv)
    except BadArguments as e:
        print(e, file=sys.stderr)
        return 2
    for tool in ('dpkg', 'dpkg-deb', 'apt-get', 'apt-cache'):
        if shutil.which(tool) is None:
            print('skip: %s not installed' % tool)
            return 77
    try:
        emulators = usermode.emulators()
    except Unavailable as e:
        print('skip: %s' % e)
        return 77
    print('== on %s %s (%s)' % (emulators.package, emulators.version, emulators.directory))
    with tempfile.TemporaryDirectory(prefix='cpu-check-') as work:
        work = pathlib.Path(work)
        (work / 'empty').mkdir()
        missing_node = work / 'empty' / 'spidev9.9'
        found, problems = binaries(dist, version, arches, work)
        known = {emulators.binary(a): known_cpus(emulators.binary(a)) for a in arches}
        failed = bool(problems)
        for text in problems:
            print(text, flush=True)
        for name, binary, arch, program in found:
            for cpu in CPUS[arch]:
                why = check(emulators, name, binary, arch, cpu, missing_node, known, program)
                failed = failed or bool(why)
                print('%s on %s: %s' % (name, cpu, 'FAIL: ' + why if why else 'ok'), flush=True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

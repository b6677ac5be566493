"""The source package built as Debian's build daemons build it, once per
release architecture: a native `dpkg-buildpackage -b` with the tests, as an
ordinary user, in a clean `mmdebstrap --variant=buildd` root of the
architecture with the build dependencies installed by `apt-get build-dep`,
then debian/tests on the package built (rig/buildd-run.sh).

    python3 -B -m rig.buildd --dsc FILE --logs DIR [--jobs N]
                             [--parallel N] [--limit SECONDS] [ARCH...]
    python3 -B -m rig.buildd --packages [ARCH...]
        the host's Debian packages those builds need

amd64 and i386 build in a chroot on the host (an x86-64 kernel runs both);
the others in a qemu-system machine of the architecture (rig/buildvm.py) on
Debian's kernel of it, 32-bit Arm on the arm64 kernel under linux32, as
Debian's arm64 build daemons do. A foreign root is made on the host
without running any of its programs (no binfmt handler, rig/buildroot.py):
mmdebstrap's "extract" variant unpacks the packages the buildd variant and
the build dependencies need, resolved and downloaded by apt on the host,
and keeps their files; the machine boots on that root as its disk (an ext4 image made
by mke2fs -d, no loop mount) and installs them there from its own cache, as
mmdebstrap would, with no network.

Which release: Debian 13 where the archive serves it for the architecture
(every package the root needs: a download that fails makes mmdebstrap
fail), else Debian 12, else sid. Each build's time limit is the
machine's (or the chroot's) run. Which kernel: the release's own (Debian
13's for sid), but Debian 12's 6.1 where the machine's table says (newer
kernels misbehave under Debian 12's qemu 7.2 on ppc64el and s390x).

Each architecture's console (or chroot) output goes to LOGS/ARCH.log; the
summary, one line per architecture, to stdout and LOGS/summary.txt. Exit
status: 0 when every build and its tests passed, 1 when one failed, 77 when
none could run here (no mirror: "skip: why"), 2 on bad arguments.
"""

import argparse
import concurrent.futures
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import builds, buildroot, buildvm, debian, mirror
from .cache import BadPackage, Unavailable

ARCHES = ('amd64', 'arm64', 'armel', 'armhf', 'i386', 'ppc64el', 'riscv64', 's390x')
LIMIT = 3600            # seconds a build may take, by default: four times the slowest seen here



@dataclasses.dataclass
class Result:
    arch: str
    release: str = ''
    kernel: str = ''        # the kernel's package and version, or "host"
    status: str = 'not run'  # passed, FAILED: why, skipped: why
    ctest: str = ''         # CTest's summary line, and which failed
    tests: dict = dataclasses.field(default_factory=dict)   # debian/tests: name -> status
    steps: dict = dataclasses.field(default_factory=dict)   # step -> seconds
    seconds: float = 0      # wall time, root and all
    log: pathlib.Path = None

    def row(self):
        tests = ', '.join('%s %s' % (n, {0: 'passed', 77: 'skipped'}.get(s, 'FAILED (%s)' % s))
                          for n, s in self.tests.items()) or '-'
        build = self.steps.get('build')
        return '%-8s %-9s %-38s %-48s autopkgtest: %s; build %s, all %s; %s' % (
            self.arch, self.release or '-', self.kernel or '-', self.ctest or '-', tests,
            _minutes(build) if build is not None else '-', _minutes(self.seconds), self.status)


def _minutes(seconds):
    return '%d:%02d' % divmod(int(seconds), 60)



# -------------------------------------------------------------- the build

class Runs:
    """The processes the builds run, ended when the command is stopped."""

    def __init__(self):
        self.procs, self.lock, self.stopping = [], threading.Lock(), False

    def run(self, command, log, seconds):
        """Run command, its output appended to log, within seconds; its
        status, or None when it was ended at its time limit."""
        with open(log, 'ab') as out, self.lock:
            if self.stopping:
                return None
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            self.procs.append(proc)
        try:
            return proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.end(proc)
            return None

    def end(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()

    def end_all(self):
        with self.lock:
            self.stopping = True
            procs = list(self.procs)
        for proc in procs:
            if proc.poll() is None:
                self.end(proc)



def parse(text, result):
    """Read the build's lines (rig/buildd-run.sh's, CTest's) into result."""
    steps, ended = {}, {}
    order = []
    for line in text.splitlines():
        m = re.match(r'@@buildd step (\S+) (\d+)$', line)
        if m:
            order.append((m.group(1), int(m.group(2))))
            continue
        m = re.match(r'@@buildd result test-(\S+) (\d+)$', line)
        if m:
            result.tests[m.group(1)] = int(m.group(2))
            continue
        m = re.match(r'@@buildd result (\S+) (\d+)$', line)
        if m:
            ended[m.group(1)] = int(m.group(2))
        m = re.search(r'\d+% tests passed, \d+ tests? failed out of \d+', line)
        if m and not result.ctest:
            result.ctest = m.group(0)
        m = re.match(r'@@buildd failed: (.*)', line)
        if m:
            result.status = 'FAILED: the machine: ' + m.group(1)
    for (name, start), (_, end) in zip(order, order[1:]):
        steps[name] = end - start
    result.steps = steps
    # CTest's list after its summary: "<TAB> 17 - NAME  # PARAMETER (Failed)".
    failed = []
    listing = text.replace('\r', '').split('The following tests FAILED:\n', 1)[1:]
    for line in listing[0].splitlines() if listing else []:
        m = re.match(r'\s*\d+ - (\S+)', line)
        if not m:
            break
        failed.append(m.group(1))
    if failed:
        result.ctest += ' (failed: %s%s)' % (', '.join(failed[:3]), ', ...' if len(failed) > 3 else '')
    return ended


def judge(result, ended, status):
    if result.status.startswith('FAILED'):
        return
    if status is None:
        result.status = 'FAILED: not done within its time limit'
    elif any(s != 0 for s in ended.values()):
        step = next(n for n, s in ended.items() if s != 0)
        result.status = 'FAILED: %s (status %s)' % (step, ended[step])
    elif ended.get('build') is None:
        result.status = 'FAILED: no result of the build (status %s)' % status
    elif any(s not in (0, 77) for s in result.tests.values()):
        result.status = 'FAILED: debian/tests'
    else:
        result.status = 'passed'


def build(arch, dsc, logs, jobs, limit, runs, work_top):
    """One architecture's build, from its root to debian/tests: its
    Result."""
    result = Result(arch, log=logs / ('%s.log' % arch))
    result.log.write_text('')
    begun = time.monotonic()
    work = pathlib.Path(tempfile.mkdtemp(dir=work_top, prefix=arch + '-'))
    try:
        packages = buildroot.build_depends(dsc)
        root = work / 'root'
        machine = buildvm.MACHINES.get(arch)
        result.release = buildroot.make_root(arch, root, packages, machine is not None, result.log)
        if machine:
            buildroot.keep_only(root, buildroot.root_debs(result.release, arch,
                                                          buildroot.foreign_packages(result.release, packages)))
        buildroot.add_build(root, dsc, 'extract' if machine else 'installed', ['apt', 'build-essential'] + packages,
                            jobs)
        if machine is None:
            result.kernel = 'host %s' % os.uname().release
            # A mount namespace of its own: what is mounted in the root goes
            # with it, however the build ends.
            script = ('mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && '
                      'mount -t sysfs sysfs "$1/sys" && exec chroot "$1" /bin/sh /buildd/run')
            command = ['unshare', '--mount', '--propagation', 'private', '--fork', 'sh', '-c', script, 'sh',
                       str(root)]
            if arch == 'i386':
                command = ['setarch', 'linux32'] + command
        else:
            release = machine.kernel_release or ('trixie' if result.release == 'sid' else result.release)
            kernel_dir, modules, busybox, result.kernel = buildvm.take_kernel(machine, release, work, result.log)
            initrd = buildvm.make_initramfs(work, busybox, kernel_dir, modules, machine.personality)
            buildvm.make_disk(root, work / 'disk.ext4')
            shutil.rmtree(root)
            command = buildvm.command(machine, jobs, kernel_dir, initrd, work / 'disk.ext4')
            buildroot.log_line(result.log, '== ' + ' '.join(command))
        status = runs.run(command, result.log, limit)
        judge(result, parse(result.log.read_text(errors='replace'), result), status)
    except Unavailable as e:
        result.status = 'skipped: %s' % e
    except (OSError, subprocess.CalledProcessError, BadPackage, debian.AptFailed) as e:
        result.status = 'FAILED: %s' % e
    finally:
        shutil.rmtree(work, ignore_errors=True)
        result.seconds = time.monotonic() - begun
    return result


def host_packages(arches):
    """The host's Debian packages the builds of the architectures need."""
    wanted = ['mmdebstrap', 'e2fsprogs', 'util-linux', 'apt', 'debian-archive-keyring', 'dpkg-dev']
    for arch in arches:
        machine = buildvm.MACHINES.get(arch)
        if machine is None:
            # mmdebstrap asks arch-test whether this host runs it.
            if arch != builds.host_arch() and 'arch-test' not in wanted:
                wanted.append('arch-test')
            continue
        binary = machine.qemu[0]
        # Debian 13 has qemu-system-s390x of its own; Debian 12 has it in
        # qemu-system-misc.
        name = {'qemu-system-aarch64': 'qemu-system-arm', 'qemu-system-ppc64': 'qemu-system-ppc'}.get(binary)
        if name is None:
            # A package of that name, not only a name another provides.
            known = subprocess.run(['apt-cache', 'show', '--no-all-versions', binary], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True).stdout.startswith('Package:')
            name = binary if known else 'qemu-system-misc'
        if name not in wanted:
            wanted.append(name)
    return wanted


def main(argv):
    if argv[:1] == ['--packages']:
        unknown = [a for a in argv[1:] if a not in ARCHES]
        if unknown:
            print('buildd: no architecture %s (the architectures: %s)' % (', '.join(unknown), ', '.join(ARCHES)),
                  file=sys.stderr)
            return 2
        print(' '.join(host_packages(argv[1:] or ARCHES)))
        return 0
    parser = argparse.ArgumentParser(prog='scripts/buildd', description=__doc__.split('\n\n')[0])
    parser.add_argument('arches', nargs='*', metavar='ARCH')
    parser.add_argument('--dsc', required=True)
    parser.add_argument('--logs', required=True)
    parser.add_argument('--jobs', type=int, default=3)
    parser.add_argument('--parallel', type=int, default=4)
    parser.add_argument('--limit', type=int, default=LIMIT)
    args = parser.parse_args(argv)
    unknown = [a for a in args.arches if a not in ARCHES]
    if unknown:
        parser.error('no architecture %s (the architectures: %s)' % (', '.join(unknown), ', '.join(ARCHES)))
    arches = args.arches or list(ARCHES)
    logs = pathlib.Path(args.logs)
    logs.mkdir(parents=True, exist_ok=True)
    try:
        mirror.mirror()
    except mirror.NoMirror as e:
        print('skip: %s: no root can be made here' % e)
        return 77
    runs = Runs()
    work_top = pathlib.Path(tempfile.mkdtemp(dir=logs, prefix='.work-'))

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    results = []
    # Not a with-block: a stop must end the machines before it waits for
    # the threads that run them.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.parallel)
    try:
        futures = [pool.submit(build, a, args.dsc, logs, args.jobs, args.limit, runs, work_top) for a in arches]
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            print(r.row(), flush=True)
            results.append(r)
    except KeyboardInterrupt:
        print('buildd: stopped', file=sys.stderr)
        return 130
    finally:
        runs.end_all()
        pool.shutdown(wait=True, cancel_futures=True)
        shutil.rmtree(work_top, ignore_errors=True)
    results.sort(key=lambda r: ARCHES.index(r.arch))
    (logs / 'summary.txt').write_text(''.join(r.row() + '\n' for r in results))
    if all(r.status.startswith('skipped') for r in results):
        print('skip: no build could run here (each one says why)')
        return 77
    return 0 if all(r.status == 'passed' for r in results) else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))


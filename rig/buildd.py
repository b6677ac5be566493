"""The source package built as Debian's build daemons build it, once per
release architecture: a native `dpkg-buildpackage -b` with the tests, as an
ordinary user, in a clean `mmdebstrap --variant=buildd` root of the
architecture with the build dependencies installed by `apt-get build-dep`,
then debian/tests on the package built (rig/buildd-run.sh).

    python3 -B -m rig.buildd [--dsc FILE] [--logs DIR] [--jobs N]
                             [--parallel N] [--limit SECONDS] [ARCH...]

amd64 and i386 build in a chroot on the host (an x86-64 kernel runs both);
the others in a qemu-system machine of the architecture (MACHINES) on
Debian's kernel of it, 32-bit Arm on the arm64 kernel under linux32, as
Debian's arm64 build daemons do. A foreign root is made on the host without
running any of its programs (no binfmt handler): mmdebstrap's "extract"
variant unpacks the packages the buildd variant and the build
dependencies need, resolved and downloaded by apt on the host, and keeps
their files; the machine boots on that root as its disk (an ext4 image made
by mke2fs -d, no loop mount) and installs them there from its own cache, as
mmdebstrap would, with no network.

Which release: Debian 13 where the archive serves it for the architecture
(every package the root needs: a download that fails makes mmdebstrap
fail), else Debian 12, else sid. Which kernel: the release's own (Debian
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

from . import archive, builds, debian, initramfs, kernel, kernelfiles, mirror, mmdebstrap
from .cache import Unavailable, BadPackage
from .model import Board, parse_kernel_line

HERE = pathlib.Path(__file__).resolve().parent
RUN = HERE / 'buildd-run.sh'
INIT = HERE / 'buildd-init.sh'
ARCHES = ('amd64', 'arm64', 'armel', 'armhf', 'i386', 'ppc64el', 'riscv64', 's390x')
# In order of preference: a release whose archive does not serve a package
# the root needs (for that architecture) gives way to the next.
RELEASES = ('trixie', 'bookworm', 'sid')
# Nothing a build reads; dpkg leaves them out (as tests/debian/roots.py).
EXCLUDED = ['/usr/share/doc/*', '/usr/share/man/*', '/usr/share/info/*', '/usr/share/locale/*']
# What gives a machine its root disk on a virtio bus, in load order; those
# a kernel has built in, or has not got (virtio_ccw but on s390x), are
# passed over. ext4 asks the crypto API for crc32c, which no module
# dependency says.
MODULES = ('virtio_mmio', 'virtio_pci', 'virtio_ccw', 'virtio_blk', 'crc32c_generic', 'ext4')
# Debian 12's base-files has /bin, /lib and /sbin as directories; 13's
# ships the links of the merged /usr itself.
UNMERGED = ('bookworm',)
MERGED_USR = '/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh'
LIMIT = 3600            # seconds a build may take, by default: four times the slowest seen here
DISK = '8G'             # the root disk's size (sparse)


@dataclasses.dataclass(frozen=True)
class Machine:
    """A qemu-system machine that builds for an architecture."""
    qemu: tuple             # the command, without CPUs, memory, kernel, disk
    disk: str               # the qemu device of the root disk
    console: str            # the kernel's console
    kernel_arch: str        # the kernel's Debian architecture
    flavour: str            # linux-image-V-FLAVOUR
    kernel_release: str = ''  # the kernel's release, when not the root's
    personality: str = ''   # setarch's, for the build


ARM64 = ('qemu-system-aarch64', '-M', 'virt', '-cpu', 'cortex-a72')
MACHINES = {
    'arm64': Machine(ARM64, 'virtio-blk-device', 'ttyAMA0', 'arm64', 'arm64'),
    'armhf': Machine(ARM64, 'virtio-blk-device', 'ttyAMA0', 'arm64', 'arm64', personality='linux32'),
    'armel': Machine(ARM64, 'virtio-blk-device', 'ttyAMA0', 'arm64', 'arm64', personality='linux32'),
    'riscv64': Machine(('qemu-system-riscv64', '-M', 'virt'), 'virtio-blk-device', 'ttyS0', 'riscv64', 'riscv64'),
    # TCG has none of the speculation workarounds pseries asks for by default.
    'ppc64el': Machine(('qemu-system-ppc64', '-M', 'pseries,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,'
                        'cap-ccf-assist=off', '-cpu', 'power9'), 'virtio-blk-pci', 'hvc0', 'ppc64el',
                       'powerpc64le', kernel_release='bookworm'),
    's390x': Machine(('qemu-system-s390x', '-M', 's390-ccw-virtio', '-cpu', 'max'), 'virtio-blk-ccw',
                     'ttysclp0', 's390x', 's390x', kernel_release='bookworm'),
}
HOST_ARCHES = ('amd64', 'i386')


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


def build_depends(dsc):
    """The package names of a .dsc's Build-Depends (and -Arch, -Indep):
    of each alternative the first, without version, architecture or
    profile restrictions."""
    fields, key = {}, None
    for line in pathlib.Path(dsc).read_text().splitlines():
        if line.startswith((' ', '\t')) and key:
            fields[key] += ' ' + line.strip()
        elif ':' in line:
            key, _, value = line.partition(':')
            fields[key] = value.strip()
    names = []
    for field in ('Build-Depends', 'Build-Depends-Arch', 'Build-Depends-Indep'):
        for relation in filter(None, (r.strip() for r in fields.get(field, '').split(','))):
            name = re.match(r'[a-z0-9][a-z0-9+.-]*', relation.split('|')[0].strip())
            if name and name.group(0) not in names:
                names.append(name.group(0))
    return names


def dsc_files(dsc):
    """The .dsc and the files it names (Files:), which dpkg-source -x reads."""
    dsc = pathlib.Path(dsc)
    files, listing = [dsc], False
    for line in dsc.read_text().splitlines():
        if re.match(r'^[A-Za-z-]+:', line):
            listing = line.startswith('Files:')
        elif listing and line.strip():
            files.append(dsc.parent / line.split()[-1])
    missing = [str(f) for f in files if not f.is_file()]
    if missing:
        raise BadPackage('the source package lacks %s' % ', '.join(missing))
    return files


# --------------------------------------------------------------- the root

def make_root(arch, target, packages, log):
    """A clean root of the architecture in the directory target, of the
    first release in RELEASES whose archive serves what it needs: on the
    host's architectures the buildd variant with packages installed, on
    the others only unpacked (installed by the machine). Its release;
    Unavailable, saying why for each, when none is served."""
    foreign = arch not in HOST_ARCHES
    why = []
    for release in RELEASES:
        # No recommended packages, as sbuild installs build dependencies.
        options = ['--mode=root', '--skip=cleanup/apt/lists', '--aptopt=Apt::Install-Recommends "false"']
        options += ['--dpkgopt=path-exclude=' + p for p in EXCLUDED]
        if foreign:
            options += ['--variant=extract', '--include=?essential',
                        '--include=' + ','.join(foreign_packages(release, packages)), '--skip=cleanup/apt/cache']
            if release in UNMERGED:
                options.append('--setup-hook=%s "$1"' % MERGED_USR)
        else:
            options += ['--variant=buildd', '--include=' + ','.join(packages)]
        shutil.rmtree(target, ignore_errors=True)
        try:
            mmdebstrap.make(release, target, options, [arch], 'the %s %s build root' % (release, arch))
            return release
        except (Unavailable, mmdebstrap.Failed) as e:
            why.append('%s: %s' % (release, ' '.join(str(e).split())[:160]))
            _log(log, '== no %s root of %s: %s' % (release, arch, e))
    raise Unavailable('no release serves a %s root (%s)' % (arch, '; '.join(why)))


def foreign_packages(release, packages):
    """What a foreign root of the release holds besides the essential
    packages: apt, build-essential, packages; on a release whose /usr is
    merged by the usrmerge package, usr-is-merged instead (its links made
    by mmdebstrap's hook): usrmerge's conversion needs a configured system,
    which the machine has not got yet."""
    return ['apt', 'build-essential'] + packages + (['usr-is-merged'] if release in UNMERGED else [])


def root_debs(release, arch, packages):
    """The file names of the packages a root of the extract variant is
    made of (what mmdebstrap's apt chose: the essential packages and
    packages, with what they depend on, no recommended ones), as apt
    chooses them on the cache's lists with nothing installed."""
    apt = archive.lists(release, arch)
    return chosen(apt.run('apt-get', '-s', '-o', 'APT::Install-Recommends=false', 'install', '?essential', *packages))


def chosen(said):
    """The file names of the packages apt-get -s install says it would
    install: "Inst NAME (VERSION SUITES [ARCH])", then what it breaks, if
    anything."""
    names = set()
    for line in said.splitlines():
        m = re.match(r'Inst (\S+?)(?::\S+)? (?:\[\S+\] )?\((\S+) [^\[]*\[(\S+)\]\)', line)
        if m:
            names.add(debian.deb_name({'Package': m.group(1), 'Version': m.group(2), 'Architecture': m.group(3)}))
    return names


def keep_only(root, names):
    """Remove from the root's apt cache the packages not named: those the
    rig's pool lent it (rig/mmdebstrap.py) that the root is not made of.
    Those named that it lacks: a failure."""
    archives = root / 'var/cache/apt/archives'
    for deb in archives.glob('*.deb'):
        if deb.name not in names:
            deb.unlink()
    missing = sorted(n for n in names if not (archives / n).is_file())
    if missing:
        raise BadPackage('the root lacks %s' % ', '.join(missing))


def add_build(root, dsc, stage, packages, jobs):
    """/buildd in the root: the build's script, its settings, the source
    package."""
    home = root / 'buildd'
    (home / 'src').mkdir(parents=True)
    for f in dsc_files(dsc):
        shutil.copy(f, home / 'src' / f.name)
        (home / 'src' / f.name).chmod(0o644)
    shutil.copy(RUN, home / 'run')
    (home / 'conf').write_text('stage=%s\npackages="%s"\njobs=%d\n' % (stage, ' '.join(packages), jobs))


# ------------------------------------------------------------- the kernel

def take_kernel(machine, release, work, log):
    """The machine's kernel of the release (its newest the archive serves)
    and a busybox, with the modules that give the root disk, in work: (the
    kernel's directory, the modules in load order, busybox, its package
    and version)."""
    line = parse_kernel_line(release)
    board = Board(name='buildd', arch=machine.kernel_arch, flavour=machine.flavour, kernels=(line,), spidiag=(),
                  qemu=(), console=machine.console, power_off='')
    try:
        apt = archive.lists(line.suite, machine.kernel_arch)
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    listed = kernel.candidates(apt, board, line)
    try:
        chosen = archive.first_served(apt, listed, False, lambda r: kernel.with_parts(apt, r),
                                      'linux-image-V-%s' % machine.flavour)
        _log(log, '== taking %s %s' % (chosen['Package'], chosen['Version']))
        debs = [archive.download(apt, r, keep=True) for r in kernel.with_parts(apt, chosen)]
        busybox = kernel._take_busybox(apt, machine.kernel_arch, work / 'busybox-root')
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    debian.unpack(debs, work / 'kernel-root')
    directory = work / 'kernel'
    directory.mkdir()
    kept = kernelfiles.extract(work / 'kernel-root', directory, MODULES)
    shutil.rmtree(work / 'kernel-root')
    return directory, load_order(kept, MODULES), busybox / 'busybox', '%s %s' % (chosen['Package'],
                                                                                 chosen['Version'])


def load_order(kept, names):
    """The modules of names that the kernel has and has not built in, each
    after those it depends on (kernelfiles.extract's record)."""
    order = []

    def add(name):
        if name in kept['builtin'] or name in order or name not in kept['depends']:
            return
        for dependency in kept['depends'][name]:
            add(dependency)
        order.append(name)

    for name in names:
        add(name)
    return order


def make_initramfs(work, busybox, kernel_dir, modules, personality):
    entries = [(d, 0, None) for d in ('bin', 'sbin', 'usr', 'usr/bin', 'usr/sbin', 'dev', 'proc', 'sys', 'root',
                                      'tmp', 'lib', 'lib/modules')]
    entries += [('bin/busybox', 0o755, busybox.read_bytes()), ('bin/sh', 0, 'busybox')]
    entries += [('lib/modules/%s.ko' % m, 0o644, (kernel_dir / 'modules' / (m + '.ko')).read_bytes())
                for m in modules]
    conf = 'modules="%s"\npersonality=%s\nepoch=%d\n' % (' '.join(modules), personality, time.time())
    entries += [('buildd.conf', 0o644, conf.encode()), ('init', 0o755, INIT.read_bytes())]
    path = work / 'initramfs.cpio'
    path.write_bytes(initramfs.cpio(entries))
    return path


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


def _log(log, text):
    with open(log, 'a') as out:
        out.write(text + '\n')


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
    result = Result(arch, log=logs / ('%s.log' % arch))
    result.log.write_text('')
    begun = time.monotonic()
    work = pathlib.Path(tempfile.mkdtemp(dir=work_top, prefix=arch + '-'))
    try:
        packages = build_depends(dsc)
        root = work / 'root'
        machine = MACHINES.get(arch)
        result.release = make_root(arch, root, packages, result.log)
        if machine:
            keep_only(root, root_debs(result.release, arch, foreign_packages(result.release, packages)))
        add_build(root, dsc, 'extract' if machine else 'installed', ['apt', 'build-essential'] + packages, jobs)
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
            status = runs.run(command, result.log, limit)
        else:
            release = machine.kernel_release or ('trixie' if result.release == 'sid' else result.release)
            kernel_dir, modules, busybox, result.kernel = take_kernel(machine, release, work, result.log)
            initrd = make_initramfs(work, busybox, kernel_dir, modules, machine.personality)
            disk = work / 'disk.ext4'
            subprocess.run(['mke2fs', '-q', '-t', 'ext4', '-L', 'buildd', '-d', str(root), str(disk), DISK],
                           check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            shutil.rmtree(root)
            append = 'console=%s rdinit=/init panic=-1 quiet cryptomgr.notests' % machine.console
            command = list(machine.qemu) + [
                '-smp', str(jobs), '-m', '3G', '-nographic', '-nic', 'none', '-no-reboot',
                '-kernel', str(kernel_dir / 'kernel'), '-initrd', str(initrd), '-append', append,
                '-drive', 'file=%s,format=raw,if=none,id=root,cache=unsafe' % disk,
                '-device', '%s,drive=root' % machine.disk]
            _log(result.log, '== ' + ' '.join(command))
            status = runs.run(command, result.log, limit)
        ended = parse(result.log.read_text(errors='replace'), result)
        judge(result, ended, status)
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
        machine = MACHINES.get(arch)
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

"""The qemu-system machine a foreign root builds in (rig/buildd.py): one a
Debian architecture, on Debian's own kernel of it (rig/kernel.py's choice:
the newest the archive serves), booted with an initramfs of busybox and
the modules that give it its root disk (rig/buildd-init.sh), the root an
ext4 image made by mke2fs -d (no loop mount).
"""

import dataclasses
import pathlib
import shutil
import subprocess
import time

from . import archive, debian, initramfs, kernel, kernelfiles, mirror
from .buildroot import log_line
from .cache import Unavailable
from .model import Board, parse_kernel_line

INIT = pathlib.Path(__file__).resolve().parent / 'buildd-init.sh'
# What gives a machine its root disk on a virtio bus, in load order; those
# a kernel has built in, or has not got (virtio_ccw but on s390x), are
# passed over. ext4 asks the crypto API for crc32c, which no module
# dependency says.
MODULES = ('virtio_mmio', 'virtio_pci', 'virtio_ccw', 'virtio_blk', 'crc32c_generic', 'ext4')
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
        log_line(log, '== taking %s %s' % (chosen['Package'], chosen['Version']))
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




def command(machine, cpus, kernel_dir, initrd, disk):
    """The qemu command that boots the machine on the disk."""
    append = 'console=%s rdinit=/init panic=-1 quiet cryptomgr.notests' % machine.console
    return list(machine.qemu) + [
        '-smp', str(cpus), '-m', '3G', '-nographic', '-nic', 'none', '-no-reboot',
        '-kernel', str(kernel_dir / 'kernel'), '-initrd', str(initrd), '-append', append,
        '-drive', 'file=%s,format=raw,if=none,id=root,cache=unsafe' % disk, '-device', '%s,drive=root' % machine.disk]


def make_disk(root, disk):
    """The root as an ext4 image (sparse, DISK bytes at most)."""
    subprocess.run(['mke2fs', '-q', '-t', 'ext4', '-L', 'buildd', '-d', str(root), str(disk), DISK],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

"""What a board is, as its descriptor (rig/descriptor.py) describes it: the
board, its kernel lines, its SPI nodes and the GPIO bus, and the kernel's
facts they are told in (mode flags, how a device comes to spidev)."""

import dataclasses
import re

from . import REPO

BOARDS = REPO / 'boards'

# The kernel's SPI mode flags (include/uapi/linux/spi/spi.h) that a device
# tree can set, and the property that sets each (of_spi_parse_dt).
MODE_FLAGS = {
    'cpha': (0x1, 'spi-cpha;'),
    'cpol': (0x2, 'spi-cpol;'),
    'cs-high': (0x4, 'spi-cs-high;'),
    'lsb-first': (0x8, 'spi-lsb-first;'),
    '3wire': (0x10, 'spi-3wire;'),
    'tx-dual': (0x100, 'spi-tx-bus-width = <2>;'),
    'tx-quad': (0x200, 'spi-tx-bus-width = <4>;'),
    'rx-dual': (0x400, 'spi-rx-bus-width = <2>;'),
    'rx-quad': (0x800, 'spi-rx-bus-width = <4>;'),
    'tx-octal': (0x2000, 'spi-tx-bus-width = <8>;'),
    'rx-octal': (0x4000, 'spi-rx-bus-width = <8>;'),
}

# How a node's device comes to spidev: by its device tree compatible, by
# driver_override at run time, or not at all: "none", no driver takes it (no
# /dev node); "refused", the controller refuses its mode, so the kernel
# makes no SPI device (and no /dev node) of it.
BINDS = ('devicetree', 'driver_override', 'none', 'refused')

# Debian's releases a kernel line may name, with their numbers (for saying
# which Debian a kernel is from). A kernel line is a release's suite (with
# its updates and security fixes) or its backports suite, and a variant:
# "bookworm" boots linux-image-V-FLAVOUR, "bookworm/rt" linux-image-V-rt-FLAVOUR,
# "trixie-backports" the backports suite's newer kernels.
RELEASES = {'bookworm': 12, 'trixie': 13, 'forky': 14}
VARIANTS = ('rt',)
BACKPORTS = '-backports'

# Debian's release architectures: each one's build-time suite runs on a
# board of its own kernel (rig/archtest.py).
RELEASE_ARCHS = ('amd64', 'arm64', 'armel', 'armhf', 'i386', 'ppc64el', 'riscv64', 's390x')

# A compatible that spidev's own table lists (a plain "spidev" is refused).
SPIDEV_COMPATIBLE = 'rohm,dh2228fv'


@dataclasses.dataclass(frozen=True)
class KernelLine:
    """A Debian suite's kernel for a board: "SUITE" or "SUITE/VARIANT"."""
    name: str
    suite: str                  # trixie, trixie-backports
    variant: str

    @property
    def release(self):
        """The Debian release of the suite: trixie for trixie-backports."""
        return self.suite.removesuffix(BACKPORTS)

    @property
    def backports(self):
        return self.suite != self.release

    @property
    def label(self):
        """The kernel line in a file or test name: bookworm, bookworm-rt."""
        return self.name.replace('/', '-')

    def flavour(self, flavour):
        """What ends the kernel packages' names: rt-arm64 for arm64 on
        bookworm/rt."""
        return (self.variant + '-' if self.variant else '') + flavour

    def metapackage(self, flavour):
        return 'linux-image-' + self.flavour(flavour)

    @property
    def debian(self):
        """"Debian 12" for bookworm, "Debian 13 backports" for
        trixie-backports."""
        return 'Debian %d%s' % (RELEASES[self.release], ' backports' if self.backports else '')


class DescriptorError(Exception):
    """A descriptor that does not read, or a board or kernel line that is
    not there: one line saying where and why."""


def kernel_lines():
    """Every kernel line a descriptor may name."""
    return [r + b + v for r in RELEASES for b in ('', BACKPORTS) for v in [''] + ['/' + v for v in VARIANTS]]


def parse_kernel_line(name):
    if name not in kernel_lines():
        raise ValueError(name)
    suite, _, variant = name.partition('/')
    return KernelLine(name, suite, variant)


@dataclasses.dataclass(frozen=True)
class Node:
    """One spidev device of a board."""
    path: str                   # /dev/spidevB.D
    speed: int                  # spi-max-frequency, Hz
    answers: str                # what answers on MISO (rig/devices.py)
    mode: tuple = ()            # names of MODE_FLAGS
    bus: str = ''               # the SPI controller: its device-tree path, or &label
    cs_gpio: int = -1           # or the GPIO of its chip select (GPIO bus)
    compatible: str = SPIDEV_COMPATIBLE
    bind: str = 'devicetree'
    qemu_device: str = ''       # a -device for qemu, when qemu must be told
    inputs: tuple = ()          # per boot, the device's inputs (devices.py)
    word_sizes: tuple = (8,)    # bits per word the controller takes
    hides_cs_high: tuple = ()   # kernel lines whose spidev reports no 0x4 (cs-high)

    @property
    def bus_number(self):
        return int(re.fullmatch(r'/dev/spidev(\d+)\.(\d+)', self.path).group(1))

    @property
    def chip_select(self):
        return int(re.fullmatch(r'/dev/spidev(\d+)\.(\d+)', self.path).group(2))

    @property
    def sysfs_name(self):
        """The SPI device's name on the bus: spiB.D."""
        return 'spi%d.%d' % (self.bus_number, self.chip_select)

    @property
    def mode_value(self):
        value = 0
        for flag in self.mode:
            value |= MODE_FLAGS[flag][0]
        return value

    @property
    def cpol(self):
        return int('cpol' in self.mode)

    @property
    def cpha(self):
        return int('cpha' in self.mode)

    @property
    def lsb_first(self):
        return 'lsb-first' in self.mode

    @property
    def cs_active(self):
        """The level of its chip select while it is selected: 0 (active
        low) unless its tree node says spi-cs-high."""
        return int('cs-high' in self.mode)

    def shown_mode(self, line=None):
        """The mode spidev reports on a kernel line: the tree's, but where
        the chip select is a GPIO the SPI core knows of, without 0x4 (the
        GPIO's polarity carries it)."""
        if line is not None and line.name in self.hides_cs_high:
            return self.mode_value & ~MODE_FLAGS['cs-high'][0]
        return self.mode_value

    def settings(self, bits=8, line=None):
        """The settings line spidiag prints for this node, from what its
        device tree node asks for: the kernel reports mode, bit order and
        clock rate as the tree set them, and 8 bits per word until a program
        sets another size."""
        return '%s: spi mode 0x%x, %d bits %sper word, %d Hz max\n' % (
            self.path, self.shown_mode(line), bits, '(lsb first) ' if self.lsb_first else '', self.speed)

    def used_by(self, command):
        """Whether a command line names this node."""
        return self.path in command.split()


@dataclasses.dataclass(frozen=True)
class Gpio:
    """An SPI bus bit-banged by spi-gpio on one GPIO controller's lines."""
    controller: str             # device-tree path of the GPIO controller
    sck: int
    mosi: int
    miso: int
    marker: int                 # pulsed by the guest before each command


@dataclasses.dataclass(frozen=True)
class Board:
    name: str
    arch: str                   # Debian architecture of kernel and busybox
    flavour: str                # linux-image-FLAVOUR
    kernels: tuple              # KernelLine
    spidiag: tuple              # Debian architectures of the builds it runs
    qemu: tuple
    console: str
    power_off: str
    qemu_from: tuple = ()       # the qemu release the machine needs, (9, 0)
    qemu_before: tuple = ()     # the first qemu release that will not do
    host_packages: tuple = ()
    modules: tuple = ()
    device_tree: str = ''       # '' | 'qemu' | a .dtb of the kernel's, by
                                # name or path (freescale/imx8mp-evk.dtb)
    append: str = ''            # more of the kernel's command line
    nodes: tuple = ()
    gpio: Gpio = None           # a bus bit-banged on GPIOs
    marker_node: str = ''       # "MARK" written there before each command
    fake_node: bool = False     # runs the fake-node cases instead of nodes
    demo: tuple = ()            # command lines of the demo
    boot_seconds: int = 10      # CPU seconds of a boot with the test's commands
    unlike_silicon: tuple = ()  # what qemu's model does otherwise than the chip
    debian_arch: tuple = ()     # Debian architectures whose build-time suite
                                # it runs (rig/archtest.py)
    debian_arch_kernel: str = ''  # on this kernel line, with its release's flags

    @property
    def boots(self):
        """How many boots the kernel test makes: one for each setting of
        the inputs of the devices that have some."""
        return max([len(n.inputs) for n in self.nodes] + [1])

    def runs_demo(self, line, arch):
        """Whether the kernel test of this kernel line and build also runs
        the demo's commands: the demo's own, the first of each."""
        return bool(self.demo) and (line, arch) == (self.kernels[0], self.spidiag[0])

    def test_name(self, line, arch):
        """The kernel test's name: kernel.BOARD.LINE, and .compat-ARCH for a
        build of another architecture than the kernel's (32-bit programs on
        a 64-bit kernel)."""
        return 'kernel.%s.%s%s' % (self.name, line.label, '' if arch == self.arch else '.compat-' + arch)

    @property
    def fragment(self):
        return BOARDS / (self.name + '.dts')

    @property
    def machine(self):
        """qemu's machine, as its -M or -machine names it ('' where neither
        does)."""
        for flag, value in zip(self.qemu, self.qemu[1:]):
            if flag in ('-M', '-machine'):
                return value.split(',')[0]
        return ''

    def node(self, path):
        return next(n for n in self.nodes if n.path == path)

    def kernel_line(self, name):
        for line in self.kernels:
            if name in (line.name, line.label):
                return line
        raise DescriptorError("the %s board has no kernel line '%s' (it has: %s)" % (
            self.name, name, ', '.join(k.name for k in self.kernels)))

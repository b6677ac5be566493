"""The kernel test's commands for a board, and what each must give.

The table is made from the board's descriptor: each node's settings line as
its device tree asks for it, transfers and reads on every node with what the
device there answers (rig/devices.py), the usage errors, and the failures a
real kernel gives (a missing node, a stale one, one that is not spidev, one
the user may not open, words the transfer does not fill). Each case has the
stdout, stderr and exit status spidiag must give, byte for byte, and the
selections it must make on the wire: a command-and-response transfer is one
selection carrying 0xAA and then one zero byte per response byte; a plain
read one selection of zero bytes; a settings report, a usage error or a
failure no bus activity at all.
"""

import dataclasses

from . import devices

USAGE = 'usage: spidiag [-h] [-m N] [-r N] /dev/spidevB.D\n'
ENOENT = 'No such file or directory'
ENOTTY = 'Inappropriate ioctl for device'
ENXIO = 'No such device or address'
EACCES = 'Permission denied'
EINVAL = 'Invalid argument'
SPIDEV_MAJOR = 153          # spidev's character device major number
NOBODY = 65534


@dataclasses.dataclass(frozen=True)
class Case:
    command: str        # a line for the guest's shell
    stdout: str
    stderr: str
    status: int
    wire: tuple = ()    # selections in order: (node, bytes sent on MOSI)


def response(n, result, answer):
    return 'response(%2d, %2d): ' % (n, result) + ''.join(' %02x' % b for b in answer) + '\n'


def read_line(n, answer):
    return 'read(%2d, %2d): %02x %02x,' % (n, n, answer[0], answer[1]) + \
        ''.join(' %02x' % b for b in answer[2:]) + '\n'


class Table:
    """The commands of one boot and what each must give, in the order they
    run: a device's state carries from one command to the next."""

    def __init__(self, board, inputs, kernel_line=None):
        self.board = board
        self.kernel_line = kernel_line
        self.models = {n.path: devices.model(n, inputs.get(n.path)) for n in board.nodes}
        self.cases = []

    def message(self, node, n):
        """spidiag's -m n on the node: its line and its selection. The
        driver returns the bytes of both transfers, 1 + n."""
        sent = bytes([0xAA]) + bytes(n)
        answer = self.models[node.path].exchange(sent)[1:]
        return response(n, n + 1, answer), (node, sent)

    def read(self, node, n):
        answer = self.models[node.path].exchange(bytes(n))
        return read_line(n, answer), (node, bytes(n))

    def run(self, command, node, operations, bits=8):
        """A command that opens the node and does the operations, each
        ('m', n) or ('r', n), in the order spidiag does them."""
        out, selections = node.settings(bits, self.kernel_line), []
        for kind, n in sorted(operations):          # -m before -r, whatever the order
            text, selection = self.message(node, n) if kind == 'm' else self.read(node, n)
            out += text
            selections.append(selection)
        self.add(command, out, '', 0, tuple(selections))

    def add(self, command, stdout, stderr, status, selections=()):
        self.cases.append(Case(command, stdout, stderr, status, selections))


# The variants of the command line, spread over the nodes in turn: option
# forms, counts clamped to 32 (and a read to at least 2), the transfer
# before the read whatever the order, options after the node.
VARIANTS = [
    ('spidiag -m 4 {}', [('m', 4)]),
    ('spidiag -m 100 {}', [('m', 32)]),
    ('spidiag -vv -m3x {}', [('m', 3)]),
    ('spidiag -m 4294967299 {}', [('m', 3)]),
    ('spidiag -r 4 {}', [('r', 4)]),
    ('spidiag -r 1 {}', [('r', 2)]),
    ('spidiag -r 40 {}', [('r', 32)]),
    ('spidiag -r 2 -m 3 {}', [('m', 3), ('r', 2)]),
    ('spidiag {} -m 2 -r 3 -v', [('m', 2), ('r', 3)]),
    ('spidiag -m 0 -r abc {}', []),
    ('spidiag -m 32 -r 32 {}', [('m', 32), ('r', 32)]),
]


def table(board, inputs, absent=(), kernel_line=None):
    """The board's commands for one setting of its devices' inputs, on a
    kernel line. On the nodes in absent, where this host's qemu has no
    device to answer, no transfers or reads."""
    t = Table(board, inputs, kernel_line)
    used = [n for n in board.nodes if n.bind in ('devicetree', 'driver_override') and n.path not in absent]

    # Each device's settings, as its device tree node set them. One bound
    # to no driver at boot is handed to spidev through sysfs first; one
    # that nothing binds has no node; nor has one whose mode the controller
    # refuses, of which the kernel makes no SPI device, saying why.
    for node in board.nodes:
        device = '/sys/bus/spi/devices/' + node.sysfs_name
        if node.bind == 'driver_override':
            t.run('echo spidev >%s/driver_override && echo %s >/sys/bus/spi/drivers/spidev/bind && spidiag %s'
                  % (device, node.sysfs_name, node.path), node, [])
        elif node.bind == 'none':
            t.add('[ -d %s ] && [ ! -e %s/driver ] && spidiag %s' % (device, device, node.path),
                  '', 'open: %s\n' % ENOENT, 1)
        elif node.bind == 'refused':
            t.add("[ ! -e %s ] && dmesg | grep -q '%s: setup: unsupported mode bits' && spidiag %s"
                  % (device, node.sysfs_name, node.path), '', 'open: %s\n' % ENOENT, 1)
        else:
            t.run('spidiag ' + node.path, node, [])

    # A transfer and a read on every device, the read going on where the
    # transfer left the device.
    for node in used:
        t.run('spidiag -m 1 -r 4 ' + node.path, node, [('m', 1), ('r', 4)])
    for i, (command, operations) in enumerate(VARIANTS):
        node = used[i % len(used)]
        t.run(command.format(node.path), node, operations)

    # Usage errors: nothing opened, nothing on the bus.
    first = used[0].path
    for command, stderr in [
            ('spidiag', USAGE),
            ('spidiag -h ' + first, USAGE),
            ('spidiag -m -1 ' + first, USAGE),
            ('spidiag -m 2147483648 ' + first, USAGE),
            ('spidiag -x ' + first, "spidiag: invalid option -- 'x'\n" + USAGE),
            ('spidiag %s -m' % first, "spidiag: option requires an argument -- 'm'\n" + USAGE),
            ('spidiag %s %s' % (first, used[-1].path), USAGE),
            ('POSIXLY_CORRECT=1 spidiag %s -m 4' % first, USAGE)]:
        t.add(command, '', stderr, 1)

    # What the kernel answers for a node that is not there, one whose
    # device is gone (a stale node made by hand), one that is not spidev,
    # and one the user may not open until its group may.
    bus = used[0].bus_number
    free = max(n.chip_select for n in board.nodes if n.bus_number == bus) + 1
    t.add('spidiag /dev/spidev%d.%d' % (bus, free), '', 'open: %s\n' % ENOENT, 1)
    t.add('mknod /tmp/spidev-stale c %d 99 && spidiag /tmp/spidev-stale' % SPIDEV_MAJOR,
          '', 'open: %s\n' % ENXIO, 1)
    t.add('spidiag -m 2 -r 2 /dev/null', '',
          'SPI rd_mode: %s\nSPI_IOC_MESSAGE: %s\nshort read\n' % (ENOTTY, ENOTTY), 0)
    nobody = 'run_as %d %d ' % (NOBODY, NOBODY)
    t.add(nobody + 'spidiag ' + first, '', 'open: %s\n' % EACCES, 1)
    t.run('chgrp %d %s && chmod 660 %s && %sspidiag -m 2 %s; s=$?; chmod 600 %s; chgrp 0 %s; status $s'
          % (NOBODY, first, first, nobody, first, first, first), used[0], [('m', 2)])

    # 16 bits per word, where the controller takes them: a transfer is
    # whole words, so the 1-byte command transfer makes the SPI core refuse
    # the whole message, nothing on the bus; a read of 4 bytes, two words,
    # still runs, and one of 3 bytes is refused too.
    for node in used:
        if 16 in node.word_sizes:
            def at_16_bits(command, node=node):
                return ('spi_set_bits %s 16 && %s; s=$?; spi_set_bits %s 8; status $s'
                        % (node.path, command, node.path))
            text, selection = t.read(node, 4)
            t.add(at_16_bits('spidiag -m 2 -r 4 ' + node.path), node.settings(16, t.kernel_line) + text,
                  'SPI_IOC_MESSAGE: %s\n' % EINVAL, 0, (selection,))
            t.add(at_16_bits('spidiag -r 3 ' + node.path), node.settings(16, t.kernel_line), 'read: %s\n' % EINVAL, 0)
            break
    return t.cases

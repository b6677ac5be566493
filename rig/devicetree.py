"""A board's device tree: the machine's own (qemu's, or the kernel
package's), then the board's fragment (boards/NAME.dts), then a spidev
device for each of its nodes, on its SPI controller or on a bus bit-banged
by spi-gpio."""

import pathlib
import shutil
import subprocess

from .descriptor import MODE_FLAGS


def device_node(node):
    """The device's node under its bus's node."""
    props = ['compatible = "%s";' % node.compatible, 'reg = <%d>;' % node.chip_select,
             'spi-max-frequency = <%d>;' % node.speed]
    props += [MODE_FLAGS[flag][1] for flag in node.mode]
    return 'spidev@%d {\n%s\n};' % (node.chip_select, '\n'.join('\t' + p for p in props))


def _indent(text, tabs):
    return '\n'.join('\t' * tabs + row for row in text.splitlines())


def gpio_bus(board):
    """The SPI bus bit-banged on GPIOs (spi-gpio), with a chip select GPIO
    for each node."""
    g = board.gpio
    ref = '&{%s}' % g.controller
    cs = ', '.join('<%s %d 1>' % (ref, n.cs_gpio) for n in board.nodes)   # 1: active low
    return '''/ {
	spi {
		compatible = "spi-gpio";
		#address-cells = <1>;
		#size-cells = <0>;
		sck-gpios = <%s %d 0>;
		mosi-gpios = <%s %d 0>;
		miso-gpios = <%s %d 0>;
		cs-gpios = %s;
		num-chipselects = <%d>;
%s
	};
};
''' % (ref, g.sck, ref, g.mosi, ref, g.miso, cs, len(board.nodes),
       _indent('\n'.join(device_node(n) for n in board.nodes), 2))


def source(board, base_dts):
    """The board's device tree source, from the machine's own as source."""
    parts = [base_dts]
    if board.fragment.is_file():
        parts.append(board.fragment.read_text())
    if board.gpio:
        parts.append(gpio_bus(board))
    else:
        for node in board.nodes:
            parts.append('&{%s} {\n%s\n};\n' % (node.bus, _indent(device_node(node), 1)))
    return '\n'.join(parts)


def base(board, files, emulator, work):
    """The machine's own device tree blob: qemu's (dumped by the qemu the
    board runs on) or the kernel package's."""
    path = pathlib.Path(work) / 'base.dtb'
    if board.device_tree == 'qemu':
        run = subprocess.run(emulator.command(board) + ['-machine', 'dumpdtb=%s' % path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=emulator.environ())
        if run.returncode != 0 or not path.is_file():
            raise RuntimeError("qemu could not dump the machine's device tree: " + run.stderr.strip())
    else:
        shutil.copy(files.directory / board.device_tree, path)
    return path


def make(board, files, emulator, work):
    """The board's device tree blob in work, or None when the board boots
    without one."""
    if not board.device_tree:
        return None
    work = pathlib.Path(work)
    dts = subprocess.run(['dtc', '-q', '-I', 'dtb', '-O', 'dts', str(base(board, files, emulator, work))],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    (work / 'board.dts').write_text(source(board, dts))
    dtb = work / 'board.dtb'
    subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', str(dtb), str(work / 'board.dts')], check=True)
    return dtb

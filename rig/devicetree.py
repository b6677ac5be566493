"""A board's device tree: the machine's own (qemu's, or the kernel
package's), then the board's fragments, then a spidev device for each of its
nodes, on its SPI controller or on a bus bit-banged by spi-gpio.

The fragments are boards/NAME.LINE.dts, for the kernel line LINE (its label:
bookworm, bookworm-rt) where the board has one, then boards/NAME.dts; a
fragment may take in a file shared by several boards, beside it, with
/include/ "FILE". They change and delete the machine's nodes and add none
(the rig adds the spidev devices). A node is named by its path,
&{/soc/spi@7e204000}, or by its label, &ecspi1: a label the tree carries
(in __symbols__, which dtc -@ writes, as Debian 13's arm64 trees have), or
one a fragment gives (ecspi1: &{/soc@0/bus@30800000/spi@30820000} {};), as
the per-line fragment of a kernel line whose tree carries none does. Before
dtc sees them, every node the fragments and the descriptor's buses name is
looked up in the tree: one that is not there is a FragmentError saying
which, where it is named and in which kernel's tree.
"""

import pathlib
import re
import shutil
import subprocess

from . import REPO, fdt
from .descriptor import MODE_FLAGS


class FragmentError(RuntimeError):
    """A fragment that does not apply to the machine's tree, in one line."""


def device_node(node):
    """The device's node under its bus's node."""
    props = ['compatible = "%s";' % node.compatible, 'reg = <%d>;' % node.chip_select,
             'spi-max-frequency = <%d>;' % node.speed]
    props += [MODE_FLAGS[flag][1] for flag in node.mode]
    return 'spidev@%d {\n%s\n};' % (node.chip_select, '\n'.join('\t' + p for p in props))


def _indent(text, tabs):
    return '\n'.join('\t' * tabs + row for row in text.splitlines())


def reference(name):
    """A node in dts source: &label for "&label", &{PATH} for a path."""
    return name if name.startswith('&') else '&{%s}' % name


def gpio_bus(board):
    """The SPI bus bit-banged on GPIOs (spi-gpio), with a chip select GPIO
    for each node: active low (flag 1), or active high (0) for a node with
    spi-cs-high. The kernel takes the polarity from spi-cs-high whatever the
    flag says (of_gpio_flags_quirks: "GPIO handle specifies active low -
    ignored" where they disagree); the flag agrees with it here."""
    g = board.gpio
    ref = reference(g.controller)
    cs = ', '.join('<%s %d %d>' % (ref, n.cs_gpio, 1 - n.cs_active) for n in board.nodes)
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


# ------------------------------------------------------------ fragments

INCLUDE = re.compile(r'^[ \t]*/include/[ \t]+"([^"\n]+)"[ \t]*$', re.M)
LABEL = r'[A-Za-z_][A-Za-z0-9_]*'


def fragments(board, line):
    """The board's fragment files for the kernel line, in the order they
    apply."""
    files = [board.fragment.with_name('%s.%s.dts' % (board.name, line.label)), board.fragment]
    return [f for f in files if f.is_file()]


def expand(path):
    """A fragment's text, each /include/ "FILE" replaced by FILE's."""
    return INCLUDE.sub(lambda m: expand(path.with_name(m.group(1))), path.read_text())


def shown(path):
    """A path as the rig says it: from the source tree's top where it is in it."""
    return str(path.relative_to(REPO)) if path.is_relative_to(REPO) else str(path)


class Lookup:
    """The nodes fragments name, looked up in a tree: what is not there
    (missing, as (where, what)), the labels fragments give, and the tree's
    labels they use (which dtc is then told of)."""

    def __init__(self, tree):
        self.tree = tree
        self.given = {}                 # label -> path, from the fragments
        self.used = {}                  # label -> path, of the tree's
        self.missing = []

    def find(self, name, where):
        """The path of &label, &/path or /path, or None (and noted) when the
        tree does not have it."""
        if name.startswith('&/') or name.startswith('/'):
            path = name.lstrip('&')
            if path not in self.tree.paths:
                self.missing.append((where, path))
                return None
            return path
        label = name.lstrip('&')
        if label in self.given:
            return self.given[label]
        if label in self.tree.symbols:
            self.used[label] = self.tree.symbols[label]
            return self.used[label]
        self.missing.append((where, 'the label ' + label))
        return None

    def node(self, parent, name, where):
        """The path of a node named in a fragment: &label or &/path, or a
        child's name inside its parent's node (whose path is None when it
        was not found)."""
        if name.startswith('&'):
            return self.find(name, where)
        path = (parent.rstrip('/') + '/' + name) if parent else None
        if path and path not in self.tree.paths:
            self.missing.append((where, path))
            return None
        return path

    def fragment(self, path):
        """Look up what the fragment file names, and what it takes in."""
        where = shown(path)
        stack = []                      # the open nodes' paths, None where not found
        for head, end in statements(path.read_text()):
            parent = stack[-1] if stack else None
            if end == '}':
                stack = stack[:-1]
            elif end == '{':
                label, target = re.fullmatch(r'(?:(%s) ?: ?)?(.*)' % LABEL, head).groups()
                node = '/' if target == '/' else self.node(parent, target, where)
                if label and node:
                    self.given[label] = node
                stack.append(node)
            elif head.startswith('/include/ '):
                included = path.with_name(head.split(' ', 1)[1])
                if not included.is_file():
                    raise FragmentError('%s takes in %s, which is not there' % (where, shown(included)))
                self.fragment(included)
            elif head.startswith('/delete-node/ '):
                self.node(parent, head.split(' ', 1)[1], where)
            elif '=' in head:           # a property: the nodes its value names
                for ref in re.findall(r'&(/[^\s>,]*|%s)' % LABEL, head.split('=', 1)[1]):
                    self.find('&' + ref, where)


def statements(text):
    """A fragment's source as (head, end) pairs: end is "{" (head names a
    node), ";" (head is a property, a deletion, an inclusion, or nothing)
    or "}". Comments go, strings are emptied (they name no node), a path
    reference &{/soc/spi@1000} becomes &/soc/spi@1000, and /include/
    "FILE" a statement "/include/ FILE"."""
    text = INCLUDE.sub(r'/include/ \1;', text)
    text = re.sub(r'/\*.*?\*/|//[^\n]*', ' ', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)
    text = re.sub(r'&\{([^}]*)\}', r'&\1', text)
    for m in re.finditer(r'([^{};]*)([{};])', text):
        yield ' '.join(m.group(1).split()), m.group(2)


def look_up(board, line, tree, where):
    """The Lookup of the board's fragments and buses in the tree; a
    FragmentError for the first node it does not have. where: which tree,
    for the error."""
    found = Lookup(tree)
    for path in fragments(board, line):
        found.fragment(path)
    descriptor = shown(board.fragment.with_suffix('.toml'))
    for name in [board.gpio.controller] if board.gpio else [n.bus for n in board.nodes]:
        found.find(name, descriptor)
    if found.missing:
        named, what = found.missing[0]
        hint = ''
        if what.startswith('the label ') and not tree.symbols:
            hint = (' (it carries no labels: %s can give the label its path there)'
                    % shown(board.fragment.with_name('%s.%s.dts' % (board.name, line.label))))
        raise FragmentError('%s names %s, which %s does not have%s' % (named, what, where, hint))
    return found


def source(board, line, base_dts, found):
    """The board's device tree source, from the machine's own as source."""
    parts = [base_dts]
    parts += ['%s: &{%s} { };\n' % item for item in sorted(found.used.items())]
    parts += [expand(path) for path in fragments(board, line)]
    if board.gpio:
        parts.append(gpio_bus(board))
    else:
        for node in board.nodes:
            parts.append('%s {\n%s\n};\n' % (reference(node.bus), _indent(device_node(node), 1)))
    return '\n'.join(parts)


# ------------------------------------------------------------ the blob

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


def describe(board, line, files, emulator):
    """Which tree the board's is made from, in words."""
    if board.device_tree == 'qemu':
        return "qemu %s's device tree of the %s machine" % (emulator.release, board.machine)
    return "the device tree of the %s kernel %s (%s, %s %s)" % (line.name, files.release, board.device_tree,
                                                               files.package, files.version)


def _dtc(*args):
    run = subprocess.run(['dtc', '-q'] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise FragmentError('dtc %s failed: %s' % (' '.join(args), '; '.join(run.stderr.split('\n')).strip('; ')))
    return run.stdout


def make(board, line, files, emulator, work):
    """The board's device tree blob in work, or None when the board boots
    without one."""
    if not board.device_tree:
        return None
    work = pathlib.Path(work)
    blob, where = base(board, files, emulator, work), describe(board, line, files, emulator)
    try:
        tree = fdt.read(blob.read_bytes())
    except fdt.NotADtb as e:
        raise FragmentError('%s: %s' % (where, e)) from None
    found = look_up(board, line, tree, where)
    (work / 'board.dts').write_text(source(board, line, _dtc('-I', 'dtb', '-O', 'dts', str(blob)), found))
    dtb = work / 'board.dtb'
    _dtc('-I', 'dts', '-O', 'dtb', '-o', str(dtb), str(work / 'board.dts'))
    return dtb

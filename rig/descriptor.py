"""A board's descriptor, boards/NAME.toml, read strictly into typed values.

Every key has a type, and some a set of allowed values; an unknown key, a
wrong type, a value outside its set or a missing required key is one line
naming the file, the table ("[[node]] 2") and the key, with what is allowed
(DescriptorError). Nothing is ignored: the kernel test's expectations come
from the same descriptor, so a misspelt key would otherwise test a board
that was never built.
"""

import functools
import json
import pathlib
import re
import tomllib

from . import REPO
from . import devices
from .model import (BINDS, BOARDS, MODE_FLAGS, RELEASE_ARCHS, RELEASES, SPIDEV_COMPATIBLE, VARIANTS,  # noqa: F401
                    Board, DescriptorError, Gpio, KernelLine, Node, kernel_lines, parse_kernel_line)


# ------------------------------------------------------------ the reading

@functools.cache
def presets():
    """The Debian architectures that have a static board build: the
    presets named ARCH-static."""
    data = json.loads((REPO / 'CMakePresets.json').read_text())
    return tuple(sorted(p['name'][:-len('-static')] for p in data['configurePresets']
                        if p['name'].endswith('-static') and not p.get('hidden')))


class _Table:
    """One table of a descriptor, with the keys it may have; read key by
    key, each checked as it is taken."""

    def __init__(self, where, data, keys):
        self.where = where
        self.data = dict(data)
        unknown = sorted(set(self.data) - set(keys))
        if unknown:
            self.fail(unknown[0], 'is not a key here; the keys are: %s' % ', '.join(sorted(keys)))

    def fail(self, key, text):
        raise DescriptorError('%s: %s' % (self.where, text if key is None else "'%s' %s" % (key, text)))

    def take(self, key, kind, default=None, allowed=None):
        """The value of key, of kind (str, int, bool, [str], [int],
        [[int]], table), from allowed when given; default when absent, or
        missing when there is no default."""
        if key not in self.data:
            if default is None:
                self.fail(key, 'is missing (required)')
            return default
        value = self.data.pop(key)
        if not _is(value, kind):
            self.fail(key, 'must be %s, not %s' % (_KINDS[kind], json.dumps(value)))
        if allowed is not None:
            for item in value if isinstance(value, list) else [value]:
                if item not in allowed:
                    self.fail(key, 'has %s; allowed: %s' % (json.dumps(item), ', '.join(map(str, allowed))))
        return tuple(tuple(v) if isinstance(v, list) else v for v in value) if isinstance(value, list) else value


_KINDS = {str: 'a string', int: 'an integer', bool: 'true or false', '[str]': 'a list of strings',
          '[int]': 'a list of integers', '[[int]]': 'a list of lists of integers', 'table': 'a table'}


def _is(value, kind):
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind in (str, bool):
        return isinstance(value, kind)
    if kind == 'table':
        return isinstance(value, dict)
    if not isinstance(value, list):
        return False
    item = {'[str]': str, '[int]': int, '[[int]]': '[int]'}[kind]
    return all(_is(v, item) for v in value)


NODE_KEYS = ('path', 'speed', 'answers', 'mode', 'bus', 'cs_gpio', 'compatible', 'bind', 'qemu_device',
             'inputs', 'word_sizes', 'hides_cs_high')
GPIO_KEYS = ('controller', 'sck', 'mosi', 'miso', 'marker')
TOP_KEYS = ('arch', 'flavour', 'kernels', 'spidiag', 'qemu', 'qemu_from', 'qemu_before', 'console', 'power_off',
            'host_packages',
            'modules', 'device_tree', 'append', 'node', 'gpio', 'marker_node', 'fake_node', 'demo',
            'boot_seconds', 'unlike_silicon', 'debian_arch', 'debian_arch_kernel')


def _node(t, gpio):
    path = t.take('path', str)
    if not re.fullmatch(r'/dev/spidev\d+\.\d+', path):
        t.fail('path', 'must be /dev/spidevB.D, not %s' % json.dumps(path))
    node = Node(
        path=path, speed=t.take('speed', int), answers=t.take('answers', str, allowed=sorted(devices.MODELS)),
        mode=t.take('mode', '[str]', (), allowed=list(MODE_FLAGS)),
        bus=t.take('bus', str, '') if gpio is None else '',
        cs_gpio=t.take('cs_gpio', int) if gpio is not None else -1,
        compatible=t.take('compatible', str, SPIDEV_COMPATIBLE),
        bind=t.take('bind', str, 'devicetree', allowed=BINDS),
        qemu_device=t.take('qemu_device', str, ''),
        inputs=t.take('inputs', '[[int]]', ()),
        word_sizes=t.take('word_sizes', '[int]', (8,), allowed=(8, 16, 32)),
        hides_cs_high=t.take('hides_cs_high', '[str]', (), allowed=kernel_lines()))
    if gpio is None and not node.bus:
        t.fail('bus', 'is missing: a node names its SPI controller, or the board has a [gpio] bus')
    if node.bus and not re.fullmatch(r'/[^\s{}]*|&[A-Za-z_][A-Za-z0-9_]*', node.bus):
        t.fail('bus', 'must be a device-tree path (/soc/spi@7e204000) or a label (&ecspi1), not %s'
               % json.dumps(node.bus))
    want = devices.input_count(node.answers)
    if any(len(i) != want for i in node.inputs) or (want and not node.inputs):
        t.fail('inputs', 'must be settings of %d inputs each for "%s"' % (want, node.answers))
    return node


def _release(t, key):
    """A qemu release, "9.0", as (9, 0); () when not given."""
    text = t.take(key, str, '')
    if text and not re.fullmatch(r'\d+\.\d+', text):
        t.fail(key, 'must be a qemu release such as "9.0", not %s' % json.dumps(text))
    return tuple(int(n) for n in text.split('.')) if text else ()


def _device_tree(t):
    """'' (none), 'qemu' (the machine's own) or a .dtb of the kernel's, by
    name or by its path in the kernel's tree directory."""
    text = t.take('device_tree', str, '')
    if text not in ('', 'qemu') and not re.fullmatch(r'([a-z0-9][a-z0-9_.-]*/)*[a-z0-9][a-z0-9_.,+-]*\.dtb', text):
        t.fail('device_tree', 'must be "qemu", a .dtb file name or a path such as "freescale/imx8mp-evk.dtb", '
               'not %s' % json.dumps(text))
    return text


def load(name):
    """The board described by boards/NAME.toml."""
    if name not in names():
        raise DescriptorError("no board '%s' (the boards are: %s)" % (name, ', '.join(names())))
    return read(BOARDS / (name + '.toml'))


def read(path):
    """The board a descriptor file describes."""
    path = pathlib.Path(path)
    try:
        shown = path.resolve().relative_to(REPO)
    except ValueError:
        shown = path
    try:
        data = tomllib.loads(path.read_text())
    except tomllib.TOMLDecodeError as e:
        raise DescriptorError('%s: not TOML: %s' % (shown, e)) from None
    t = _Table('%s: top level' % shown, data, TOP_KEYS)
    gpio_data = t.take('gpio', 'table', {})
    gpio = None
    if gpio_data:
        g = _Table('%s: [gpio]' % shown, gpio_data, GPIO_KEYS)
        gpio = Gpio(g.take('controller', str), g.take('sck', int), g.take('mosi', int), g.take('miso', int),
                    g.take('marker', int))
    nodes = []
    node_data = t.data.pop('node', [])
    if not isinstance(node_data, list) or not all(isinstance(n, dict) for n in node_data):
        t.fail('node', 'must be tables, [[node]]')
    for i, n in enumerate(node_data, start=1):
        keys = [k for k in NODE_KEYS if k != ('bus' if gpio else 'cs_gpio')]
        nodes.append(_node(_Table('%s: [[node]] %d' % (shown, i), n, keys), gpio))
    demo_data = t.take('demo', 'table', {})
    demo = ()
    if demo_data:
        demo = _Table('%s: [demo]' % shown, demo_data, ('commands',)).take('commands', '[str]')
    kernels = t.take('kernels', '[str]', allowed=kernel_lines())
    board = Board(
        name=path.stem, arch=t.take('arch', str), flavour=t.take('flavour', str),
        kernels=tuple(parse_kernel_line(k) for k in kernels),
        spidiag=t.take('spidiag', '[str]', allowed=presets()),
        qemu=t.take('qemu', '[str]'), console=t.take('console', str), power_off=t.take('power_off', str),
        qemu_from=_release(t, 'qemu_from'), qemu_before=_release(t, 'qemu_before'),
        host_packages=t.take('host_packages', '[str]', ()), modules=t.take('modules', '[str]', ()),
        device_tree=_device_tree(t), append=t.take('append', str, ''),
        nodes=tuple(nodes), gpio=gpio, marker_node=t.take('marker_node', str, ''),
        fake_node=t.take('fake_node', bool, False), demo=demo, boot_seconds=t.take('boot_seconds', int, 10),
        unlike_silicon=t.take('unlike_silicon', '[str]', ()),
        debian_arch=t.take('debian_arch', '[str]', (), allowed=RELEASE_ARCHS),
        debian_arch_kernel=t.take('debian_arch_kernel', str, ''))
    if not board.kernels:
        t.fail('kernels', 'names no kernel line')
    if not board.qemu:
        t.fail('qemu', 'names no qemu command')
    if board.marker_node and board.marker_node not in [n.path for n in nodes]:
        t.fail('marker_node', 'must be the path of one of its nodes, not %s' % json.dumps(board.marker_node))
    if board.fake_node and nodes:
        t.fail('fake_node', 'is for a board without SPI nodes')
    if not board.fake_node and not nodes:
        t.fail('node', 'is missing: a board has [[node]] tables, or fake_node = true')
    labels = [k.label for k in board.kernels]
    if board.debian_arch and board.debian_arch_kernel not in labels:
        t.fail('debian_arch_kernel', 'must be one of its kernel lines (%s) for debian_arch, not %s'
               % (', '.join(labels), json.dumps(board.debian_arch_kernel)))
    for extra in sorted(path.parent.glob(path.stem + '.*.dts')):
        if extra.name[len(path.stem) + 1:-len('.dts')] not in labels:
            raise DescriptorError('%s: the fragment of a kernel line the board has not got (it has: %s)'
                                  % (shown.with_name(extra.name), ', '.join(labels)))
    return board


def names():
    return sorted(p.stem for p in BOARDS.glob('*.toml'))


def all_boards():
    return [load(name) for name in names()]

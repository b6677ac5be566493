#!/usr/bin/env python3
"""The emulated boards spidiag is tried on without hardware: Debian's own
kernels in qemu, every request meeting the real spidev driver.

A board is two files in boards/: NAME.toml, its descriptor, and NAME.dts,
what it changes in the machine's device tree. The descriptor says which qemu
machine runs (and how it is started, where its console is, how it powers
off), which Debian architecture and kernel flavour it boots and from which
Debian suites (its kernel lines), which builds of spidiag it runs, the
modules it loads, where its device tree comes from, and its SPI nodes: the
bus or GPIO line of the chip select, the mode, the clock rate, how the
device is bound and what answers on the wire. This runner knows no board by
name. It fetches a kernel line's files from Debian's archive into a cache,
builds the device tree (the fragment, then a spidev device for each node)
and an initramfs, boots qemu, runs commands in the guest and brings back
what each one printed.

    rig/board.py matrix               the kernel tests: BOARD LINE BUILD NATIVE COST, one a line
    rig/board.py fetch BOARD [LINE]   that kernel line (every line) into the cache
    rig/board.py packages [--demo]    the host's Debian packages for the boards
                                      (those of the demo) and the builds they
                                      run (needs dpkg-dev)

Kernel lines are "SUITE" or "SUITE/VARIANT": "bookworm" boots Debian 12's
linux-image-FLAVOUR, "bookworm/rt" its linux-image-rt-FLAVOUR. Each comes
from that suite (with its updates and security fixes) through a private apt
state, whatever the host runs, from the host's own Debian mirror or else
deb.debian.org ($SPIDIAG_DEBIAN_MIRROR first when set); the host's dpkg is
not told about the architecture. The cache ($SPIDIAG_BOARD_CACHE, default
/var/cache/spidiag-test) keeps, per board and line, only what boots the
newest kernel package seen: BOARD/LINE/PACKAGE_VERSION/. A line is looked up
again in the archive when its last look is more than a day old
($SPIDIAG_KERNEL_MAX_AGE hours); older versions, and the lines the board's
descriptor no longer names, are then removed.
"""

import concurrent.futures
import dataclasses
import fcntl
import functools
import gzip
import json
import lzma
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib

sys.dont_write_bytecode = True      # no __pycache__ in the source tree
import devices  # noqa: E402  (beside this file)

REPO = pathlib.Path(__file__).resolve().parent.parent
BOARDS = REPO / 'boards'
CACHE = pathlib.Path(os.environ.get('SPIDIAG_BOARD_CACHE', '/var/cache/spidiag-test'))
BOOT_TIMEOUT = int(os.environ.get('SPIDIAG_BOARD_TIMEOUT', '300'))
MAX_AGE = float(os.environ.get('SPIDIAG_KERNEL_MAX_AGE', '24')) * 3600
MIRROR = 'http://deb.debian.org/debian'
SECURITY_MIRROR = 'http://deb.debian.org/debian-security'
KEYRING = '/usr/share/keyrings/debian-archive-keyring.gpg'

# Debian's release numbers, for saying which Debian a kernel is from.
DEBIAN_RELEASES = {'bullseye': 11, 'bookworm': 12, 'trixie': 13, 'forky': 14}

# The host packages every board needs besides its qemu: dtc; dpkg-deb and
# apt-get to fetch the kernels; CMake, a compiler and the kernel's headers
# to build spidiag, and dpkg-dev (for dpkg-buildflags, the hardening).
HOST_PACKAGES = ['device-tree-compiler', 'python3', 'apt', 'dpkg', 'debian-archive-keyring',
                 'cmake', 'make', 'g++', 'linux-libc-dev', 'dpkg-dev']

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

# A compatible that spidev's own table lists (a plain "spidev" is refused).
SPIDEV_COMPATIBLE = 'rohm,dh2228fv'


class Unavailable(Exception):
    """What this host lacks to boot a board (a tool, the kernel, the right
    to fetch it): a reason to skip, not a failure."""


class BadPackage(Exception):
    """A kernel package without what the board boots: a failure."""


# ============================================================ descriptors

@dataclasses.dataclass(frozen=True)
class Node:
    """One spidev device of a board."""
    path: str                   # /dev/spidevB.D
    speed: int                  # spi-max-frequency, Hz
    answers: str                # what answers on MISO (rig/devices.py)
    mode: tuple = ()            # names of MODE_FLAGS
    bus: str = ''               # device-tree path of the SPI controller
    cs_line: int = -1           # or the GPIO line of its chip select (gpio bus)
    compatible: str = SPIDEV_COMPATIBLE
    bind: str = 'devicetree'    # devicetree | driver_override | none
    qemu_device: str = ''       # a -device for qemu, when qemu must be told
    inputs: tuple = ()          # per boot, the device's inputs (see devices.py)
    word_sizes: tuple = (8,)    # bits per word the controller takes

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

    def settings(self, bits=8):
        """The settings line spidiag prints for this node, from what its
        device tree node asks for: the kernel reports mode, bit order and
        clock rate as the tree set them, and 8 bits per word until a program
        sets another size."""
        return '%s: spi mode 0x%x, %d bits %sper word, %d Hz max\n' % (
            self.path, self.mode_value, bits, '(lsb first) ' if self.lsb_first else '', self.speed)

    def device_tree(self):
        """The device's node for the bus's device tree node."""
        props = ['compatible = "%s";' % self.compatible, 'reg = <%d>;' % self.chip_select,
                 'spi-max-frequency = <%d>;' % self.speed]
        props += [MODE_FLAGS[flag][1] for flag in self.mode]
        return 'spidev@%d {\n%s\n};' % (self.chip_select, '\n'.join('\t' + p for p in props))


@dataclasses.dataclass(frozen=True)
class KernelLine:
    """A Debian suite's kernel for a board: "SUITE" or "SUITE/VARIANT"."""
    name: str
    suite: str
    variant: str

    @classmethod
    def parse(cls, name):
        suite, _, variant = name.partition('/')
        return cls(name, suite, variant)

    @property
    def label(self):
        """The line in a file or test name: bookworm, bookworm-rt."""
        return self.name.replace('/', '-')

    def metapackage(self, flavour):
        return 'linux-image-%s%s' % (self.variant + '-' if self.variant else '', flavour)

    @property
    def debian(self):
        """"Debian 12" for bookworm (and its backports)."""
        number = DEBIAN_RELEASES.get(self.suite.split('-')[0])
        return 'Debian %d' % number if number else 'Debian ' + self.suite


@dataclasses.dataclass(frozen=True)
class Board:
    name: str
    arch: str                   # Debian architecture of kernel and busybox
    flavour: str                # linux-image-FLAVOUR
    kernels: tuple              # KernelLine
    spidiag: tuple              # Debian architectures of the builds it runs
    qemu: tuple
    host_packages: tuple
    console: str
    power_off: str
    modules: tuple
    image: str                  # vmlinuz or vmlinux
    device_tree: str            # '' | 'qemu' | a .dtb of the kernel package
    append: str                 # more of the kernel's command line
    nodes: tuple
    gpio: dict                  # a bus bit-banged on GPIO lines, or {}
    marker_node: str            # "MARK" written there before each command
    fake_node: bool             # runs the fake-node cases instead of nodes
    demo: tuple
    boot_seconds: int           # CPU seconds of a boot with the test's commands

    @property
    def boots(self):
        """How many boots the kernel test makes: one for each setting of
        the inputs of the devices that have some."""
        return max([len(n.inputs) for n in self.nodes] + [1])

    @property
    def fragment(self):
        return BOARDS / (self.name + '.dts')

    def node(self, path):
        return next(n for n in self.nodes if n.path == path)

    def line(self, name):
        for line in self.kernels:
            if name in (line.name, line.label):
                return line
        raise KeyError("the %s board has no kernel line '%s' (%s)" % (
            self.name, name, ', '.join(k.name for k in self.kernels)))


def load(name):
    """The board described by boards/NAME.toml."""
    path = BOARDS / (name + '.toml')
    if not path.is_file():
        raise KeyError("no board '%s' (%s)" % (name, ', '.join(names())))
    d = tomllib.loads(path.read_text())
    nodes = tuple(Node(path=n['path'], speed=n['speed'], answers=n['answers'],
                       mode=tuple(n.get('mode', ())), bus=n.get('bus', ''),
                       cs_line=n.get('cs_line', -1),
                       compatible=n.get('compatible', SPIDEV_COMPATIBLE),
                       bind=n.get('bind', 'devicetree'), qemu_device=n.get('qemu_device', ''),
                       inputs=tuple(tuple(i) for i in n.get('inputs', ())),
                       word_sizes=tuple(n.get('word_sizes', (8,))))
                  for n in d.get('node', ()))
    for n in nodes:
        unknown = [f for f in n.mode if f not in MODE_FLAGS]
        if unknown:
            raise ValueError('%s: %s: unknown mode flags %s' % (path, n.path, unknown))
    return Board(name=name, arch=d['arch'], flavour=d['flavour'],
                 kernels=tuple(KernelLine.parse(k) for k in d['kernels']),
                 spidiag=tuple(d['spidiag']), qemu=tuple(d['qemu']),
                 host_packages=tuple(d.get('host_packages', ())),
                 console=d['console'], power_off=d['power_off'], modules=tuple(d.get('modules', ())),
                 image=d.get('image', 'vmlinuz'), device_tree=d.get('device_tree', ''),
                 append=d.get('append', ''), nodes=nodes, gpio=d.get('gpio', {}),
                 marker_node=d.get('marker_node', ''), fake_node=d.get('fake_node', False),
                 demo=tuple(d.get('demo', {}).get('commands', ())), boot_seconds=d.get('boot_seconds', 10))


def names():
    return sorted(p.stem for p in BOARDS.glob('*.toml'))


def all_boards():
    return [load(name) for name in names()]


# ============================================================== the cache

@dataclasses.dataclass(frozen=True)
class BootFiles:
    """What a kernel line boots, as kept in the cache."""
    directory: pathlib.Path
    package: str                # linux-image-6.1.0-58-arm64
    version: str                # 6.1.194-1
    release: str                # 6.1.0-58-arm64, as uname -r says
    modules: tuple              # in load order, without .ko
    busybox_version: str        # of busybox-static, from the same suite

    @property
    def image(self):
        return self.directory / 'kernel'

    @property
    def busybox(self):
        return self.directory / 'busybox'

    def module(self, name):
        return self.directory / 'modules' / (name + '.ko')


def _normal(module):
    """A module's name as the kernel compares them: - and _ alike."""
    return module.replace('-', '_')


class _Apt:
    """apt-get and apt-cache with a state of their own in a scratch
    directory: the board's architecture, the line's suite, nothing of the
    host's packages or architectures."""

    def __init__(self, work, arch, suite, mirror):
        self.work = work
        for d in ('lists/partial', 'cache/archives/partial', 'parts'):
            (work / d).mkdir(parents=True, exist_ok=True)
        signed = '[signed-by=%s]' % KEYRING
        archive, security = mirror
        sources = ['deb %s %s %s main' % (signed, archive, suite)]
        if not suite.endswith('-backports'):
            sources += ['deb %s %s %s-updates main' % (signed, archive, suite),
                        'deb %s %s %s-security main' % (signed, security, suite)]
        (work / 'sources.list').write_text('\n'.join(sources) + '\n')
        self.options = ['-o', 'APT::Architecture=' + arch, '-o', 'APT::Architectures=' + arch,
                        '-o', 'Dir::Etc::SourceList=%s/sources.list' % work,
                        '-o', 'Dir::Etc::SourceParts=%s/parts' % work,
                        '-o', 'Dir::Etc::Preferences=/dev/null',
                        '-o', 'Dir::Etc::PreferencesParts=%s/parts' % work,
                        '-o', 'Dir::State::Lists=%s/lists' % work,
                        '-o', 'Dir::Cache=%s/cache' % work,
                        '-o', 'Dir::State::status=/dev/null',
                        '-o', 'Debug::NoLocking=1', '-o', 'Acquire::Languages=none',
                        '-o', 'APT::Sandbox::User=root']

    def run(self, tool, *args, cwd=None):
        run = subprocess.run([tool, '-q'] + self.options + list(args), cwd=cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise Unavailable('%s %s failed: %s' % (tool, ' '.join(args), run.stderr.strip()))
        return run.stdout

    def fields(self, package):
        """The control fields of the package's candidate version."""
        text = self.run('apt-cache', 'show', '--no-all-versions', package)
        fields, key = {}, None
        for line in text.splitlines():
            if line[:1] in (' ', '\t') and key:
                fields[key] += '\n' + line.strip()
            elif ':' in line:
                key, _, value = line.partition(':')
                fields[key] = value.strip()
            elif not line.strip() and fields:
                break
        return fields


def mirrors():
    """Where to ask for Debian's packages, as (archive, security archive)
    in order: $SPIDIAG_DEBIAN_MIRROR (and $SPIDIAG_DEBIAN_SECURITY_MIRROR),
    the host's own Debian mirrors as its apt sources name them, then
    deb.debian.org."""
    found = []
    if os.environ.get('SPIDIAG_DEBIAN_MIRROR'):
        found.append((os.environ['SPIDIAG_DEBIAN_MIRROR'],
                      os.environ.get('SPIDIAG_DEBIAN_SECURITY_MIRROR', SECURITY_MIRROR)))
    archives, securities = [], []
    for uri, suite in _host_sources():
        codename = suite.split('-')[0]
        if codename not in DEBIAN_RELEASES:
            continue
        (securities if suite.endswith('-security') else archives).append(uri.rstrip('/'))
    for archive in archives:
        found.append((archive, securities[0] if securities else SECURITY_MIRROR))
    found.append((MIRROR, SECURITY_MIRROR))
    return [m for i, m in enumerate(found) if m not in found[:i]]


def _host_sources():
    """(URI, suite) of each deb source of the host's apt, in both formats."""
    out = []
    etc = pathlib.Path('/etc/apt')
    for path in [etc / 'sources.list'] + sorted((etc / 'sources.list.d').glob('*.list')):
        for line in path.read_text(errors='replace').splitlines() if path.is_file() else []:
            words = re.sub(r'\[[^]]*\]', ' ', line.split('#')[0]).split()
            if len(words) >= 3 and words[0] == 'deb':
                out.append((words[1], words[2]))
    for path in sorted((etc / 'sources.list.d').glob('*.sources')):
        for stanza in path.read_text(errors='replace').split('\n\n'):
            fields = {}
            for line in stanza.splitlines():
                if ':' in line and not line.startswith((' ', '#')):
                    key, _, value = line.partition(':')
                    fields[key.strip().lower()] = value.split()
            if 'deb' in fields.get('types', []) and fields.get('enabled', ['yes'])[0] != 'no':
                out += [(uri, suite) for uri in fields.get('uris', []) for suite in fields.get('suites', [])]
    return out


def _resolve(apt, board, line):
    """The kernel package the line's metapackage depends on, its version,
    and busybox-static's."""
    apt.run('apt-get', 'update')
    meta = line.metapackage(board.flavour)
    depends = apt.fields(meta).get('Depends', '')
    kernel = None
    for alternative in depends.split(','):
        name = alternative.split('|')[0].split()[0] if alternative.strip() else ''
        if name.startswith('linux-image-'):
            kernel = name
            break
    if kernel is None:
        raise Unavailable('%s (%s, %s) depends on no linux-image package' % (meta, line.suite, board.arch))
    return kernel, apt.fields(kernel)['Version'], apt.fields('busybox-static')['Version']


def _modinfo_depends(path):
    """The modules a .ko needs, from its .modinfo section ("depends=a,b")."""
    data = path.read_bytes()
    m = re.search(rb'(?:^|\0)depends=([^\0]*)\0', data)
    return [d for d in m.group(1).decode().split(',') if d] if m else []


def _extract(board, root, directory):
    """Take from the unpacked kernel and busybox packages (root) only what
    the board boots, into directory. Returns the kernel's release and the
    modules in load order."""
    images = sorted((root / 'boot').glob(board.image + '-*'))
    if not images:
        raise BadPackage('no /boot/%s-* in the kernel package' % board.image)
    release = images[0].name[len(board.image) + 1:]
    image = images[0].read_bytes()
    # An arm64 Image is kept gzip-compressed, a third of its size: qemu
    # unpacks it when it loads it.
    if image[0x38:0x3c] == b'ARM\x64':
        image = gzip.compress(image, compresslevel=6, mtime=0)
    (directory / 'kernel').write_bytes(image)
    for candidate in ('bin/busybox', 'usr/bin/busybox'):
        if (root / candidate).is_file():
            shutil.copy(root / candidate, directory / 'busybox')
            break
    else:
        raise BadPackage('no busybox in busybox-static')
    if board.device_tree not in ('', 'qemu'):
        found = sorted(root.glob('usr/lib/linux-image-*/**/' + board.device_tree))
        if not found:
            raise BadPackage('no %s in the kernel package' % board.device_tree)
        shutil.copy(found[0], directory / board.device_tree)

    # Modules: each wanted one after those it depends on; one built into the
    # kernel needs no loading. Both .ko and .ko.xz (Debian 13) are taken,
    # and kept uncompressed: busybox's insmod may not read xz.
    moddir = next((d for d in (root / 'lib' / 'modules' / release, root / 'usr' / 'lib' / 'modules' / release)
                   if d.is_dir()), root / 'lib' / 'modules' / release)
    files = {}
    for path in moddir.rglob('*.ko*'):
        files[_normal(re.sub(r'\.ko(\.xz)?$', '', path.name))] = path
    builtin = set()
    if (moddir / 'modules.builtin').is_file():
        for line in (moddir / 'modules.builtin').read_text().split():
            builtin.add(_normal(re.sub(r'\.ko$', '', line.rsplit('/', 1)[-1])))
    order = []
    (directory / 'modules').mkdir()

    def add(name):
        key = _normal(name)
        if key in builtin or any(_normal(m) == key for m in order):
            return
        if key not in files:
            raise BadPackage('no module %s in the kernel package, nor built in' % name)
        target = directory / 'modules' / (key + '.ko')
        data = files[key].read_bytes()
        target.write_bytes(lzma.decompress(data) if files[key].name.endswith('.xz') else data)
        for dependency in _modinfo_depends(target):
            add(dependency)
        order.append(key)

    for name in board.modules:
        add(name)
    return release, order


def _entry(directory):
    manifest = directory / 'manifest.json'
    if not manifest.is_file():
        return None
    m = json.loads(manifest.read_text())
    return BootFiles(directory, m['package'], m['version'], m['release'], tuple(m['modules']), m['busybox'])


def fetch(board, line):
    """The line's boot files, fetched when the cache has none, or when the
    archive was last asked more than MAX_AGE ago and has a newer kernel."""
    line_dir = CACHE / board.name / line.label
    try:
        line_dir.mkdir(parents=True, exist_ok=True)
        lock = open(line_dir / '.lock', 'a')
    except OSError:
        current = _current(line_dir)
        if current:
            return current
        raise Unavailable('no %s %s kernel in %s, and no right to fetch it there (run as root once)'
                          % (board.name, line.name, line_dir))
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)    # boots of one line may start together
        current = _current(line_dir)
        looked = line_dir / 'looked-up'
        if current and looked.is_file() and time.time() - looked.stat().st_mtime < MAX_AGE:
            return current
        say('looking up %s in %s (%s) for the %s board' % (line.metapackage(board.flavour), line.suite,
                                                            board.arch, board.name))
        _remove_stale_scratch()
        with tempfile.TemporaryDirectory(dir=CACHE, prefix='.fetch-') as scratch:
            scratch = pathlib.Path(scratch)
            failures = []
            for n, mirror in enumerate(mirrors()):
                apt = _Apt(scratch / ('apt%d' % n), board.arch, line.suite, mirror)
                try:
                    kernel, version, busybox = _resolve(apt, board, line)
                    break
                except Unavailable as e:
                    failures.append('%s: %s' % (mirror[0], e))
            else:
                if current:
                    say('%s; using the cached %s %s' % ('; '.join(failures), current.package, current.version))
                    return current
                raise Unavailable('; '.join(failures))
            key = '%s_%s' % (kernel, version)
            entry = _entry(line_dir / key)
            if entry is None or entry.busybox_version != busybox:
                say('fetching %s %s and busybox-static %s (%s)' % (kernel, version, busybox, board.arch))
                debs = scratch / 'deb'
                debs.mkdir()
                apt.run('apt-get', 'download', kernel, 'busybox-static', cwd=debs)
                root = scratch / 'root'
                for deb in debs.glob('*.deb'):
                    subprocess.run(['dpkg-deb', '-x', str(deb), str(root)], check=True)
                new = line_dir / (key + '.new')
                shutil.rmtree(new, ignore_errors=True)
                new.mkdir()
                release, modules = _extract(board, root, new)
                (new / 'manifest.json').write_text(json.dumps(
                    {'package': kernel, 'version': version, 'release': release, 'modules': modules,
                     'busybox': busybox}, indent=1) + '\n')
                shutil.rmtree(line_dir / key, ignore_errors=True)
                new.rename(line_dir / key)
                entry = _entry(line_dir / key)
            # Only the newest version stays, and only the board's lines.
            for old in line_dir.iterdir():
                if old.is_dir() and old.name != key:
                    shutil.rmtree(old)
            for old in line_dir.parent.iterdir():
                if old.is_dir() and old.name not in [k.label for k in board.kernels]:
                    shutil.rmtree(old, ignore_errors=True)
            (line_dir / 'current').write_text(key + '\n')
            looked.touch()
            return entry


def _remove_stale_scratch():
    """What a fetch that was killed left behind a day ago or more."""
    for old in CACHE.glob('.fetch-*'):
        if time.time() - old.stat().st_mtime > 86400:
            shutil.rmtree(old, ignore_errors=True)


def _current(line_dir):
    try:
        return _entry(line_dir / (line_dir / 'current').read_text().strip())
    except OSError:
        return None


# ========================================================== the device tree

def _gpio_bus(board):
    """The SPI bus bit-banged on GPIO lines (spi-gpio), with a chip select
    line for each node."""
    g = board.gpio
    ref = '&{%s}' % g['controller']
    cs = ', '.join('<%s %d 1>' % (ref, n.cs_line) for n in board.nodes)   # 1: active low
    nodes = '\n'.join(n.device_tree() for n in board.nodes)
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
''' % (ref, g['sck'], ref, g['mosi'], ref, g['miso'], cs, len(board.nodes),
       '\n'.join('\t\t' + line for line in nodes.splitlines()))


def make_device_tree(board, files, work):
    """The board's device tree: the machine's own (qemu's, or the kernel
    package's), the board's fragment, then the spidev devices. None when
    the board boots without one."""
    if not board.device_tree:
        return None
    base = work / 'base.dtb'
    if board.device_tree == 'qemu':
        run = subprocess.run(list(board.qemu) + ['-machine', 'dumpdtb=%s' % base],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0 or not base.is_file():
            raise RuntimeError("qemu could not dump the machine's device tree: " + run.stderr.strip())
    else:
        shutil.copy(files.directory / board.device_tree, base)
    parts = [subprocess.run(['dtc', '-q', '-I', 'dtb', '-O', 'dts', str(base)], check=True,
                            stdout=subprocess.PIPE, text=True).stdout]
    if board.fragment.is_file():
        parts.append(board.fragment.read_text())
    if board.gpio:
        parts.append(_gpio_bus(board))
    else:
        for node in board.nodes:
            parts.append('&{%s} {\n%s\n};\n' % (node.bus, '\n'.join(
                '\t' + line for line in node.device_tree().splitlines())))
    (work / 'board.dts').write_text('\n'.join(parts))
    dtb = work / 'board.dtb'
    subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', str(dtb), str(work / 'board.dts')],
                   check=True)
    return dtb


# ============================================================ the initramfs

def _cpio(entries):
    """A cpio archive in the kernel's "newc" format, of (name, mode, data)
    entries: data is bytes for a file, a str target for a symbolic link,
    None for a directory."""
    out = bytearray()

    def add(ino, name, mode, data):
        name_bytes = name.encode() + b'\0'
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0]
        out.extend(b'070701' + b''.join(b'%08x' % f for f in fields))
        out.extend(name_bytes)
        out.extend(b'\0' * (-len(out) % 4))
        out.extend(data)
        out.extend(b'\0' * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        if data is None:
            add(ino, name, 0o040755, b'')
        elif isinstance(data, str):
            add(ino, name, 0o120777, data.encode())
        else:
            add(ino, name, 0o100000 | mode, data)
    add(0, 'TRAILER!!!', 0, b'')
    return bytes(out)


def _marker(board):
    """The guest's shell function that marks the start of a command on the
    wire, and what sets it up."""
    if board.gpio:
        # The GPIO chip is found by its device's name, ADDRESS.NAME.
        name, _, address = board.gpio['controller'].rsplit('/', 1)[-1].partition('@')
        return '''marker=
for chip in /sys/class/gpio/gpiochip*; do
	case "$(cat "$chip/label")" in
	*%s.%s*)
		marker=$(($(cat "$chip/base") + %d))
		echo $marker >/sys/class/gpio/export || fail "gpio export"
		echo low >/sys/class/gpio/gpio$marker/direction || fail "gpio direction"
		;;
	esac
done
[ -n "$marker" ] || fail "no GPIO chip %s"
mark() {
	echo 1 >/sys/class/gpio/gpio$marker/value
	echo 0 >/sys/class/gpio/gpio$marker/value
}
''' % (address, name, board.gpio['marker'], board.gpio['controller'])
    if board.marker_node:
        return 'mark() { printf MARK >%s; }\n' % board.marker_node
    return 'mark() { :; }\n'


def _init(board, files):
    waited = ' '.join(n.path for n in board.nodes if n.bind == 'devicetree')
    return '''#!/bin/sh
/bin/busybox --install -s
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

fail() {
	echo "@@board failed: $*"
	%(power_off)s
}

echo "@@board kernel $(uname -r)"
for m in %(modules)s; do
	insmod /lib/modules/$m.ko || fail "insmod $m"
done
n=0
for node in %(nodes)s; do
	while [ ! -c $node ]; do
		n=$((n + 1))
		[ $n -le 100 ] || fail "no $node: $(ls /dev | grep spi)"
		sleep 0.1
	done
done

%(marker)s
# From here on the console carries only our own lines.
echo 1 >/proc/sys/kernel/printk
echo "@@board ready"

# Each command's status and output as hex, one line each. Builtins where
# they will do: a process costs tens of milliseconds on an emulated CPU, so
# the commands run in this shell, not a subshell; one that has to end with
# another status than its last command's ends with "status N".
hex() { [ -s "$1" ] && hexdump -ve '1/1 "%%02x"' "$1"; }
status() { return "$1"; }
i=0
while IFS= read -r line; do
	i=$((i + 1))
	mark
	eval "$line" </dev/null >/tmp/out 2>/tmp/err
	printf '@@case %%d status %%d\n@@case %%d stdout ' $i $? $i
	hex /tmp/out
	printf '\n@@case %%d stderr ' $i
	hex /tmp/err
	printf '\n'
done </commands
echo "@@board done"
%(power_off)s
''' % {'power_off': board.power_off, 'modules': ' '.join(files.modules), 'nodes': waited,
       'marker': _marker(board)}


def make_initramfs(board, files, work, programs, commands):
    """A busybox initramfs whose /init loads the modules, waits for the
    spidev nodes, runs the commands and powers off. programs: {name in
    /usr/bin: host path}."""
    entries = [(d, 0, None) for d in ('bin', 'sbin', 'usr', 'usr/bin', 'usr/sbin', 'dev', 'proc', 'sys',
                                      'tmp', 'lib', 'lib/modules')]
    entries += [('bin/busybox', 0o755, files.busybox.read_bytes()), ('bin/sh', 0, 'busybox')]
    entries += [('lib/modules/%s.ko' % m, 0o644, files.module(m).read_bytes()) for m in files.modules]
    entries += [('usr/bin/' + name, 0o755, pathlib.Path(path).read_bytes())
                for name, path in sorted(programs.items())]
    entries += [('commands', 0o644, ''.join(c + '\n' for c in commands).encode()),
                ('init', 0o755, _init(board, files).encode())]
    path = work / 'initramfs.cpio.gz'
    path.write_bytes(gzip.compress(_cpio(entries), compresslevel=1, mtime=0))
    return path


# ================================================================= a boot

@dataclasses.dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes


@dataclasses.dataclass
class Boot:
    """What came back from a board: the kernel release the guest reported,
    each command's result (None where the console has none), where the
    console and the wire log are."""
    release: str
    results: list
    console: pathlib.Path
    wire: pathlib.Path


def trace_events(board):
    """qemu's trace events that log the board's wire."""
    events = ['pl061_set_output'] if board.gpio else []
    for node in board.nodes:
        events += [e for e in devices.trace_events_of(node.answers) if e not in events]
    return events


def boot(board, line, programs, commands, work, inputs=None, wire=True):
    """Boot the board on the kernel line with programs (name in /usr/bin:
    host path) and run the commands there, each with the guest's shell.
    inputs: {node path: the inputs of the device that answers there}, for
    devices that have some (the first setting of each by default)."""
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    files = fetch(board, line)
    dtb = make_device_tree(board, files, work)
    initrd = make_initramfs(board, files, work, programs, commands)
    append = ['console=' + board.console, 'panic=-1', 'rdinit=/init'] + board.append.split()
    command = list(board.qemu) + ['-kernel', str(files.image), '-initrd', str(initrd),
                                  '-append', ' '.join(append)]
    if dtb:
        command += ['-dtb', str(dtb)]
    absent = absent_devices(board)
    for node in board.nodes:
        if node.qemu_device and node.path not in absent:
            given = (inputs or {}).get(node.path, node.inputs[0] if node.inputs else ())
            command += ['-device', node.qemu_device + ''.join(
                ',%s=%d' % p for p in devices.qemu_properties(node.answers, given))]
    trace = work / 'wire.log'
    trace.unlink(missing_ok=True)       # qemu appends to a file that is there
    events = trace_events(board) if wire else []
    if events:
        command += ['-d', ','.join('trace:' + e for e in events), '-D', str(trace)]
    console = work / 'console.txt'
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=BOOT_TIMEOUT)
        text = run.stdout.decode('utf-8', 'replace').replace('\r', '')
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b'').decode('utf-8', 'replace').replace('\r', '')
        console.write_text(text)
        raise RuntimeError('the %s board did not power off within %d s (console: %s)'
                           % (board.name, BOOT_TIMEOUT, console))
    console.write_text(text)
    if '@@board done' not in text.splitlines():
        tail = '\n'.join(text.splitlines()[-30:])
        raise RuntimeError('the %s board did not get through its commands (qemu status %d; console: %s)\n%s'
                           % (board.name, run.returncode, console, tail))
    return Boot(release=_release(text), results=_results(text, len(commands)), console=console, wire=trace)


def _release(console):
    for line in console.splitlines():
        if line.startswith('@@board kernel '):
            return line.split(' ', 2)[2].strip()
    return ''


def _results(console, count):
    """The @@case lines of the console as a Result per command."""
    got = {}
    for line in console.splitlines():
        parts = line.split(' ')
        if len(parts) == 4 and parts[0] == '@@case':
            got.setdefault(int(parts[1]), {})[parts[2]] = parts[3]
    results = []
    for n in range(1, count + 1):
        r = got.get(n, {})
        if {'status', 'stdout', 'stderr'} <= r.keys():
            results.append(Result(int(r['status']), bytes.fromhex(r['stdout']), bytes.fromhex(r['stderr'])))
        else:
            results.append(None)
    return results


def boot_all(jobs):
    """Run boot(**job) for each job at once; the Boots, or the exceptions,
    in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(jobs))) as pool:
        futures = [pool.submit(boot, **job) for job in jobs]
        out = []
        for f in futures:
            try:
                out.append(f.result())
            except Exception as e:      # reported by the caller, boot by boot
                out.append(e)
        return out


# ======================================================= tools and builds

@functools.cache
def qemu_has(qemu, devices):
    """(The devices of the tuple that the qemu binary has, its version), as
    its QMP monitor answers: a device it lacks gets an error. qemu drops
    devices now and then (Debian 13's qemu 10 has no MAX1111 ADC any more)."""
    asks = [{'execute': 'qmp_capabilities'}, {'execute': 'query-version'}]
    asks += [{'execute': 'device-list-properties', 'arguments': {'typename': d}, 'id': d} for d in devices]
    asks.append({'execute': 'quit'})
    run = subprocess.run([qemu, '-M', 'none', '-display', 'none', '-nodefaults', '-qmp', 'stdio'],
                         input=''.join(json.dumps(a) + '\n' for a in asks), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, timeout=60)
    present, version = set(), ''
    for line in run.stdout.splitlines():
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        if answer.get('id') in devices and 'return' in answer:
            present.add(answer['id'])
        elif isinstance(answer.get('return'), dict) and 'qemu' in answer['return']:
            v = answer['return']['qemu']
            version = '%d.%d.%d' % (v['major'], v['minor'], v['micro'])
    return present, version


def _qemu_devices(board):
    """{node path: qemu device} for the nodes qemu must be given a device for."""
    return {n.path: n.qemu_device.split(',')[0] for n in board.nodes if n.qemu_device}


def absent_devices(board):
    """{node path: qemu device} for the nodes whose device this host's qemu
    does not have: their node is there, nothing answers on it."""
    wanted = _qemu_devices(board)
    if not wanted:
        return {}
    present, _ = qemu_has(board.qemu[0], tuple(sorted(set(wanted.values()))))
    return {path: device for path, device in wanted.items() if device not in present}


def absent_reason(board, absent):
    """Why the commands on those nodes cannot run here, in one line."""
    _, version = qemu_has(board.qemu[0], tuple(sorted(set(_qemu_devices(board).values()))))
    return '%s %s has no %s device for %s' % (
        board.qemu[0], version, ', '.join(sorted(set(absent.values()))), ', '.join(sorted(absent)))


def missing_tools(board):
    """The tools this host lacks to boot the board, or []."""
    tools = [board.qemu[0], 'dtc', 'dpkg-deb', 'apt-get']
    return [t for t in tools if shutil.which(t) is None]


def static_build(arch):
    """The static spidiag of a Debian architecture, as the presets build it:
    build/ARCH-static/spidiag (build/default/tests/spidiag-i686 for i386)."""
    if arch == 'i386':
        return REPO / 'build' / 'default' / 'tests' / 'spidiag-i686'
    return REPO / 'build' / (arch + '-static') / 'spidiag'


@functools.cache
def host_arch():
    return subprocess.run(['dpkg', '--print-architecture'], stdout=subprocess.PIPE, text=True).stdout.strip()


def cross_compiler(arch):
    """The Debian package of the C++ cross compiler for a Debian
    architecture (g++-aarch64-linux-gnu for arm64), or '' for the host's
    own. dpkg-architecture names the triplet."""
    if arch == host_arch():
        return ''
    triplet = subprocess.run(['dpkg-architecture', '-a', arch, '-qDEB_HOST_GNU_TYPE'], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout.strip()
    return 'g++-' + triplet


def say(text):
    print('== board: ' + text, file=sys.stderr, flush=True)


# ================================================================ commands

def matrix():
    """One line per kernel test: BOARD LINE BUILD NATIVE COST. BUILD is the
    Debian architecture of the spidiag build; NATIVE is 1 when it is the
    kernel's own, 0 for 32-bit programs on a 64-bit kernel (compat); COST
    the test's CPU seconds, about."""
    for board in all_boards():
        for line in board.kernels:
            for arch in board.spidiag:
                yield (board.name, line.label, arch, str(int(arch == board.arch)),
                       str(board.boot_seconds * board.boots))


def main(argv):
    if argv[:1] == ['matrix'] and len(argv) == 1:
        for row in matrix():
            print(' '.join(row))
        return 0
    if argv[:1] == ['packages'] and argv[1:] in ([], ['--demo']):
        packages = list(HOST_PACKAGES)
        for board in all_boards():
            if argv[1:] and not board.demo:
                continue
            packages += board.host_packages
            packages += [cross_compiler(arch) for arch in board.spidiag]
        print(' '.join(p for i, p in enumerate(packages) if p and p not in packages[:i]))
        return 0
    if argv[:1] == ['fetch'] and len(argv) in (2, 3):
        board = load(argv[1])
        lines = [board.line(argv[2])] if len(argv) == 3 else board.kernels
        try:
            for line in lines:
                files = fetch(board, line)
                print('%s %s: %s %s (%s)' % (board.name, line.name, files.package, files.version, files.directory))
        except Unavailable as e:
            print('board: %s' % e, file=sys.stderr)
            return 77
        return 0
    print('usage:\n' + __doc__.split('\n\n')[2], file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

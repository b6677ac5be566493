"""What a board boots, taken from a kernel's Debian packages once they are
unpacked into one root, in either of Debian's two layouts:

- up to Linux 6.x, linux-image-V-FLAVOUR holds it all: /boot/vmlinuz-V (or
  vmlinux-V), /boot/config-V, the modules under /lib/modules/V or
  /usr/lib/modules/V, the device trees under /usr/lib/linux-image-V/;
- from Linux 7, linux-image-V-FLAVOUR is empty and depends on three of the
  same version: linux-binary (/usr/lib/modules/V/vmlinuz), linux-modules
  (the modules, xz-compressed) and linux-base (config, System.map,
  modules.builtin and the device trees, /usr/lib/modules/V/dtb/).

A driver may be a module or built in (modules.builtin says which), and
either may change from one version to the next: the board lists the
modules it needs, and only those not built in are loaded.
"""

import gzip
import lzma
import re
import shutil

from .cache import BadPackage

# Where each layout keeps the kernel (its release, V, in place of *).
IMAGES = ('boot/vmlinuz-*', 'boot/vmlinux-*', 'usr/lib/modules/*/vmlinuz', 'usr/lib/modules/*/vmlinux')


def _normal(module):
    """A module's name as the kernel compares them: - and _ alike."""
    return module.replace('-', '_')


def _modinfo_depends(data):
    """The modules a .ko needs, from its .modinfo section ("depends=a,b")."""
    m = re.search(rb'(?:^|\0)depends=([^\0]*)\0', data)
    return [d for d in m.group(1).decode().split(',') if d] if m else []


def find_image(root):
    """(the kernel image, its release as uname -r says it) in the root."""
    for pattern in IMAGES:
        found = sorted(p for p in root.glob(pattern) if p.is_file())
        if found:
            name = found[0].name
            release = found[0].parent.name if '/modules/' in pattern else name.split('-', 1)[1]
            return found[0], release
    raise BadPackage('no kernel in the kernel packages (looked for %s)' % ', '.join('/' + p for p in IMAGES))


def find_device_tree(root, release, name):
    """The device tree the board names (a file name, or a path under the
    kernel's tree directory such as freescale/imx8mp-evk.dtb) in either
    layout's directory."""
    found = []
    for top in (root / 'usr/lib' / ('linux-image-' + release), root / 'usr/lib/modules' / release / 'dtb'):
        found += sorted(p for p in top.rglob(name.rsplit('/', 1)[-1])
                        if p.is_file() and p.relative_to(top).as_posix().endswith(name))
    if not found:
        raise BadPackage('no device tree %s in the kernel packages (in /usr/lib/linux-image-%s or '
                         '/usr/lib/modules/%s/dtb)' % (name, release, release))
    return found[0]


def find_config(root, release):
    """The kernel's configuration, in either layout."""
    for path in (root / 'boot' / ('config-' + release), root / 'usr/lib/modules' / release / 'config'):
        if path.is_file():
            return path
    raise BadPackage('no config of %s in the kernel packages' % release)


def module_directory(root, release):
    return next((d for d in (root / 'lib/modules' / release, root / 'usr/lib/modules' / release) if d.is_dir()),
                root / 'lib/modules' / release)


def extract(board, root, directory):
    """Take from the unpacked kernel and busybox packages (root) only what
    the board boots, into directory: the kernel, busybox, the device tree
    (at the path the board names it by), the modules to load, and the
    kernel's config (what it was built with, for whoever reads a failing
    test). Returns the kernel's release and the modules in load order."""
    image, release = find_image(root)
    data = image.read_bytes()
    # An arm64 Image is kept gzip-compressed, a third of its size: qemu
    # unpacks it when it loads it.
    if data[0x38:0x3c] == b'ARM\x64':
        data = gzip.compress(data, compresslevel=6, mtime=0)
    (directory / 'kernel').write_bytes(data)
    shutil.copy(find_config(root, release), directory / 'config')
    busybox = next((root / p for p in ('bin/busybox', 'usr/bin/busybox') if (root / p).is_file()), None)
    if busybox is None:
        raise BadPackage('no busybox in busybox-static')
    shutil.copy(busybox, directory / 'busybox')
    if board.device_tree not in ('', 'qemu'):
        target = directory / board.device_tree
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(find_device_tree(root, release, board.device_tree), target)
    return release, _modules(board, module_directory(root, release), directory / 'modules')


def _modules(board, moddir, target):
    """Each module the board loads after those it depends on, kept
    uncompressed in target (busybox's insmod may not read xz); one built
    into the kernel needs no loading. Their names in load order."""
    files = {_normal(re.sub(r'\.ko(\.xz)?$', '', p.name)): p for p in moddir.rglob('*.ko*')}
    builtin = set()
    if (moddir / 'modules.builtin').is_file():
        for name in (moddir / 'modules.builtin').read_text().split():
            builtin.add(_normal(re.sub(r'\.ko$', '', name.rsplit('/', 1)[-1])))
    order = []
    target.mkdir()

    def add(name):
        key = _normal(name)
        if key in builtin or key in order:
            return
        if key not in files:
            raise BadPackage('no module %s in the kernel packages, nor built in' % name)
        data = files[key].read_bytes()
        data = lzma.decompress(data) if files[key].name.endswith('.xz') else data
        (target / (key + '.ko')).write_bytes(data)
        for dependency in _modinfo_depends(data):
            add(dependency)
        order.append(key)

    for name in board.modules:
        add(name)
    return order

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
modules it needs, and only those not built in are loaded. What is taken
from a kernel's packages serves every board of its flavour: the modules
and device trees of each of them, taken at once.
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


def extract(root, directory, modules=(), device_trees=()):
    """Take from the unpacked kernel packages (root) into directory what
    boards boot: the kernel, its config (what it was built with, for
    whoever reads a failing test), the modules named and those they need
    (uncompressed: busybox's insmod may not read xz), the device trees
    named (each at the path it is named by). A module or device tree the
    packages lack is no fault here, only for a board that needs it (boots):
    it is listed as absent, with why. Returns what boots() reads: the
    kernel's release, what is built in, each module kept with those it
    depends on, the device trees kept, what is absent."""
    image, release = find_image(root)
    data = image.read_bytes()
    # An arm64 Image is kept gzip-compressed, a third of its size: qemu
    # unpacks it when it loads it.
    if data[0x38:0x3c] == b'ARM\x64':
        data = gzip.compress(data, compresslevel=6, mtime=0)
    (directory / 'kernel').write_bytes(data)
    shutil.copy(find_config(root, release), directory / 'config')
    absent = {}
    kept = []
    for name in device_trees:
        if name in ('', 'qemu') or name in kept:
            continue
        try:
            found = find_device_tree(root, release, name)
        except BadPackage as e:
            absent[name] = str(e)
            continue
        target = directory / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(found, target)
        kept.append(name)
    builtin, depends = _modules(modules, module_directory(root, release), directory / 'modules', absent)
    return {'release': release, 'builtin': sorted(builtin), 'depends': depends, 'device_trees': kept,
            'absent': absent}


def _modules(names, moddir, target, absent):
    """Each module named, and those it depends on, kept uncompressed in
    target; one built into the kernel needs no loading. The names of those
    built in, and {module kept: the modules it depends on}; a module the
    packages lack goes into absent."""
    files = {_normal(re.sub(r'\.ko(\.xz)?$', '', p.name)): p for p in moddir.rglob('*.ko*')}
    builtin = set()
    if (moddir / 'modules.builtin').is_file():
        for name in (moddir / 'modules.builtin').read_text().split():
            builtin.add(_normal(re.sub(r'\.ko$', '', name.rsplit('/', 1)[-1])))
    depends = {}
    target.mkdir(exist_ok=True)

    def add(name):
        key = _normal(name)
        if key in builtin or key in depends or key in absent:
            return
        if key not in files:
            absent[key] = 'no module %s in the kernel packages, nor built in' % name
            return
        data = files[key].read_bytes()
        data = lzma.decompress(data) if files[key].name.endswith('.xz') else data
        (target / (key + '.ko')).write_bytes(data)
        depends[key] = [_normal(d) for d in _modinfo_depends(data)]
        for dependency in depends[key]:
            add(dependency)

    for name in names:
        add(name)
    return builtin, depends


def boots(board, kept):
    """The board's modules in load order (each after those it depends on;
    none built in) from what extract() kept; None when it was not asked
    for the board's modules or device tree; BadPackage when the packages
    lack one."""
    if board.device_tree not in ('', 'qemu') and board.device_tree not in kept['device_trees']:
        if board.device_tree in kept['absent']:
            raise BadPackage(kept['absent'][board.device_tree])
        return None
    order = []

    def add(name):
        key = _normal(name)
        if key in kept['builtin'] or key in order:
            return True
        if key in kept['absent']:
            raise BadPackage(kept['absent'][key])
        if key not in kept['depends']:
            return False
        if not all(add(d) for d in kept['depends'][key]):
            return False
        order.append(key)
        return True

    return order if all(add(name) for name in board.modules) else None

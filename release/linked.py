"""What a board build of the release was made with (`python3 -B -m release
linked ARCH BUILD_DIR`, as JSON: the manifest files.py reads): its file and
package names, its compiler (command, Debian package, version), and the
sysroot it linked against (rig/sysroot.py: suite, architecture, packages,
the sources linked in), or the cross toolchain's own C library where it had
none."""

import json
import pathlib
import shutil
import subprocess

from rig import builds, mirror
from rig.kernel import BadPackage
from rig.sysroot import compiler, linked_sources


def _cache_variable(build, name):
    for row in (pathlib.Path(build) / 'CMakeCache.txt').read_text().splitlines():
        key, _, value = row.partition('=')
        if key.split(':')[0] == name:
            return value
    return None


def _dpkg_fields(package, *fields):
    run = subprocess.run(['dpkg-query', '-W', '-f=' + '\\t'.join('${%s}' % f for f in fields), package],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return run.stdout.split('\t') if run.returncode == 0 else None


def _owner(path):
    """The installed package that has the file at path."""
    run = subprocess.run(['dpkg-query', '-S', str(path)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    return run.stdout.split(':')[0] if run.returncode == 0 else ''


def _cross_packages(arch, gcc):
    """What a build for arch without a sysroot links: the cross toolchain's
    own C library, GCC runtime and kernel headers, each with the source it
    was built from (its Built-Using)."""
    out = []
    for name, source in (('libc6-dev-%s-cross' % arch, 'glibc'), ('libgcc-%s-dev-%s-cross' % (gcc, arch), 'gcc-' + gcc),
                         ('libstdc++-%s-dev-%s-cross' % (gcc, arch), 'gcc-' + gcc),
                         ('linux-libc-dev-%s-cross' % arch, 'linux')):
        fields = _dpkg_fields(name, 'Version', 'Built-Using')
        if fields is None:
            raise BadPackage('%s is not installed' % name)
        built = dict((m.split(' (= ')[0], m.split(' (= ')[1].rstrip(')'))
                     for m in fields[1].split(', ') if ' (= ' in m)
        out.append({'package': name, 'arch': 'all', 'version': fields[0], 'source': source,
                    'source_version': built.get(source, '')})
    return out


def _zlib_packages(build):
    """The packages of the zlib root a build without a sysroot took
    (rig/sysroot.py, SPIDIAG_ZLIB_ROOT), each with that root."""
    root = _cache_variable(build, 'SPIDIAG_ZLIB_ROOT')
    if not root:
        raise BadPackage('%s: built without a sysroot, and with no zlib root (SPIDIAG_ZLIB_ROOT)' % build)
    manifest = json.loads((pathlib.Path(root) / 'manifest.json').read_text())
    return [p | {'root': root} for p in manifest['packages']]


def linked(arch, build):
    """What the board build of arch in the build directory was made with:
    its file and package names, its compiler (command, package, version),
    and the sysroot it linked against (suite, architecture, packages,
    the sources linked in), the cross toolchain's own and the target's zlib
    when it had none."""
    version = _cache_variable(build, 'CMAKE_PROJECT_VERSION')
    command = builds.cross_compiler(arch)[0]
    real = pathlib.Path(shutil.which(command) or command).resolve()
    package = _owner(real)
    fields = _dpkg_fields(package, 'Version') if package else None
    root = _cache_variable(build, 'SPIDIAG_SYSROOT')
    if root and root != 'OFF':
        manifest = json.loads((pathlib.Path(root) / 'manifest.json').read_text())
        sysroot = {'path': root, 'suite': manifest['suite'], 'arch': manifest['arch'],
                   'packages': manifest['packages'], 'linked': manifest['linked']}
    else:
        cross_arch, gcc = compiler(builds.compiler_triplet(arch))
        sysroot = {'path': '/', 'suite': mirror.host_codename(), 'arch': cross_arch,
                   'packages': _cross_packages(cross_arch, gcc) + _zlib_packages(build),
                   'linked': linked_sources(gcc)}
    return {'arch': arch, 'file': 'spidiag-%s-linux-%s' % (version, arch),
            'wire_file': 'spidiag-wire-%s-linux-%s' % (version, arch),
            'package': 'spidiag_%s_%s.deb' % (version, arch), 'preset': builds.preset(arch),
            'compiler': {'command': command, 'package': package, 'version': fields[0] if fields else ''},
            'sysroot': sysroot}

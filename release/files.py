"""The files of a release and what scripts/release records about them: the
names of the files, the manifests of the builds (one ARCH.json per release
architecture, written by `python3 -B -m release linked`), and what each
binary carries linked in.

A manifest names the binary and package built, the compiler and its Debian
package, and the sysroot the binary was linked against: its suite and
architecture, its Debian packages (with their source packages), and which
source packages are linked into the binary ("linked": the C library, GCC's
runtime; linux-libc-dev gives headers only).
"""

import hashlib
import json
import pathlib
import re
import urllib.parse

# spidiag's own licence, as SPDX names the MIT licence (Debian: Expat).
OWN_LICENCE = 'MIT'
GLIBC = ('The GNU C library', 'LGPL-2.1-or-later')
GCC_RUNTIME = ("GCC's runtime (libgcc, libgcc_eh, libstdc++)", 'GPL-3.0-or-later WITH GCC-exception-3.1')


class BadInput(Exception):
    """Input that cannot describe a release: one line for the user."""


def own_outputs(version):
    """The names of the files this module writes."""
    return ['spidiag-%s-licences.txt' % version, 'spidiag-%s.cdx.json' % version,
            'spidiag-%s.buildinfo' % version]


def tarball_name(version):
    return 'spidiag-%s.tar.gz' % version


def source_package_names(dist, version):
    """The Debian source package's files in dist: spidiag_VERSION.orig.tar.gz
    and, for the one Debian revision there is, spidiag_VERSION-N.dsc and
    spidiag_VERSION-N.debian.tar.xz."""
    dscs = sorted(p.name for p in pathlib.Path(dist).glob('spidiag_%s-*.dsc' % version))
    if len(dscs) != 1:
        raise BadInput('%s: %s' % (dist, 'no spidiag_%s-N.dsc' % version if not dscs else
                                   'more than one .dsc: ' + ', '.join(dscs)))
    stem = dscs[0][:-len('.dsc')]
    return [dscs[0], 'spidiag_%s.orig.tar.gz' % version, stem + '.debian.tar.xz']


def linked_code(source):
    """(what it is, its SPDX licence expression) of a source package whose
    code is linked into the binaries."""
    if source == 'glibc':
        return GLIBC
    if re.fullmatch(r'gcc-\d+', source):
        return GCC_RUNTIME
    raise BadInput('a manifest says %s is linked in: its licence is not known here' % source)


def purl(package, version, arch):
    """The package URL of a Debian package (arch 'source' for a source
    package): type deb, namespace debian, the version percent-encoded
    (+ is %2B, an epoch's : is %3A)."""
    return 'pkg:deb/debian/%s@%s?arch=%s' % (package, urllib.parse.quote(version, safe=''), arch)


def read_manifests(directory):
    """The manifests in directory, by architecture."""
    directory = pathlib.Path(directory)
    if not directory.is_dir():
        raise BadInput('%s is not a directory' % directory)
    manifests = []
    for path in sorted(directory.glob('*.json')):
        try:
            m = json.loads(path.read_text())
            sysroot = m['sysroot']
            for key in ('arch', 'file', 'package', 'preset'):
                str(m[key])
            for key in ('command', 'package', 'version'):
                str(m['compiler'][key])
            for key in ('path', 'suite', 'arch', 'packages', 'linked'):
                sysroot[key]
            for p in sysroot['packages']:
                for key in ('package', 'arch', 'version', 'source', 'source_version'):
                    str(p[key])
        except (OSError, UnicodeDecodeError, ValueError) as e:
            raise BadInput('%s: not a JSON manifest (%s)' % (path, e)) from None
        except (KeyError, TypeError) as e:
            raise BadInput('%s: no %s in the manifest' % (path, e)) from None
        manifests.append(m)
    if not manifests:
        raise BadInput('%s holds no manifest (ARCH.json)' % directory)
    return sorted(manifests, key=lambda m: m['arch'])


def linked_sources(manifest):
    """[(source, version, [binary packages])] linked into the manifest's
    binary, by source name."""
    out = []
    for source in sorted(manifest['sysroot']['linked']):
        linked_code(source)
        packages = [p for p in manifest['sysroot']['packages'] if p['source'] == source]
        versions = sorted({p['source_version'] for p in packages})
        if len(versions) != 1:
            raise BadInput('%s: the sysroot has %s of %s linked in' % (
                manifest['arch'], 'versions ' + ', '.join(versions) if versions else 'no package', source))
        out.append((source, versions[0], sorted(packages, key=lambda p: p['package'])))
    return out


def release_files(dist, version, manifests):
    """The release files in dist (sorted names), each a binary or package a
    manifest names, the manual, the source tarball or the Debian source
    package."""
    dist = pathlib.Path(dist)
    if not dist.is_dir():
        raise BadInput('%s is not a directory' % dist)
    names = sorted(p.name for p in dist.iterdir()
                   if p.is_file() and p.name != 'SHA256SUMS' and p.name not in own_outputs(version))
    known = {'spidiag-%s-manual.1' % version, tarball_name(version), *source_package_names(dist, version)}
    for m in manifests:
        known.update((m['file'], m['package']))
    for name in sorted(known):
        if name not in names:
            raise BadInput('%s: no %s' % (dist, name))
    for name in names:
        if name not in known:
            raise BadInput('%s: no manifest names %s' % (dist, name))
    return names


def sha256(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()

"""The files of a release and what scripts/release records about them: the
names of the files, the manifests of the builds (one ARCH.json per release
architecture, written by `python3 -B -m release linked`), and what each
binary carries linked in.

A release signed with the releaser's key has the signatures, the key's
public part and the apt repository (apt/) too: all of them, or none.

A manifest names the binaries (spidiag, spidiag-wire) and the package
built, the compiler and its Debian package, and the sysroot the binaries
were linked against: its suite and architecture, its Debian packages (with
their source packages), and which source packages are linked into the
binaries ("linked": the C library, GCC's runtime, zlib (in spidiag-wire
alone); linux-libc-dev gives headers only). A package may name the root
its files are in ("root"), where that is not the sysroot's path.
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
ZLIB = ('zlib (in spidiag-wire)', 'Zlib')
# What spidiag-wire links in and spidiag does not.
WIRE_ONLY = ('zlib',)


class BadInput(Exception):
    """Input that cannot describe a release: one line for the user."""


def own_outputs(version):
    """The names of the files this module writes."""
    return ['spidiag-%s-licences.txt' % version, 'spidiag-%s.cdx.json' % version,
            'spidiag-%s.buildinfo' % version]


def tarball_name(version):
    return 'spidiag-%s.tar.gz' % version


# The apt repository's pool, in the release (release/apt-repository).
POOL = 'apt/pool/main/s/spidiag/'
# The signing key's public part, in the release: binary, and armoured.
KEYRING = ('spidiag-archive-keyring.pgp', 'spidiag-archive-keyring.asc')


def built_names(manifest):
    """The release files that hold the manifest's binaries: spidiag and
    spidiag-wire, their package, and the package's copy in the apt
    repository's pool."""
    return [manifest['file'], manifest['wire_file'], manifest['package'], POOL + manifest['package']]


def manual_names(version):
    """The manual pages in a release."""
    return ['spidiag-%s-manual.1' % version, 'spidiag-wire-%s-manual.1' % version]


def signed_names(version, dsc, manifests):
    """The files a signed release has besides those of an unsigned one
    (SHA256SUMS.asc aside, which signs SHA256SUMS, made after them): the
    source tarball's signature, the source package's .changes (dsc: the
    name of its .dsc), the key's public part, the apt repository."""
    suite = 'apt/dists/stable/'
    names = {tarball_name(version) + '.asc', dsc[:-len('.dsc')] + '_source.changes', *KEYRING,
             suite + 'Release', suite + 'InRelease', suite + 'Release.gpg'}
    for m in manifests:
        names.add(POOL + m['package'])
        names.update('%smain/binary-%s/%s' % (suite, m['arch'], index) for index in ('Packages', 'Packages.gz'))
    return names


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
    if source == 'zlib':
        return ZLIB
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
            for key in ('arch', 'file', 'wire_file', 'package', 'preset'):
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


def linked_into(manifest, name):
    """linked_sources() of what the release file name, one of
    built_names(manifest), carries: spidiag's binary has no zlib."""
    return [s for s in linked_sources(manifest) if name != manifest['file'] or s[0] not in WIRE_ONLY]


def release_files(dist, version, manifests):
    """The release files in dist (sorted paths under it), each a binary or
    package a manifest names, the manual, the source tarball or the Debian
    source package, and in a signed release the files signed_names says."""
    dist = pathlib.Path(dist)
    if not dist.is_dir():
        raise BadInput('%s is not a directory' % dist)
    names = sorted(str(p.relative_to(dist)) for p in dist.rglob('*')
                   if p.is_file() and p.name not in ('SHA256SUMS', 'SHA256SUMS.asc', *own_outputs(version)))
    sources = source_package_names(dist, version)
    known = {*manual_names(version), tarball_name(version), *sources}
    for m in manifests:
        known.update((m['file'], m['wire_file'], m['package']))
    signed = signed_names(version, sources[0], manifests)
    present = signed.intersection(names)
    if present and present != signed:
        raise BadInput('%s is half signed: it has %s but not %s' % (dist, min(present), min(signed - present)))
    known |= present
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

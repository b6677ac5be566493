"""What a release's static binaries carry, said three ways, written into the
release directory beside them:

    python3 -B -m rig.bom DIST MANIFEST_DIR VERSION COMMIT

  spidiag-VERSION-licences.txt  the licences of what the binaries carry:
                                spidiag's own (LICENSE, from the release's
                                source tarball), the C library's and GCC's
                                runtime's, with their source packages and
                                versions and the Debian copyright files they
                                come with (from each sysroot);
  spidiag-VERSION.cdx.json      a bill of materials (CycloneDX 1.6 JSON): one
                                component per release file with its SHA-256,
                                and nested in each binary and package what is
                                linked into it;
  spidiag-VERSION.buildinfo     a record of the build, in the form of
                                Debian's .buildinfo (deb822): the build
                                machine, each file's compiler and sysroot,
                                and every Debian package and version that
                                took part.

DIST holds the release files (binaries, .deb packages, manual, source
tarball); the three are about those, not about SHA256SUMS, nor about each
other. MANIFEST_DIR holds one ARCH.json per release architecture (written by
scripts/release): the binary and package built, the compiler and its Debian
package, and the sysroot the binary was linked against: its suite and
architecture, its Debian packages (with their source packages), and which
source packages are linked into the binary ("linked": the C library, GCC's
runtime; linux-libc-dev gives headers only). COMMIT is the commit released.

The same inputs give the same bytes: the one time is SOURCE_DATE_EPOCH's
(required), the SBOM's serial number is derived from the commit and version,
keys and lists are sorted, and nothing names the build machine or a path on
it. The build record does name the host packages' versions: a rebuild needs
them.

Why CycloneDX and not SPDX: a component nests the components it contains,
which says "linked into this file" directly (SPDX 2.3 needs a relationship
per pair); package URLs are first-class (purl); and it has a well-kept
validator with the format's schemas on npm (@cyclonedx/cyclonedx-library,
used by tests/dist/bom_check.py; Debian 13 packages its Python sibling,
python3-cyclonedx-lib).

Bad input is one line on stderr and status 2.
"""

import datetime
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import textwrap
import urllib.parse
import uuid

SBOM_FORMAT = '1.6'
# spidiag's own licence, as SPDX names the MIT licence (Debian: Expat).
OWN_LICENCE = 'MIT'
GLIBC = ('The GNU C library', 'LGPL-2.1-or-later')
GCC_RUNTIME = ("GCC's runtime (libgcc, libgcc_eh, libstdc++)", 'GPL-3.0-or-later WITH GCC-exception-3.1')
# The host packages a release is built with besides the compilers
# (scripts/release), whose dependencies are recorded with them.
HOST_TOOLS = ['bash', 'binutils', 'cmake', 'coreutils', 'dpkg', 'dpkg-dev', 'g++', 'git', 'gzip', 'make', 'tar']
# The environment scripts/release fixes, as the build record gives it.
ENVIRONMENT = ['LANG', 'LC_ALL', 'SOURCE_DATE_EPOCH', 'TZ']
NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, 'spidiag release')


class BadInput(Exception):
    """Input that cannot describe a release: one line for the user."""


def own_outputs(version):
    """The names of the files this module writes."""
    return ['spidiag-%s-licences.txt' % version, 'spidiag-%s.cdx.json' % version,
            'spidiag-%s.buildinfo' % version]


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
    manifest names, the manual or the source tarball."""
    dist = pathlib.Path(dist)
    if not dist.is_dir():
        raise BadInput('%s is not a directory' % dist)
    names = sorted(p.name for p in dist.iterdir()
                   if p.is_file() and p.name != 'SHA256SUMS' and p.name not in own_outputs(version))
    known = {'spidiag-%s-manual.1' % version, tarball_name(version)}
    for m in manifests:
        known.update((m['file'], m['package']))
    for name in sorted(known):
        if name not in names:
            raise BadInput('%s: no %s' % (dist, name))
    for name in names:
        if name not in known:
            raise BadInput('%s: no manifest names %s' % (dist, name))
    return names


def tarball_name(version):
    return 'spidiag-%s.tar.gz' % version


def sha256(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def own_licence_text(dist, version):
    """LICENSE as the release's source tarball has it."""
    name = 'spidiag-%s/LICENSE' % version
    try:
        with tarfile.open(pathlib.Path(dist) / tarball_name(version)) as tar:
            member = tar.extractfile(name)
            if member is None:
                raise KeyError(name)
            return member.read().decode()
    except (OSError, tarfile.TarError, KeyError, UnicodeDecodeError) as e:
        raise BadInput('%s: no readable %s (%s)' % (tarball_name(version), name, e)) from None


def copyright_text(manifest, source):
    """The Debian copyright file a linked source package comes with: that
    of the first of its binary packages (by name) whose file the sysroot
    holds, under the sysroot (a link leading out of it does not count)."""
    root = pathlib.Path(manifest['sysroot']['path']).resolve()
    for p in sorted(manifest['sysroot']['packages'], key=lambda p: p['package']):
        if p['source'] != source:
            continue
        path = (root / 'usr/share/doc' / p['package'] / 'copyright').resolve()
        if path.is_relative_to(root) and path.is_file():
            return p['package'], path.read_text(errors='replace')
    raise BadInput('%s: the sysroot holds no Debian copyright file of %s' % (manifest['arch'], source))


def licences_text(version, own_licence, manifests):
    """The text of spidiag-VERSION-licences.txt."""
    # (source, version) -> the release files that carry it, its copyright file.
    carried = {}
    for m in manifests:
        for source, source_version, _ in linked_sources(m):
            entry = carried.setdefault((source, source_version), {'files': set(), 'copyright': None})
            entry['files'].update((m['file'], m['package']))
            if entry['copyright'] is None:
                entry['copyright'] = copyright_text(m, source)
    out = ['spidiag %s: the licences of what its static binaries carry' % version, '',
           'Each binary of the release (spidiag-%s-linux-ARCH, and the same binary in' % version,
           'spidiag_%s_ARCH.deb) is statically linked: besides spidiag\'s own code it' % version,
           'carries code of the source packages below, taken from Debian\'s archive. The',
           'corresponding source of each is in Debian\'s archive under that name and',
           'version: apt-get source PACKAGE=VERSION.', '']
    sections = [('spidiag %s' % version, OWN_LICENCE, 'spidiag-%s.tar.gz (this release)' % version, None)]
    for (source, source_version), entry in sorted(carried.items()):
        what, licence = linked_code(source)
        sections.append(('%s: source package %s %s' % (what, source, source_version), licence,
                         'apt-get source %s=%s' % (source, source_version), entry))
    for n, (title, licence, where, entry) in enumerate(sections, 1):
        out += ['%d. %s' % (n, title), '   Licence (SPDX): %s' % licence, '   Source: %s' % where]
        if entry is not None:
            out += textwrap.wrap('In: ' + ', '.join(sorted(entry['files'])), 76, initial_indent='   ',
                                 subsequent_indent='       ', break_on_hyphens=False, break_long_words=False)
        out.append('')
    out += ['spidiag-%s.tar.gz is the corresponding source of spidiag itself: with it' % version,
            'and the C library\'s source above, the binaries can be rebuilt and relinked',
            'with a changed C library (GNU LGPL 2.1, section 6).', '',
            '=' * 72, 'spidiag %s: %s (LICENSE)' % (version, OWN_LICENCE), '=' * 72, own_licence.rstrip('\n'), '']
    for (source, source_version), entry in sorted(carried.items()):
        package, text = entry['copyright']
        out += ['=' * 72, '%s %s: Debian\'s copyright file (usr/share/doc/%s/copyright)' % (
            source, source_version, package), '=' * 72, text.rstrip('\n'), '']
    return '\n'.join(out)


def sbom(version, commit, epoch, files, manifests):
    """The CycloneDX document, as a dict. files: {name: sha256}."""
    linked = {}
    for m in manifests:
        for name in (m['file'], m['package']):
            linked[name] = linked_sources(m)
    components, dependencies = [], []
    for name, digest in sorted(files.items()):
        component = {'type': 'file', 'bom-ref': name, 'name': name, 'version': version,
                     'hashes': [{'alg': 'SHA-256', 'content': digest}]}
        refs = []
        for source, source_version, packages in linked.get(name, []):
            ref = '%s/%s' % (name, source)
            refs.append(ref)
            what, licence = linked_code(source)
            licences = ([{'expression': licence}] if ' ' in licence else [{'license': {'id': licence}}])
            component.setdefault('components', []).append({
                'type': 'library', 'bom-ref': ref, 'name': source, 'version': source_version,
                'description': '%s, linked in; from %s' % (what, ', '.join(
                    '%s:%s %s' % (p['package'], p['arch'], p['version']) for p in packages)),
                'licenses': licences, 'purl': purl(source, source_version, 'source')})
            dependencies.append({'ref': ref})
        dependencies.append({'ref': name, 'dependsOn': refs} if refs else {'ref': name})
        components.append(component)
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
    return {
        'bomFormat': 'CycloneDX', 'specVersion': SBOM_FORMAT, 'version': 1,
        'serialNumber': uuid.uuid5(NAMESPACE, '%s %s' % (commit, version)).urn,
        'metadata': {'timestamp': timestamp, 'component': {
            'type': 'application', 'bom-ref': 'spidiag', 'name': 'spidiag', 'version': version,
            'description': 'the files of the spidiag %s release, commit %s' % (version, commit),
            'licenses': [{'license': {'id': OWN_LICENCE}}]}},
        'components': components,
        'dependencies': sorted(dependencies, key=lambda d: d['ref']),
    }


def installed_packages():
    """{(name, arch): (version, [dependency alternatives], [provided names])}
    of the packages dpkg has installed, read from their control fields."""
    fields = ['db:Status-Status', 'Package', 'Architecture', 'Version', 'Depends', 'Pre-Depends', 'Provides']
    try:
        out = subprocess.run(['dpkg-query', '-W', '-f=' + '\t'.join('${%s}' % f for f in fields) + '\n'],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise BadInput('cannot read the installed packages with dpkg-query (%s)' % e) from None
    packages = {}
    for line in out.splitlines():
        status, name, arch, version, depends, pre_depends, provides = line.split('\t')
        if status != 'installed':
            continue
        relations = [[alt.split()[0] for alt in group.split('|')]
                     for group in (depends + ',' + pre_depends).split(',') if group.strip()]
        provided = [p.split()[0] for p in provides.split(',') if p.strip()]
        packages[(name, arch)] = (version, relations, provided)
    return packages


def host_closure(wanted, packages, host_arch):
    """The installed packages named in wanted and, through Depends and
    Pre-Depends (every alternative installed; a virtual package by what
    provides it), what they need: {(name, arch): version}."""
    by_name = {}
    for (name, arch), (_, _, provided) in packages.items():
        for n in [name] + provided:
            by_name.setdefault(n, []).append((name, arch))

    def installed(relation):
        name, _, qualifier = relation.partition(':')
        found = by_name.get(name, [])
        if qualifier not in ('', 'any', 'native'):
            found = [k for k in found if k[1] in (qualifier, 'all')]
        elif qualifier != 'any':
            found = [k for k in found if k[1] in (host_arch, 'all')] or found
        return found

    closure, todo = {}, []
    for name in wanted:
        found = installed(name)
        if not found:
            raise BadInput('%s is not installed' % name)
        todo += found
    while todo:
        key = todo.pop()
        if key in closure:
            continue
        version, relations, _ = packages[key]
        closure[key] = version
        for group in relations:
            for alternative in group:
                todo += installed(alternative)
    return closure


def host_arch():
    try:
        return subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        raise BadInput('cannot ask dpkg the build architecture (%s)' % e) from None


def os_release(path='/etc/os-release'):
    """The build machine's release: 'ID VERSION_ID CODENAME', from os-release."""
    fields = {}
    try:
        text = pathlib.Path(path).read_text()
    except OSError as e:
        raise BadInput('cannot read %s (%s)' % (path, e)) from None
    for line in text.splitlines():
        key, sep, value = line.partition('=')
        if sep:
            fields[key.strip()] = value.strip().strip('"\'')
    return ' '.join(fields.get(k, '') or '-' for k in ('ID', 'VERSION_ID', 'VERSION_CODENAME'))


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def buildinfo_text(version, commit, dist, files, manifests, environ, umask, arch, release, packages):
    """The text of spidiag-VERSION.buildinfo. packages: installed_packages()."""
    built_with = []
    for m in manifests:
        c, s = m['compiler'], m['sysroot']
        # A sysroot at / is the cross toolchain's own C library, where the
        # release has none of the architecture's own (rig/sysroot.py).
        linked = 'sysroot %s %s' % (s['suite'], s['arch']) if s['path'] != '/' else \
            "the cross toolchain's C library (%s has none of its own for %s)" % (s['suite'], s['arch'])
        for name in (m['file'], m['package']):
            built_with.append('%s: %s, %s (= %s), %s, preset %s' % (
                name, c['command'], c['package'], c['version'], linked, m['preset']))
    closure = host_closure(HOST_TOOLS + sorted({m['compiler']['package'] for m in manifests}), packages, arch)
    depends = {'%s (= %s)' % (name if a in (arch, 'all') else '%s:%s' % (name, a), v)
               for (name, a), v in closure.items()}
    for m in manifests:
        depends.update('%s (= %s)' % (p['package'] if p['arch'] == 'all' else '%s:%s' % (p['package'], p['arch']),
                                      p['version']) for p in m['sysroot']['packages'])
    fields = [
        ('Format', '1.0'), ('Source', 'spidiag'), ('Binary', 'spidiag'),
        ('Architecture', ' '.join(m['arch'] for m in manifests)), ('Version', version), ('Commit', commit),
        ('Checksums-Sha256', [' '.join((digest, str((pathlib.Path(dist) / name).stat().st_size), name))
                              for name, digest in sorted(files.items())]),
        ('Build-Origin', 'Debian'), ('Build-Architecture', arch), ('Build-Release', release),
        ('Built-With', built_with),
        ('Environment', ['%s="%s"' % (k, environ[k]) for k in ENVIRONMENT if k in environ]),
        ('Umask', '%04o' % umask),
        ('Installed-Build-Depends', [d + ',' for d in sorted(depends)]),
    ]
    fields[-1][1][-1] = fields[-1][1][-1].rstrip(',')
    out = []
    for key, value in fields:
        out += ['%s: %s' % (key, value)] if isinstance(value, str) else ['%s:' % key] + [' ' + v for v in value]
    return '\n'.join(out) + '\n'


def write(dist, name, text):
    path = pathlib.Path(dist) / name
    path.write_text(text)
    path.chmod(0o644)
    return path


def make(dist, manifest_dir, version, commit, environ):
    """Write the three files into dist; their paths."""
    epoch = environ.get('SOURCE_DATE_EPOCH', '')
    if not re.fullmatch(r'\d+', epoch):
        raise BadInput('SOURCE_DATE_EPOCH is %s: the release\'s time, in seconds, is needed' % (
            repr(epoch) if epoch else 'not set'))
    if not re.fullmatch(r'[0-9a-f]{40}|[0-9a-f]{64}', commit):
        raise BadInput('%r is not a commit id' % commit)
    manifests = read_manifests(manifest_dir)
    names = release_files(dist, version, manifests)
    files = {name: sha256(pathlib.Path(dist) / name) for name in names}
    licences, document, record = own_outputs(version)
    written = [write(dist, licences, licences_text(version, own_licence_text(dist, version), manifests))]
    written.append(write(dist, document, json.dumps(sbom(version, commit, int(epoch), files, manifests),
                                                    indent=2, sort_keys=True, ensure_ascii=False) + '\n'))
    written.append(write(dist, record, buildinfo_text(version, commit, dist, files, manifests, environ,
                                                      current_umask(), host_arch(), os_release(),
                                                      installed_packages())))
    return written


def main(argv):
    if len(argv) != 4:
        print('usage: python3 -B -m rig.bom DIST MANIFEST_DIR VERSION COMMIT', file=sys.stderr)
        return 2
    try:
        make(argv[0], argv[1], argv[2], argv[3], os.environ)
    except BadInput as e:
        print('bom: %s' % e, file=sys.stderr)
        return 2
    except OSError as e:
        print('bom: %s' % e, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

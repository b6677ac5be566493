"""The bill of materials and build record of a release (release/bom.py), checked
against the release's SHA256SUMS:

    bom_check.py DIST VERSION       (PYTHONPATH: the source tree)

  - spidiag-VERSION.cdx.json validates against the CycloneDX schema, with
    the CycloneDX library's strict validator (tests/dist/sbom-validator: the
    exact versions of package-lock.json, installed with npm ci into
    $SPIDIAG_BOARD_CACHE/npm, by default /var/cache/spidiag-test/npm);
  - it names every release file SHA256SUMS lists (but the SBOM, the licence
    file and the build record, which are about the others), those of a
    signed release's apt repository too, with the checksum SHA256SUMS
    gives it, and no other file; each binary and package (the apt pool's
    copies as well) with the C library nested in it, as a Debian source
    package, and each spidiag-wire binary and each package with zlib too
    (spidiag's own binary has none);
  - spidiag-VERSION.buildinfo gives the same checksums, and the compiler of
    each binary and of each package's binary (Built-With);
  - spidiag-VERSION-licences.txt names each source package and version
    the SBOM says is linked in.

Prints "FAIL: ..." for each fault and exits 1. Where the validator cannot
be had (no node or npm, a node older than the library needs, no registry,
no right to write the cache) the rest is still checked and, when it passes,
a "skip: ..." line says why the schema was not, with exit status 77. Bad
input (no such DIST, a file that cannot be read) is one line and status 2.
"""

import fcntl
import hashlib
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from release.files import own_outputs
from rig.kernel import CACHE

VALIDATOR = pathlib.Path(__file__).resolve().parent / 'sbom-validator'


class BadInput(Exception):
    pass


class NoValidator(Exception):
    """Why the schema cannot be checked here."""


def read_text(path):
    try:
        return pathlib.Path(path).read_text()
    except (OSError, UnicodeDecodeError) as e:
        raise BadInput('cannot read %s (%s)' % (path, e)) from None


def read_sums(dist):
    """{name: sha256} of SHA256SUMS (sha256sum's text mode lines)."""
    sums = {}
    for line in read_text(dist / 'SHA256SUMS').splitlines():
        m = re.fullmatch(r'([0-9a-f]{64})  (\S+)', line)
        if not m:
            raise BadInput('SHA256SUMS: %r is not a checksum line' % line)
        sums[m.group(2)] = m.group(1)
    return sums


def read_fields(text):
    """The fields of a deb822 paragraph: {name: [first line, continuation lines...]}."""
    fields, name = {}, None
    for line in text.splitlines():
        if line[:1] in (' ', '\t') and name:
            fields[name].append(line.strip())
        elif ':' in line:
            name, _, value = line.partition(':')
            fields[name] = [value.strip()]
    return fields


def is_built(name, version):
    """A binary or a package: a file that a compiler made."""
    return name.startswith(('spidiag-%s-linux-' % version, 'spidiag-wire-%s-linux-' % version)) or \
        name.endswith('.deb')


def has_zlib(name, version):
    """A file with spidiag-wire, which links zlib in: its binary, a package."""
    return name.startswith('spidiag-wire-%s-linux-' % version) or name.endswith('.deb')


def nested(component, source):
    """The components nested in component that are the Debian source
    package source."""
    return [n for n in component.get('components', []) if n.get('name') == source
            and n.get('purl', '').startswith('pkg:deb/debian/%s@' % source)
            and n.get('purl', '').endswith('?arch=source')]


def check_sbom(doc, files, version):
    """FAIL lines of the SBOM against files ({name: sha256})."""
    fails, named = [], {}
    for c in doc.get('components', []):
        digests = [h.get('content') for h in c.get('hashes', []) if h.get('alg') == 'SHA-256']
        named[c.get('name')] = (digests, c)
    for name, digest in sorted(files.items()):
        if name not in named:
            fails.append('the SBOM does not name %s' % name)
            continue
        digests, component = named[name]
        if digests != [digest]:
            fails.append('the SBOM gives %s the SHA-256 %s, SHA256SUMS %s' % (name, ', '.join(digests) or 'none',
                                                                                 digest))
        if is_built(name, version):
            if not nested(component, 'glibc'):
                fails.append('the SBOM has no glibc source package nested in %s' % name)
            if has_zlib(name, version) and not nested(component, 'zlib'):
                fails.append('the SBOM has no zlib source package nested in %s' % name)
            elif not has_zlib(name, version) and nested(component, 'zlib'):
                fails.append('the SBOM says zlib is linked into %s, which has none' % name)
    for name in sorted(set(named) - set(files)):
        fails.append('the SBOM names %s, which SHA256SUMS does not list' % name)
    return fails


def check_buildinfo(fields, files, version):
    """FAIL lines of the build record against files ({name: sha256})."""
    fails = []
    sums = {}
    for line in fields.get('Checksums-Sha256', [''])[1:]:
        words = line.split()
        if len(words) == 3:
            sums[words[2]] = words[0]
    if sums != files:
        fails.append('the build record\'s Checksums-Sha256 are not SHA256SUMS\'s: it differs on %s' % ', '.join(
            sorted(n for n in set(sums) | set(files) if sums.get(n) != files.get(n))))
    compilers = {}
    for line in fields.get('Built-With', [''])[1:]:
        # FILE: COMPILER, PACKAGE (= VERSION), WHICH C LIBRARY, preset PRESET
        m = re.fullmatch(r'(\S+): (\S+), (\S+) \(= (\S+)\), (sysroot \S+ \S+|the cross toolchain\'s C library '
                         r'\(\S+ has none of its own for \S+\)), preset (\S+)', line)
        if m:
            compilers[m.group(1)] = m.group(2)
        else:
            fails.append('the build record\'s Built-With has a line it cannot read: %r' % line)
    for name in sorted(files):
        if is_built(name, version) and name not in compilers:
            fails.append('the build record names no compiler of %s (Built-With)' % name)
    return fails


def check_licences(text, doc):
    """FAIL lines of the licence file: each source package and version
    linked in, as the SBOM says, is in it."""
    linked = {(n.get('name'), n.get('version')) for c in doc.get('components', [])
              for n in c.get('components', [])}
    return ['the licence file does not name %s %s' % pair for pair in sorted(linked)
            if 'source package %s %s' % pair not in text]


def validator_home():
    """Where the validator's packages are installed: one directory for the
    package-lock.json checked in, named by its checksum."""
    lock = (VALIDATOR / 'package-lock.json').read_bytes()
    return CACHE / 'npm', 'cyclonedx-' + hashlib.sha256(lock).hexdigest()[:16]


def node_version():
    """node's version as a tuple, or NoValidator."""
    if not shutil.which('node'):
        raise NoValidator('node not installed')
    out = subprocess.run(['node', '-p', 'process.versions.node'], capture_output=True, text=True)
    if out.returncode != 0 or not re.fullmatch(r'\d+\.\d+\.\d+', out.stdout.strip()):
        raise NoValidator('node does not run here')
    return tuple(int(n) for n in out.stdout.split('.'))


def needed_node():
    """The oldest node the CycloneDX library runs on (its engines, ">=X.Y.Z")."""
    lock = json.loads((VALIDATOR / 'package-lock.json').read_text())
    wanted = lock['packages']['node_modules/@cyclonedx/cyclonedx-library']['engines']['node']
    return tuple(int(n) for n in re.fullmatch(r'>=\s*(\d+\.\d+\.\d+)', wanted).group(1).split('.'))


def installed_validator():
    """The directory with the validator's node_modules: installed from
    package-lock.json with npm ci when the cache has none for it (the
    entries of other locks go), under the cache's lock."""
    have, wanted = node_version(), needed_node()
    if have < wanted:
        raise NoValidator('node %s is older than the CycloneDX library needs (%s)' % (
            '.'.join(map(str, have)), '.'.join(map(str, wanted))))
    home, name = validator_home()
    entry = home / name
    if (entry / 'node_modules').is_dir():
        return entry
    if not shutil.which('npm'):
        raise NoValidator('npm not installed, and %s holds no validator' % home)
    try:
        home.mkdir(parents=True, exist_ok=True)
        lock = open(home / '.lock', 'a')
    except OSError:
        raise NoValidator('no validator in %s, and no right to install it there (run as root once)' % home) from None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (entry / 'node_modules').is_dir():
            return entry
        with tempfile.TemporaryDirectory(dir=home, prefix='.fetch-') as scratch:
            scratch = pathlib.Path(scratch)
            new = scratch / name
            new.mkdir()
            for f in ('package.json', 'package-lock.json'):
                shutil.copy(VALIDATOR / f, new / f)
            out = subprocess.run(['npm', 'ci', '--ignore-scripts', '--omit=optional', '--no-audit', '--no-fund', '--loglevel=error',
                                  '--fetch-retries=1', '--fetch-retry-mintimeout=2000',
                                  '--fetch-retry-maxtimeout=10000',
                                  '--cache', str(scratch / 'npm-cache')],
                                 cwd=new, capture_output=True, text=True)
            if out.returncode != 0:
                said = [line for line in out.stderr.splitlines() if line.strip() and 'complete log' not in line]
                raise NoValidator('npm ci of the CycloneDX validator failed (no registry?): %s' % (
                    (said or ['exit status %d' % out.returncode])[0]))
            for old in home.glob('cyclonedx-*'):
                shutil.rmtree(old, ignore_errors=True)
            new.rename(entry)
    return entry


def check_schema(path):
    """FAIL lines of the schema validation; NoValidator where it cannot run."""
    entry = installed_validator()
    out = subprocess.run(['node', str(VALIDATOR / 'validate.cjs'), str(entry), str(path)],
                         capture_output=True, text=True)
    if out.returncode == 77:
        raise NoValidator(out.stdout.strip().removeprefix('skip: '))
    if out.returncode == 0:
        print('ok: ' + out.stdout.strip())
        return []
    return ['schema: ' + line for line in (out.stdout + out.stderr).strip().splitlines()] or [
        'the validator exits %d, saying nothing' % out.returncode]


def main(argv):
    if len(argv) != 2:
        print('usage: bom_check.py DIST VERSION')
        return 2
    dist, version = pathlib.Path(argv[0]), argv[1]
    licences, document, record = own_outputs(version)
    try:
        if not dist.is_dir():
            raise BadInput('%s is not a directory' % dist)
        files = {n: s for n, s in read_sums(dist).items() if n not in (licences, document, record)}
        try:
            doc = json.loads(read_text(dist / document))
        except ValueError as e:
            raise BadInput('%s is not JSON (%s)' % (document, e)) from None
        fields = read_fields(read_text(dist / record))
        licence_text = read_text(dist / licences)
    except BadInput as e:
        print('bom_check: %s' % e)
        return 2
    fails = check_sbom(doc, files, version) + check_buildinfo(fields, files, version) + check_licences(
        licence_text, doc)
    skipped = None
    try:
        fails += check_schema(dist / document)
    except NoValidator as e:
        skipped = str(e)
    for line in fails:
        print('FAIL: ' + line)
    if fails:
        return 1
    print('ok: the SBOM, the build record and the licence file agree with SHA256SUMS')
    if skipped:
        print('skip: the SBOM is not checked against the CycloneDX schema: %s' % skipped)
        return 77
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

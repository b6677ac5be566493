"""release/bom.py and tests/dist/bom_check.py on a made-up release of two
architectures whose sysroots carry different C library versions: stand-in
release files, a source tarball with the repository's LICENSE, and sysroots
holding the host's own Debian copyright files of the C library and GCC.

    python3 -B tests/dist/bom_test.py       (PYTHONPATH: the source tree)

  - what the three files say, against the rules they follow (package
    URLs' encoding, the SPDX identifiers, the release files' own
    checksums, the host's dpkg database), of an unsigned release and of a
    signed one (its signatures, key and apt repository, whose pool holds
    the packages again);
  - the same bytes from a second run elsewhere (other directories, time
    zone, umask and locale), and nothing of the build machine's paths;
  - bom_check.py passes on it, and fails on each fault made in a copy;
  - bad input is one line and status 2, never a traceback: a half-signed
    release among it.

Everything is written to a temporary directory. Exits 77 (skipped) when
dpkg-query or a copyright file is missing here, or, with every other check
passed, when bom_check.py could not run the schema validator or the tools
that sign a release are not installed (its build record names them).
"""

import glob
import gzip
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

TREE = pathlib.Path(__file__).resolve().parents[2]
CHECK = TREE / 'tests/dist/bom_check.py'
VERSION = '0.1.0'
COMMIT = 'c0ffee' * 6 + 'c0ff'
EPOCH = '1700000000'                    # 2023-11-14T22:13:20Z
GLIBC = {'arm64': '2.36-9+deb12u14', 'armel': '2.36-9+deb12u13'}
GCC = '12.2.0-14+deb12u1'
ZLIB = '1:1.2.13.dfsg-1'
failures = []


def fail(text):
    print('FAIL: ' + text)
    failures.append(text)


def expect(condition, text):
    if not condition:
        fail(text)


def run(*args, env=None, cwd=None, umask=0o022):
    environ = dict(os.environ, PYTHONPATH=str(TREE))
    environ.update(env or {})
    return subprocess.run([sys.executable, '-B'] + [str(a) for a in args], capture_output=True, text=True,
                          env=environ, cwd=cwd, umask=umask)


def host_version(package):
    return subprocess.run(['dpkg-query', '-W', '-f=${Version}', package], capture_output=True, text=True,
                          check=True).stdout


def gcc_base():
    """The host's gcc-N-base with a copyright file: (N, its file)."""
    found = sorted(p for p in glob.glob('/usr/share/doc/gcc-*-base/copyright')
                   if re.fullmatch(r'/usr/share/doc/gcc-\d+-base/copyright', p))
    if not found:
        return None, None
    return re.search(r'gcc-(\d+)-base', found[-1]).group(1), pathlib.Path(found[-1])


def make_release(root, gcc_n, gcc_copyright, signed=False):
    """A release in root/dist, its manifests in root/manifests, its sysroots
    in root/sysroot-ARCH; signed, with the files the key adds."""
    dist, manifests = root / 'dist', root / 'manifests'
    dist.mkdir(parents=True)
    manifests.mkdir()
    compilers = {'arm64': 'g++', 'armhf': 'g++'}
    for arch, sysroot_arch in (('arm64', 'arm64'), ('armhf', 'armel')):
        (dist / ('spidiag-%s-linux-%s' % (VERSION, arch))).write_bytes(b'\x7fELF binary for ' + arch.encode())
        (dist / ('spidiag-wire-%s-linux-%s' % (VERSION, arch))).write_bytes(b'\x7fELF wire binary for ' + arch.encode())
        (dist / ('spidiag_%s_%s.deb' % (VERSION, arch))).write_bytes(b'!<arch>\npackage for ' + arch.encode())
        sysroot = root / ('sysroot-' + sysroot_arch)
        for package, text in (('libc6', pathlib.Path('/usr/share/doc/libc6/copyright').read_text()),
                              ('gcc-%s-base' % gcc_n, gcc_copyright.read_text()),
                              ('zlib1g-dev', 'Files: *\nLicense: Zlib (a stand-in for zlib\'s copyright file)\n')):
            (sysroot / 'usr/share/doc' / package).mkdir(parents=True)
            (sysroot / 'usr/share/doc' / package / 'copyright').write_text(text)
        # libc6-dev's documentation is a link out of the sysroot: not used.
        (sysroot / 'usr/share/doc/libc6-dev').mkdir()
        (sysroot / 'usr/share/doc/libc6-dev/copyright').symlink_to('/etc/hostname')
        glibc = GLIBC[sysroot_arch]
        packages = [('libc6-dev', glibc, 'glibc', glibc), ('libc6', glibc, 'glibc', glibc),
                    ('gcc-%s-base' % gcc_n, GCC, 'gcc-' + gcc_n, GCC),
                    ('libstdc++-%s-dev' % gcc_n, GCC, 'gcc-' + gcc_n, GCC),
                    ('linux-libc-dev', '6.1.158-1', 'linux', '6.1.158-1'),
                    ('zlib1g-dev', ZLIB, 'zlib', ZLIB)]
        manifest = {
            'arch': arch, 'file': 'spidiag-%s-linux-%s' % (VERSION, arch),
            'wire_file': 'spidiag-wire-%s-linux-%s' % (VERSION, arch),
            'package': 'spidiag_%s_%s.deb' % (VERSION, arch), 'preset': arch + '-static',
            'compiler': {'command': compilers[arch], 'package': compilers[arch],
                         'version': host_version(compilers[arch])},
            'sysroot': {'path': str(sysroot), 'suite': 'bookworm', 'arch': sysroot_arch,
                        'packages': [{'package': p, 'arch': sysroot_arch, 'version': v, 'source': s,
                                      'source_version': sv} for p, v, s, sv in packages],
                        'linked': ['glibc', 'gcc-' + gcc_n, 'zlib']}}
        (manifests / (arch + '.json')).write_text(json.dumps(manifest, indent=1))
    (dist / ('spidiag-%s-manual.1' % VERSION)).write_text('.TH SPIDIAG 1\n')
    (dist / ('spidiag-wire-%s-manual.1' % VERSION)).write_text('.TH SPIDIAG-WIRE 1\n')
    # As gzip -n makes it: the same bytes each time.
    with gzip.GzipFile(dist / ('spidiag-%s.tar.gz' % VERSION), 'wb', mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode='w') as tar:
            data = (TREE / 'LICENSE').read_bytes()
            info = tarfile.TarInfo('spidiag-%s/LICENSE' % VERSION)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    # The Debian source package: its .orig.tar.gz is the tarball.
    (dist / ('spidiag_%s.orig.tar.gz' % VERSION)).write_bytes((dist / ('spidiag-%s.tar.gz' % VERSION)).read_bytes())
    (dist / ('spidiag_%s-1.dsc' % VERSION)).write_text('Format: 3.0 (quilt)\nSource: spidiag\n')
    (dist / ('spidiag_%s-1.debian.tar.xz' % VERSION)).write_bytes(b'\xfd7zXZ\0 debian/')
    if signed:
        suite = dist / 'apt/dists/stable'
        signatures = ['spidiag-%s.tar.gz.asc' % VERSION, 'spidiag_%s-1_source.changes' % VERSION,
                      'spidiag-archive-keyring.pgp', 'spidiag-archive-keyring.asc']
        for path in [dist / n for n in signatures] + [suite / n for n in ('Release', 'InRelease', 'Release.gpg')]:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text('stand-in for %s\n' % path.name)
        for arch in ('arm64', 'armhf'):
            (suite / 'main' / ('binary-' + arch)).mkdir(parents=True)
            for index in ('Packages', 'Packages.gz'):
                (suite / 'main' / ('binary-' + arch) / index).write_text('Package: spidiag\n')
            pool = dist / 'apt/pool/main/s/spidiag'
            pool.mkdir(parents=True, exist_ok=True)
            shutil.copy(dist / ('spidiag_%s_%s.deb' % (VERSION, arch)), pool)
    return dist, manifests


def files_of(dist, but=()):
    """The files under dist, as paths under it, sorted as C sorts them."""
    return sorted((str(p.relative_to(dist)) for p in dist.rglob('*') if p.is_file() and p.name not in but),
                  key=str.encode)


def built(name):
    """The architecture of a binary or package (also in the apt pool), or None."""
    m = re.fullmatch(r'(?:apt/pool/main/s/spidiag/)?spidiag(?:-%s-linux-|-wire-%s-linux-|_%s_)(arm64|armhf)(?:\.deb)?'
                     % (re.escape(VERSION), re.escape(VERSION), re.escape(VERSION)), name)
    return m.group(1) if m else None


def bom(dist, manifests, env=None, cwd=None, commit=COMMIT, umask=0o022):
    environ = {'SOURCE_DATE_EPOCH': EPOCH, 'TZ': 'UTC', 'LC_ALL': 'C.UTF-8', 'LANG': 'C.UTF-8'}
    environ.update(env or {})
    return run('-m', 'release', 'bom', dist, manifests, VERSION, commit, env=environ, cwd=cwd or TREE, umask=umask)


def write_sums(dist):
    """SHA256SUMS as scripts/release writes it: every other file, sorted
    (but SHA256SUMS.asc, made after it)."""
    lines = ['%s  %s' % (hashlib.sha256((dist / name).read_bytes()).hexdigest(), name)
             for name in files_of(dist, ('SHA256SUMS', 'SHA256SUMS.asc'))]
    (dist / 'SHA256SUMS').write_text('\n'.join(lines) + '\n')


def check_contents(dist, root, gcc_n, gcc_copyright, signed=False):
    """What the three files say, by the rules."""
    names = {'licences': 'spidiag-%s-licences.txt' % VERSION, 'sbom': 'spidiag-%s.cdx.json' % VERSION,
             'record': 'spidiag-%s.buildinfo' % VERSION}
    texts = {k: (dist / v).read_text() for k, v in names.items()}
    for key, name in names.items():
        expect(str(root) not in texts[key], '%s names a path of the build' % name)
        expect(oct((dist / name).stat().st_mode & 0o777) == '0o644', '%s is not mode 644' % name)

    doc = json.loads(texts['sbom'])
    expect(doc['bomFormat'] == 'CycloneDX' and doc['specVersion'] in ('1.5', '1.6'), 'not CycloneDX 1.5 or 1.6')
    expect(doc['metadata']['timestamp'] == '2023-11-14T22:13:20Z', 'timestamp %s is not SOURCE_DATE_EPOCH\'s'
           % doc['metadata']['timestamp'])
    expect(re.fullmatch(r'urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}',
                        doc['serialNumber']) is not None,
           'serial number %s is no name-based UUID' % doc['serialNumber'])
    components = {c['name']: c for c in doc['components']}
    released = files_of(dist, names.values())
    expect(sorted(components) == released,
           'the SBOM names %s, not the release files %s' % (sorted(components), released))
    gcc_licence = [{'expression': 'GPL-3.0-or-later WITH GCC-exception-3.1'}]
    glibc_licence = [{'license': {'id': 'LGPL-2.1-or-later'}}]
    for name in released:
        c = components.get(name, {})
        digest = hashlib.sha256((dist / name).read_bytes()).hexdigest()
        expect(c.get('hashes') == [{'alg': 'SHA-256', 'content': digest}],
               '%s: the SBOM\'s hash is not its SHA-256' % name)
        arch = built(name)
        nested = {n['name']: n for n in c.get('components', [])}
        if not arch:
            expect(not nested, '%s: the SBOM says something is linked into it' % name)
            continue
        glibc = GLIBC['arm64' if arch == 'arm64' else 'armel']
        # A package URL: type deb, namespace debian, '+' percent-encoded.
        want = {'glibc': (glibc, glibc_licence, 'pkg:deb/debian/glibc@%s?arch=source' % glibc.replace('+', '%2B')),
                'gcc-' + gcc_n: (GCC, gcc_licence, 'pkg:deb/debian/gcc-%s@12.2.0-14%%2Bdeb12u1?arch=source' % gcc_n)}
        # spidiag-wire links zlib in (its binary, and the package holding
        # it); spidiag does not. An epoch's ':' is percent-encoded.
        if not name.startswith('spidiag-%s-linux-' % VERSION):
            want['zlib'] = (ZLIB, [{'license': {'id': 'Zlib'}}], 'pkg:deb/debian/zlib@1%3A1.2.13.dfsg-1?arch=source')
        expect(sorted(nested) == sorted(want), '%s: linked in %s, not %s' % (name, sorted(nested), sorted(want)))
        for source, (version, licences, purl) in want.items():
            n = nested.get(source, {})
            got = (n.get('version'), n.get('licenses'), n.get('purl'))
            expect(got == (version, licences, purl),
                   '%s: %s is %s, not %s' % (name, source, got, (version, licences, purl)))
            expect({'ref': c.get('bom-ref'), 'dependsOn': sorted(x.get('bom-ref') for x in nested.values())}
                   in doc['dependencies'], '%s: no dependency on what is linked in' % name)
    expect(len({d['ref'] for d in doc['dependencies']}) == len(doc['dependencies']), 'a ref twice in dependencies')

    text = texts['licences']
    expect((TREE / 'LICENSE').read_text().strip() in text, 'the licence file lacks LICENSE\'s text')
    expect(pathlib.Path('/usr/share/doc/libc6/copyright').read_text().strip() in text,
           'the licence file lacks the C library\'s Debian copyright file')
    expect(gcc_copyright.read_text().strip() in text, 'the licence file lacks GCC\'s Debian copyright file')
    expect('spidiag-%s.tar.gz is the corresponding source of spidiag' % VERSION in text,
           'the licence file does not say the tarball is spidiag\'s corresponding source')
    def listed(files):
        """A pattern of the files as the licence file lists them (a line
        may wrap after a comma)."""
        return r',\s+'.join(re.escape(f) for f in files.split(', '))
    for version, files in ((GLIBC['arm64'], 'spidiag-0.1.0-linux-arm64, spidiag-wire-0.1.0-linux-arm64, '
                                            'spidiag_0.1.0_arm64.deb'),
                           (GLIBC['armel'], 'spidiag-0.1.0-linux-armhf, spidiag-wire-0.1.0-linux-armhf, '
                                            'spidiag_0.1.0_armhf.deb')):
        expect(re.search(r'source package glibc %s\n.*LGPL-2\.1-or-later\n.*apt-get source glibc=%s\n\s*In: %s\n'
                         % (re.escape(version), re.escape(version), listed(files)), text) is not None,
               'the licence file does not say glibc %s is in %s' % (version, files))
    files = ('spidiag-wire-0.1.0-linux-arm64, spidiag-wire-0.1.0-linux-armhf, spidiag_0.1.0_arm64.deb, '
             'spidiag_0.1.0_armhf.deb')
    expect(re.search(r'source package zlib %s\n.*Zlib\n.*apt-get source zlib=%s\n\s*In: %s\n'
                     % (re.escape(ZLIB), re.escape(ZLIB), listed(files)), text) is not None,
           'the licence file does not say zlib %s is in %s (and in no spidiag binary)' % (ZLIB, files))
    expect('a stand-in for zlib\'s copyright file' in text, 'the licence file lacks zlib\'s Debian copyright file')
    expect('GPL-3.0-or-later WITH GCC-exception-3.1' in text, 'the licence file lacks the GCC runtime\'s licence')

    record = texts['record']
    arch = subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True).stdout.strip()
    for line in ['Format: 1.0', 'Source: spidiag', 'Version: ' + VERSION, 'Architecture: arm64 armhf',
                 'Build-Architecture: ' + arch, 'Build-Origin: Debian', ' TZ="UTC"', ' SOURCE_DATE_EPOCH="%s"' % EPOCH,
                 ' LC_ALL="C.UTF-8"', 'Umask: 0022']:
        expect(line in record.splitlines(), 'the build record has no line %r' % line)
    for name in released:
        expect(' %s %d %s' % (hashlib.sha256((dist / name).read_bytes()).hexdigest(), (dist / name).stat().st_size,
                              name) in record.splitlines(), 'the build record has no checksum of %s' % name)
    gxx = host_version('g++')
    for name in ('spidiag-0.1.0-linux-arm64', 'spidiag-wire-0.1.0-linux-arm64', 'spidiag_0.1.0_arm64.deb') + (
            ('apt/pool/main/s/spidiag/spidiag_0.1.0_arm64.deb',) if signed else ()):
        expect(' %s: g++, g++ (= %s), sysroot bookworm arm64, preset arm64-static' % (name, gxx) in record.splitlines(),
               'the build record names no compiler of %s' % name)
    expect(signed == ('apt/pool/main/s/spidiag/spidiag_0.1.0_arm64.deb: ' in record),
           'the build record %s the apt pool\'s packages' % ('lacks' if signed else 'names'))
    depends = record.split('Installed-Build-Depends:\n')[-1]
    # The host's tools and what they need (bash Pre-Depends on libc6), the
    # compiler, each sysroot's packages as foreign ones.
    for want in ['bash (= %s)' % host_version('bash'), 'libc6 (= %s)' % host_version('libc6'),
                 'g++ (= %s)' % gxx, 'cmake (= %s)' % host_version('cmake'),
                 'libc6-dev:armel (= %s)' % GLIBC['armel'], 'libc6-dev:arm64 (= %s)' % GLIBC['arm64'],
                 'linux-libc-dev:armel (= 6.1.158-1)']:
        expect(' %s,' % want in depends.splitlines() or ' ' + want in depends.splitlines(),
               'Installed-Build-Depends lacks %s' % want)
    # A signed release's record names the tools that signed it.
    if signed:
        for tool in ('gpg', 'gpg-agent', 'devscripts', 'apt-utils'):
            want = '%s (= %s)' % (tool, host_version(tool))
            expect(any(line.strip(' ,') == want for line in depends.splitlines()),
                   'the signed release\'s Installed-Build-Depends lacks %s' % want)
    expect(depends.rstrip('\n').splitlines()[-1][-1] != ',', 'Installed-Build-Depends ends with a comma')


def check_faults(good, scratch, validated):
    """bom_check.py on copies of the release, each with one fault."""
    sbom, record = 'spidiag-%s.cdx.json' % VERSION, 'spidiag-%s.buildinfo' % VERSION

    def replace(name, old, new, count=1):
        def change(dist):
            text = (dist / name).read_text()
            assert old in text, old
            (dist / name).write_text(text.replace(old, new, count))
        return change

    def drop_line(name, start):
        def change(dist):
            lines = (dist / name).read_text().splitlines(True)
            assert any(l.startswith(start) for l in lines), start
            (dist / name).write_text(''.join(l for l in lines if not l.startswith(start)))
        return change

    def change_byte(dist):
        path = dist / ('spidiag-%s-linux-arm64' % VERSION)
        data = bytearray(path.read_bytes())
        data[0] ^= 1
        path.write_bytes(bytes(data))
        write_sums(dist)

    def extra_file(dist):
        (dist / 'README').write_text('a file no SBOM names\n')
        write_sums(dist)

    def zlib_in_spidiag(dist):
        doc = json.loads((dist / sbom).read_text())
        components = {c['name']: c for c in doc['components']}
        wire = components['spidiag-wire-%s-linux-arm64' % VERSION]
        components['spidiag-%s-linux-arm64' % VERSION]['components'] += [
            n for n in wire['components'] if n['name'] == 'zlib']
        (dist / sbom).write_text(json.dumps(doc))

    def drop_from_sums(dist):
        lines = (dist / 'SHA256SUMS').read_text().splitlines(True)
        manual = ' spidiag-%s-manual.1\n' % VERSION
        (dist / 'SHA256SUMS').write_text(''.join(l for l in lines if not l.endswith(manual)))

    #        fault                        the FAIL line holds                        needs the validator
    cases = [
        ('a wrong licence id', replace(sbom, '"LGPL-2.1-or-later"', '"LGPL-2.1-or-latter"'),
         'FAIL: schema: ', True),
        ('a wrong exception id', replace(sbom, 'GCC-exception-3.1', 'GCC-exception-3'),
         'GCC-exception-3 is no SPDX licence or exception identifier', True),
        ('a field the format does not have', replace(sbom, '"bomFormat"', '"madeBy": "us", "bomFormat"'),
         'FAIL: schema: ', True),
        ('a changed byte in a binary', change_byte,
         'FAIL: the SBOM gives spidiag-0.1.0-linux-arm64 the SHA-256', False),
        ('a file SHA256SUMS lists and the SBOM does not', extra_file, 'FAIL: the SBOM does not name README', False),
        ('a file the SBOM names and SHA256SUMS does not', drop_from_sums,
         'FAIL: the SBOM names spidiag-0.1.0-manual.1, which SHA256SUMS does not list', False),
        ('a missing Built-With line', drop_line(record, ' spidiag_0.1.0_armhf.deb: '),
         'FAIL: the build record names no compiler of spidiag_0.1.0_armhf.deb', False),
        ('no C library in a package', replace(sbom, '"name": "glibc"', '"name": "libc"', 5),
         'FAIL: the SBOM has no glibc source package nested in spidiag_0.1.0_arm64.deb', False),
        ('no zlib in spidiag-wire', replace(sbom, '"name": "zlib"', '"name": "libz"'),
         'FAIL: the SBOM has no zlib source package nested in spidiag-wire-0.1.0-linux-arm64', False),
        ('a missing Built-With line of spidiag-wire', drop_line(record, ' spidiag-wire-0.1.0-linux-armhf: '),
         'FAIL: the build record names no compiler of spidiag-wire-0.1.0-linux-armhf', False),
        ('zlib in spidiag', zlib_in_spidiag,
         'FAIL: the SBOM says zlib is linked into spidiag-0.1.0-linux-arm64, which has none', False),
    ]
    for n, (what, change, words, needs_validator) in enumerate(cases):
        if needs_validator and not validated:
            print('skip: %s: the validator did not run here' % what)
            continue
        dist = scratch / ('fault-%d' % n)
        shutil.copytree(good, dist)
        change(dist)
        out = run(CHECK, dist, VERSION)
        expect(out.returncode == 1 and words in out.stdout,
               '%s: bom_check.py should fail with %r, gave %d:\n%s' % (
                   what, words, out.returncode, out.stdout + out.stderr))


def check_signed(root, gcc_n, gcc_copyright):
    """A signed release: the three files name what the key adds, bom_check.py
    takes it and fails on the pool's package without its C library, and
    release bom refuses one that is half signed."""
    dist, manifests = make_release(root, gcc_n, gcc_copyright, signed=True)
    out = bom(dist, manifests)
    if out.returncode != 0:
        fail('release bom failed on a signed release (%d):\n%s' % (out.returncode, out.stdout + out.stderr))
        return
    check_contents(dist, root, gcc_n, gcc_copyright, signed=True)
    write_sums(dist)
    (dist / 'SHA256SUMS.asc').write_text('stand-in for SHA256SUMS clearsigned\n')
    out = run(CHECK, dist, VERSION)
    expect(out.returncode in (0, 77), 'bom_check.py fails on a good signed release (%d):\n%s' % (
        out.returncode, out.stdout + out.stderr))

    pooled = 'apt/pool/main/s/spidiag/spidiag_%s_arm64.deb' % VERSION
    fault = root.parent / (root.name + '-fault')
    shutil.copytree(root, fault)
    sbom = fault / 'dist' / ('spidiag-%s.cdx.json' % VERSION)
    doc = json.loads(sbom.read_text())
    for c in doc['components']:
        if c['name'] == pooled:
            del c['components']
    sbom.write_text(json.dumps(doc))
    out = run(CHECK, fault / 'dist', VERSION)
    words = 'FAIL: the SBOM has no glibc source package nested in ' + pooled
    expect(out.returncode == 1 and words in out.stdout, 'the pool\'s package without its C library: bom_check.py '
           'should fail with %r, gave %d:\n%s' % (words, out.returncode, out.stdout + out.stderr))

    (fault / 'dist/apt/dists/stable/InRelease').unlink()
    out = bom(fault / 'dist', manifests)
    words = 'is half signed: it has apt/dists/stable/Release but not apt/dists/stable/InRelease'
    expect(out.returncode == 2 and out.stderr.count('\n') == 1 and words in out.stderr,
           'release bom on a half-signed release should say %r in one line, status 2; gave %d:\n%s' % (
               words, out.returncode, out.stderr))


def check_bad_input(root, scratch):
    """release bom and bom_check.py on input they cannot use."""
    dist, manifests = root / 'dist', root / 'manifests'

    def copy(name, change):
        d = scratch / name
        shutil.copytree(root, d, symlinks=True)
        m = d / 'manifests'
        for f in m.glob('*.json'):          # their sysroots, in the copy
            f.write_text(f.read_text().replace(str(root), str(d)))
        change(d)
        return d / 'dist', m

    def edit_manifest(key_path, value):
        def change(d):
            f = d / 'manifests/arm64.json'
            m = json.loads(f.read_text())
            node = m
            for k in key_path[:-1]:
                node = node[k]
            if value is None:
                node.pop(key_path[-1], None)
            else:
                node[key_path[-1]] = value
            f.write_text(json.dumps(m))
        return change

    cases = [
        ('no SOURCE_DATE_EPOCH', (dist, manifests), {'SOURCE_DATE_EPOCH': ''}, 'SOURCE_DATE_EPOCH'),
        ('no manifest directory', (dist, scratch / 'none'), {}, 'is not a directory'),
        ('no release directory', (scratch / 'none', manifests), {}, 'is not a directory'),
        ('an empty manifest directory', (dist, scratch), {}, 'holds no manifest'),
        ('a manifest without its compiler', copy('nocompiler', edit_manifest(['compiler'], None)), {}, "no 'compiler'"),
        ('a manifest that is not JSON', copy('notjson', lambda d: (d / 'manifests/arm64.json').write_text('{')), {},
         'not a JSON manifest'),
        ('a binary missing', copy('nobinary', lambda d: (d / 'dist/spidiag-0.1.0-linux-arm64').unlink()), {},
         'no spidiag-0.1.0-linux-arm64'),
        ('a file no manifest names', copy('unknown', lambda d: (d / 'dist/notes.txt').write_text('x')), {},
         'no manifest names notes.txt'),
        ('no Debian source package', copy('nodsc', lambda d: (d / 'dist/spidiag_0.1.0-1.dsc').unlink()), {},
         'no spidiag_0.1.0-N.dsc'),
        ('two Debian revisions', copy('twodsc', lambda d: (d / 'dist/spidiag_0.1.0-2.dsc').write_text('x')), {},
         'more than one .dsc'),
        ('the .debian.tar.xz missing',
         copy('nodebian', lambda d: (d / 'dist/spidiag_0.1.0-1.debian.tar.xz').unlink()), {},
         'no spidiag_0.1.0-1.debian.tar.xz'),
        ('an unknown library linked in', copy('unknownlib', edit_manifest(['sysroot', 'linked'], ['glibc', 'linux'])),
         {}, 'linux is linked in: its licence is not known'),
        ('a library linked in that the sysroot lacks',
         copy('nolib', edit_manifest(['sysroot', 'linked'], ['glibc', 'gcc-99'])),
         {}, 'the sysroot has no package of gcc-99'),
        ('no copyright file', copy('nocopyright', lambda d: shutil.rmtree(d / 'sysroot-arm64/usr/share/doc/libc6')),
         {}, 'no Debian copyright file of glibc'),
    ]
    for what, (d, m), env, words in cases:
        out = bom(d, m, env=env)
        expect(out.returncode == 2 and out.stderr.count('\n') == 1 and words in out.stderr
               and 'Traceback' not in out.stderr,
               'release bom with %s should say %r in one line, status 2; gave %d:\n%s' % (
                   what, words, out.returncode, out.stderr))
    out = run('-m', 'release', 'bom', dist)
    expect(out.returncode == 2 and out.stderr.startswith('usage:'), 'release bom without its arguments: %d %s' % (
        out.returncode, out.stderr))
    for what, args in (('no such DIST', [scratch / 'none', VERSION]), ('no SHA256SUMS', [manifests, VERSION])):
        out = run(CHECK, *args)
        expect(out.returncode == 2 and out.stdout.count('\n') == 1 and 'Traceback' not in out.stdout + out.stderr,
               'bom_check.py with %s should give one line, status 2; gave %d:\n%s' % (what, out.returncode,
                                                                                       out.stdout + out.stderr))


def main():
    for tool in ('dpkg-query', 'dpkg'):
        if not shutil.which(tool):
            print('skip: %s not installed' % tool)
            return 77
    gcc_n, gcc_copyright = gcc_base()
    if not pathlib.Path('/usr/share/doc/libc6/copyright').is_file() or gcc_copyright is None:
        print('skip: the host has no /usr/share/doc/libc6/copyright or gcc-N-base copyright file')
        return 77
    if subprocess.run(['dpkg-query', '-W', 'g++', 'cmake'], capture_output=True).returncode != 0:
        print('skip: g++ or cmake not installed (the build record needs the compiler\'s package)')
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        root = tmp / 'one'
        dist, manifests = make_release(root, gcc_n, gcc_copyright)
        out = bom(dist, manifests)
        if out.returncode != 0:
            fail('release bom failed (%d):\n%s' % (out.returncode, out.stdout + out.stderr))
            return 1
        check_contents(dist, root, gcc_n, gcc_copyright)

        # Elsewhere, at another time of day, with another umask and locale.
        other = tmp / 'the' / 'second'
        dist2, manifests2 = make_release(other, gcc_n, gcc_copyright)
        out = bom(dist2, manifests2, env={'TZ': 'Pacific/Kiritimati', 'LC_ALL': 'POSIX'}, cwd=tmp, umask=0o077)
        expect(out.returncode == 0, 'the second release bom failed: %s' % out.stderr)
        for name in ('spidiag-%s-licences.txt' % VERSION, 'spidiag-%s.cdx.json' % VERSION):
            expect((dist / name).read_bytes() == (dist2 / name).read_bytes(), '%s differs between two runs' % name)
            expect((dist2 / name).stat().st_mode & 0o777 == 0o644, '%s is not mode 644 under umask 077' % name)
        # The build record gives the environment as it was: TZ, LC_ALL and
        # the umask differ (scripts/release fixes them); nothing else.
        records = [[l for l in (d / ('spidiag-%s.buildinfo' % VERSION)).read_text().splitlines()
                    if not l.startswith((' TZ=', ' LC_ALL=', 'Umask: '))] for d in (dist, dist2)]
        expect(records[0] == records[1], 'the build records of two runs differ beyond TZ, LC_ALL and umask')
        expect('Umask: 0077' in (dist2 / ('spidiag-%s.buildinfo' % VERSION)).read_text(), 'umask 077 not recorded')
        third = bom(dist2, manifests2, commit='1' * 40)
        serials = [json.loads((d / ('spidiag-%s.cdx.json' % VERSION)).read_text())['serialNumber']
                   for d in (dist, dist2)]
        expect(third.returncode == 0 and serials[0] != serials[1], 'another commit gives the same serial number')

        write_sums(dist)
        out = run(CHECK, dist, VERSION)
        print(out.stdout, end='')
        validated = out.returncode == 0
        expect(out.returncode in (0, 77), 'bom_check.py fails on a good release (%d):\n%s' % (
            out.returncode, out.stdout + out.stderr))
        check_faults(dist, tmp, validated)
        check_bad_input(root, tmp / 'bad')
        signing_tools = subprocess.run(['dpkg-query', '-W', 'gpg', 'gpg-agent', 'devscripts', 'apt-utils'],
                                       capture_output=True).returncode == 0
        if signing_tools:
            check_signed(tmp / 'signed', gcc_n, gcc_copyright)
    if failures:
        return 1
    if not validated:
        print('skip: every check passed but the CycloneDX schema validation (see above)')
        return 77
    if not signing_tools:
        print('skip: every check passed but those of a signed release: gpg, gpg-agent, devscripts or apt-utils not installed')
        return 77
    print('release bom and bom_check.py: as expected')
    return 0


if __name__ == '__main__':
    sys.exit(main())

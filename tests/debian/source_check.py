"""The source package of a release, against the release it was made from:

    source_check.py DIST VERSION SOURCE_TREE      (PYTHONPATH: the source tree)

  - spidiag_VERSION-1.dsc is Format 3.0 (quilt), Source spidiag, Version
    VERSION-1, and lists exactly spidiag_VERSION.orig.tar.gz and
    spidiag_VERSION-1.debian.tar.xz with their sizes and SHA-256;
  - the .orig.tar.gz is the release's spidiag-VERSION.tar.gz, byte for byte;
  - the .debian.tar.xz holds debian/ and nothing else: the files of
    SOURCE_TREE's packaging/debian/, the same bytes and executable bits;
  - the upstream tarball has no top-level debian/.

Prints "FAIL: ..." per fault and exits 1; 2 on bad input.
"""

import hashlib
import pathlib
import sys
import tarfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / 'dist'))
from bom_check import read_fields  # noqa: E402


def members(path):
    """{name: (bytes, mode)} of the regular files in a tarball."""
    with tarfile.open(path) as tar:
        return {m.name.removeprefix('./'): (tar.extractfile(m).read(), m.mode) for m in tar if m.isfile()}


def check(dist, version, tree):
    fails = []
    dsc, orig = dist / ('spidiag_%s-1.dsc' % version), dist / ('spidiag_%s.orig.tar.gz' % version)
    debian_tar, tarball = dist / ('spidiag_%s-1.debian.tar.xz' % version), dist / ('spidiag-%s.tar.gz' % version)
    # A signed .dsc's armour adds a Hash: field and lines without one.
    f = read_fields(dsc.read_text())
    for name, want in (('Format', '3.0 (quilt)'), ('Source', 'spidiag'), ('Version', version + '-1')):
        if f.get(name, [''])[0] != want:
            fails.append('the .dsc has %s %r, not %r' % (name, f.get(name, [''])[0], want))
    listed = {}
    for line in f.get('Checksums-Sha256', [''])[1:]:
        digest, size, name = line.split()
        listed[name] = (digest, int(size))
    want = {}
    for path in (orig, debian_tar):
        data = path.read_bytes()
        want[path.name] = (hashlib.sha256(data).hexdigest(), len(data))
    if listed != want:
        fails.append('the .dsc lists %s, not %s' % (listed, want))
    if orig.read_bytes() != tarball.read_bytes():
        fails.append('%s is not %s byte for byte' % (orig.name, tarball.name))
    if any(name.split('/')[1:2] == ['debian'] for name in members(tarball)):
        fails.append('%s has a top-level debian/' % tarball.name)
    packaging = tree / 'packaging' / 'debian'
    expected = {'debian/' + str(p.relative_to(packaging)): (p.read_bytes(), p.stat().st_mode & 0o111)
                for p in packaging.rglob('*') if p.is_file()}
    got = {name: (data, mode & 0o111) for name, (data, mode) in members(debian_tar).items()}
    for name in sorted(set(expected) | set(got)):
        if name not in got:
            fails.append('%s lacks %s' % (debian_tar.name, name))
        elif name not in expected:
            fails.append('%s has %s, which packaging/debian/ has not' % (debian_tar.name, name))
        elif got[name] != expected[name]:
            fails.append('%s in %s is not packaging/%s (bytes or executable bits)' % (name, debian_tar.name, name))
    return fails


def main(argv):
    if len(argv) != 3:
        print('usage: source_check.py DIST VERSION SOURCE_TREE', file=sys.stderr)
        return 2
    try:
        fails = check(pathlib.Path(argv[0]), argv[1], pathlib.Path(argv[2]))
    except (OSError, tarfile.TarError, ValueError) as e:
        print('source_check: %s' % e)
        return 2
    for line in fails:
        print('FAIL: ' + line)
    if fails:
        return 1
    print('ok: the .dsc, the .orig.tar.gz (the release\'s tarball) and the .debian.tar.xz (packaging/debian/)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

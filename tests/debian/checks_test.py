"""The checks of tests/debian on made-up input, offline, each fault once:

    python3 -B tests/debian/checks_test.py      (PYTHONPATH: the source tree)

  - deb_check.py's binary check on programs linked here with and without
    each hardening feature, and its file list on packages made here with
    dpkg-deb;
  - copyright_check.py on the packaging's debian/copyright and on copies
    with each fault (run with /usr/bin/python3, which has python-debian);
  - source_check.py on a source package made here with dpkg-source from a
    tarball of packaging/debian, and on copies with each fault;
  - roots.py keeps a root while the suite's indexes stay, makes a new one
    when one changes, and keeps only that (on a mirror of files made by
    tests/rig/localarchive.py, with mmdebstrap stood in for).

Writes only to a temporary directory. Exits 77 ("skip: why") when g++,
dpkg-deb or dpkg-source is missing; the copyright cases alone are skipped
where /usr/bin/python3 has no python-debian.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
TREE = HERE.parents[1]
sys.path.insert(0, str(HERE))
import deb_check  # noqa: E402
import source_check  # noqa: E402

PROGRAM = '#include <cstdio>\n#include <cstring>\nint main(int c, char **v) {\n' \
          '  char b[64]; strcpy(b, v[0]); printf("%s %d\\n", b, c); return 0; }\n'
# spidiag-wire's stand-in: the same, and zlib.
WIRE_PROGRAM = '#include <cstdio>\n#include <cstring>\n#include <zlib.h>\nint main(int c, char **v) {\n' \
               '  char b[64]; strcpy(b, v[0]); printf("%s %d %s\\n", b, c, zlibVersion()); return 0; }\n'
STRONG = ['-O2', '-fPIE', '-pie', '-fstack-protector-strong', '-D_FORTIFY_SOURCE=2', '-Wl,-z,relro', '-Wl,-z,now',
          '-s']
failures = []


def expect(condition, text):
    if not condition:
        print('FAIL: ' + text)
        failures.append(text)


def binary_cases(tmp):
    """deb_check.check_binary: a binary built with every feature passes;
    one without each fails, naming it."""
    source = tmp / 'p.cpp'
    source.write_text(PROGRAM)
    cases = [  # what, flags taken from STRONG, flags added, the failure's words
        ('all of it', [], [], None),
        ('not PIE', ['-fPIE', '-pie'], ['-no-pie', '-fno-PIE'], 'not PIE'),
        ('no RELRO', ['-Wl,-z,relro'], ['-Wl,-z,norelro'], 'no PT_GNU_RELRO'),
        ('lazy binding', ['-Wl,-z,now'], ['-Wl,-z,lazy'], 'no BIND_NOW'),
        ('no stack protector', ['-fstack-protector-strong'], ['-fno-stack-protector'], 'no stack protector'),
        ('not fortified', ['-D_FORTIFY_SOURCE=2'], ['-U_FORTIFY_SOURCE'], 'not fortified'),
        ('an executable stack', [], ['-Wl,-z,execstack'], 'an executable stack'),
        ('not stripped', ['-s'], [], 'not stripped'),
        ('static', ['-fPIE', '-pie'], ['-static'], 'not linked dynamically'),
    ]
    for what, taken, added, words in cases:
        flags = [f for f in STRONG if f not in taken] + added
        out = tmp / ('bin-' + what.replace(' ', '-'))
        subprocess.run(['g++', *flags, str(source), '-o', str(out)], check=True, capture_output=True)
        fails, _ = deb_check.check_binary(out.read_bytes(), deb_check.Elf(out.read_bytes()).arch())
        if words is None:
            expect(fails == [], 'a binary with every feature fails: %s' % fails)
        else:
            expect(any(words in f for f in fails), '%s: deb_check gives %s, not %r' % (what, fails, words))
    fails, _ = deb_check.check_binary((tmp / 'bin-all-of-it').read_bytes(), 'riscv64')
    expect(any('not riscv64' in f for f in fails), 'the wrong architecture passes: %s' % fails)
    # spidiag-wire needs zlib: with it, it passes; without, it fails.
    wire = tmp / 'p-wire.cpp'
    wire.write_text(WIRE_PROGRAM)
    subprocess.run(['g++', *STRONG, str(wire), '-o', str(tmp / 'bin-wire'), '-lz'], check=True, capture_output=True)
    data = (tmp / 'bin-wire').read_bytes()
    fails, _ = deb_check.check_binary(data, deb_check.Elf(data).arch(), ['libz.so.1'])
    expect(fails == [], 'a spidiag-wire with zlib fails: %s' % fails)
    data = (tmp / 'bin-all-of-it').read_bytes()
    fails, _ = deb_check.check_binary(data, deb_check.Elf(data).arch(), ['libz.so.1'])
    expect(any('not libz.so.1 too' in f for f in fails), 'a spidiag-wire without zlib passes: %s' % fails)


def package_cases(tmp):
    """deb_check.check: a package with exactly the files passes; one file
    more or less fails; a -dbgsym package only has to be there."""
    binary = (tmp / 'bin-all-of-it').read_bytes()
    arch = deb_check.Elf(binary).arch()
    wire = (tmp / 'bin-wire').read_bytes()
    depends = 'libc6 (>= 2.34), zlib1g (>= 1:1.1.4)'
    for what, files, ok, depends in (
            ('the files', deb_check.FILES, True, depends),
            ('no lintian override', [f for f in deb_check.FILES if 'lintian' not in f], False, depends),
            ('no spidiag-wire', [f for f in deb_check.FILES if f != 'usr/bin/spidiag-wire'], False, depends),
            ('a file more', deb_check.FILES + ['usr/share/doc/spidiag/built-at'], False, depends),
            ('no Depends on zlib1g', deb_check.FILES, False, 'libc6 (>= 2.34)')):
        root = tmp / ('pkg-' + what.replace(' ', '-'))
        for name in files:
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes({'usr/bin/spidiag': binary, 'usr/bin/spidiag-wire': wire}.get(name, b'x\n'))
        (root / 'DEBIAN').mkdir()
        (root / 'DEBIAN/control').write_text('Package: spidiag\nVersion: 0.1.0-1\nArchitecture: %s\n'
                                             'Depends: %s\nMaintainer: x <x@example.org>\nDescription: x\n'
                                             % (arch, depends))
        deb = tmp / ('spidiag_0.1.0-1_%s.deb' % what.replace(' ', '-'))
        subprocess.run(['dpkg-deb', '--root-owner-group', '-b', str(root), str(deb)], check=True, capture_output=True)
        fails, _ = deb_check.check(deb)
        expect((fails == []) == ok, '%s: deb_check gives %s' % (what, fails or 'nothing'))


def copyright_cases(tmp):
    """copyright_check.py on the packaging's file and copies with a fault."""
    if subprocess.run(['/usr/bin/python3', '-c', 'import debian.copyright'], capture_output=True).returncode:
        print('note: /usr/bin/python3 has no python-debian: the copyright cases are not run')
        return
    text = (TREE / 'packaging/debian/copyright').read_text()
    stand_alone = text.index('\n\nLicense: Expat\n')
    cases = [
        ('as it is', text, None),
        ('a licence without its text', text[:stand_alone + 1], 'has no text'),
        ('a pattern matching nothing', text + '\nFiles: nosuch/*\nCopyright: 2026 x\nLicense: Expat\n',
         'matches no file'),
        ('a licence named by no file', text + '\nLicense: GPL-2+\n text\n', 'named by no Files'),
        ('a file nothing covers', text.replace('Files: *', 'Files: src/*', 1), 'no Files paragraph covers'),
        ('a line that is no field', text.replace('Files: *', 'Files *:', 1), 'does not parse'),
        ('another format', text.replace('copyright-format/1.0/', 'copyright-format/0.9/'), 'Format is'),
    ]
    source = tmp / 'copyright' / 'src'
    shutil.copytree(TREE / 'src', source / 'src')
    (source / 'debian').mkdir()
    for what, content, words in cases:
        (source / 'debian/copyright').write_text(content)
        out = subprocess.run(['/usr/bin/python3', '-B', str(HERE / 'copyright_check.py'), str(source)],
                             capture_output=True, text=True)
        if words is None:
            expect(out.returncode == 0, 'copyright_check fails the packaging\'s file: %s' % out.stdout)
        else:
            expect(out.returncode == 1 and words in out.stdout and 'Traceback' not in out.stderr,
                   '%s: copyright_check gives %d: %s%s' % (what, out.returncode, out.stdout, out.stderr))


def source_cases(tmp):
    """source_check: a source package made from a tarball of this tree's
    packaging/debian passes; each fault fails."""
    good = tmp / 'dist'
    top = tmp / 'up' / 'spidiag-0.1.0'
    shutil.copytree(TREE / 'packaging', top / 'packaging')
    (top / 'README').write_text('x\n')
    good.mkdir()
    subprocess.run(['tar', '-czf', str(good / 'spidiag-0.1.0.tar.gz'), '-C', str(tmp / 'up'), 'spidiag-0.1.0'],
                   check=True)
    shutil.copy(good / 'spidiag-0.1.0.tar.gz', good / 'spidiag_0.1.0.orig.tar.gz')
    shutil.copytree(top, good / 'spidiag-0.1.0')
    shutil.copytree(top / 'packaging/debian', good / 'spidiag-0.1.0/debian')
    subprocess.run(['dpkg-source', '-b', 'spidiag-0.1.0'], cwd=good, check=True, capture_output=True)
    shutil.rmtree(good / 'spidiag-0.1.0')

    def fault(name, change):
        d = tmp / name
        shutil.copytree(good, d)
        change(d)
        return d

    def append(path, data):
        with open(path, 'ab') as f:
            f.write(data)

    version = subprocess.run(['dpkg-parsechangelog', '-l', str(TREE / 'packaging/debian/changelog'), '-SVersion'],
                             capture_output=True, text=True, check=True).stdout.strip()
    dsc = 'spidiag_%s.dsc' % version
    cases = [
        ('as made', good, None),
        ('an .orig.tar.gz not the tarball', fault('orig', lambda d: append(d / 'spidiag-0.1.0.tar.gz', b'\0')),
         'byte for byte'),
        ('another version', fault('version', lambda d: (d / dsc).write_text(
            (d / dsc).read_text().replace('Version: ' + version, 'Version: 0.1.0-9'))), 'has Version'),
        ('a file the .dsc does not list', fault('listed', lambda d: append(d / 'spidiag_0.1.0.orig.tar.gz', b'\0')),
         'the .dsc lists'),
    ]
    for what, d, words in cases:
        fails = source_check.check(d, '0.1.0', TREE)
        if words is None:
            expect(fails == [], 'a source package as made fails: %s' % fails)
        else:
            expect(any(words in f for f in fails), '%s: source_check gives %s' % (what, fails))
    # packaging/debian changed since: the .debian.tar.xz is not it.
    tree = tmp / 'tree'
    shutil.copytree(TREE / 'packaging', tree / 'packaging')
    append(tree / 'packaging/debian/rules', b'# changed\n')
    fails = source_check.check(good, '0.1.0', tree)
    expect(any('debian/rules' in f for f in fails), 'a changed debian/rules passes: %s' % fails)


# roots.py, on a mirror made by tests/rig/localarchive.py (unsigned).
ROOTS = """
import sys
sys.path.insert(0, sys.argv[1])
from rig import mirror
mirror.mirror = lambda: mirror.Mirror(sys.argv[2], sys.argv[3], keyring='')
import roots
sys.exit(roots.main(['bookworm']))
"""


def root_cases(tmp):
    """roots.py against a mirror of files, in a cache of its own, with a
    stand-in for mmdebstrap: a root is made once, kept while the indexes
    stay, made again when one changes, and only the newest is kept."""
    sys.path.insert(0, str(TREE / 'tests' / 'rig'))
    import localarchive
    records = [r for r in localarchive.recorded() if r['Suite'].startswith('bookworm') and r['Architecture'] == 'amd64']
    mirror = localarchive.LocalArchive(tmp / 'mirror', records).mirror()
    bin_dir = tmp / 'bin'
    bin_dir.mkdir()
    # One line a root made (printf: dash's echo would turn a hook's backslash and n into a new line).
    (bin_dir / 'mmdebstrap').write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\necho root\n' % (tmp / 'made'))
    (bin_dir / 'mmdebstrap').chmod(0o755)
    env = dict(os.environ, PYTHONPATH=str(TREE), SPIDIAG_BOARD_CACHE=str(tmp / 'cache'),
               PATH='%s:%s' % (bin_dir, os.environ['PATH']))

    def run():
        out = subprocess.run([sys.executable, '-B', '-c', ROOTS, str(HERE), mirror.archive, mirror.security],
                             env=env, capture_output=True, text=True)
        expect(out.returncode == 0, 'roots.py bookworm: %d %s%s' % (out.returncode, out.stdout, out.stderr))
        return out.stdout.strip()

    def made():
        return len((tmp / 'made').read_text().splitlines()) if (tmp / 'made').exists() else 0

    first = run()
    expect(made() == 1 and pathlib.Path(first).is_file(), 'the first root was not made (%d runs)' % made())
    again = run()
    expect(again == first and made() == 1, 'the same indexes made the root again')
    release = tmp / 'mirror/debian-security/dists/bookworm-security/Release'
    release.write_text(release.read_text().replace('Date: Wed, 16 Dec 2026', 'Date: Thu, 17 Dec 2026'))
    newer = run()
    expect(newer != first and made() == 2, 'a changed security index did not make a new root')
    kept = sorted(p.name for p in (tmp / 'cache/debian-roots').glob('*.tar.zst'))
    expect(kept == [pathlib.Path(newer).name], 'the cache keeps %s, not the newest root alone' % kept)
    expect('--variant=buildd' in (tmp / 'made').read_text(), 'the root is not the buildd variant')
    # A root to make again, and mmdebstrap failing: a failure, not a skip.
    release.write_text(release.read_text().replace('Date: Thu, 17 Dec 2026', 'Date: Fri, 18 Dec 2026'))
    (bin_dir / 'mmdebstrap').write_text('#!/bin/sh\necho "E: setup failed" >&2\nexit 1\n')
    out = subprocess.run([sys.executable, '-B', '-c', ROOTS, str(HERE), mirror.archive, mirror.security],
                         env=env, capture_output=True, text=True)
    expect(out.returncode == 1 and out.stdout.startswith('FAIL: '),
           'roots.py with a failing mmdebstrap: %d %s%s (not 1, FAIL)' % (out.returncode, out.stdout, out.stderr))


def main():
    for tool in ('g++', 'dpkg-deb', 'dpkg-source', 'dpkg-parsechangelog', 'zstd'):
        if not shutil.which(tool):
            print('skip: %s not installed' % tool)
            return 77
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        binary_cases(tmp)
        package_cases(tmp)
        copyright_cases(tmp)
        source_cases(tmp)
        root_cases(tmp)
    if failures:
        return 1
    print('tests/debian checks: as expected')
    return 0


if __name__ == '__main__':
    sys.exit(main())

"""The binary packages the source package builds, read from their files:

    deb_check.py DEB...      (PYTHONPATH: the source tree)

Each spidiag_*.deb must hold exactly the two programs (spidiag,
spidiag-wire), their manual pages and bash completions where Debian wants
them, the Debian changelog, the copyright file and the lintian override,
and its /usr/bin/spidiag and /usr/bin/spidiag-wire must be, by their ELF
headers:
  - an ELF file of the package's architecture;
  - linked dynamically against the system's C library: a program
    interpreter (PT_INTERP), libc.so.6 among the libraries it needs (and
    for spidiag-wire zlib's, libz.so.1);
  - PIE (ET_DYN, DT_FLAGS_1 PIE), RELRO (PT_GNU_RELRO), BIND_NOW (DT_FLAGS
    BIND_NOW or DT_FLAGS_1 NOW), a stack that is not executable;
  - built with the stack protector and fortify: it calls the C library's
    __stack_chk_fail and at least one checking __*_chk function (undefined
    symbols of its dynamic symbol table);
  - stripped (no symbol table);
and its Depends (dpkg-shlibdeps') must name the C library's package and
zlib's, libc6 and zlib1g.
A spidiag-dbgsym_*.deb only has to be there beside it.

Prints "NAME: ok (...)" or "NAME: FAIL: ..." per package; exits 1 on a
failure, 2 when a file cannot be read.
"""

import io
import pathlib
import re
import struct
import subprocess
import sys
import tarfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / 'dist'))
from hardening_check import (DF_1_NOW, DF_1_PIE, DF_BIND_NOW, DT_FLAGS, DT_FLAGS_1, DT_NEEDED, ET_DYN,  # noqa: E402
                             PF_X, PT_GNU_RELRO, PT_GNU_STACK, PT_INTERP, SHT_SYMTAB, Elf, NotElf)

SHT_DYNSYM = 11
FILES = ['usr/bin/spidiag', 'usr/bin/spidiag-wire', 'usr/share/bash-completion/completions/spidiag',
         'usr/share/bash-completion/completions/spidiag-wire', 'usr/share/doc/spidiag/changelog.Debian.gz',
         'usr/share/doc/spidiag/copyright', 'usr/share/lintian/overrides/spidiag', 'usr/share/man/man1/spidiag-wire.1.gz',
         'usr/share/man/man1/spidiag.1.gz']
# The libraries each program needs besides the C library.
NEEDS = {'usr/bin/spidiag': [], 'usr/bin/spidiag-wire': ['libz.so.1']}


def sections(elf):
    """(type, offset, size, link, entry size) of each section."""
    d, end = elf.data, elf.end
    if elf.bits == 32:
        shoff, = struct.unpack_from(end + 'I', d, 32)
        shentsize, shnum = struct.unpack_from(end + 'HH', d, 46)
        fields = [struct.unpack_from(end + 'IIIIIIIIII', d, shoff + i * shentsize) for i in range(shnum)]
    else:
        shoff, = struct.unpack_from(end + 'Q', d, 40)
        shentsize, shnum = struct.unpack_from(end + 'HH', d, 58)
        fields = [struct.unpack_from(end + 'IIQQQQIIQQ', d, shoff + i * shentsize) for i in range(shnum)]
    return [(f[1], f[4], f[5], f[6], f[9]) for f in fields]


def imports(elf):
    """The names of the undefined symbols of the dynamic symbol table."""
    table = sections(elf)
    names = set()
    for kind, offset, size, link, entsize in table:
        if kind != SHT_DYNSYM or not entsize:
            continue
        strings = table[link][1]
        for at in range(offset, offset + size, entsize):
            if elf.bits == 32:
                name, _, _, _, _, shndx = struct.unpack_from(elf.end + 'IIIBBH', elf.data, at)
            else:
                name, _, _, shndx = struct.unpack_from(elf.end + 'IBBH', elf.data, at)
            if shndx == 0 and name:
                start = strings + name
                names.add(elf.data[start:elf.data.index(b'\0', start)].decode())
    return names


def needed(elf):
    """The sonames in DT_NEEDED, through the dynamic string table."""
    table = sections(elf)
    dynstr = next((offset for kind, offset, _, _, _ in table if kind == 3 and offset and
                   any(k == SHT_DYNSYM and table[link][1] == offset for k, _, _, link, _ in table)), None)
    if dynstr is None:
        return []
    d = elf.data
    return [d[dynstr + v:d.index(b'\0', dynstr + v)].decode() for tag, v in elf.dynamic() if tag == DT_NEEDED]


def check_binary(data, arch, needs=()):
    """(failures, what was found) for the binary's bytes; needs: the
    libraries it must need besides the C library."""
    elf = Elf(data)
    fails, found = [], []
    if elf.arch() != arch:
        fails.append('an ELF file for %s, not %s' % (elf.arch(), arch))
    libs = needed(elf)
    if not elf.segment(PT_INTERP) or 'libc.so.6' not in libs:
        fails.append('not linked dynamically against the C library (interpreter: %s, needs: %s)' % (
            bool(elf.segment(PT_INTERP)), ', '.join(libs) or 'nothing'))
    elif any(lib not in libs for lib in needs):
        fails.append('needs %s, not %s too' % (', '.join(libs), ', '.join(needs)))
    else:
        found.append('dynamic (%s)' % ', '.join(libs))
    flags = {tag: value for tag, value in elf.dynamic() if tag in (DT_FLAGS, DT_FLAGS_1)}
    checks = [
        ('PIE', elf.type == ET_DYN and flags.get(DT_FLAGS_1, 0) & DF_1_PIE, 'not PIE (ET_DYN with DF_1_PIE)'),
        ('RELRO', elf.segment(PT_GNU_RELRO), 'no PT_GNU_RELRO segment'),
        ('BIND_NOW', flags.get(DT_FLAGS, 0) & DF_BIND_NOW or flags.get(DT_FLAGS_1, 0) & DF_1_NOW,
         'no BIND_NOW (DT_FLAGS) nor NOW (DT_FLAGS_1)'),
        ('non-executable stack', elf.segment(PT_GNU_STACK) and not elf.segment(PT_GNU_STACK)[0][1] & PF_X,
         'an executable stack (PT_GNU_STACK missing or with PF_X)'),
    ]
    called = imports(elf)
    checks += [
        ('stack protector', '__stack_chk_fail' in called, 'no call of __stack_chk_fail: no stack protector'),
        ('fortify', any(re.fullmatch(r'__\w+_chk', n) for n in called - {'__stack_chk_fail'}),
         'no __*_chk function called: not fortified'),
        ('stripped', SHT_SYMTAB not in elf.section_types, 'not stripped (a symbol table is left)'),
    ]
    for what, ok, why in checks:
        (found if ok else fails).append(what if ok else why)
    return fails, found


def contents(deb):
    """{path: bytes or None (not a regular file)} of the package's files."""
    tar_bytes = subprocess.run(['dpkg-deb', '--fsys-tarfile', str(deb)], capture_output=True, check=True).stdout
    files = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        for member in tar:
            if not member.isdir():
                files[member.name.removeprefix('./')] = tar.extractfile(member).read() if member.isfile() else None
    return files


def check(deb):
    arch = subprocess.run(['dpkg-deb', '-f', str(deb), 'Architecture'], capture_output=True, text=True,
                          check=True).stdout.strip()
    files = contents(deb)
    if deb.name.startswith('spidiag-dbgsym_'):
        return [], ['debug symbols, %d files' % len(files)]
    fails = []
    if sorted(files) != FILES:
        fails.append('it holds %s, not %s' % (', '.join(sorted(files)), ', '.join(FILES)))
    found = [arch]
    depends = subprocess.run(['dpkg-deb', '-f', str(deb), 'Depends'], capture_output=True, text=True,
                             check=True).stdout.strip()
    named = {d.split()[0] for d in depends.split(',') if d.strip()}
    if not {'libc6', 'zlib1g'} <= named:
        fails.append('Depends is %r, not libc6 and zlib1g' % depends)
    for path, needs in NEEDS.items():
        if files.get(path) is None:
            fails.append('no /' + path)
            continue
        binary_fails, binary_found = check_binary(files[path], arch, needs)
        fails += ['%s: %s' % (path.split('/')[-1], f) for f in binary_fails]
        found += ['%s: %s' % (path.split('/')[-1], ', '.join(binary_found))]
    return fails, found


def main(argv):
    if not argv:
        print('usage: deb_check.py DEB...', file=sys.stderr)
        return 2
    status = 0
    for name in argv:
        deb = pathlib.Path(name)
        try:
            fails, found = check(deb)
        except (OSError, subprocess.CalledProcessError, tarfile.TarError, NotElf, struct.error, ValueError) as e:
            print('%s: cannot check: %s' % (deb.name, e))
            status = 2
            continue
        if fails:
            print('%s: FAIL: %s' % (deb.name, '; '.join(fails)))
            status = max(status, 1)
        else:
            print('%s: ok (%s)' % (deb.name, ', '.join(found)))
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

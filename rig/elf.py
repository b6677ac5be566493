"""What a binary is, from its ELF header: the Debian architecture it runs
on and whether it needs a program interpreter (a dynamic loader). Read from
the header's fields, which do not change between releases of the tools that
describe binaries in words.

It also reads which shared libraries a dynamic binary needs (DT_NEEDED).

    python3 -B -m rig.elf FILE...     prints "FILE: ARCH static|dynamic" for each
"""

import pathlib
import struct
import sys

# (e_machine, ELF class, little-endian) -> Debian architecture. 32-bit Arm
# is armhf when the hard-float flag is set, armel otherwise.
MACHINES = {
    (3, 32, True): 'i386',
    (62, 64, True): 'amd64',
    (62, 32, True): 'x32',
    (40, 32, True): 'armel',
    (183, 64, True): 'arm64',
    (243, 64, True): 'riscv64',
    (21, 64, True): 'ppc64el',
    (21, 64, False): 'ppc64',
    (22, 64, False): 's390x',
    (8, 64, True): 'mips64el',
}
EF_ARM_ABI_FLOAT_HARD = 0x400
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NEEDED, DT_STRTAB = 1, 5


class NotElf(Exception):
    pass


def describe(path):
    """(Debian architecture, static) of the ELF file at path."""
    with open(path, 'rb') as f:
        data = f.read(64 * 1024)
    if data[:4] != b'\x7fELF' or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise NotElf('%s is not an ELF file' % path)
    bits = 32 if data[4] == 1 else 64
    little = data[5] == 1
    end = '<' if little else '>'
    machine, = struct.unpack_from(end + 'H', data, 18)
    if bits == 32:
        phoff, flags, phentsize, phnum = (struct.unpack_from(end + 'I', data, 28)[0],
                                          struct.unpack_from(end + 'I', data, 36)[0],
                                          *struct.unpack_from(end + 'HH', data, 42))
    else:
        phoff, flags, phentsize, phnum = (struct.unpack_from(end + 'Q', data, 32)[0],
                                          struct.unpack_from(end + 'I', data, 48)[0],
                                          *struct.unpack_from(end + 'HH', data, 54))
    arch = MACHINES.get((machine, bits, little), 'machine %d (%d-bit)' % (machine, bits))
    if arch == 'armel' and flags & EF_ARM_ABI_FLOAT_HARD:
        arch = 'armhf'
    if phoff + phnum * phentsize > len(data):
        with open(path, 'rb') as f:
            f.seek(phoff)
            table = f.read(phnum * phentsize)
        phoff = 0
    else:
        table = data
    static = all(struct.unpack_from(end + 'I', table, phoff + i * phentsize)[0] != PT_INTERP
                 for i in range(phnum))
    return arch, static


def needed(path):
    """The sonames a dynamic ELF file needs (its DT_NEEDED entries), in
    order: read from its dynamic segment, whose string table is found
    through the loaded segments."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b'\x7fELF':
        raise NotElf('%s is not an ELF file' % path)
    wide, end = data[4] == 2, '<' if data[5] == 1 else '>'
    word = end + ('Q' if wide else 'I')
    phoff, = struct.unpack_from(word, data, 32 if wide else 28)
    phentsize, phnum = struct.unpack_from(end + 'HH', data, 54 if wide else 42)
    loads, dynamic = [], None
    for i in range(phnum):
        at = phoff + i * phentsize
        kind, = struct.unpack_from(end + 'I', data, at)
        if wide:
            offset, vaddr, _, filesz = struct.unpack_from(end + 'QQQQ', data, at + 8)
        else:
            offset, vaddr, _, filesz = struct.unpack_from(end + 'IIII', data, at + 4)
        if kind == PT_LOAD:
            loads.append((vaddr, offset, filesz))
        elif kind == PT_DYNAMIC:
            dynamic = (offset, filesz)
    if dynamic is None:
        return []
    entries, size = [], struct.calcsize(word) * 2
    for at in range(dynamic[0], dynamic[0] + dynamic[1], size):
        tag, value = struct.unpack_from(word + word[1], data, at)
        entries.append((tag, value))
    strtab = next(v for t, v in entries if t == DT_STRTAB)
    base = next(offset + strtab - vaddr for vaddr, offset, filesz in loads if vaddr <= strtab < vaddr + filesz)
    return [data[base + v:data.index(b'\0', base + v)].decode() for t, v in entries if t == DT_NEEDED]


def interpreter(path):
    """The program interpreter a dynamic ELF file asks for (PT_INTERP), or
    '' for a static one."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b'\x7fELF':
        raise NotElf('%s is not an ELF file' % path)
    wide, end = data[4] == 2, '<' if data[5] == 1 else '>'
    phoff, = struct.unpack_from(end + ('Q' if wide else 'I'), data, 32 if wide else 28)
    phentsize, phnum = struct.unpack_from(end + 'HH', data, 54 if wide else 42)
    for i in range(phnum):
        at = phoff + i * phentsize
        kind, = struct.unpack_from(end + 'I', data, at)
        if kind == PT_INTERP:
            offset, size = _offset_size(data, at, wide, end)
            return data[offset:offset + size].rstrip(b'\0').decode()
    return ''


def _offset_size(data, at, wide, end):
    """p_offset and p_filesz of the program header at `at`."""
    if wide:
        offset, _, _, filesz = struct.unpack_from(end + 'QQQQ', data, at + 8)
    else:
        offset, _, _, filesz = struct.unpack_from(end + 'IIII', data, at + 4)
    return offset, filesz


def summary(path):
    """"static arm64", say: how a binary is named in the rig's output."""
    arch, static = describe(path)
    return '%s %s' % ('static' if static else 'dynamic', arch)


def main(argv):
    status = 0
    for path in argv:
        try:
            arch, static = describe(path)
            print('%s: %s %s' % (path, arch, 'static' if static else 'dynamic'))
        except (OSError, NotElf, struct.error) as e:
            print('elf.py: %s' % e, file=sys.stderr)
            status = 1
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

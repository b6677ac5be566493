"""What a binary is, from its ELF header: the Debian architecture it runs
on and whether it needs a program interpreter (a dynamic loader). Read from
the header's fields, which do not change between releases of the tools that
describe binaries in words.

    rig/elf.py FILE...      prints "FILE: ARCH static|dynamic" for each
"""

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
PT_INTERP = 3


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

"""How a release binary is hardened, read from its ELF headers alone (not
from the flags it was built with, nor from the wording of a tool that
describes binaries).

    hardening_check.py FILE...      (PYTHONPATH: the source tree)

Each FILE is named spidiag-VERSION-linux-ARCH (ARCH: Debian's name). Every
one must be:
  - an ELF file for ARCH;
  - static: no program interpreter (PT_INTERP), no shared library needed
    (DT_NEEDED);
  - stripped: no symbol table (SHT_SYMTAB);
  - RELRO: a PT_GNU_RELRO segment, which the C library's start-up makes
    read-only once relocated;
  - a non-executable stack: PT_GNU_STACK without PF_X.
Where the C library has a static-pie start file (rcrt1.o: Debian 12 has it
for arm64, i386 and amd64) it must also be static-pie: ELF type ET_DYN,
relocated at start-up to wherever the kernel put it, with every relocation
done before main (DT_FLAGS BIND_NOW and DT_FLAGS_1 NOW, and DT_FLAGS_1 PIE).
Elsewhere (armel, armhf, riscv64) it is a plain static executable, ET_EXEC.
The file named armhf must be an armel ELF file: the armel build, which runs
on ARMv6 (a Raspberry Pi Zero's Raspberry Pi OS calls itself armhf) as well
as on ARMv7.

Prints one line per file, "FILE: ok (...)" or "FILE: FAIL: ..."; exits 1 if
any file fails, 2 when a file cannot be read as ELF.
"""

import os
import re
import struct
import sys

# The ELF machine -> Debian architecture table the rig uses for every binary.
from rig.elf import EF_ARM_ABI_FLOAT_HARD, MACHINES

# Debian architectures whose static binaries are static-pie.
STATIC_PIE = {'arm64', 'i386', 'amd64'}
# The file shipped as armhf is the armel build, which runs on every 32-bit
# Arm CPU from ARMv5TE on (the Pi Zero's ARMv6 among them): its ELF header
# has no hard-float flag.
ELF_ARCH = {'armhf': 'armel'}

ET_EXEC, ET_DYN = 2, 3
PT_DYNAMIC, PT_INTERP = 2, 3
PT_GNU_STACK, PT_GNU_RELRO = 0x6474e551, 0x6474e552
PF_X = 1
SHT_SYMTAB = 2
DT_NULL, DT_NEEDED, DT_FLAGS, DT_FLAGS_1 = 0, 1, 30, 0x6ffffffb
DF_BIND_NOW = 0x8
DF_1_NOW, DF_1_PIE = 0x1, 0x08000000


class NotElf(Exception):
    pass


class Elf:
    """The fields of an ELF file that say how it was linked."""

    def __init__(self, data):
        if len(data) < 52 or data[:4] != b'\x7fELF' or data[4] not in (1, 2) or data[5] not in (1, 2):
            raise NotElf('not an ELF file')
        self.data = data
        self.bits = 32 if data[4] == 1 else 64
        self.end = '<' if data[5] == 1 else '>'
        if self.bits == 32:
            (self.type, self.machine, _, _, phoff, shoff, self.flags, _, phentsize, phnum,
             shentsize, shnum) = struct.unpack_from(self.end + 'HHIIIIIHHHHH', data, 16)
            ph_format, self.dyn_format = 'IIIIIIII', 'iI'
        else:
            (self.type, self.machine, _, _, phoff, shoff, self.flags, _, phentsize, phnum,
             shentsize, shnum) = struct.unpack_from(self.end + 'HHIQQQIHHHHH', data, 16)
            ph_format, self.dyn_format = 'IIQQQQQQ', 'qQ'
        # (type, flags, offset, size in the file) of each program header.
        self.segments = []
        for i in range(phnum):
            f = struct.unpack_from(self.end + ph_format, data, phoff + i * phentsize)
            if self.bits == 32:  # type offset vaddr paddr filesz memsz flags align
                self.segments.append((f[0], f[6], f[1], f[4]))
            else:  # type flags offset vaddr paddr filesz memsz align
                self.segments.append((f[0], f[1], f[2], f[5]))
        self.section_types = [struct.unpack_from(self.end + 'I', data, shoff + i * shentsize + 4)[0]
                              for i in range(shnum)]

    def arch(self):
        little = self.end == '<'
        arch = MACHINES.get((self.machine, self.bits, little),
                            'machine %d (%d-bit)' % (self.machine, self.bits))
        if arch == 'armel' and self.flags & EF_ARM_ABI_FLOAT_HARD:
            arch = 'armhf'
        return arch

    def segment(self, kind):
        return [s for s in self.segments if s[0] == kind]

    def dynamic(self):
        """The dynamic section's (tag, value) entries, up to DT_NULL."""
        entries = []
        for _, _, offset, size in self.segment(PT_DYNAMIC):
            step = struct.calcsize(self.end + self.dyn_format)
            for at in range(offset, offset + size - step + 1, step):
                tag, value = struct.unpack_from(self.end + self.dyn_format, self.data, at)
                if tag == DT_NULL:
                    break
                entries.append((tag, value))
        return entries


def check(path):
    """(failures, what was found) for the file at path."""
    name = os.path.basename(path)
    m = re.fullmatch(r'spidiag-.+-linux-([a-z0-9]+)', name)
    if not m:
        raise NotElf('the name is not spidiag-VERSION-linux-ARCH')
    want_arch = m.group(1)
    want_elf = ELF_ARCH.get(want_arch, want_arch)
    with open(path, 'rb') as f:
        elf = Elf(f.read())
    fails, found = [], []

    arch = elf.arch()
    if arch != want_elf:
        fails.append('built for %s, not %s' % (arch, want_elf))
    if elf.segment(PT_INTERP):
        fails.append('asks for a program interpreter (PT_INTERP): not static')
    dynamic = elf.dynamic()
    if any(tag == DT_NEEDED for tag, _ in dynamic):
        fails.append('needs shared libraries (DT_NEEDED)')
    if SHT_SYMTAB in elf.section_types:
        fails.append('not stripped (a symbol table is left)')
    if elf.segment(PT_GNU_RELRO):
        found.append('RELRO')
    else:
        fails.append('no PT_GNU_RELRO segment')
    stack = elf.segment(PT_GNU_STACK)
    if not stack:
        fails.append('no PT_GNU_STACK: the stack would be executable')
    elif stack[0][1] & PF_X:
        fails.append('executable stack (PT_GNU_STACK has PF_X)')
    else:
        found.append('non-executable stack')

    flags = {tag: value for tag, value in dynamic if tag in (DT_FLAGS, DT_FLAGS_1)}
    if want_arch in STATIC_PIE:
        if elf.type != ET_DYN:
            fails.append('ELF type %d, not ET_DYN: not static-pie' % elf.type)
        else:
            found.insert(0, 'static-pie (ET_DYN)')
        if not elf.segment(PT_DYNAMIC):
            fails.append('no dynamic section (PT_DYNAMIC) to relocate itself with')
        if not flags.get(DT_FLAGS, 0) & DF_BIND_NOW:
            fails.append('DT_FLAGS without BIND_NOW')
        if not flags.get(DT_FLAGS_1, 0) & DF_1_NOW:
            fails.append('DT_FLAGS_1 without NOW')
        if not flags.get(DT_FLAGS_1, 0) & DF_1_PIE:
            fails.append('DT_FLAGS_1 without PIE')
        if not fails:
            found.append('BIND_NOW')
    else:
        if elf.type != ET_EXEC:
            fails.append('ELF type %d, not ET_EXEC' % elf.type)
        else:
            found.insert(0, 'static, not PIE (ET_EXEC)')
    return fails, [arch] + found


def main(argv):
    if not argv:
        print('usage: hardening_check.py spidiag-VERSION-linux-ARCH...', file=sys.stderr)
        return 2
    status = 0
    for path in argv:
        try:
            fails, found = check(path)
        except (OSError, NotElf, struct.error) as e:
            print('%s: cannot check: %s' % (path, getattr(e, 'strerror', None) or e or 'truncated ELF file'))
            status = 2
            continue
        if fails:
            print('%s: FAIL: %s' % (path, '; '.join(fails)))
            status = max(status, 1)
        else:
            print('%s: ok (%s)' % (path, ', '.join(found)))
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

// The numbers of the system calls the fake node answers, in the numbering of
// one system call ABI.
#pragma once

#include <cstdint>

namespace fake {

struct SyscallNumbers {
	std::uint32_t openat, open, ioctl, read, close;
};

#if defined(__x86_64__)
// An x86_64 kernel also runs i386 programs, whose calls have numbers of their
// own (and 32-bit arguments).
extern const SyscallNumbers i386_numbers;
// The open flag an i386 C library adds by itself to a program's open when
// the program is built with 64-bit file offsets (O_LARGEFILE).
extern const std::uint32_t i386_largefile;
#endif

} // namespace fake

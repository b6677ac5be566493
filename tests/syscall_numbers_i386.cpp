// The i386 numbers, in a file of their own: the kernel's header for them
// defines the same __NR_ names as the host's header, with other values.
#include "syscall_numbers.hpp"

#if defined(__x86_64__)
#if __has_include(<asm/unistd_32.h>)
#include <asm/unistd_32.h>
const fake::SyscallNumbers fake::i386_numbers = {__NR_openat, __NR_open, __NR_ioctl, __NR_read,
						 __NR_close};
#else
// Without the kernel's i386 header: the numbers of its i386 system call
// table (arch/x86/entry/syscalls/syscall_32.tbl), which never change.
const fake::SyscallNumbers fake::i386_numbers = {295, 5, 54, 3, 6};
#endif

// The kernel's x86 open flags (its <asm/fcntl.h>, not the C library's
// <fcntl.h>, whose O_LARGEFILE is 0 on x86_64) are those of both x86 ABIs.
#include <asm/fcntl.h>
const std::uint32_t fake::i386_largefile = O_LARGEFILE;
#endif

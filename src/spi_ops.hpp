// The three operations spidiag performs on an open spidev node.
//
// Each takes the descriptor that main opened, prints its own result line on
// stdout or its own failure report on stderr, and returns nothing: a failed
// operation never stops the run and never changes the exit status.
#pragma once

#include <linux/spi/spidev.h>

#include <cstddef>
#include <cstdint>

// The request codes and the transfer record are the kernel's own, taken from
// its user-space header. Pin what the tool relies on, so that a wrong header
// fails the build instead of misbehaving on a board: each query reads a value
// of the size dumpstat passes, and the message writes two 32-byte records
// whose buffer addresses and length sit where the kernel reads them, on
// 32-bit and 64-bit targets alike.
static_assert(_IOC_TYPE(SPI_IOC_RD_MODE32) == SPI_IOC_MAGIC && _IOC_NR(SPI_IOC_RD_MODE32) == 5 &&
	      _IOC_DIR(SPI_IOC_RD_MODE32) == _IOC_READ && _IOC_SIZE(SPI_IOC_RD_MODE32) == 4);
static_assert(_IOC_TYPE(SPI_IOC_RD_LSB_FIRST) == SPI_IOC_MAGIC && _IOC_NR(SPI_IOC_RD_LSB_FIRST) == 2 &&
	      _IOC_DIR(SPI_IOC_RD_LSB_FIRST) == _IOC_READ && _IOC_SIZE(SPI_IOC_RD_LSB_FIRST) == 1);
static_assert(_IOC_TYPE(SPI_IOC_RD_BITS_PER_WORD) == SPI_IOC_MAGIC &&
	      _IOC_NR(SPI_IOC_RD_BITS_PER_WORD) == 3 && _IOC_DIR(SPI_IOC_RD_BITS_PER_WORD) == _IOC_READ &&
	      _IOC_SIZE(SPI_IOC_RD_BITS_PER_WORD) == 1);
static_assert(_IOC_TYPE(SPI_IOC_RD_MAX_SPEED_HZ) == SPI_IOC_MAGIC &&
	      _IOC_NR(SPI_IOC_RD_MAX_SPEED_HZ) == 4 && _IOC_DIR(SPI_IOC_RD_MAX_SPEED_HZ) == _IOC_READ &&
	      _IOC_SIZE(SPI_IOC_RD_MAX_SPEED_HZ) == 4);
static_assert(_IOC_TYPE(SPI_IOC_MESSAGE(2)) == SPI_IOC_MAGIC && _IOC_NR(SPI_IOC_MESSAGE(2)) == 0 &&
	      _IOC_DIR(SPI_IOC_MESSAGE(2)) == _IOC_WRITE && _IOC_SIZE(SPI_IOC_MESSAGE(2)) == 64);
static_assert(sizeof(spi_ioc_transfer) == 32);
static_assert(offsetof(spi_ioc_transfer, tx_buf) == 0);
static_assert(offsetof(spi_ioc_transfer, rx_buf) == 8);
static_assert(offsetof(spi_ioc_transfer, len) == 16);

// Most architectures (x86, Arm, RISC-V, s390) use the kernel's generic ioctl
// encoding, where the codes are these numbers; powerpc, mips, sparc and alpha
// lay out the direction and size bits differently, and there the header's
// values above are the only truth.
#if _IOC_NONE == 0U && _IOC_WRITE == 1U && _IOC_READ == 2U && _IOC_SIZEBITS == 14 && _IOC_DIRBITS == 2
static_assert(SPI_IOC_RD_MODE32 == 0x80046b05u);
static_assert(SPI_IOC_RD_LSB_FIRST == 0x80016b02u);
static_assert(SPI_IOC_RD_BITS_PER_WORD == 0x80016b03u);
static_assert(SPI_IOC_RD_MAX_SPEED_HZ == 0x80046b04u);
static_assert(SPI_IOC_MESSAGE(2) == 0x40406b00u);
#endif

// Every data buffer holds 32 bytes; no operation asks for or prints more.
inline constexpr std::size_t max_data_bytes = 32;

// Prints "NAME: spi mode 0x.., B bits per word, S Hz max" from four read-only
// queries, or the failure report of the first query that fails.
void dumpstat(const char *name, int fd);

// Sends the command byte 0xAA and clocks in `len` response bytes (at most 32)
// in one SPI message, then prints the response line.
void do_msg(int fd, int len);

// Reads `count` bytes (clamped to 2..32) from the node and prints the read
// line, or reports a short read.
void do_read(int fd, int count);

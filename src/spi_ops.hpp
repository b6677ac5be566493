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
// its user-space header. Pin them here so that a wrong header or a target with
// an unusual ioctl encoding fails the build instead of misbehaving on a board.
static_assert(SPI_IOC_RD_MODE32 == 0x80046b05u);
static_assert(SPI_IOC_RD_LSB_FIRST == 0x80016b02u);
static_assert(SPI_IOC_RD_BITS_PER_WORD == 0x80016b03u);
static_assert(SPI_IOC_RD_MAX_SPEED_HZ == 0x80046b04u);
static_assert(SPI_IOC_MESSAGE(2) == 0x40406b00u);
static_assert(sizeof(spi_ioc_transfer) == 32);
static_assert(offsetof(spi_ioc_transfer, tx_buf) == 0);
static_assert(offsetof(spi_ioc_transfer, rx_buf) == 8);
static_assert(offsetof(spi_ioc_transfer, len) == 16);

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

#include "spi_ops.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace {

using data_buffer = std::array<std::uint8_t, max_data_bytes>;

// " %02x" per byte, then the newline that ends the line (also when there
// are no bytes at all).
void dump_bytes(const std::uint8_t *bytes, std::size_t count)
{
	for (std::size_t i = 0; i < count; i++)
		std::printf(" %02x", bytes[i]);
	std::putchar('\n');
}

// ioctl(fd, Request, &arg), with arg's size checked against the size the
// request code carries, which is how many bytes the kernel reads or writes
// there. A wider variable would still build and print right on a
// little-endian board, where the kernel's one byte lands in its low byte,
// and print nonsense on a big-endian one such as s390x, where it lands in
// the high byte: the cross builds of every architecture catch it here.
template <unsigned long Request, typename T>
int spi_ioctl(int fd, T &arg)
{
	static_assert(sizeof(T) == _IOC_SIZE(Request),
		      "the argument's size differs from the one in the request code");
	return ioctl(fd, Request, &arg);
}

} // namespace

void dumpstat(const char *name, int fd)
{
	std::uint32_t mode = 0;
	std::uint8_t lsb = 0;
	std::uint8_t bits = 0;
	std::uint32_t speed = 0;

	// Fixed order; the first failure ends the report with no partial line.
	if (spi_ioctl<SPI_IOC_RD_MODE32>(fd, mode) < 0) {
		std::perror("SPI rd_mode");
		return;
	}
	if (spi_ioctl<SPI_IOC_RD_LSB_FIRST>(fd, lsb) < 0) {
		std::perror("SPI rd_lsb_fist");
		return;
	}
	if (spi_ioctl<SPI_IOC_RD_BITS_PER_WORD>(fd, bits) < 0) {
		std::perror("SPI bits_per_word");
		return;
	}
	if (spi_ioctl<SPI_IOC_RD_MAX_SPEED_HZ>(fd, speed) < 0) {
		std::perror("SPI max_speed_hz");
		return;
	}

	std::printf("%s: spi mode 0x%x, %u bits %sper word, %u Hz max\n", name,
		    static_cast<unsigned>(mode), static_cast<unsigned>(bits),
		    lsb ? "(lsb first) " : "", static_cast<unsigned>(speed));
}

void do_msg(int fd, int len)
{
	std::array<spi_ioc_transfer, 2> xfer{};
	data_buffer buf{};

	std::uint32_t count = static_cast<std::uint32_t>(len);
	if (count > max_data_bytes)
		count = max_data_bytes;

	// One message of two transfers: the command byte out, then the response
	// in. cs_change stays 0, so the device stays selected from the command
	// to the response, which is what a command-and-response peripheral
	// needs. speed_hz and bits_per_word stay 0: the device's own settings.
	buf[0] = 0xaa;
	xfer[0].tx_buf = reinterpret_cast<std::uintptr_t>(buf.data());
	xfer[0].len = 1;
	// No tx_buf on the second transfer: the driver shifts out zeros while
	// the response overwrites the buffer from its first byte on.
	xfer[1].rx_buf = reinterpret_cast<std::uintptr_t>(buf.data());
	xfer[1].len = count;

	// The array is the two records, back to back, as the kernel reads them.
	int status = spi_ioctl<SPI_IOC_MESSAGE(2)>(fd, xfer);
	if (status < 0) {
		std::perror("SPI_IOC_MESSAGE");
		return;
	}

	std::printf("response(%2d, %2d): ", static_cast<int>(count), status);
	dump_bytes(buf.data(), count);
}

void do_read(int fd, int count)
{
	// A read line always shows two bytes in its header, so read at least two.
	if (count < 2)
		count = 2;
	else if (count > static_cast<int>(max_data_bytes))
		count = max_data_bytes;

	data_buffer buf{};
	ssize_t status = read(fd, buf.data(), static_cast<std::size_t>(count));
	if (status < 0) {
		std::perror("read");
		return;
	}
	if (status != count) {
		std::fwrite("short read\n", 1, 11, stderr);
		return;
	}

	std::printf("read(%2d, %2d): %02x %02x,", count, static_cast<int>(status),
		    buf[0], buf[1]);
	dump_bytes(buf.data() + 2, static_cast<std::size_t>(count) - 2);
}

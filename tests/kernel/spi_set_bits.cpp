// spi_set_bits NODE BITS: sets the word size of the SPI device behind a
// spidev node. The setting stays with the device after the node is closed,
// so that the next program opening it works with words of that size.
// Built for the emulated boards, where the kernel test puts it next to
// spidiag.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fputs("usage: spi_set_bits /dev/spidevB.D BITS\n", stderr);
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		std::perror("open");
		return 1;
	}
	auto bits = static_cast<std::uint8_t>(std::atoi(argv[2]));
	if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
		std::perror("SPI_IOC_WR_BITS_PER_WORD");
		return 1;
	}
	close(fd);
	return 0;
}

// spidiag: show the settings of one spidev node and, on request, do one
// command-and-response transfer and one plain read on it.
#include "spi_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void print_usage(const char *name)
{
	std::fprintf(stderr, "usage: %s [-h] [-m N] [-r N] /dev/spidevB.D\n", name);
}

// atoi as glibc does it on a 64-bit system, spelled out so that every libc
// and word size gives the same count: strtoll's saturated 64-bit value, of
// which the low 32 bits are read as signed. So 2^32+3 asks for 3, and 2^31
// (and anything of 2^63 or more) comes out negative and is refused.
std::int32_t parse_count(const char *text)
{
	long long wide = std::strtoll(text, nullptr, 10);
	return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
}

} // namespace

int main(int argc, char **argv)
{
	// Without even a program name (or with an empty one) say what we are.
	const char *name = (argc > 0 && argv[0] && argv[0][0]) ? argv[0] : "spidiag";
	std::int32_t msg_len = 0;
	std::int32_t read_count = 0;

	// 1. Options. -h and every usage error end the run before anything is
	//    opened; getopt has already complained about bad options itself.
	int opt;
	while ((opt = getopt(argc, argv, "hm:r:v")) != -1) {
		switch (opt) {
		case 'm':
			msg_len = parse_count(optarg);
			if (msg_len < 0) {
				print_usage(name);
				return 1;
			}
			break;
		case 'r':
			read_count = parse_count(optarg);
			if (read_count < 0) {
				print_usage(name);
				return 1;
			}
			break;
		case 'v':
			break;
		default: // -h, an unknown option or a missing argument
			print_usage(name);
			return 1;
		}
	}

	// 2. Exactly one operand: the device node.
	if (argc != optind + 1) {
		print_usage(name);
		return 1;
	}
	const char *path = argv[optind];

	// 3. Open it read-write: the queries read, the transfer and read clock
	//    the bus.
	int fd = open(path, O_RDWR);
	if (fd < 0) {
		std::perror("open");
		return 1;
	}

	// 4. The operations, always in this order, whatever the order of the
	//    options. Each reports its own failure and the run goes on. Counts
	//    are clamped by the operation that uses them.
	dumpstat(path, fd);
	if (msg_len != 0)
		do_msg(fd, msg_len);
	if (read_count != 0)
		do_read(fd, read_count);

	// 5. Done. stdout is flushed by exit; a failed write there is not ours
	//    to report and does not change the status (a pipe whose reader has
	//    gone ends the run by SIGPIPE instead, as it ends any command).
	close(fd);
	return 0;
}

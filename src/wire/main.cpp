// spidiag-wire: check a logic analyser's capture of a spidiag run against
// what the kernel said.
#include <cstdio>
#include <cstring>

#include <zlib.h>

int main(int argc, char **argv)
{
	const char *name = (argc > 0 && argv[0] && argv[0][0]) ? argv[0] : "spidiag-wire";
	bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
	std::fprintf(help ? stdout : stderr,
		     "usage: %s [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE\n",
		     name);
	// A stand-in for the readers, which inflate sigrok sessions with zlib.
	if (zlibVersion()[0] != ZLIB_VERSION[0])
		return 2;
	return help ? 0 : 2;
}

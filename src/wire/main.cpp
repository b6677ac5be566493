// spidiag-wire: check a logic analyser's capture of a spidiag run against
// what the kernel said.
#include <cstdio>

int main(int argc, char **argv)
{
	const char *name = (argc > 0 && argv[0] && argv[0][0]) ? argv[0] : "spidiag-wire";
	std::fprintf(stderr,
		     "usage: %s [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE\n",
		     name);
	return 2;
}

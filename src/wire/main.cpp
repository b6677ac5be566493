// spidiag-wire: check a logic analyser's capture of a spidiag run against
// what the kernel said.
#include "capture.hpp"
#include "expect.hpp"
#include "wire.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char usage_line[] =
	"usage: %s [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE\n";

const char help_text[] =
	"Read a logic analyser's capture of a spidiag run and say what the wire shows,\n"
	"in spidiag's own words: the SPI mode bits, the word size, the clock rate and\n"
	"the bytes on MOSI and MISO of each selection.\n"
	"\n"
	"CAPTURE is a file, recognised by its content:\n"
	"  VCD                (sigrok-cli -O vcd, PulseView, GTKWave, scripts/demo --vcd)\n"
	"  sigrok session     (.sr: sigrok-cli -O srzip, PulseView's \"Save\")\n"
	"  CSV                (sigrok-cli -O csv, with or without a time column;\n"
	"                      Saleae Logic 2's export, one row per change)\n"
	"\n"
	"Options:\n"
	"  --cs NAME      the chip select is the capture's line NAME\n"
	"  --clk NAME     the clock is line NAME\n"
	"  --mosi NAME    MOSI (the controller's output) is line NAME\n"
	"  --miso NAME    MISO (the device's output) is line NAME\n"
	"  --expect FILE  compare with what spidiag printed on the same run (its\n"
	"                 standard output; - reads standard input), field by field\n"
	"  -h, --help     show this help and exit\n"
	"\n"
	"Lines not named are found by their conventional names (cs, cs#, ncs, ss,\n"
	"csn, ...; sclk, clk, sck; mosi, copi; miso, cipo), else by behaviour: the\n"
	"clock toggles in bursts, chip select holds a level between the bursts and\n"
	"changes around each, MOSI carries spidiag's command 0xaa at the start of\n"
	"the first selection, MISO is the data line left.\n"
	"\n"
	"Output: one line per line taken and why; the settings line\n"
	"  CAPTURE: spi mode 0xN, B bits [(lsb first) ]per word, R Hz\n"
	"(CPHA 0x1 from the clock edge the data change on, CPOL 0x2 from where the\n"
	"clock rests between words and at each selection's end, CS_HIGH 0x4 from chip\n"
	"select's level while the clock runs, LSB_FIRST 0x8 when a 0xaa on MOSI shows\n"
	"the bit order, else a line \"bit order: cannot tell\"; the word size from the\n"
	"pauses between words, else 8; the rate as the median clock period inside\n"
	"words, \"rate unknown\" when the capture has no real times); then one line\n"
	"per selection, \"selection N: mosi aa 00 ..., miso 00 16 ...\", words wider\n"
	"than 8 bits low byte first, a word cut short as \" (+N bits)\", a selection\n"
	"cut off by the capture's start or end as \"selection N: incomplete\".\n"
	"With --expect, one line per field: \"same: ...\", \"differs: ...\" or\n"
	"\"cannot tell: ...\".\n"
	"\n"
	"Limits: at most 64 lines; VCD lines of at most 1 MiB and 4096 signals\n"
	"declared; CSV lines of at most 64 KiB; sigrok sessions with sample units of\n"
	"at most 8 bytes; sampled captures need at least 4 samples in a clock's half\n"
	"period. Memory stays within 64 MB whatever the capture's length.\n"
	"\n"
	"Exit status: 0 decoded (with --expect: everything compared is the same);\n"
	"1 with --expect when something differs; 2 when it cannot tell: bad usage,\n"
	"an unreadable, unknown, corrupt or hostile file, too few samples per clock,\n"
	"no selection found.\n";

// Changes kept for reading the settings (16 bytes each: 4 MiB), plenty
// for the first selections of any spidiag run.
constexpr std::size_t window_changes = 1u << 18;
constexpr std::size_t batch_changes = 4096;

struct Options {
	wire::GivenNames given;
	const char *expect = nullptr;
	const char *capture = nullptr;
};

int say_fault(const char *what, const std::string &text)
{
	std::fflush(stdout);
	if (what)
		std::fprintf(stderr, "spidiag-wire: %s: %s\n", what, text.c_str());
	else
		std::fprintf(stderr, "spidiag-wire: %s\n", text.c_str());
	return 2;
}

// 0: go on; otherwise the exit status + 1.
int parse_options(int argc, char **argv, Options &o)
{
	static const struct option longs[] = {
		{"cs", required_argument, nullptr, 'c'},   {"clk", required_argument, nullptr, 'k'},
		{"mosi", required_argument, nullptr, 'o'}, {"miso", required_argument, nullptr, 'i'},
		{"expect", required_argument, nullptr, 'e'}, {"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0}};
	const char *name = (argc > 0 && argv[0] && argv[0][0]) ? argv[0] : "spidiag-wire";
	int opt;
	while ((opt = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
		switch (opt) {
		case 'c':
			o.given.name[wire::role_cs] = optarg;
			break;
		case 'k':
			o.given.name[wire::role_clk] = optarg;
			break;
		case 'o':
			o.given.name[wire::role_mosi] = optarg;
			break;
		case 'i':
			o.given.name[wire::role_miso] = optarg;
			break;
		case 'e':
			o.expect = optarg;
			break;
		case 'h':
			std::printf(usage_line, name);
			std::fputs(help_text, stdout);
			return 1;
		default:
			std::fprintf(stderr, usage_line, name);
			return 3;
		}
	}
	if (optind != argc - 1) {
		std::fprintf(stderr, usage_line, name);
		return 3;
	}
	o.capture = argv[optind];
	for (int a = 0; a < wire::role_count; a++)
		for (int b = a + 1; b < wire::role_count; b++)
			if (o.given.name[a] && o.given.name[b] && std::strcmp(o.given.name[a], o.given.name[b]) == 0) {
				std::fprintf(stderr, "spidiag-wire: --%s and --%s name the same line \"%s\"\n",
					     wire::role_names[a], wire::role_names[b], o.given.name[a]);
				return 3;
			}
	return 0;
}

const char *missing_consequence(int role)
{
	switch (role) {
	case wire::role_cs:
		return "no selection can be told";
	case wire::role_clk:
		return "no bit can be told";
	case wire::role_mosi:
		return "the bytes spidiag sent cannot be told";
	default:
		return "the bytes the device sent cannot be told";
	}
}

void print_roles(const wire::Capture &capture, const wire::Settings &s)
{
	for (int r = 0; r < wire::role_count; r++) {
		if (s.line[r] >= 0)
			std::printf("%s is \"%s\" (%s)\n", wire::role_names[r],
				    capture.names[static_cast<std::size_t>(s.line[r])].c_str(), s.why[r].c_str());
		else
			std::printf("%s is missing (%s): %s\n", wire::role_names[r],
				    s.why[r].empty() ? "no line behaves as one" : s.why[r].c_str(),
				    missing_consequence(r));
	}
}

void print_settings(const char *capture, const wire::Settings &s)
{
	unsigned mode = (s.cpha ? 0x1u : 0) | (s.cpol ? 0x2u : 0) | (s.cs_high ? 0x4u : 0) |
			(s.lsb_first == 1 ? 0x8u : 0);
	std::printf("%s: spi mode 0x%x, %u bits %sper word, ", capture, mode, s.bits,
		    s.lsb_first == 1 ? "(lsb first) " : "");
	if (s.rate > 0)
		std::printf("%llu Hz\n", static_cast<unsigned long long>(std::llround(s.rate)));
	else
		std::printf("rate unknown (%s)\n", s.no_rate_reason.c_str());
	if (s.lsb_first < 0)
		std::printf("bit order: cannot tell (%s)\n", s.bit_order_note.c_str());
	if (!s.cpha_shown)
		std::printf("clock phase: cannot tell (%s): CPHA taken as 0\n", s.cpha_note.c_str());
}

int open_file(const char *path)
{
	int fd;
	do
		fd = open(path, O_RDONLY | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		wire::fail("cannot open: %s", std::strerror(errno));
	return fd;
}

wire::Expected read_expect_file(const char *path)
{
	int fd = std::strcmp(path, "-") == 0 ? 0 : open_file(path);
	wire::FileInput input(fd);
	wire::Expected e = wire::read_expected(input);
	if (fd != 0)
		close(fd);
	return e;
}

int run(const Options &o)
{
	wire::Expected expected;
	if (o.expect) {
		try {
			expected = read_expect_file(o.expect);
		} catch (const wire::Fault &f) {
			return say_fault(o.expect, f.what);
		}
	}
	try {
		int fd = open_file(o.capture);
		wire::FileInput input(fd);
		std::unique_ptr<wire::Capture> capture = wire::open_capture(input);

		std::vector<wire::Change> window;
		window.reserve(window_changes);
		bool all = false;
		std::vector<wire::Change> batch(batch_changes);
		while (window.size() < window_changes) {
			std::size_t want = std::min(batch_changes, window_changes - window.size());
			std::size_t n = capture->read(batch.data(), want);
			if (n == 0) {
				all = true;
				break;
			}
			window.insert(window.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
		}
		if (window.empty())
			wire::fail("the capture holds no samples");
		unsigned hint = expected.have_settings ? expected.bits : 0;
		wire::Settings s = wire::infer_settings(*capture, window, all, o.given, hint);
		print_roles(*capture, s);
		if (s.line[wire::role_cs] < 0 || s.line[wire::role_clk] < 0)
			wire::fail("no selection found: %s", s.line[wire::role_clk] < 0
								  ? "no line toggles as a clock"
								  : "no line holds a level as a chip select does");
		print_settings(o.capture, s);

		wire::Decoder decoder(s, stdout);
		decoder.feed(window.data(), window.size());
		window.clear();
		window.shrink_to_fit();
		if (!all)
			while (std::size_t n = capture->read(batch.data(), batch.size()))
				decoder.feed(batch.data(), n);
		decoder.finish();
		close(fd);
		if (decoder.selections() == 0)
			wire::fail("no selection found");
		if (!o.expect)
			return 0;
		return wire::compare(expected, s, decoder, stdout);
	} catch (const wire::Fault &f) {
		return say_fault(o.capture, f.what);
	} catch (const std::bad_alloc &) {
		return say_fault(o.capture, "out of memory");
	}
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	int status = parse_options(argc, argv, o);
	if (status)
		return status - 1;
	status = run(o);
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "spidiag-wire: standard output: %s\n", std::strerror(errno));
		return 2;
	}
	return status;
}

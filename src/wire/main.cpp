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

// Runs the tool from its command line to its exit status. main has parse_options fill an Options;
// run then reads the --expect file if one is given, opens the capture and takes its first changes
// as a window. Line roles and bus settings are inferred from that window and printed; after that
// the same window and the changes behind it go to the decoder, so the capture is read once, front
// to back. With --expect the decoder's findings are compared with the expected ones at the end.
// Faults thrown on the way become one line on standard error and status 2.
const char help_text[] =
	"Read a logic analyser's capture of a spidiag run and say what the wire shows,\n"
	"in spidiag's own words: the SPI mode bits, the word size, the clock rate and\n"
	"the bytes on MOSI and MISO of each selection; with --expect, compare that with\n"
	"what spidiag printed on the same run.\n"
	"\n"
	"CAPTURE is a file, its format told by its content, not its name:\n"
	"  VCD              sigrok-cli -O vcd, PulseView, GTKWave, scripts/demo --vcd\n"
	"  sigrok session   .sr: sigrok-cli -O srzip, PulseView's Save\n"
	"  CSV              sigrok-cli -O csv (with or without its time column), or\n"
	"                   Saleae Logic 2's export (\"Time [s],Channel 0,...\", a row\n"
	"                   per change)\n"
	"\n"
	"Options:\n"
	"  --cs NAME      chip select is the capture's line NAME\n"
	"  --clk NAME     the clock is line NAME\n"
	"  --mosi NAME    MOSI (the controller's output) is line NAME\n"
	"  --miso NAME    MISO (the device's output) is line NAME\n"
	"  --expect FILE  compare with spidiag's standard output of the same run\n"
	"                 (FILE - : standard input); lines other than its settings,\n"
	"                 response and read lines are ignored\n"
	"  -h, --help     show this help and exit\n"
	"\n"
	"Lines not named are taken by their conventional names (cs, cs#, ncs, ss,\n"
	"csn, ce, ... with or without a number; sclk, clk, sck; mosi, copi; miso,\n"
	"cipo; case and punctuation ignored), else by behaviour: the clock toggles\n"
	"in bursts, chip select holds a level between the bursts and changes around\n"
	"each, MOSI carries spidiag's command 0xaa at the start of the first\n"
	"selection, MISO is the data line left.\n"
	"\n"
	"Output, on standard output:\n"
	"  one line per role: ROLE is \"NAME\" (why), or ROLE is missing (why): ...\n"
	"  CAPTURE: spi mode 0xN, B bits [(lsb first) ]per word, R Hz\n"
	"    CPHA 0x1: the data change on the clock's leading edge, are sampled on\n"
	"      its trailing one;\n"
	"    CPOL 0x2: where the clock rests between words and at each selection's\n"
	"      end (not before the first selection: spi-gpio moves the clock to its\n"
	"      idle level only after selecting);\n"
	"    CS_HIGH 0x4: chip select is high while the clock runs;\n"
	"    LSB_FIRST 0x8: a 0xaa on MOSI came lowest bit first. Where no 0xaa shows\n"
	"      the bit order, 0x8 is left out and \"bit order: cannot tell (...)\"\n"
	"      follows; where no data line changes, \"clock phase: cannot tell\";\n"
	"    B: the clocks between pauses; without pauses, 8 (or spidev's word size\n"
	"      from --expect when every selection's clocks are a multiple of it);\n"
	"    R: the median clock period inside words, or \"rate unknown (the capture\n"
	"      has no real times)\" for a capture of one tick per level change, or\n"
	"      without a time base;\n"
	"  selection N: mosi aa 00 ..., miso 00 16 ...\n"
	"    one line per selection, from chip select's assertion to its release;\n"
	"    words wider than 8 bits low byte first, as a little-endian program's\n"
	"    buffer holds them; a word cut short ends the line as \" (+N bits)\";\n"
	"    a selection the capture starts or ends inside is\n"
	"    \"selection N: incomplete (...)\"; at most 1 MiB is shown of each;\n"
	"  with --expect, one line per field compared, \"same: ...\", \"differs: ...\"\n"
	"  or \"cannot tell: ...\": CPHA, CPOL, CS_HIGH, LSB_FIRST, the word size,\n"
	"  the clock against spidev's maximum (1% of slack), the command 0xaa and\n"
	"  the response in one selection, the read in a selection of its own, and\n"
	"  the bytes spidiag printed against MISO's (the response's after the byte\n"
	"  clocked in with 0xaa).\n"
	"\n"
	"A clock pulse of one sample in a sampled capture (sigrok session, CSV of\n"
	"samples) is taken for a glitch; such a capture needs at least 4 samples in\n"
	"the clock's half period.\n"
	"\n"
	"Limits (beyond them the file is refused): at most 64 lines; VCD: lines of\n"
	"at most 1 MiB, 4096 signals declared, times below 2^63 that never go\n"
	"backwards; CSV: lines of at most 64 KiB; sigrok session: a plain zip (not\n"
	"zip64) with a central directory of at most 8 MiB, a metadata of at most\n"
	"64 KiB, samples of 1 to 8 bytes, and no entry claiming more than deflate\n"
	"can give from its size (nor inflating to more than it claims). Memory stays\n"
	"within 64 MB whatever the capture's length: it is read as a stream.\n"
	"\n"
	"Exit status: 0 decoded (with --expect: everything compared is the same);\n"
	"1 with --expect when something differs; 2 when it cannot tell: bad usage,\n"
	"an unreadable, unknown, corrupt or hostile file, too few samples per clock,\n"
	"no selection found, or with --expect nothing that could be compared.\n"
	"Faults are said in one line on standard error: \"spidiag-wire: ...\".\n";

// Changes kept for reading the settings (16 bytes each: 4 MiB), plenty
// for the first selections of any spidiag run.
constexpr std::size_t window_changes = 1u << 18;
// The unit of reading, both while the window fills and for the rest of the capture; 64 batches
// make up a full window.
constexpr std::size_t batch_changes = 4096;

// What the command line asked for. The strings point into argv and are not copied; a null pointer
// means the option was not given.
struct Options {
	wire::GivenNames given;
	const char *expect = nullptr;
	const char *capture = nullptr;
};

// Reports a fault and returns the exit status for it, so callers can return its result directly.
// `what` names the file concerned and may be null, which drops that part of the line.
int say_fault(const char *what, const std::string &text)
{
	// Roles, settings or selections may already wait in stdout's buffer; flushing first puts them
	// ahead of the fault when both streams go to the same place.
	std::fflush(stdout);
	if (what)
		std::fprintf(stderr, "spidiag-wire: %s: %s\n", what, text.c_str());
	else
		std::fprintf(stderr, "spidiag-wire: %s\n", text.c_str());
	return 2;
}

const char usage_words[] =
	"[--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE";

// Bad usage: one line, what is wrong and the usage.
int usage_fault(const std::string &what)
{
	// Status 2 for bad usage, returned as 3 because parse_options gives its caller the status plus
	// one.
	std::fprintf(stderr, "spidiag-wire: %s (usage: spidiag-wire %s)\n", what.c_str(), usage_words);
	return 3;
}

// 0: go on; otherwise the exit status + 1.
int parse_options(int argc, char **argv, Options &o)
{
	// The letters are just codes for the switch below. The short option string holds h alone, so
	// -c is an unknown option although --cs exists.
	static const struct option longs[] = {
		{"cs", required_argument, nullptr, 'c'},   {"clk", required_argument, nullptr, 'k'},
		{"mosi", required_argument, nullptr, 'o'}, {"miso", required_argument, nullptr, 'i'},
		{"expect", required_argument, nullptr, 'e'}, {"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0}};
	const char *name = (argc > 0 && argv[0] && argv[0][0]) ? argv[0] : "spidiag-wire";
	opterr = 0; // the faults are said here, in one line each
	int opt;
	// The leading ':' makes getopt_long return ':' for a missing value and '?' for an unknown
	// option, which lets the two be told apart in the fault.
	while ((opt = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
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
			std::printf("usage: %s %s\n", name, usage_words);
			std::fputs(help_text, stdout);
			// Exit status 0, plus one: help ends the run but is a success.
			return 1;
		case ':':
			return usage_fault(std::string("option ") + argv[optind - 1] + " needs a value");
		default:
			// optopt holds the letter of an unknown short option. For an unknown long one it is 0,
			// and the whole word just passed, argv[optind - 1], is quoted instead.
			if (optopt)
				return usage_fault(std::string("unknown option -") + static_cast<char>(optopt));
			return usage_fault(std::string("unknown option ") + argv[optind - 1]);
		}
	}
	// optind is now the index of the first argument that is not an option; exactly one has to be
	// left.
	if (optind == argc)
		return usage_fault("no CAPTURE given");
	if (optind < argc - 1)
		return usage_fault(std::string("one CAPTURE only, not also \"") + argv[optind + 1] + "\"");
	o.capture = argv[optind];
	// Two roles on one line would make the decoding meaningless. Each pair is compared once, and
	// just where both names were given: roles left to inference are not known yet.
	for (int a = 0; a < wire::role_count; a++)
		for (int b = a + 1; b < wire::role_count; b++)
			if (o.given.name[a] && o.given.name[b] && std::strcmp(o.given.name[a], o.given.name[b]) == 0)
				return usage_fault(std::string("--") + wire::role_names[a] + " and --" + wire::role_names[b] +
						   " name the same line \"" + o.given.name[a] + "\"");
	return 0;
}

// The end of the "is missing" line for a role: what the output will lack without it. The default
// case serves MISO.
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

// Prints one line per role with the reason for the choice. A negative s.line[r] means no line was
// found; otherwise it is an index into the capture's names.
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

// Prints the settings line, then a line for whatever the capture could not show, so that a bit
// left at 0 for lack of evidence is not taken for a finding.
void print_settings(const char *capture, const wire::Settings &s)
{
	// The mode bits are put together as spidiag shows them: CPHA and CPOL both set give 0x3, and
	// chip select high on top gives 0x7. lsb_first has three states, and 0x8 is set for 1 alone; a
	// negative value means unknown and is explained below.
	unsigned mode = (s.cpha ? 0x1u : 0) | (s.cpol ? 0x2u : 0) | (s.cs_high ? 0x4u : 0) |
			(s.lsb_first == 1 ? 0x8u : 0);
	std::printf("%s: spi mode 0x%x, %u bits %sper word, ", capture, mode, s.bits,
		    s.lsb_first == 1 ? "(lsb first) " : "");
	// A rate of 0 stands for unknown, with the reason in no_rate_reason. A known one is rounded to
	// whole hertz, so 999999.6 prints as 1000000.
	if (s.rate > 0)
		std::printf("%llu Hz\n", static_cast<unsigned long long>(std::llround(s.rate)));
	else
		std::printf("rate unknown (%s)\n", s.no_rate_reason.c_str());
	if (s.lsb_first < 0)
		std::printf("bit order: cannot tell (%s)\n", s.bit_order_note.c_str());
	if (!s.cpha_shown)
		std::printf("clock phase: cannot tell (%s): CPHA taken as 0\n", s.cpha_note.c_str());
}

// Opens a file for reading, trying again when a signal interrupts the call. The caller owns the
// descriptor; failure leaves as a Fault without the path, which say_fault adds.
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

// The capture's first changes, kept to read the settings from; `all` when
// they are the whole capture.
std::vector<wire::Change> read_window(wire::Capture &capture, bool &all)
{
	// Allocated at full size once, so reads go straight into place and memory does not grow with
	// the capture.
	std::vector<wire::Change> window(window_changes);
	std::size_t have = 0;
	all = false;
	while (have < window_changes) {
		std::size_t n = capture.read(window.data() + have, std::min(batch_changes, window_changes - have));
		// A read may return fewer changes than asked for, and that is not the end: 0 alone is. A
		// capture of exactly 262144 changes therefore leaves `all` false, and decode finds the end
		// with its next read.
		if (n == 0) {
			all = true;
			break;
		}
		have += n;
	}
	window.resize(have);
	return window;
}

// The window, then the rest of the capture a batch at a time.
void decode(wire::Capture &capture, std::vector<wire::Change> &window, bool all, wire::Decoder &decoder)
{
	// The window goes first because its changes have already been taken from the capture and
	// cannot be read from it again.
	decoder.feed(window.data(), window.size());
	if (!all) {
		// The window's memory serves as the batch.
		window.resize(batch_changes);
		// Each batch overwrites the one before, so feed has to be done with the changes when it
		// returns.
		while (std::size_t n = capture.read(window.data(), window.size()))
			decoder.feed(window.data(), n);
	}
	// Comes after the last change in either case, also when the window was the whole capture.
	decoder.finish();
}

// Reads what spidiag printed, from a file or from standard input. A Fault passes through to run,
// which names the path.
wire::Expected read_expect_file(const char *path)
{
	// "-" selects descriptor 0, which was not opened here and so is not closed below.
	int fd = std::strcmp(path, "-") == 0 ? 0 : open_file(path);
	wire::FileInput input(fd);
	wire::Expected e = wire::read_expected(input);
	if (fd != 0)
		close(fd);
	return e;
}

// Does the work and returns the exit status. Each stage has its own file to name in a fault, hence
// the two try blocks.
int run(const Options &o)
{
	wire::Expected expected;
	// Read before the capture because its word size is a hint for infer_settings.
	if (o.expect) {
		try {
			expected = read_expect_file(o.expect);
		} catch (const wire::Fault &f) {
			return say_fault(o.expect, f.what);
		}
	}
	try {
		int fd = open_file(o.capture);
		// Declared before `capture` so that it is destroyed after it: the reader goes on taking
		// its bytes from this object while the capture is decoded.
		wire::FileInput input(fd);
		std::unique_ptr<wire::Capture> capture = wire::open_capture(input);

		bool all = false;
		std::vector<wire::Change> window = read_window(*capture, all);
		if (window.empty())
			wire::fail("the capture holds no samples");
		// 0 means no hint: either --expect was not given or its text held no settings line.
		unsigned hint = expected.have_settings ? expected.bits : 0;
		wire::Settings s = wire::infer_settings(*capture, window, o.given, hint);
		// Printed before the check below, so that a run failing for lack of a line still shows
		// which roles were found and why.
		print_roles(*capture, s);
		// Chip select and clock are indispensable, while a missing data line just costs its bytes.
		// When both are missing, the clock is the one named.
		if (s.line[wire::role_cs] < 0 || s.line[wire::role_clk] < 0)
			wire::fail("no selection found: %s", s.line[wire::role_clk] < 0
								  ? "no line toggles as a clock"
								  : "no line holds a level as a chip select does");
		print_settings(o.capture, s);

		wire::Decoder decoder(s, stdout);
		decode(*capture, window, all, decoder);
		close(fd);
		// Known just now, after the whole capture has gone through the decoder.
		if (decoder.selections() == 0)
			wire::fail("no selection found");
		if (!o.expect)
			return 0;
		// The comparison sets the status here; without --expect, a decoded capture is enough for
		// 0.
		return wire::compare(expected, s, decoder, stdout);
	} catch (const wire::Fault &f) {
		return say_fault(o.capture, f.what);
	} catch (const std::bad_alloc &) {
		return say_fault(o.capture, "out of memory");
	}
}

} // namespace

// Turns the results of parse_options and run into the process's exit status.
int main(int argc, char **argv)
{
	Options o;
	int status = parse_options(argc, argv, o);
	// Takes the added one off again: 1 after help becomes 0, 3 after bad usage becomes 2.
	if (status)
		return status - 1;
	status = run(o);
	// Buffered output can fail as late as this flush, for instance on a full disk. Lost results
	// must not end in status 0 or 1, so the run's own status is overridden.
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "spidiag-wire: standard output: %s\n", std::strerror(errno));
		return 2;
	}
	return status;
}

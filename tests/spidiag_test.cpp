// End-to-end cases: the real spidiag binary against a scripted spidev node.
// Each case gives the command line, what the device answers, and the exact
// stdout, stderr, exit status and calls on the node that must result.
#include "fake_spidev.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Every field but the name has a default, so a table row spells out only what differs from a run
// that prints nothing, makes no calls and exits with 0. A field left out is still checked: a row
// without .err expects stderr to be empty. The rows use designated initializers, which must follow
// the order of declaration, so moving a field here breaks the rows that set it.
struct Case {
	const char *name;
	Lines args = {}; // after the program name
	// Scripts the fake node: stored settings, bytes to answer with, and errors to raise per
	// operation. Rows that leave it alone get the settings printed in the settings string below.
	fake::Device device = {};
	std::string out = {};
	// Stays empty in rows that set merge_stderr, where the reports are expected within out
	// instead.
	std::string err = {};
	// A run ended by a signal is expected as 128 plus the signal number, so SIGPIPE (13) gives
	// 141.
	int status = 0;
	// The calls in the order they must happen. For a path that is not the fake node, such as
	// /dev/null, the rows expect the open alone.
	Lines calls = {};
	// NAME=value entries added to the small fixed environment that the test body builds.
	Lines env = {};
	// With nullptr the args are dropped too, since the test body then passes no arguments at all.
	const char *argv0 = "spidiag"; // nullptr: an empty argument list
	const char *stdout_to = "";    // a path, or "" to capture
	bool merge_stderr = false;
	bool stdout_unread_pipe = false; // stdout is a pipe whose reader has gone
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it, a failure would show the parameter as a dump of raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The text for a tool called as plain spidiag, which is also what an empty argument list must
// give. A row with another argv0 writes out its own line.
const std::string usage = "usage: spidiag [-h] [-m N] [-r N] /dev/spidevB.D\n";
// What a successful run prints first for /dev/spidev0.1 when the device keeps its default
// settings. This string and the ones around it are used while the tables further down are being
// initialized. Within one source file that happens in order of definition, so they must stay above
// the tables.
const std::string settings = "/dev/spidev0.1: spi mode 0x0, 8 bits per word, 1000000 Hz max\n";
const std::string open_node = "open /dev/spidev0.1 flags=O_RDWR";
// In the order the tool must make them. Rows where a query fails index into this list to show
// where the queries stop.
const Lines queries = {"ioctl RD_MODE32", "ioctl RD_LSB_FIRST", "ioctl RD_BITS_PER_WORD",
		       "ioctl RD_MAX_SPEED_HZ"};

// The calls of a run that opens the node: the open, the four queries, then
// `rest` (the message and the read), then the close.
Lines node_calls(const Lines &rest = {})
{
	// For example, node_calls({message(3), read_of(2)}) gives eight entries: the open, four
	// queries, the message, the read and the close. With no argument it gives six.
	Lines calls = {open_node};
	calls.insert(calls.end(), queries.begin(), queries.end());
	calls.insert(calls.end(), rest.begin(), rest.end());
	// The close and all four queries are part of every list built here, so rows for a failed open,
	// an early failed query or a run cut short by a signal write their calls out by hand.
	calls.push_back("close");
	return calls;
}

// The one message spidiag sends: 0xAA out in a transfer of one byte, then
// `len` bytes in, into the same buffer, with every other field zero.
std::string message(int len)
{
	// The length is the one after the tool's limit has been applied: the row that passes -m 100
	// expects message(32).
	return "ioctl MESSAGE(2) tx0=buf rx0=0 len0=1 | tx1=0 rx1=buf len1=" + std::to_string(len) +
	       " | rest=0 | cmd=aa";
}

// The count is what the tool asks for, not what it gets. The short read row supplies three bytes
// and still expects read_of(4), and -r 1 expects read_of(2).
std::string read_of(int count) { return "read " + std::to_string(count); }

// Makes a run of consecutive byte values for the device to answer with. Values wrap after 0xff:
// counting(0xe0, 40) runs from 0xe0 to 0xff and goes on with 0x00 to 0x07.
Bytes counting(int first, int count)
{
	Bytes bytes;
	for (int i = 0; i < count; i++)
		bytes.push_back(static_cast<std::uint8_t>(first + i));
	return bytes;
}

// " 01 02 ..." as the byte dumps print it.
std::string dump(int first, int count)
{
	// Each byte brings its own leading blank. The response rows add one more after the colon,
	// which is why their literal forms show two blanks, as in "):  42".
	std::string text;
	for (int i = 0; i < count; i++) {
		char pair[8];
		// The mask makes values wrap as they do in counting(), so the same arguments describe the
		// same bytes in both. It also keeps each item at three characters and the terminator, well
		// within the buffer.
		std::snprintf(pair, sizeof(pair), " %02x", (first + i) & 0xff);
		text += pair;
	}
	return text;
}

// Empty when this machine's kernel runs the binary under test; otherwise
// why not. An i686 build, for one, needs an x86_64 kernel with IA32
// emulation: without it, exec fails with ENOEXEC.
std::string binary_unrunnable()
{
	// Writable arrays, because posix_spawn takes pointers to non-const char and a string literal
	// does not convert to one.
	char name[] = "spidiag";
	// With -h the tool prints its usage and exits without opening a node, so this probe needs no
	// fake device.
	char help[] = "-h";
	char *argv[] = {name, help, nullptr};
	char *env[] = {nullptr};
	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	// The file actions run in the order they are added: stdout must point to /dev/null before
	// stderr is made a copy of it. Swapped, the usage text, which goes to stderr, would land in
	// the test's own output.
	posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&quiet, 1, 2);
	pid_t pid;
	// A failed exec is posix_spawn's own result.
	const int error = posix_spawn(&pid, SPIDIAG_BINARY, &quiet, nullptr, argv, env);
	posix_spawn_file_actions_destroy(&quiet);
	// posix_spawn returns the error number directly and pid is not usable then, so this path must
	// leave before the waitpid.
	if (error)
		return std::string("this machine cannot run " SPIDIAG_BINARY ": ") + std::strerror(error) +
		       (error == ENOEXEC ? " (a kernel without support for its architecture, "
					   "such as x86_64 without IA32 emulation)"
					 : "");
	// Reaps the child so that no zombie is left. Its exit status is ignored because -h ends with 1
	// by design; the only question here is whether the exec worked.
	waitpid(pid, nullptr, 0);
	return "";
}

// Holds no state: everything that varies between runs comes in through the Case parameter.
class Spidiag : public ::testing::TestWithParam<Case> {};

// Runs one row of the tables. It skips where the machine cannot provide the fake node or run the
// binary, then builds the argument list and environment, runs the tool once and compares
// everything observed with the row.
TEST_P(Spidiag, Run)
{
	// Static, so the check is made once per test process and its answer serves all later rows.
	static const std::string fake_node_unavailable = fake::unavailable();
	if (!fake_node_unavailable.empty())
		GTEST_SKIP() << "skip: no fake node on this machine: " << fake_node_unavailable;
	// Reached only when the fake node is available, so the probe is not spawned on machines where
	// the rows would be skipped anyway.
	static const std::string unrunnable = binary_unrunnable();
	if (!unrunnable.empty())
		GTEST_SKIP() << "skip: " << unrunnable;

	const Case &c = GetParam();
	Lines argv;
	// A null argv0 leaves the list empty, so the tool starts without even its own name.
	if (c.argv0) {
		argv.push_back(c.argv0);
		argv.insert(argv.end(), c.args.begin(), c.args.end());
	}
	fake::Options options;
	// Starts from a fixed environment rather than the caller's. A POSIXLY_CORRECT set in the
	// caller's shell would otherwise stop option parsing at the node and fail rows such as
	// OptionsAfterTheNode.
	options.env = {"PATH=/usr/bin:/bin"};
	// The sanitizer settings are the exception: they are passed on when set, so that a binary
	// built with sanitizers follows the caller's choices.
	for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
		if (const char *value = std::getenv(name))
			options.env.push_back(std::string(name) + "=" + value);
	options.env.insert(options.env.end(), c.env.begin(), c.env.end());
	options.stdout_path = c.stdout_to;
	options.merge_stderr = c.merge_stderr;
	options.stdout_unread_pipe = c.stdout_unread_pipe;

	fake::Result r = fake::run(SPIDIAG_BINARY, argv, c.device, options);

	// ASSERT rather than EXPECT: a reported fault ends the row here, before the comparisons below
	// add failures of their own. Those use EXPECT, so one run shows all the differences at once.
	ASSERT_EQ(r.fault, "");
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	// Compares the whole list in order, so an extra, missing or reordered call fails the row even
	// when the output is right.
	EXPECT_EQ(r.calls, c.calls);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within one instantiation. FourBytes can appear in two tables because each has its own prefix.
std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// Options, operands, count conversion and the run order.
const Case command_line[] = {
	{.name = "NoArguments", .args = {}, .err = usage, .status = 1},
	{.name = "EmptyArgumentListNamesTheTool", .err = usage, .status = 1, .argv0 = nullptr},
	{.name = "UsageShowsTheNameAsCalled", .args = {"-h"},
	 .err = "usage: /usr/local/bin/spidiag [-h] [-m N] [-r N] /dev/spidevB.D\n", .status = 1,
	 .argv0 = "/usr/local/bin/spidiag"},
	{.name = "HelpDoesNotOpenTheNode", .args = {"-h", "/dev/spidev0.1"}, .err = usage,
	 .status = 1},
	{.name = "HelpAfterOtherOptions", .args = {"-m", "4", "/dev/spidev0.1", "-h"}, .err = usage,
	 .status = 1},
	{.name = "TwoOperandsOpenNeither", .args = {"/dev/spidev0.1", "/dev/spidev0.2"},
	 .err = usage, .status = 1},
	{.name = "InvalidOption", .args = {"-x", "/dev/spidev0.1"},
	 .err = "spidiag: invalid option -- 'x'\n" + usage, .status = 1},
	{.name = "InvalidOptionStopsAtOnce", .args = {"-q", "-m", "-1"},
	 .err = "spidiag: invalid option -- 'q'\n" + usage, .status = 1},
	{.name = "MissingLengthArgument", .args = {"/dev/spidev0.1", "-m"},
	 .err = "spidiag: option requires an argument -- 'm'\n" + usage, .status = 1},
	{.name = "MissingCountArgument", .args = {"/dev/spidev0.1", "-r"},
	 .err = "spidiag: option requires an argument -- 'r'\n" + usage, .status = 1},
	{.name = "NegativeLengthRefused", .args = {"-m", "-1", "/dev/spidev0.1"}, .err = usage,
	 .status = 1},
	{.name = "NegativeCountRefused", .args = {"-r", "-1", "/dev/spidev0.1"}, .err = usage,
	 .status = 1},
	{.name = "TwoToThe31IsNegative", .args = {"-m", "2147483648", "/dev/spidev0.1"},
	 .err = usage, .status = 1},
	{.name = "TwoToThe63SaturatesToNegative",
	 .args = {"-r", "9223372036854775808", "/dev/spidev0.1"}, .err = usage, .status = 1},
	{.name = "HugeNumberSaturatesToNegative",
	 .args = {"-m", "123456789012345678901234567890", "/dev/spidev0.1"}, .err = usage,
	 .status = 1},
	{.name = "LengthTakesADashWordAsItsValue", .args = {"-m", "-r", "5", "/dev/spidev0.1"},
	 .err = usage, .status = 1},
	{.name = "NodeOnly", .args = {"/dev/spidev0.1"}, .out = settings, .calls = node_calls()},
	{.name = "ZeroLengthAsksForNothing", .args = {"-m", "0", "-r", "0", "/dev/spidev0.1"},
	 .out = settings, .calls = node_calls()},
	{.name = "NonNumericLengthIsZero", .args = {"-m", "abc", "/dev/spidev0.1"}, .out = settings,
	 .calls = node_calls()},
	{.name = "TwoToThe32KeepsLow32BitsZero", .args = {"-m", "4294967296", "/dev/spidev0.1"},
	 .out = settings, .calls = node_calls()},
	{.name = "BelowInt64MinSaturatesToZero",
	 .args = {"-m", "-99999999999999999999", "/dev/spidev0.1"}, .out = settings,
	 .calls = node_calls()},
	{.name = "TwoToThe32Plus3AsksFor3", .args = {"-m", "4294967299", "/dev/spidev0.1"},
	 .device = {.response = {1, 2, 3}}, .out = settings + "response( 3,  4): " + dump(1, 3) + "\n",
	 .calls = node_calls({message(3)})},
	{.name = "TrailingJunkIgnored", .args = {"-m", "3x", "/dev/spidev0.1"},
	 .device = {.response = {1, 2, 3}}, .out = settings + "response( 3,  4): " + dump(1, 3) + "\n",
	 .calls = node_calls({message(3)})},
	{.name = "PlusSignAccepted", .args = {"-m", "+5", "/dev/spidev0.1"},
	 .device = {.response = counting(1, 5)},
	 .out = settings + "response( 5,  6): " + dump(1, 5) + "\n", .calls = node_calls({message(5)})},
	{.name = "LeadingBlankAccepted", .args = {"-m", " \t5", "/dev/spidev0.1"},
	 .device = {.response = counting(1, 5)},
	 .out = settings + "response( 5,  6): " + dump(1, 5) + "\n", .calls = node_calls({message(5)})},
	{.name = "AttachedArgument", .args = {"-m4", "/dev/spidev0.1"},
	 .device = {.response = counting(1, 4)},
	 .out = settings + "response( 4,  5): " + dump(1, 4) + "\n", .calls = node_calls({message(4)})},
	{.name = "LaterLengthWins", .args = {"-m", "2", "-m", "5", "/dev/spidev0.1"},
	 .device = {.response = counting(1, 5)},
	 .out = settings + "response( 5,  6): " + dump(1, 5) + "\n", .calls = node_calls({message(5)})},
	{.name = "TransferRunsBeforeReadWhateverTheOptionOrder",
	 .args = {"-r", "2", "-m", "3", "/dev/spidev0.1"},
	 .device = {.response = {1, 2, 3}, .read_data = {0x3c, 0x7f}},
	 .out = settings + "response( 3,  4): " + dump(1, 3) + "\n" + "read( 2,  2): 3c 7f,\n",
	 .calls = node_calls({message(3), read_of(2)})},
	{.name = "OptionsAfterTheNode", .args = {"/dev/spidev0.1", "-m", "4"},
	 .device = {.response = counting(1, 4)},
	 .out = settings + "response( 4,  5): " + dump(1, 4) + "\n", .calls = node_calls({message(4)})},
	{.name = "PosixlyCorrectStopsAtTheNode", .args = {"/dev/spidev0.1", "-m", "4"},
	 .err = usage, .status = 1, .env = {"POSIXLY_CORRECT=1"}},
	{.name = "DoubleDashEndsOptions", .args = {"-m", "1", "--", "/dev/spidev0.1"},
	 .device = {.response = {0x42}}, .out = settings + "response( 1,  2):  42\n",
	 .calls = node_calls({message(1)})},
	{.name = "VerboseChangesNothing", .args = {"-v", "-vv", "/dev/spidev0.1", "-v"},
	 .out = settings, .calls = node_calls()},
};
// The number rows expect conversion to 64 bits with saturation, then the low 32 bits read as a
// signed int. 4294967299 is 2^32 + 3 and gives 3; 2147483648 is 2^31 and turns negative.
// 9223372036854775808 saturates to 2^63 - 1, whose low 32 bits are all ones, so it becomes -1 and
// is refused. A number below -2^63 saturates to -2^63, whose low 32 bits are zero, so it asks for
// nothing.
INSTANTIATE_TEST_SUITE_P(CommandLine, Spidiag, ::testing::ValuesIn(command_line), case_name);

// Opening the node and reporting its settings.
const Case settings_report[] = {
	{.name = "OpenFails", .args = {"-m", "4", "-r", "4", "/dev/spidev0.1"},
	 .device = {.open_errno = EACCES}, .err = "open: Permission denied\n", .status = 1,
	 .calls = {open_node}},
	{.name = "MissingNode", .args = {"/nonexistent/spidev9.9"},
	 .err = "open: No such file or directory\n", .status = 1,
	 .calls = {"open /nonexistent/spidev9.9 flags=O_RDWR"}},
	{.name = "LsbFirstSixteenBits", .args = {"/dev/spidev0.1"},
	 .device = {.mode = 3, .lsb_first = 0x80, .bits_per_word = 16, .max_speed_hz = 500000},
	 .out = "/dev/spidev0.1: spi mode 0x3, 16 bits (lsb first) per word, 500000 Hz max\n",
	 .calls = node_calls()},
	{.name = "ModeAboveTheLowByteIsPrintedWhole", .args = {"/dev/spidev0.1"},
	 .device = {.mode = 0x800, .bits_per_word = 255, .max_speed_hz = 0},
	 .out = "/dev/spidev0.1: spi mode 0x800, 255 bits per word, 0 Hz max\n",
	 .calls = node_calls()},
	{.name = "SpeedIsUnsigned", .args = {"/dev/spidev0.1"},
	 .device = {.mode = 0xdeadbeef, .max_speed_hz = 0xffffffff},
	 .out = "/dev/spidev0.1: spi mode 0xdeadbeef, 8 bits per word, 4294967295 Hz max\n",
	 .calls = node_calls()},
	{.name = "RelativePathStaysRelative", .args = {"spidev0.1"}, .device = {.path = "spidev0.1"},
	 .out = "spidev0.1: spi mode 0x0, 8 bits per word, 1000000 Hz max\n",
	 .calls = {"open spidev0.1 flags=O_RDWR", queries[0], queries[1], queries[2], queries[3],
		   "close"}},
	{.name = "ModeQueryFailsAndTheRunGoesOn", .args = {"-m", "1", "-r", "2", "/dev/spidev0.1"},
	 .device = {.ioctl_errno = {{SPI_IOC_RD_MODE32, ENOTTY}}, .response = {0x55},
		    .read_data = {1, 2}},
	 .out = "response( 1,  2):  55\nread( 2,  2): 01 02,\n",
	 .err = "SPI rd_mode: Inappropriate ioctl for device\n",
	 .calls = {open_node, queries[0], message(1), read_of(2), "close"}},
	{.name = "BitOrderQueryFails", .args = {"/dev/spidev0.1"},
	 .device = {.ioctl_errno = {{SPI_IOC_RD_LSB_FIRST, EIO}}},
	 .err = "SPI rd_lsb_fist: Input/output error\n",
	 .calls = {open_node, queries[0], queries[1], "close"}},
	{.name = "WordSizeQueryFails", .args = {"/dev/spidev0.1"},
	 .device = {.ioctl_errno = {{SPI_IOC_RD_BITS_PER_WORD, EINVAL}}},
	 .err = "SPI bits_per_word: Invalid argument\n",
	 .calls = {open_node, queries[0], queries[1], queries[2], "close"}},
	{.name = "SpeedQueryFails", .args = {"/dev/spidev0.1"},
	 .device = {.ioctl_errno = {{SPI_IOC_RD_MAX_SPEED_HZ, ESHUTDOWN}}},
	 .err = "SPI max_speed_hz: Cannot send after transport endpoint shutdown\n",
	 .calls = node_calls()},
};
// A failed open ends the run with status 1 and no close. A failed query is milder: it is reported,
// the remaining queries and the settings line are dropped, and the run goes on to its message and
// read with status 0. SpeedQueryFails can use node_calls() because the speed is the last of the
// four queries.
INSTANTIATE_TEST_SUITE_P(Settings, Spidiag, ::testing::ValuesIn(settings_report), case_name);

// -m: the command-and-response message.
const Case command_and_response[] = {
	{.name = "FourBytes", .args = {"-m", "4", "/dev/spidev0.1"},
	 .device = {.response = {1, 2, 3, 4}, .message_result = 5},
	 .out = settings + "response( 4,  5):  01 02 03 04\n", .calls = node_calls({message(4)})},
	{.name = "ClampedTo32", .args = {"-m", "100", "/dev/spidev0.1"},
	 .device = {.response = counting(0xe0, 40)},
	 .out = settings + "response(32, 33): " + dump(0xe0, 32) + "\n",
	 .calls = node_calls({message(32)})},
	{.name = "OneByte", .args = {"-m", "1", "/dev/spidev0.1"}, .device = {.response = {0xfe}},
	 .out = settings + "response( 1,  2):  fe\n", .calls = node_calls({message(1)})},
	{.name = "NothingStoredShowsTheCommandByte", .args = {"-m", "4", "/dev/spidev0.1"},
	 .out = settings + "response( 4,  5):  aa 00 00 00\n", .calls = node_calls({message(4)})},
	{.name = "ResultPrintedAsReturned", .args = {"-m", "2", "/dev/spidev0.1"},
	 .device = {.response = {0x80, 0xff}, .message_result = 123},
	 .out = settings + "response( 2, 123):  80 ff\n", .calls = node_calls({message(2)})},
	{.name = "MessageFailsAndTheReadStillRuns", .args = {"-m", "4", "-r", "2", "/dev/spidev0.1"},
	 .device = {.ioctl_errno = {{SPI_IOC_MESSAGE(2), EIO}}, .read_data = {0xaa, 0xbb}},
	 .out = settings + "read( 2,  2): aa bb,\n", .err = "SPI_IOC_MESSAGE: Input/output error\n",
	 .calls = node_calls({message(4), read_of(2)})},
};
// In "response( 4,  5)" the first number is the length asked for and the second is the ioctl's
// result, normally one more because the command byte counts too. The command and the response
// share a buffer, so a device that stores nothing leaves aa in front, followed by zeros. A failed
// message prints no response line but keeps status 0.
INSTANTIATE_TEST_SUITE_P(Message, Spidiag, ::testing::ValuesIn(command_and_response), case_name);

// -r: the plain read.
const Case plain_read[] = {
	{.name = "CountBelowTwoReadsTwo", .args = {"-r", "1", "/dev/spidev0.1"},
	 .device = {.read_data = {0x3c, 0x7f, 0x99}}, .out = settings + "read( 2,  2): 3c 7f,\n",
	 .calls = node_calls({read_of(2)})},
	{.name = "FourBytes", .args = {"-r", "4", "/dev/spidev0.1"},
	 .device = {.read_data = {1, 2, 3, 4}}, .out = settings + "read( 4,  4): 01 02, 03 04\n",
	 .calls = node_calls({read_of(4)})},
	{.name = "ClampedTo32", .args = {"-r", "40", "/dev/spidev0.1"},
	 .device = {.read_data = counting(0x70, 40)},
	 .out = settings + "read(32, 32): 70 71," + dump(0x72, 30) + "\n",
	 .calls = node_calls({read_of(32)})},
	{.name = "HighBytesInHeaderAndDump", .args = {"-r", "3", "/dev/spidev0.1"},
	 .device = {.read_data = {0xaa, 0x80, 0xff}}, .out = settings + "read( 3,  3): aa 80, ff\n",
	 .calls = node_calls({read_of(3)})},
	{.name = "ShortRead", .args = {"-r", "4", "/dev/spidev0.1"},
	 .device = {.read_data = {1, 2, 3}}, .out = settings, .err = "short read\n",
	 .calls = node_calls({read_of(4)})},
	{.name = "NothingRead", .args = {"-r", "4", "/dev/spidev0.1"}, .out = settings,
	 .err = "short read\n", .calls = node_calls({read_of(4)})},
	{.name = "ReadFails", .args = {"-r", "4", "/dev/spidev0.1"}, .device = {.read_errno = EIO},
	 .out = settings, .err = "read: Input/output error\n", .calls = node_calls({read_of(4)})},
};
// The read line shows the first two bytes before the comma and the rest as a dump, so a full 32
// bytes are written as 70 71 plus dump(0x72, 30). A count of 1 is raised to 2, which fills that
// header. A short or failed read prints no read line, only a report on stderr, and the status
// stays 0.
INSTANTIATE_TEST_SUITE_P(Read, Spidiag, ::testing::ValuesIn(plain_read), case_name);

// Real files in the node's place, and where the output goes.
const Case output[] = {
	{.name = "DevNullFailsEveryOperation", .args = {"-m", "32", "-r", "32", "/dev/null"},
	 .err = "SPI rd_mode: Inappropriate ioctl for device\n"
		"SPI_IOC_MESSAGE: Inappropriate ioctl for device\n"
		"short read\n",
	 .calls = {"open /dev/null flags=O_RDWR"}},
	{.name = "WriteErrorOnStdoutKeepsStatusZero", .args = {"-m", "4", "-r", "4", "/dev/spidev0.1"},
	 .device = {.read_data = {1, 2, 3, 4}}, .calls = node_calls({message(4), read_of(4)}),
	 .stdout_to = "/dev/full"},
	// stdout is buffered and stderr is not: in one file, a failure report
	// stands before the result lines printed earlier.
	{.name = "FailureReportOvertakesBufferedLines", .args = {"-m", "4", "-r", "2", "/dev/spidev0.1"},
	 .device = {.read_errno = EIO},
	 .out = "read: Input/output error\n" + settings + "response( 4,  5):  aa 00 00 00\n",
	 .calls = node_calls({message(4), read_of(2)}), .merge_stderr = true},
	// A pipe whose reader has gone is no full device: the kernel answers
	// the write with SIGPIPE, whose default action ends the tool, as it
	// ends any command. stdout is written at exit, after the node is
	// closed; a failure report goes out at once, and the run ends there.
	{.name = "StdoutToAPipeWithNoReaderEndsBySigpipe", .args = {"-m", "4", "/dev/spidev0.1"},
	 .status = 128 + SIGPIPE, .calls = node_calls({message(4)}), .stdout_unread_pipe = true},
	{.name = "StderrToAPipeWithNoReaderEndsAtTheFirstReport",
	 .args = {"-m", "1", "-r", "2", "/dev/spidev0.1"},
	 .device = {.ioctl_errno = {{SPI_IOC_RD_MODE32, ENOTTY}}}, .status = 128 + SIGPIPE,
	 .calls = {open_node, queries[0]}, .merge_stderr = true, .stdout_unread_pipe = true},
};
// /dev/null accepts the open but refuses the ioctls with ENOTTY, and its read returns end of file,
// hence "short read". In the last row merge_stderr sends the reports into the pipe without a
// reader, so the very first report kills the tool: the calls stop after the mode query and no
// close follows.
INSTANTIATE_TEST_SUITE_P(Output, Spidiag, ::testing::ValuesIn(output), case_name);

} // namespace

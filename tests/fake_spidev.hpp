// A scripted stand-in for a spidev node, for running the real spidiag binary
// without SPI hardware.
//
// The binary runs as a child under a seccomp filter that hands its open,
// ioctl, read and close system calls to this process (seccomp user
// notification). Opening the scripted path gets a descriptor that this
// process answers for: the settings queries, the SPI message and the read are
// served from the script, and every call made on the node is logged. Every
// other call, and every other file, goes to the kernel untouched, so the same
// runner also serves real files such as /dev/null, and works for static and
// sanitizer builds alike. On an x86_64 host it serves i386 programs too; a
// program of any other architecture than its own stops the run (Result's
// fault says so).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake {

struct Device {
	std::string path = "/dev/spidev0.1";
	int open_errno = 0; // nonzero: the open fails with it

	std::uint32_t mode = 0;
	std::uint8_t lsb_first = 0;
	std::uint8_t bits_per_word = 8;
	std::uint32_t max_speed_hz = 1000000;

	// Request code -> errno, for queries and for the message alike.
	std::map<unsigned long, int> ioctl_errno = {};

	// The message: the bytes clocked in during the response transfer (at
	// most its length are stored; fewer leave the rest of the buffer as it
	// was) and the result. A negative result means "as the kernel answers":
	// the total length of the transfers.
	std::vector<std::uint8_t> response = {};
	int message_result = -1;

	// The read: at most the count asked for is delivered; the result is the
	// number of bytes delivered.
	int read_errno = 0;
	std::vector<std::uint8_t> read_data = {};
};

struct Options {
	std::vector<std::string> env;    // the child's whole environment
	std::string stdout_path;         // empty: captured
	bool stdout_unread_pipe = false; // stdout is a pipe whose read end is closed
	bool merge_stderr = false;       // stderr goes where stdout goes
	bool inherit_stdio = false;      // the child writes to our own stdout/stderr
};

struct Result {
	std::string out;
	std::string err;
	int status = -1;                // exit status, or 128 + signal
	std::vector<std::string> calls; // what the child did on watched paths and the node
	std::string fault;              // set when the runner itself failed
};

// Runs `program` (a path, or a name looked up in PATH) with exactly `argv`
// (argv may be empty) against `device`. The child starts with SIGPIPE at its
// default action and unblocked, as a shell starts a command, whatever this
// process does with it.
// Opens of any path named in argv are logged; so is every call on the node.
Result run(const std::string &program, const std::vector<std::string> &argv,
	   const Device &device, const Options &options);

// Empty when the fake node works on this machine; otherwise why it cannot
// (the kernel lacks seccomp user notification with ADDFD, Linux 5.9, or a
// sandbox forbids it).
std::string unavailable();

} // namespace fake

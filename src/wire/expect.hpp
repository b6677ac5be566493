// --expect: what spidiag printed on the same run, and the comparison with
// what the wire shows.
#pragma once

#include "wire.hpp"

namespace wire {

// spidiag's standard output, as far as it is compared.
struct Expected {
	bool have_settings = false;
	std::uint32_t mode = 0;
	unsigned bits = 0;
	bool lsb_first = false;
	std::uint64_t max_hz = 0;
	bool have_response = false;
	std::vector<std::uint8_t> response;
	bool have_read = false;
	std::vector<std::uint8_t> read;
};

// Reads spidiag's output from `input` (lines other than its settings,
// response and read lines are ignored); a Fault when it holds none.
Expected read_expected(Input &input);

// Prints one line per field compared to `out`; returns the exit status: 0
// all the same, 1 something differs, 2 nothing could be compared.
int compare(const Expected &expected, const Settings &settings, const Decoder &decoder, std::FILE *out);

} // namespace wire

// spidiag-wire's common module: what every capture reader yields (the level
// changes of up to 64 lines) and where it reads its bytes from (a file
// descriptor or a memory buffer, so that a fuzzer can drive a reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wire {

// A fault in the capture or on the command line: one line of text, said as
// "spidiag-wire: WHAT" by main, which then ends with status 2.
struct Fault {
	std::string what;
};

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The most lines a capture may have: one bit of a Change's levels each.
constexpr std::size_t max_lines = 64;

// The levels of all lines from `time` on (bit i: line i). A reader yields
// the levels at the capture's start first, then one Change per instant at
// which any level changes; times never go backwards.
struct Change {
	std::uint64_t time;
	std::uint64_t levels;
};

// One reader per format. The constructor reads the header (names, time
// base); read() then yields the changes in order, a batch at a time.
class Capture {
public:
	virtual ~Capture() = default;
	// Up to `max` changes into `out`; 0 at the capture's end.
	virtual std::size_t read(Change *out, std::size_t max) = 0;

	const char *format = "";	     // "VCD", "sigrok session", "CSV"
	std::vector<std::string> names;	     // line i's name in the capture
	double tick_seconds = 0;	     // a time unit's length; 0: no real times
	bool sampled = false;		     // times count samples (at most one change per tick)
	std::string no_times_reason;	     // why there are no real times, when there are none
};

// Where a reader's bytes come from.
class Input {
public:
	virtual ~Input() = default;
	// Up to n bytes from `offset` on; fewer only at the end.
	virtual std::size_t read_at(std::uint64_t offset, void *buffer, std::size_t n) = 0;
	// The length in bytes, or unknown_size (a pipe).
	virtual std::uint64_t size() = 0;
	static constexpr std::uint64_t unknown_size = UINT64_MAX;
};

// The bytes of a buffer the caller keeps.
class MemoryInput : public Input {
public:
	MemoryInput(const std::uint8_t *data, std::size_t length) : data_(data), length_(length) {}
	std::size_t read_at(std::uint64_t offset, void *buffer, std::size_t n) override;
	std::uint64_t size() override { return length_; }

private:
	const std::uint8_t *data_;
	std::size_t length_;
};

// An open file, read with pread; a pipe or other unseekable file only in
// order (its first bytes are kept so that the format can be told first).
class FileInput : public Input {
public:
	explicit FileInput(int fd);
	std::size_t read_at(std::uint64_t offset, void *buffer, std::size_t n) override;
	std::uint64_t size() override { return size_; }

private:
	std::size_t read_stream(std::uint64_t offset, std::uint8_t *buffer, std::size_t n);
	int fd_;
	std::uint64_t size_ = unknown_size;
	bool seekable_ = false;
	std::vector<std::uint8_t> head_;     // an unseekable file's first bytes
	std::uint64_t position_ = 0;	     // bytes taken from the unseekable file so far
};

// Lines of text from an Input, each at most `max_length` bytes (longer ones
// are a Fault), without their line end ("\n" or "\r\n").
class LineReader {
public:
	LineReader(Input &input, std::size_t max_length);
	// The next line, or false at the end. The pointer lives until the next call.
	bool next(const char *&line, std::size_t &length);
	std::uint64_t number() const { return number_; }

private:
	bool fill();
	Input &input_;
	std::size_t max_length_;
	std::vector<char> buffer_;
	std::size_t start_ = 0, end_ = 0;
	std::uint64_t offset_ = 0;	     // of buffer_[end_] in the input
	bool at_end_ = false;
	std::uint64_t number_ = 0;
};

// The format of the bytes at the input's start, and a reader for it; a
// Fault when it is none spidiag-wire reads.
std::unique_ptr<Capture> open_capture(Input &input);

// The readers, each one of the formats.
std::unique_ptr<Capture> open_vcd(Input &input);
std::unique_ptr<Capture> open_sigrok_session(Input &input);
std::unique_ptr<Capture> open_csv(Input &input);

// Small text helpers shared by the readers.
bool starts_with(const char *text, std::size_t length, const char *prefix);
// A decimal unsigned number in [text, text+length); false on anything else or
// on overflow.
bool parse_unsigned(const char *text, std::size_t length, std::uint64_t &value);
// A rate such as "100 MHz", "200 kHz", "1000000" in Hz; 0 when it is none.
double parse_samplerate(const std::string &text);

} // namespace wire

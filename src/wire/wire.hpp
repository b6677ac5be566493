// spidiag-wire's reading of a capture, whatever its format: which line is
// which, the settings the wire shows, and the bytes of each selection.
#pragma once

#include "capture.hpp"

#include <cstdio>

namespace wire {

enum Role { role_cs, role_clk, role_mosi, role_miso, role_count };
extern const char *const role_names[role_count];

// What the first part of the capture shows (the settings are read from
// there, and the rest is decoded with them).
struct Settings {
	int line[role_count] = {-1, -1, -1, -1};
	std::string why[role_count];	     // "by its name", "it toggles in bursts", ...
	bool cs_high = false;
	bool cpol = false;
	bool cpha = false;
	bool cpha_shown = true;		     // false: no data change showed the edge
	std::string cpha_note;		     // then, why
	int lsb_first = -1;		     // -1: no 0xaa shows the bit order
	std::string bit_order_note;
	unsigned bits = 8;
	bool bits_shown = false;	     // by pauses between words
	std::string bits_note;
	double rate = 0;		     // Hz; 0: unknown
	unsigned glitch_ticks = 0;	     // clock pulses this short are glitches
	std::string no_rate_reason;
};

// The roles the user named (--cs, --clk, ...), nullptr where none.
struct GivenNames {
	const char *name[role_count] = {nullptr, nullptr, nullptr, nullptr};
};

// Reads the settings from the first changes of the capture (`window`, at
// most a few MiB of them, or the whole capture). `bits_hint` (0: none) is the word size to
// take when the wire shows none of its own and every selection fits it.
// A Fault when the lines or the clock cannot be read. Clock glitches in
// the window are taken out.
Settings infer_settings(const Capture &capture, std::vector<Change> &window,
			const GivenNames &given, unsigned bits_hint);

// One selection as --expect compares it.
struct SelectionRecord {
	unsigned number = 0;
	bool complete = false;
	std::vector<std::uint8_t> mosi, miso; // the first bytes (at most record_bytes)
	std::uint64_t bytes = 0;	     // all of them
	unsigned extra_bits = 0;	     // of a word cut short
};
constexpr std::size_t record_bytes = 64;
constexpr std::size_t max_records = 4096;

// Decodes the changes with the settings and prints one line per selection
// to `out`, as they end.
class Decoder {
public:
	Decoder(const Settings &settings, std::FILE *out);
	void feed(const Change *changes, std::size_t n);
	void finish();
	const std::vector<SelectionRecord> &records() const { return records_; }
	unsigned selections() const { return number_; }

private:
	void start_selection(bool cut);
	void end_selection(bool cut);
	void clock_edge(std::uint64_t levels, std::uint64_t before);
	void step(std::uint64_t &previous, std::uint64_t levels, const Change *next, std::uint64_t time);
	void put_word();

	Settings s_;
	std::FILE *out_;
	std::uint64_t cs_mask_, clk_mask_;
	std::uint64_t active_;		     // cs_mask_ when CS is active high, else 0
	std::uint64_t idle_;		     // clk_mask_ when the clock idles high
	std::uint64_t sample_;		     // the clock's level after a sampling edge
	unsigned bits_;
	unsigned mosi_shift_ = 0, miso_shift_ = 0; // the data lines' bits
	std::uint64_t mosi_on_ = 0, miso_on_ = 0;   // 1 where the line is there
	bool started_ = false;
	Change held_{0, 0};		     // the last change fed, waiting for its next
	bool have_held_ = false;
	std::uint64_t previous_ = 0;
	bool selected_ = false;
	bool cut_start_ = false;
	bool moved_ = false;		     // the clock has left its idle level in this selection
	unsigned number_ = 0;
	std::uint32_t word_mosi_ = 0, word_miso_ = 0;
	unsigned nbits_ = 0;
	std::uint64_t clocks_ = 0;
	std::vector<std::uint8_t> mosi_, miso_;
	std::uint64_t dropped_ = 0;	     // bytes past the most kept per selection
	std::vector<SelectionRecord> records_;
};

} // namespace wire

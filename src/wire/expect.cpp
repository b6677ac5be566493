// --expect: spidiag's own output read back, and compared field by field
// with what the wire shows.
#include "expect.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace wire {
namespace {

// Parses spidiag's printed text into an Expected, then checks each part of it against the inferred
// Settings and the decoder's selection records. read_expected offers every line to three parsers
// built on Cursor and keeps the first match of each kind. compare passes one Tally through the
// settings, response and read comparisons; it prints each result as it comes, and its counts
// decide the exit status. The response has to be compared before the read, because it yields the
// selection number after which the read is looked for.
constexpr std::size_t max_expect_line = 64 * 1024;
constexpr std::uint64_t max_expect_lines = 100000;

// A small cursor over one line.
struct Cursor {
	// The unread text is [p, end). Nothing here relies on a terminating null, so every access
	// checks against end first.
	const char *p, *end;
	bool eat(const char *word)
	{
		std::size_t n = std::strlen(word);
		if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0)
			return false;
		// p moves only on a full match, so a failed eat can be followed by another try at the same
		// place; settings_line needs that for its optional "(lsb first) ".
		p += n;
		return true;
	}
	void spaces()
	{
		while (p < end && *p == ' ')
			p++;
	}
	// Reads digits up to the first character that is not one in this base; hex letters count in
	// lower case only. Returns false when there is no digit or the value overflows, and p is not
	// put back after an overflow.
	bool number(std::uint64_t &value, int base = 10)
	{
		const char *begin = p;
		std::uint64_t v = 0;
		while (p < end) {
			int d;
			if (*p >= '0' && *p <= '9')
				d = *p - '0';
			else if (base == 16 && *p >= 'a' && *p <= 'f')
				d = *p - 'a' + 10;
			else
				break;
			// Tests before multiplying, since unsigned arithmetic would wrap silently: v * base +
			// d fits exactly when v <= (UINT64_MAX - d) / base.
			if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
				return false;
			v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
			p++;
		}
		value = v;
		return p > begin;
	}
	// Checks the form of a number that may be negative and drops its value; a lone "-" fails for
	// want of a digit.
	bool signed_number()
	{
		if (p < end && *p == '-')
			p++;
		std::uint64_t ignored;
		return number(ignored);
	}
	// " xx" byte groups up to the line's end.
	bool bytes(std::vector<std::uint8_t> &out)
	{
		// Nothing left is a success with no bytes added, while a trailing space fails because two
		// characters must follow each space.
		while (p < end) {
			std::uint64_t v;
			if (!eat(" ") || end - p < 2 || !number(v, 16) || v > 0xff)
				return false;
			out.push_back(static_cast<std::uint8_t>(v));
		}
		return true;
	}
};

// "NODE: spi mode 0xN, B bits [(lsb first) ]per word, R Hz max"
bool settings_line(const char *line, std::size_t length, Expected &e)
{
	const char *found = nullptr;
	// The node's name has no fixed length, so the 13-character marker is searched for. Writing the
	// bound as i + 13 <= length keeps lines shorter than 13 from wrapping a subtraction.
	for (std::size_t i = 0; i + 13 <= length; i++)
		if (std::memcmp(line + i, ": spi mode 0x", 13) == 0) {
			found = line + i + 13;
			break;
		}
	if (!found)
		return false;
	Cursor c{found, line + length};
	std::uint64_t mode, bits, hz;
	if (!c.number(mode, 16) || mode > UINT32_MAX || !c.eat(", ") || !c.number(bits) || bits > 64 ||
	    !c.eat(" bits "))
		return false;
	bool lsb = c.eat("(lsb first) ");
	// The line must end right after " Hz max". Only then is e written, so a rejected line leaves
	// it untouched.
	if (!c.eat("per word, ") || !c.number(hz) || !c.eat(" Hz max") || c.p != c.end)
		return false;
	e.have_settings = true;
	e.mode = static_cast<std::uint32_t>(mode);
	e.bits = static_cast<unsigned>(bits);
	e.lsb_first = lsb;
	e.max_hz = hz;
	return true;
}

// "NAME(%2d, %2d): " at the start of a line: n the count asked for.
bool count_header(Cursor &c, const char *name, std::uint64_t &n)
{
	if (!c.eat(name) || !c.eat("("))
		return false;
	// %2d pads a one-digit count with a space, as in "( 2,  2)".
	c.spaces();
	if (!c.number(n) || !c.eat(","))
		return false;
	c.spaces();
	return c.signed_number() && c.eat("): ");
}

// "response(%2d, %2d): " and the bytes.
bool response_line(const char *line, std::size_t length, Expected &e)
{
	Cursor c{line, line + length};
	std::uint64_t n;
	if (!count_header(c, "response", n))
		return false;
	std::vector<std::uint8_t> bytes;
	// The header takes one space after the colon and each byte group brings its own, so two spaces
	// precede the first byte. The count in the header must equal the bytes found, which rejects a
	// truncated line.
	if (!c.bytes(bytes) || bytes.size() != n)
		return false;
	e.have_response = true;
	e.response = bytes;
	return true;
}

// "read(%2d, %2d): %02x %02x," and the rest of the bytes.
bool read_line(const char *line, std::size_t length, Expected &e)
{
	Cursor c{line, line + length};
	std::uint64_t n, b0, b1;
	if (!count_header(c, "read", n))
		return false;
	// The first two bytes have a comma after them, so they are read apart from the rest; "01 02,"
	// is the 6 characters required. A count below 2 can therefore never match.
	if (c.end - c.p < 6 || !c.number(b0, 16) || b0 > 0xff || !c.eat(" ") || !c.number(b1, 16) ||
	    b1 > 0xff || !c.eat(","))
		return false;
	std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1)};
	if (!c.bytes(bytes) || bytes.size() != n)
		return false;
	e.have_read = true;
	e.read = bytes;
	return true;
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
	std::string out;
	char b[4];
	for (std::uint8_t v : bytes) {
		std::snprintf(b, sizeof b, "%02x", v);
		if (!out.empty())
			out += ' ';
		out += b;
	}
	return out.empty() ? "(none)" : out;
}

struct Tally {
	std::FILE *out;
	int same = 0, differs = 0, unknown = 0;
	void line(const char *kind, const std::string &text)
	{
		std::fprintf(out, "%s: %s\n", kind, text.c_str());
	}
	void field(bool equal, const std::string &same_text, const std::string &differs_text)
	{
		if (equal) {
			same++;
			line("same", same_text);
		} else {
			differs++;
			line("differs", differs_text);
		}
	}
	void cannot(const std::string &text)
	{
		unknown++;
		line("cannot tell", text);
	}
};

void compare_bit(Tally &t, const char *name, bool spidev, bool wire)
{
	t.field(spidev == wire, std::string(name) + " " + (wire ? "1" : "0"),
		std::string("spidev says ") + name + " " + (spidev ? "1" : "0") + ", the wire shows " + name +
			" " + (wire ? "1" : "0"));
}

void compare_settings(Tally &t, const Expected &e, const Settings &s)
{
	if (s.cpha_shown)
		compare_bit(t, "CPHA", e.mode & 0x1, s.cpha);
	else
		t.cannot("CPHA (" + s.cpha_note + ")");
	compare_bit(t, "CPOL", e.mode & 0x2, s.cpol);
	compare_bit(t, "CS_HIGH", e.mode & 0x4, s.cs_high);
	// Either sign of LSB first is enough: bit 0x8 of the mode or the "(lsb first)" text.
	bool lsb = (e.mode & 0x8) || e.lsb_first;
	if (s.lsb_first < 0)
		t.cannot("LSB_FIRST (" + s.bit_order_note + ")");
	else
		compare_bit(t, "LSB_FIRST", lsb, s.lsb_first == 1);
	std::string bits = std::to_string(s.bits) + " bits per word";
	// infer_settings may have adopted its word-size hint merely because the clock counts are a
	// multiple of it, so a match such as 16 and 16 carries the note saying that no pauses showed
	// it.
	if (!s.bits_shown && s.bits == e.bits && !s.bits_note.empty() && e.bits != 8)
		bits += " (" + s.bits_note + ")";
	t.field(e.bits == s.bits, bits,
		"spidev says " + std::to_string(e.bits) + " bits per word, the wire shows " + std::to_string(s.bits) +
			(s.bits_shown ? "" : " (" + s.bits_note + ")"));
	if (s.rate <= 0) {
		t.cannot("the clock rate (" + s.no_rate_reason + ")");
		return;
	}
	auto hz = static_cast<unsigned long long>(std::llround(s.rate));
	// A measured period is off by up to a sample or tick: 1% of slack.
	bool within = s.rate <= static_cast<double>(e.max_hz) * 1.01;
	// Only an upper limit: with a maximum of 1000000 Hz, a wire rate of 400000 passes and so does
	// 1010000, but 1020000 differs. The test uses the unrounded rate; hz is for printing.
	t.field(within,
		"clock " + std::to_string(hz) + " Hz, at most spidev's " + std::to_string(e.max_hz) + " Hz max",
		"spidev says at most " + std::to_string(e.max_hz) + " Hz, the wire shows " + std::to_string(hz) +
			" Hz");
}

// The selection that carries the command: the first whole one whose first
// MOSI byte is 0xaa.
const SelectionRecord *command_selection(const std::vector<SelectionRecord> &records)
{
	// The result points into records, so it is good only while that vector is unchanged; null
	// means no match.
	for (const auto &r : records)
		if (r.complete && !r.mosi.empty() && r.mosi[0] == 0xaa)
			return &r;
	return nullptr;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t n)
{
	std::vector<std::uint8_t> out;
	// Stops at the end of bytes, so a short selection gives a shorter slice, which then compares
	// as different from the printed bytes.
	for (std::size_t i = from; i < bytes.size() && i < from + n; i++)
		out.push_back(bytes[i]);
	return out;
}

void compare_bytes(Tally &t, const char *what, const std::vector<std::uint8_t> &printed,
		   const std::vector<std::uint8_t> &miso, const Settings &s)
{
	if (s.line[role_miso] < 0) {
		t.cannot(std::string(what) + " " + hex(printed) + " (no MISO line)");
		return;
	}
	t.field(printed == miso, std::string(what) + " " + hex(printed) + " on MISO",
		std::string("spidev printed ") + what + " " + hex(printed) + ", MISO carried " + hex(miso));
}

unsigned compare_response(Tally &t, const Expected &e, const Settings &s, const std::vector<SelectionRecord> &records)
{
	std::size_t n = e.response.size();
	const SelectionRecord *r = command_selection(records);
	if (!r) {
		t.field(false, "",
			"spidiag sent command 0xaa and " + std::to_string(n) +
				" response bytes in one selection, no whole selection on the wire starts with 0xaa");
		t.cannot("response " + hex(e.response) + " (no selection with the command)");
		// 0 stands for no selection found; compare_read then leaves the "after selection" words
		// out of its message.
		return 0;
	}
	std::string where = " (selection " + std::to_string(r->number) + ")";
	std::uint64_t got = r->bytes - 1;
	t.field(got == n && r->extra_bits == 0,
		"command 0xaa and the " + std::to_string(n) + " response bytes in one selection" + where,
		"spidiag sent command 0xaa and " + std::to_string(n) + " response bytes in one selection, selection " +
			std::to_string(r->number) + " has 0xaa and " + std::to_string(got) + " bytes" +
			(r->extra_bits ? " and " + std::to_string(r->extra_bits) + " bits" : ""));
	// MISO byte 0 was clocked in along with the 0xaa command, so the response starts at index 1.
	compare_bytes(t, "response", e.response, slice(r->miso, 1, n), s);
	return r->number;
}

void compare_read(Tally &t, const Expected &e, const Settings &s, const std::vector<SelectionRecord> &records,
		  unsigned after)
{
	std::size_t n = e.read.size();
	const SelectionRecord *first = nullptr, *fit = nullptr;
	for (const auto &r : records) {
		if (!r.complete || r.number <= after)
			continue;
		if (!first)
			first = &r;
		if (r.bytes == n && r.extra_bits == 0) {
			fit = &r;
			break;
		}
	}
	// An exact fit wins over an earlier selection of another size: for a 32-byte read, selections
	// of 4 and 32 bytes give the second. Without a fit, the first whole one is reported as
	// differing and its bytes are still compared.
	const SelectionRecord *r = fit ? fit : first;
	if (!r) {
		t.field(false, "",
			"spidiag read " + std::to_string(n) + " bytes in a selection of their own, no whole selection" +
				(after ? " after selection " + std::to_string(after) : "") + " on the wire");
		t.cannot("read " + hex(e.read) + " (no selection for the read)");
		return;
	}
	t.field(r == fit,
		"the " + std::to_string(n) + " bytes read in a selection of their own (selection " +
			std::to_string(r->number) + ")",
		"spidiag read " + std::to_string(n) + " bytes in a selection of their own, selection " +
			std::to_string(r->number) + " has " + std::to_string(r->bytes) + " bytes");
	compare_bytes(t, "read", e.read, slice(r->miso, 0, n), s);
}

} // namespace

Expected read_expected(Input &input)
{
	Expected e;
	LineReader lines(input, max_expect_line);
	const char *line;
	std::size_t length;
	while (lines.next(line, length)) {
		if (lines.number() > max_expect_lines)
			fail("more than %llu lines: not spidiag's output",
			     static_cast<unsigned long long>(max_expect_lines));
		Expected seen;
		if (!e.have_settings && settings_line(line, length, seen)) {
			// Copied field by field because seen holds this line's values alone; assigning all of
			// it would wipe a response or read found earlier.
			e.have_settings = true;
			e.mode = seen.mode;
			e.bits = seen.bits;
			e.lsb_first = seen.lsb_first;
			e.max_hz = seen.max_hz;
		} else if (!e.have_response && response_line(line, length, seen)) {
			e.have_response = true;
			e.response = seen.response;
		} else if (!e.have_read && read_line(line, length, seen)) {
			e.have_read = true;
			e.read = seen.read;
		}
	}
	if (!e.have_settings && !e.have_response && !e.have_read)
		fail("no spidiag output in it (no settings, response or read line)");
	return e;
}

int compare(const Expected &e, const Settings &s, const Decoder &decoder, std::FILE *out)
{
	Tally t{out};
	if (e.have_settings)
		compare_settings(t, e, s);
	unsigned after = 0;
	if (e.have_response)
		after = compare_response(t, e, s, decoder.records());
	if (e.have_read)
		compare_read(t, e, s, decoder.records(), after);
	// One difference outweighs any number of matches. Fields that could not be told do not change
	// the status as long as something matched; 2 is left for when nothing did.
	if (t.differs)
		return 1;
	return t.same ? 0 : 2;
}

} // namespace wire

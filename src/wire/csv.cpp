// The CSV reader: digital samples as sigrok-cli -O csv writes them (";"
// comments with the channels and the sample rate, a header row, an optional
// time column, one 0/1 column per channel, a row per sample) and as Saleae
// Logic 2 exports them ("Time [s],Channel 0,...", a row per change).
//
// Bounds: lines of at most 64 KiB, at most 64 channel columns, times that
// never go backwards and stay below 2^63 ticks.
#include "capture.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace wire {
namespace {

constexpr std::size_t max_line = 64 * 1024;

std::string trim(const char *p, std::size_t n)
{
	while (n > 0 && (*p == ' ' || *p == '\t' || *p == '"')) {
		p++;
		n--;
	}
	while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '"'))
		n--;
	return std::string(p, n);
}

std::string lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return s;
}

// The fields of one line, split at commas (quotes only trimmed: channel
// names hold no commas).
void split(const char *line, std::size_t length, std::vector<std::string> &fields)
{
	fields.clear();
	std::size_t start = 0;
	for (std::size_t i = 0; i <= length; i++)
		if (i == length || line[i] == ',') {
			fields.push_back(trim(line + start, i - start));
			start = i + 1;
		}
}

// The unit of a time column's heading, in seconds; 0: not a time column;
// -1: a time column whose unit the sample rate has to tell ("Time").
double time_unit(const std::string &heading)
{
	std::string h = lower(heading);
	if (h == "time [s]" || h == "time[s]" || h == "time (s)" || h == "seconds" || h == "s")
		return 1;
	if (h == "milliseconds" || h == "time [ms]" || h == "ms")
		return 1e-3;
	if (h == "microseconds" || h == "time [us]" || h == "us")
		return 1e-6;
	if (h == "nanoseconds" || h == "time [ns]" || h == "ns")
		return 1e-9;
	if (h == "picoseconds" || h == "time [ps]" || h == "ps")
		return 1e-12;
	if (h == "time")
		return -1;
	if (h == "samples")
		return -2;
	return 0;
}

bool is_level(const std::string &field)
{
	return field == "0" || field == "1";
}

class CsvReader : public Capture {
public:
	explicit CsvReader(Input &input);
	std::size_t read(Change *out, std::size_t max) override;

private:
	void comment(const char *line, std::size_t length);
	bool row(const char *line, std::size_t length, Change &change);
	std::uint64_t ticks(const std::string &field);
	[[noreturn]] void line_fault(const char *format, const std::string &detail);

	LineReader lines_;
	std::vector<std::string> fields_;
	std::vector<std::string> comment_names_;
	double samplerate_ = 0;
	bool has_time_ = false;
	bool rows_are_samples_ = false;	     // whatever the time column says
	double unit_ = 0;		     // of the time column, in seconds
	double to_ticks_ = 1;		     // time value * to_ticks_ = ticks
	bool first_row_ = true;
	double origin_ = 0;		     // the first row's time
	std::uint64_t row_number_ = 0;
	std::uint64_t time_ = 0;
	std::uint64_t last_ = 0;
	bool emitted_ = false;
	bool pending_first_ = false;	     // a header-less file: its first line is a row
	std::string first_line_;
	bool done_ = false;
};

[[noreturn]] void CsvReader::line_fault(const char *what, const std::string &detail)
{
	fail("line %llu: %s%s", static_cast<unsigned long long>(lines_.number()), what, detail.c_str());
}

void CsvReader::comment(const char *line, std::size_t length)
{
	std::string text = trim(line + 1, length - 1);
	if (text.compare(0, 11, "Samplerate:") == 0) {
		samplerate_ = parse_samplerate(trim(text.data() + 11, text.size() - 11));
	} else if (text.compare(0, 8, "Channels") == 0) {
		std::size_t colon = text.find(':');
		if (colon == std::string::npos)
			return;
		std::string list = text.substr(colon + 1);
		split(list.data(), list.size(), comment_names_);
		if (comment_names_.size() > 4 * max_lines)
			comment_names_.clear();
	}
}

CsvReader::CsvReader(Input &input) : lines_(input, max_line)
{
	format = "CSV";
	sampled = true;
	const char *line;
	std::size_t length;
	// Comments, then the header (or, without one, the first row).
	for (;;) {
		if (!lines_.next(line, length))
			fail("a CSV without a header or a row");
		if (length == 0)
			continue;
		if (line[0] == ';') {
			comment(line, length);
			continue;
		}
		// sigrok-cli 0.5 writes a stray "META samplerate: N" line when
		// converting some inputs.
		if (starts_with(line, length, "META samplerate:")) {
			samplerate_ = parse_samplerate(trim(line + 16, length - 16));
			continue;
		}
		break;
	}
	split(line, length, fields_);
	if (fields_.size() > max_lines + 1)
		line_fault("more than 64 channel columns", "");
	bool header = false;
	for (const std::string &f : fields_)
		if (!f.empty() && !is_level(f) && std::strtod(f.c_str(), nullptr) == 0 && f != "0.0" &&
		    !(f[0] >= '0' && f[0] <= '9'))
			header = true;
	std::size_t first_channel = 0;
	if (header) {
		double unit = time_unit(fields_[0]);
		has_time_ = unit != 0;
		unit_ = unit;
		first_channel = has_time_ ? 1 : 0;
	} else {
		// No header: a first column of other numbers than 0 and 1 is time
		// (in samples when the rate is known, else in no unit).
		for (std::size_t row = 0; row < 1 && !fields_.empty(); row++)
			if (!is_level(fields_[0]))
				has_time_ = true, unit_ = -1;
		first_channel = has_time_ ? 1 : 0;
		pending_first_ = true;
		first_line_.assign(line, length);
	}
	std::size_t channels = fields_.size() - first_channel;
	if (channels == 0)
		line_fault("no channel column", "");
	if (channels > max_lines)
		line_fault("more than 64 channel columns", "");
	bool units_only = true; // sigrok's default headings: "logic" for each
	for (std::size_t i = first_channel; i < fields_.size(); i++)
		if (!header || lower(fields_[i]) != "logic")
			units_only = false;
	for (std::size_t i = 0; i < channels; i++) {
		std::string name;
		if (header && !units_only)
			name = fields_[first_channel + i].substr(0, 256);
		else if (comment_names_.size() >= channels)
			name = comment_names_[i].substr(0, 256);
		else
			name = "D" + std::to_string(i);
		names.push_back(name);
	}
	if (unit_ == -2) {
		// sigrok-cli 0.5 heads a column "samples" and may fill it with
		// zeros: its rows are the samples, one each, and it is read so.
		rows_are_samples_ = true;
	}
	if (!has_time_ || rows_are_samples_) {
		// A row per sample.
		if (samplerate_ > 0)
			tick_seconds = 1 / samplerate_;
		else
			no_times_reason = "the CSV has no time column and no sample rate";
	} else if (samplerate_ > 0 && unit_ != 1) {
		// sigrok's time column: samples, in a unit the rate tells.
		double unit = unit_;
		if (unit < 0) {
			// The largest of s, ms, us, ns, ps in which a sample lasts a
			// whole number (sigrok writes times so).
			double period = 1 / samplerate_;
			unit = 1e-12;
			for (double u : {1.0, 1e-3, 1e-6, 1e-9, 1e-12}) {
				double k = period / u;
				if (k >= 1 && std::fabs(k - std::round(k)) < 1e-6 * k) {
					unit = u;
					break;
				}
			}
		}
		to_ticks_ = unit * samplerate_;
		tick_seconds = 1 / samplerate_;
	} else {
		sampled = false; // one row per change, at exact times
		if (unit_ > 0) {
			// Ticks of a nanosecond, or finer for a unit finer than that.
			double tick = unit_ >= 1e-9 ? 1e-12 : unit_;
			to_ticks_ = unit_ / tick;
			tick_seconds = tick;
		} else {
			to_ticks_ = 1;
			no_times_reason = "the CSV's time column has no unit";
		}
	}
	if (has_time_ && fields_.size() < 2)
		line_fault("no channel column", "");
	(void)row_number_;
}

std::uint64_t CsvReader::ticks(const std::string &field)
{
	const char *s = field.c_str();
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s, &end);
	if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(v))
		line_fault("not a time: ", field.substr(0, 40));
	if (first_row_)
		origin_ = v;
	double t = std::round((v - origin_) * to_ticks_);
	if (t < 0)
		line_fault("times go backwards: ", field.substr(0, 40));
	if (t >= 9.2e18)
		line_fault("a time too large: ", field.substr(0, 40));
	auto ticks = static_cast<std::uint64_t>(t);
	if (!first_row_ && ticks < time_)
		line_fault("times go backwards: ", field.substr(0, 40));
	return ticks;
}

// One row as levels (and its time); false for an empty line. Read in
// place: a row costs no allocation.
bool CsvReader::row(const char *line, std::size_t length, Change &change)
{
	if (length == 0 || line[0] == ';')
		return false;
	const char *p = line, *end = line + length;
	std::size_t first = has_time_ ? 1 : 0, columns = names.size() + first, column = 0;
	std::uint64_t levels = 0;
	const char *time_text = nullptr;
	std::size_t time_length = 0;
	for (;;) {
		const char *b = p;
		while (p < end && *p != ',')
			p++;
		const char *e = p;
		while (b < e && (*b == ' ' || *b == '\t' || *b == '"'))
			b++;
		while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '"'))
			e--;
		if (column < first) {
			time_text = b;
			time_length = static_cast<std::size_t>(e - b);
		} else if (column < columns) {
			if (e - b != 1 || (*b != '0' && *b != '1'))
				line_fault("a level that is not 0 or 1: ", std::string(b, e).substr(0, 40));
			if (*b == '1')
				levels |= std::uint64_t{1} << (column - first);
		}
		column++;
		if (p == end)
			break;
		p++; // the comma
	}
	if (column != columns)
		line_fault("a row of ", std::to_string(column) + " columns, the header has " + std::to_string(columns));
	std::uint64_t t;
	if (has_time_ && !rows_are_samples_) {
		t = ticks(std::string(time_text, time_length));
	} else {
		if (row_number_ >= static_cast<std::uint64_t>(INT64_MAX))
			line_fault("too many rows", "");
		t = row_number_;
	}
	row_number_++;
	first_row_ = false;
	change = Change{t, levels};
	return true;
}

std::size_t CsvReader::read(Change *out, std::size_t max)
{
	std::size_t n = 0;
	while (n < max && !done_) {
		const char *line;
		std::size_t length;
		Change c;
		bool got;
		if (pending_first_) {
			pending_first_ = false;
			got = row(first_line_.data(), first_line_.size(), c);
		} else if (lines_.next(line, length)) {
			got = row(line, length, c);
		} else {
			done_ = true;
			break;
		}
		if (!got)
			continue;
		time_ = c.time;
		if (emitted_ && c.levels == last_)
			continue;
		out[n++] = c;
		last_ = c.levels;
		emitted_ = true;
	}
	return n;
}

} // namespace

std::unique_ptr<Capture> open_csv(Input &input)
{
	return std::make_unique<CsvReader>(input);
}

} // namespace wire

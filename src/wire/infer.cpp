// Which line is which and the settings the wire shows, read from the first
// part of a capture (at most a window of changes, kept in memory).
#include "wire.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace wire {

const char *const role_names[role_count] = {"cs", "clk", "mosi", "miso"};

namespace {

// A name as compared with the conventional ones: lower case, letters and
// digits only, without a trailing number ("CS#" and "cs0" are "cs",
// "SPI_MOSI" is "spimosi").
std::string plain_name(const std::string &name)
{
	std::string out;
	for (char c : name)
		if (std::isalnum(static_cast<unsigned char>(c)))
			out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	while (!out.empty() && std::isdigit(static_cast<unsigned char>(out.back())))
		out.pop_back();
	return out;
}

bool one_of(const std::string &name, const char *const *list)
{
	for (; *list; list++)
		if (name == *list)
			return true;
	return false;
}

const char *const cs_names[] = {"cs", "ncs", "csn", "csb", "ss", "nss", "ssn", "ce", "nce", "cen",
				"chipselect", "spics", "spiss", "spice", "sel", nullptr};
const char *const clk_names[] = {"clk", "sclk", "sck", "spck", "clock", "spiclk", "spisclk",
				 "spisck", nullptr};
const char *const mosi_names[] = {"mosi", "copi", "simo", "pico", "spimosi", "spicopi", nullptr};
const char *const miso_names[] = {"miso", "cipo", "somi", "poci", "spimiso", "spicipo", nullptr};
// Data lines whose direction their name does not settle (SDO is the
// controller's output on some boards and the device's on others: SDO, SDI,
// DOUT, DIN) have no conventional role: MOSI is the one that carries 0xaa.

bool conventional(Role role, const std::string &name)
{
	std::string p = plain_name(name);
	switch (role) {
	case role_cs:
		return one_of(p, cs_names);
	case role_clk:
		return one_of(p, clk_names);
	case role_mosi:
		return one_of(p, mosi_names);
	case role_miso:
		return one_of(p, miso_names);
	default:
		return false;
	}
}

int line_named(const Capture &capture, const char *name, const char *option)
{
	const auto &names = capture.names;
	for (std::size_t i = 0; i < names.size(); i++)
		if (names[i] == name)
			return static_cast<int>(i);
	for (std::size_t i = 0; i < names.size(); i++)
		if (strcasecmp(names[i].c_str(), name) == 0)
			return static_cast<int>(i);
	std::string all;
	for (std::size_t i = 0; i < names.size() && i < 16; i++)
		all += (i ? ", " : "") + names[i];
	if (names.size() > 16)
		all += ", ...";
	fail("--%s %s: the capture has no line of that name (its lines: %s)", option, name, all.c_str());
}

inline int level(std::uint64_t levels, int line)
{
	return static_cast<int>((levels >> line) & 1);
}

template <typename T> T median(std::vector<T> &values)
{
	if (values.empty())
		return T{};
	auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), middle, values.end());
	return *middle;
}

// One selection in the window: the change that starts it (CS to its active
// level) and the one that ends it, or the window's bounds where it is cut.
struct Span {
	std::size_t begin, end;
	bool cut_start, cut_end;
};

class Inference {
public:
	Inference(const Capture &capture, std::vector<Change> &window,
		  const GivenNames &given, unsigned bits_hint)
		: capture_(capture), w_(window), given_(given), bits_hint_(bits_hint),
		  lines_(static_cast<int>(capture.names.size()))
	{
	}
	Settings run();

private:
	void count_toggles();
	bool take_given(Role role);
	void find_clock();
	void find_chip_select();
	void find_selections();
	void find_clock_polarity();
	template <typename F> void for_each_clock_gap(const Span &span, F f) const;
	void drop_clock_glitches();
	void find_sampling_edge();
	void collect_sampling_edges();
	void find_data_lines();
	void find_word_size();
	void find_rate();
	bool used(int line) const;
	unsigned first_byte(int line, const Span &span) const;

	const Capture &capture_;
	std::vector<Change> &w_;
	const GivenNames &given_;
	unsigned bits_hint_;
	int lines_;
	Settings s_;
	std::vector<std::uint64_t> toggles_;
	std::vector<Span> spans_;
	std::vector<std::vector<std::size_t>> edges_; // sampling edges (change indices) per span
	bool sample_rising_ = true;
	bool real_times_ = false;
	bool one_tick_ = false;
};

bool Inference::used(int line) const
{
	for (int r = 0; r < role_count; r++)
		if (s_.line[r] == line)
			return true;
	return false;
}

void Inference::count_toggles()
{
	toggles_.assign(static_cast<std::size_t>(lines_), 0);
	for (std::size_t i = 1; i < w_.size(); i++) {
		std::uint64_t diff = w_[i].levels ^ w_[i - 1].levels;
		while (diff) {
			int line = __builtin_ctzll(diff);
			toggles_[static_cast<std::size_t>(line)]++;
			diff &= diff - 1;
		}
	}
}

bool Inference::take_given(Role role)
{
	if (!given_.name[role])
		return false;
	s_.line[role] = line_named(capture_, given_.name[role], role_names[role]);
	s_.why[role] = "as asked";
	return true;
}

void Inference::find_clock()
{
	if (take_given(role_clk))
		return;
	int best = -1;
	for (int l = 0; l < lines_; l++)
		if (!used(l) && conventional(role_clk, capture_.names[static_cast<std::size_t>(l)]) &&
		    toggles_[static_cast<std::size_t>(l)] > 0 &&
		    (best < 0 || toggles_[static_cast<std::size_t>(l)] > toggles_[static_cast<std::size_t>(best)]))
			best = l;
	if (best >= 0) {
		s_.line[role_clk] = best;
		s_.why[role_clk] = "by its name";
		return;
	}
	for (int l = 0; l < lines_; l++)
		if (!used(l) && toggles_[static_cast<std::size_t>(l)] > 0 &&
		    (best < 0 || toggles_[static_cast<std::size_t>(l)] > toggles_[static_cast<std::size_t>(best)]))
			best = l;
	if (best >= 0) {
		s_.line[role_clk] = best;
		s_.why[role_clk] = "it toggles in bursts";
	}
}

// Chip select holds one level while the clock toggles and changes around
// each burst: of the candidates, the one with the fewest clock edges while
// at its other level.
void Inference::find_chip_select()
{
	if (take_given(role_cs))
		return;
	int clk = s_.line[role_clk];
	if (clk < 0)
		return;
	bool named = false;
	for (int l = 0; l < lines_; l++)
		if (!used(l) && conventional(role_cs, capture_.names[static_cast<std::size_t>(l)]) &&
		    toggles_[static_cast<std::size_t>(l)] > 0)
			named = true;
	int best = -1;
	double best_ratio = 0;
	std::uint64_t best_toggles = 0;
	for (int l = 0; l < lines_; l++) {
		if (used(l) || toggles_[static_cast<std::size_t>(l)] == 0)
			continue;
		if (named && !conventional(role_cs, capture_.names[static_cast<std::size_t>(l)]))
			continue;
		std::uint64_t at[2] = {0, 0};
		for (std::size_t i = 1; i < w_.size(); i++)
			if ((w_[i].levels ^ w_[i - 1].levels) >> clk & 1)
				at[level(w_[i].levels, l)]++;
		int active = at[1] > at[0] ? 1 : 0;
		if (at[active] == 0)
			continue;
		double ratio = static_cast<double>(at[1 - active]) / static_cast<double>(at[active]);
		std::uint64_t t = toggles_[static_cast<std::size_t>(l)];
		if (!named && (ratio > 0.0625 || t * 4 > toggles_[static_cast<std::size_t>(clk)]))
			continue;
		if (best < 0 || ratio < best_ratio || (ratio == best_ratio && t < best_toggles)) {
			best = l;
			best_ratio = ratio;
			best_toggles = t;
			s_.cs_high = active == 1;
		}
	}
	if (best >= 0) {
		s_.line[role_cs] = best;
		s_.why[role_cs] = named ? "by its name" : "it holds a level between the clock's bursts";
	}
}

void Inference::find_selections()
{
	int cs = s_.line[role_cs];
	int active = s_.cs_high ? 1 : 0;
	bool in = false;
	Span span{0, 0, false, false};
	for (std::size_t i = 0; i < w_.size(); i++) {
		bool now = level(w_[i].levels, cs) == active;
		if (now && !in) {
			span = Span{i, 0, i == 0, false};
			in = true;
		} else if (!now && in) {
			span.end = i;
			spans_.push_back(span);
			in = false;
		}
	}
	if (in) {
		span.end = w_.size();
		span.cut_end = true;
		spans_.push_back(span);
	}
}

// Where the clock rests: at the end of each selection, and in the pauses
// inside selections (gaps between clock edges over twice the usual half
// period, when the capture's times are to scale). Not its level before the
// first selection: spi-gpio moves the clock to its idle level only after
// selecting the device, and the pause after that move counts.
void Inference::find_clock_polarity()
{
	int clk = s_.line[role_clk];
	std::size_t votes[2] = {0, 0};
	for (const Span &span : spans_)
		if (!span.cut_end)
			votes[level(w_[span.end].levels, clk)]++;
	if (!one_tick_) {
		std::vector<std::uint64_t> halves;
		for (const Span &span : spans_)
			for_each_clock_gap(span, [&](std::size_t, std::uint64_t gap) { halves.push_back(gap); });
		std::uint64_t half = median(halves);
		for (const Span &span : spans_)
			for_each_clock_gap(span, [&](std::size_t edge, std::uint64_t gap) {
				if (gap > 2 * half)
					votes[level(w_[edge].levels, clk)]++;
			});
	}
	if (votes[0] + votes[1] > 0) {
		s_.cpol = votes[1] > votes[0];
		return;
	}
	// Only a selection the capture ends inside: where the clock rests last.
	if (!spans_.empty())
		s_.cpol = level(w_[w_.size() - 1].levels, clk) == 1;
}

// Calls f(edge, gap) for each clock edge inside the selection that another
// follows: the change's index, and the time to the next edge.
template <typename F> void Inference::for_each_clock_gap(const Span &span, F f) const
{
	int clk = s_.line[role_clk];
	std::size_t prev = 0;
	bool have = false;
	for (std::size_t i = span.begin + 1; i < span.end; i++) {
		if (!((w_[i].levels ^ w_[i - 1].levels) >> clk & 1))
			continue;
		if (have)
			f(prev, w_[i].time - w_[prev].time);
		prev = i;
		have = true;
	}
}

// A clock pulse of one sample, in a capture sampled well enough to have at
// least 4 in a half period, is a glitch: the levels are set as if it had
// not been.
void Inference::drop_clock_glitches()
{
	std::uint64_t clk = std::uint64_t{1} << s_.line[role_clk];
	std::vector<std::uint64_t> gaps;
	std::size_t prev = 0;
	for (std::size_t i = 1; i < w_.size(); i++)
		if ((w_[i].levels ^ w_[i - 1].levels) & clk) {
			if (prev)
				gaps.push_back(w_[i].time - w_[prev].time);
			prev = i;
		}
	if (median(gaps) < 4)
		return; // too few samples per clock: said later
	s_.glitch_ticks = 1;
	for (std::size_t i = 1; i + 1 < w_.size(); i++)
		if (((w_[i].levels ^ w_[i - 1].levels) & clk) && w_[i + 1].time - w_[i].time <= 1 &&
		    ((w_[i + 1].levels ^ w_[i - 1].levels) & clk) == 0)
			w_[i].levels = (w_[i].levels & ~clk) | (w_[i - 1].levels & clk);
}

// The data lines change on one clock edge (the launching one) and are
// sampled on the other: the edge each change inside a selection follows,
// or comes with.
void Inference::find_sampling_edge()
{
	int clk = s_.line[role_clk];
	int cs = s_.line[role_cs];
	std::uint64_t data = 0;
	for (int l = 0; l < lines_; l++)
		if (l != clk && l != cs)
			data |= std::uint64_t{1} << l;
	std::size_t launch[2] = {0, 0}; // on a falling, a rising edge
	int idle = s_.cpol ? 1 : 0;
	for (const Span &span : spans_) {
		bool moved = span.cut_start;
		int last = -1;
		for (std::size_t i = span.begin + 1; i < span.end; i++) {
			std::uint64_t diff = w_[i].levels ^ w_[i - 1].levels;
			int clock = level(w_[i].levels, clk);
			if (diff >> clk & 1) {
				if (!moved && clock == idle)
					continue; // to the idle level, after the select: no clock
				moved = true;
				last = clock;
			}
			if ((diff & data) && last >= 0)
				launch[last]++;
		}
	}
	if (launch[0] + launch[1] == 0) {
		sample_rising_ = !s_.cpol;
		s_.cpha_shown = false;
		s_.cpha_note = "the data lines never change inside a selection";
	} else {
		sample_rising_ = launch[0] >= launch[1];
	}
	// CPHA 0 samples on the edge that leaves the idle level.
	bool leading_is_rising = !s_.cpol;
	s_.cpha = sample_rising_ != leading_is_rising;
}

void Inference::collect_sampling_edges()
{
	int clk = s_.line[role_clk];
	int idle = s_.cpol ? 1 : 0;
	int sample = sample_rising_ ? 1 : 0;
	edges_.clear();
	for (const Span &span : spans_) {
		std::vector<std::size_t> edges;
		bool moved = span.cut_start;
		std::size_t last = span.cut_end ? span.end : span.end + 1;
		for (std::size_t i = span.begin + (span.cut_start ? 1 : 0); i < last && i < w_.size(); i++) {
			if (i == 0)
				continue;
			if (!((w_[i].levels ^ w_[i - 1].levels) >> clk & 1))
				continue;
			int clock = level(w_[i].levels, clk);
			if (!moved && clock == idle)
				continue;
			moved = true;
			if (clock == sample)
				edges.push_back(i);
		}
		edges_.push_back(std::move(edges));
	}
}

// The first 8 bits of `line` in a selection, first bit highest; 0x100 when
// it has fewer.
unsigned Inference::first_byte(int line, const Span &span) const
{
	std::size_t k = static_cast<std::size_t>(&span - spans_.data());
	const auto &edges = edges_[k];
	if (edges.size() < 8)
		return 0x100;
	unsigned value = 0;
	for (std::size_t j = 0; j < 8; j++)
		value = value << 1 | static_cast<unsigned>(level(w_[edges[j] - 1].levels, line));
	return value;
}

void Inference::find_data_lines()
{
	bool mosi_given = take_given(role_mosi);
	bool miso_given = take_given(role_miso);
	// The data lines: any not taken, not named as another chip select.
	std::vector<int> data;
	for (int l = 0; l < lines_; l++)
		if (!used(l) && !conventional(role_cs, capture_.names[static_cast<std::size_t>(l)]))
			data.push_back(l);
	// For each data line (and MOSI when given), the bit order of the first
	// selection whose first byte on it is 0xaa, either bit order.
	std::vector<int> look;
	for (int l = 0; l < lines_; l++)
		if (l != s_.line[role_clk] && l != s_.line[role_cs] &&
		    !conventional(role_cs, capture_.names[static_cast<std::size_t>(l)]))
			look.push_back(l);
	std::vector<int> order(static_cast<std::size_t>(lines_), -1);
	int carrier = -1;
	for (const Span &span : spans_) {
		if (span.cut_start)
			continue;
		for (int l : look) {
			unsigned b = first_byte(l, span);
			if (order[static_cast<std::size_t>(l)] < 0 && (b == 0xaa || b == 0x55)) {
				order[static_cast<std::size_t>(l)] = b == 0x55 ? 1 : 0;
				if (carrier < 0)
					carrier = l;
			}
		}
	}
	if (!mosi_given) {
		int named = -1;
		for (int l : data)
			if (conventional(role_mosi, capture_.names[static_cast<std::size_t>(l)]))
				named = l;
		if (named >= 0) {
			s_.line[role_mosi] = named;
			s_.why[role_mosi] = "by its name";
		} else if (carrier >= 0) {
			s_.line[role_mosi] = carrier;
			s_.why[role_mosi] = "it carries 0xaa at the start of the first selection";
		} else {
			s_.why[role_mosi] = data.empty() ? "no line left for it"
							 : "no line carries 0xaa at the start of a selection";
		}
	}
	if (s_.line[role_mosi] >= 0 && order[static_cast<std::size_t>(s_.line[role_mosi])] >= 0)
		s_.lsb_first = order[static_cast<std::size_t>(s_.line[role_mosi])];
	else
		s_.bit_order_note = s_.line[role_mosi] >= 0 ? "no 0xaa on MOSI" : "no MOSI line";
	if (carrier >= 0 && s_.line[role_mosi] >= 0 && s_.lsb_first < 0)
		s_.bit_order_note = "no 0xaa on MOSI; it is on \"" +
				    capture_.names[static_cast<std::size_t>(carrier)] +
				    "\": are MOSI and MISO swapped?";
	if (miso_given)
		return;
	std::vector<int> left;
	for (int l : data)
		if (!used(l))
			left.push_back(l);
	for (int l : left)
		if (conventional(role_miso, capture_.names[static_cast<std::size_t>(l)])) {
			s_.line[role_miso] = l;
			s_.why[role_miso] = "by its name";
			return;
		}
	if (left.size() == 1) {
		s_.line[role_miso] = left[0];
		s_.why[role_miso] = "the data line left";
		return;
	}
	int best = -1;
	std::uint64_t best_toggles = 0;
	std::size_t busy = 0;
	for (int l : left) {
		if (toggles_[static_cast<std::size_t>(l)] == 0)
			continue;
		busy++;
		if (best < 0 || toggles_[static_cast<std::size_t>(l)] > best_toggles) {
			best = l;
			best_toggles = toggles_[static_cast<std::size_t>(l)];
		}
	}
	if (best >= 0) {
		s_.line[role_miso] = best;
		s_.why[role_miso] = busy == 1 ? "the data line left that changes"
					      : "of the data lines left, the one that changes most";
		return;
	}
	static const char *const counts[] = {"no", "one", "two", "three"};
	if (!left.empty())
		s_.why[role_miso] = "none of the lines left ever changes";
	else if (lines_ <= 3)
		s_.why[role_miso] = std::string("only ") + counts[lines_] + (lines_ == 1 ? " line" : " lines") +
				    " in the capture";
	else
		s_.why[role_miso] = "no line left for it";
}

// Pauses between words (a gap longer than 1.5 clock periods) group the
// clocks; the groups' common length is the word size. Without pauses (or
// real times) the word size is taken as 8 bits, or as `bits_hint` when
// every selection's clocks are a multiple of it.
void Inference::find_word_size()
{
	std::vector<std::uint64_t> periods;
	for (std::size_t k = 0; k < spans_.size(); k++)
		for (std::size_t j = 1; j < edges_[k].size(); j++)
			periods.push_back(w_[edges_[k][j]].time - w_[edges_[k][j - 1]].time);
	std::uint64_t period = median(periods);
	bool counts_fit[33] = {};
	for (unsigned b = 1; b <= 32; b++)
		counts_fit[b] = true;
	bool any_complete = false;
	unsigned group = 0;
	bool grouped = true, any_pause = false;
	for (std::size_t k = 0; k < spans_.size(); k++) {
		const auto &edges = edges_[k];
		if (spans_[k].cut_start || spans_[k].cut_end)
			continue;
		any_complete = true;
		for (unsigned b = 1; b <= 32; b++)
			if (edges.size() % b)
				counts_fit[b] = false;
		if (!real_times_ || period == 0)
			continue;
		unsigned run = edges.empty() ? 0 : 1;
		for (std::size_t j = 1; j < edges.size(); j++) {
			std::uint64_t gap = w_[edges[j]].time - w_[edges[j - 1]].time;
			if (gap * 2 > period * 3) {
				any_pause = true;
				if (group == 0)
					group = run;
				else if (run != group)
					grouped = false;
				run = 1;
			} else {
				run++;
			}
		}
		if (group && run > group)
			grouped = false;
	}
	if (any_pause && grouped && group >= 1 && group <= 32) {
		s_.bits = group;
		s_.bits_shown = true;
		return;
	}
	if (bits_hint_ >= 1 && bits_hint_ <= 32 && any_complete && counts_fit[bits_hint_]) {
		s_.bits = bits_hint_;
		s_.bits_note = "no pauses between words show the word size; every selection's clocks are a multiple of " +
			       std::to_string(bits_hint_) + ", spidev's word size";
		return;
	}
	s_.bits = 8;
	if (!any_complete)
		s_.bits_note = "no whole selection shows the word size: taken as 8 bits";
	else if (counts_fit[8])
		s_.bits_note = "no pauses between words show the word size; every selection's clocks are a multiple of 8";
	else
		s_.bits_note = "no pauses between words show the word size, and not every selection's clocks are a multiple of 8: taken as 8 bits";
}

// The rate: the median of the clock's full periods inside words. Sampled
// captures need 4 samples in a half period to be read.
void Inference::find_rate()
{
	std::vector<std::uint64_t> halves, periods;
	for (const Span &span : spans_)
		for_each_clock_gap(span, [&](std::size_t, std::uint64_t gap) { halves.push_back(gap); });
	for (std::size_t k = 0; k < spans_.size(); k++) {
		const auto &edges = edges_[k];
		for (std::size_t j = 1; j < edges.size(); j++)
			if (s_.bits_shown ? (j % s_.bits) != 0 : true)
				periods.push_back(w_[edges[j]].time - w_[edges[j - 1]].time);
	}
	if (capture_.sampled && !one_tick_ && !halves.empty()) {
		// The mean half period inside words (pauses left out): a clock of
		// 3.5 samples per half period alternates 3 and 4.
		std::uint64_t usual = median(halves);
		double sum = 0;
		std::size_t count = 0;
		for (std::uint64_t h : halves)
			if (h * 2 <= usual * 3) {
				sum += static_cast<double>(h);
				count++;
			}
		double mean = count ? sum / static_cast<double>(count) : static_cast<double>(usual);
		if (mean < 4)
			fail("too few samples per clock: %.3g per half period, at least 4 needed", mean);
	}
	if (!real_times_) {
		s_.no_rate_reason = "the capture has no real times";
		return;
	}
	if (periods.empty()) {
		s_.no_rate_reason = "no two clocks in a word";
		return;
	}
	double seconds = static_cast<double>(median(periods)) * capture_.tick_seconds;
	if (seconds > 0)
		s_.rate = 1 / seconds;
}

Settings Inference::run()
{
	count_toggles();
	// The roles named on the command line first, so that no other takes them.
	for (int r = 0; r < role_count; r++)
		if (given_.name[r])
			s_.line[r] = line_named(capture_, given_.name[r], role_names[r]);
	for (int r = 0; r < role_count; r++)
		if (given_.name[r])
			s_.why[r] = "as asked";
	if (s_.line[role_clk] < 0)
		find_clock();
	if (s_.line[role_cs] < 0)
		find_chip_select();
	else if (s_.line[role_clk] >= 0) {
		// Its active level: the one the clock toggles at.
		int cs = s_.line[role_cs], clk = s_.line[role_clk];
		std::uint64_t at[2] = {0, 0};
		for (std::size_t i = 1; i < w_.size(); i++)
			if ((w_[i].levels ^ w_[i - 1].levels) >> clk & 1)
				at[level(w_[i].levels, cs)]++;
		s_.cs_high = at[1] > at[0];
	}
	if (s_.line[role_clk] < 0 || s_.line[role_cs] < 0)
		return s_;
	real_times_ = capture_.tick_seconds > 0;
	// A capture of one tick per level change (the rig's VCDs, and what
	// sigrok makes of them) keeps the order of the changes but not their
	// times: no rate, and no samples to count.
	one_tick_ = w_.size() >= 8;
	for (std::size_t i = 1; i < w_.size() && one_tick_; i++)
		one_tick_ = w_[i].time - w_[i - 1].time == 1;
	if (one_tick_ && real_times_) {
		real_times_ = false;
		s_.no_rate_reason = "the capture has no real times";
	}
	if (capture_.sampled && !one_tick_)
		drop_clock_glitches();
	find_selections();
	find_clock_polarity();
	find_sampling_edge();
	collect_sampling_edges();
	find_data_lines();
	find_word_size();
	find_rate();
	if (s_.rate == 0 && s_.no_rate_reason.empty())
		s_.no_rate_reason = "the capture has no real times";
	return s_;
}

} // namespace

Settings infer_settings(const Capture &capture, std::vector<Change> &window,
			const GivenNames &given, unsigned bits_hint)
{
	Inference inference(capture, window, given, bits_hint);
	return inference.run();
}

} // namespace wire

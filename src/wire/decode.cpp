// The decoder: the level changes, with the settings inferred, as one line
// of bytes per selection. It never sees the capture's format; its work per
// change is a few masks, and more only on a clock edge inside a selection.
#include "wire.hpp"

namespace wire {

// The most bytes kept of one selection on each data line (the line says how
// many more there were).
constexpr std::size_t max_selection_bytes = 1024 * 1024;

Decoder::Decoder(const Settings &settings, std::FILE *out) : s_(settings), out_(out)
{
	cs_mask_ = std::uint64_t{1} << s_.line[role_cs];
	clk_mask_ = std::uint64_t{1} << s_.line[role_clk];
	active_ = s_.cs_high ? cs_mask_ : 0;
	idle_ = s_.cpol ? clk_mask_ : 0;
	// CPHA 0 samples on the edge that leaves the idle level.
	bool sample_high = s_.cpha ? s_.cpol : !s_.cpol;
	sample_ = sample_high ? clk_mask_ : 0;
	bits_ = s_.bits;
	if (s_.line[role_mosi] >= 0) {
		mosi_shift_ = static_cast<unsigned>(s_.line[role_mosi]);
		mosi_on_ = 1;
	}
	if (s_.line[role_miso] >= 0) {
		miso_shift_ = static_cast<unsigned>(s_.line[role_miso]);
		miso_on_ = 1;
	}
}

void Decoder::start_selection(bool cut)
{
	selected_ = true;
	cut_start_ = cut;
	moved_ = cut; // cut: whether the clock has moved already is not known
	number_++;
	word_mosi_ = word_miso_ = 0;
	nbits_ = 0;
	clocks_ = 0;
	mosi_.clear();
	miso_.clear();
	dropped_ = 0;
}

// The low `bits` bits of v in the other order.
static std::uint32_t reversed(std::uint32_t v, unsigned bits)
{
	std::uint32_t r = 0;
	for (unsigned k = 0; k < bits; k++)
		r |= (v >> k & 1) << (bits - 1 - k);
	return r;
}

void Decoder::put_word()
{
	// The bits came in first bit highest; LSB first, the first is the lowest.
	if (s_.lsb_first == 1) {
		word_mosi_ = reversed(word_mosi_, s_.bits);
		word_miso_ = reversed(word_miso_, s_.bits);
	}
	unsigned bytes = s_.bits <= 8 ? 1 : s_.bits <= 16 ? 2 : 4;
	if (mosi_.size() + bytes > max_selection_bytes) {
		dropped_ += bytes;
	} else {
		// Low byte first, as a little-endian program's buffer holds it.
		for (unsigned k = 0; k < bytes; k++) {
			if (s_.line[role_mosi] >= 0)
				mosi_.push_back(static_cast<std::uint8_t>(word_mosi_ >> (8 * k)));
			if (s_.line[role_miso] >= 0)
				miso_.push_back(static_cast<std::uint8_t>(word_miso_ >> (8 * k)));
		}
		if (s_.line[role_mosi] < 0 && s_.line[role_miso] < 0)
			dropped_ += bytes;
	}
	word_mosi_ = word_miso_ = 0;
	nbits_ = 0;
}

// A clock edge inside a selection; `before` holds the levels up to it (the
// data as they were while the clock's level held).
inline __attribute__((always_inline)) void Decoder::clock_edge(std::uint64_t levels, std::uint64_t before)
{
	std::uint64_t clock = levels & clk_mask_;
	if (!moved_) {
		if (clock == idle_)
			return; // spi-gpio's move to the idle level after the select
		moved_ = true;
	}
	if (clock != sample_)
		return;
	clocks_++;
	word_mosi_ = word_mosi_ << 1 | static_cast<std::uint32_t>(before >> mosi_shift_ & mosi_on_);
	word_miso_ = word_miso_ << 1 | static_cast<std::uint32_t>(before >> miso_shift_ & miso_on_);
	if (++nbits_ == bits_)
		put_word();
}

namespace {

// A line written through a small buffer: stdio's calls and a string's
// growth per selection cost more than the decoding of busy captures.
class LineOut {
public:
	explicit LineOut(std::FILE *out) : out_(out) {}
	~LineOut() { flush(); }
	void put(const char *text)
	{
		while (*text) {
			if (n_ == sizeof buf_)
				flush();
			buf_[n_++] = *text++;
		}
	}
	void number(std::uint64_t v)
	{
		char digits[24];
		int k = 0;
		do
			digits[k++] = static_cast<char>('0' + v % 10);
		while ((v /= 10) != 0);
		while (k > 0) {
			if (n_ == sizeof buf_)
				flush();
			buf_[n_++] = digits[--k];
		}
	}
	// " xx" for each byte.
	void bytes(const std::vector<std::uint8_t> &bytes)
	{
		static const char hex[] = "0123456789abcdef";
		for (std::uint8_t b : bytes) {
			if (n_ + 3 > sizeof buf_)
				flush();
			buf_[n_++] = ' ';
			buf_[n_++] = hex[b >> 4];
			buf_[n_++] = hex[b & 15];
		}
	}
	void flush()
	{
		std::fwrite(buf_, 1, n_, out_);
		n_ = 0;
	}

private:
	std::FILE *out_;
	char buf_[4096];
	std::size_t n_ = 0;
};

} // namespace

void Decoder::end_selection(bool cut)
{
	selected_ = false;
	{
		LineOut line(out_);
		line.put("selection ");
		line.number(number_);
		line.put(": ");
		if (!cut && !cut_start_ && clocks_ == 0) {
			line.put("no clock (chip select alone)");
		} else if (cut_start_) {
			line.put("incomplete (the capture starts inside it");
			line.put(cut ? ", and ends inside it)" : ")");
			line.put(": ");
			line.number(clocks_);
			line.put(" clocks");
		} else {
			if (cut)
				line.put("incomplete (the capture ends inside it): ");
			bool mosi = s_.line[role_mosi] >= 0, miso = s_.line[role_miso] >= 0;
			if (mosi) {
				line.put("mosi");
				line.bytes(mosi_);
			}
			if (mosi && miso)
				line.put(",");
			if (miso) {
				line.put(mosi ? " miso" : "miso");
				line.bytes(miso_);
			}
			if (!mosi && !miso) {
				line.number(clocks_);
				line.put(" clocks");
			} else if (dropped_) {
				line.put(" (and ");
				line.number(dropped_);
				line.put(" bytes more)");
			}
			if (nbits_) {
				line.put(" (+");
				line.number(nbits_);
				line.put(" bits)");
			}
		}
		line.put("\n");
	}
	if (records_.size() < max_records) {
		SelectionRecord r;
		r.number = number_;
		r.complete = !cut && !cut_start_;
		r.mosi.assign(mosi_.begin(), mosi_.begin() + static_cast<std::ptrdiff_t>(std::min(mosi_.size(), record_bytes)));
		r.miso.assign(miso_.begin(), miso_.begin() + static_cast<std::ptrdiff_t>(std::min(miso_.size(), record_bytes)));
		r.bytes = std::max(mosi_.size(), miso_.size()) + dropped_;
		r.extra_bits = nbits_;
		records_.push_back(std::move(r));
	}
}

// One change, `next` the one after it (nullptr: not known yet, or none).
inline __attribute__((always_inline)) void Decoder::step(std::uint64_t &previous, std::uint64_t levels, const Change *next,
			  std::uint64_t time)
{
	std::uint64_t diff = levels ^ previous;
	if ((diff & (cs_mask_ | clk_mask_)) == 0) {
		previous = levels;
		return;
	}
	if ((diff & clk_mask_) && next && next->time - time <= s_.glitch_ticks &&
	    ((next->levels ^ previous) & clk_mask_) == 0) {
		// A clock pulse too short to be one: as if it had not been.
		levels = (levels & ~clk_mask_) | (previous & clk_mask_);
		diff &= ~clk_mask_;
	}
	if (diff & cs_mask_) {
		if ((levels & cs_mask_) == active_) {
			start_selection(false);
			if (diff & clk_mask_)
				clock_edge(levels, previous);
		} else if (selected_) {
			if (diff & clk_mask_)
				clock_edge(levels, previous);
			end_selection(false);
		}
	} else if ((diff & clk_mask_) && selected_) {
		clock_edge(levels, previous);
	}
	previous = levels;
}

void Decoder::feed(const Change *changes, std::size_t n)
{
	if (n == 0)
		return;
	if (!started_) {
		started_ = true;
		previous_ = changes[0].levels;
		if ((previous_ & cs_mask_) == active_)
			start_selection(true);
		changes++;
		n--;
	}
	std::uint64_t previous = previous_; // kept in a register in the loops
	if (!s_.glitch_ticks) {
		for (std::size_t i = 0; i < n; i++)
			step(previous, changes[i].levels, nullptr, changes[i].time);
		previous_ = previous;
		return;
	}
	// With glitches to take out, each change is decided with the next one
	// in view: the last of a batch waits for the next batch.
	if (n == 0)
		return;
	if (have_held_)
		step(previous, held_.levels, &changes[0], held_.time);
	for (std::size_t i = 0; i + 1 < n; i++)
		step(previous, changes[i].levels, &changes[i + 1], changes[i].time);
	held_ = changes[n - 1];
	have_held_ = true;
	previous_ = previous;
}

void Decoder::finish()
{
	if (have_held_) {
		step(previous_, held_.levels, nullptr, held_.time);
		have_held_ = false;
	}
	if (selected_)
		end_selection(true);
}

} // namespace wire

// spidiag-wire's insides where the black-box cases cannot reach them: the
// places where the streaming cuts its input (the sigrok reader's 1 MiB
// inflate buffers, a sample split between two of them, the batches of
// changes between reader and decoder) must not change the answer.
//
// Each check's expected value comes from the samples written, not from a
// run of the code. Exit status 0: all pass; 1: a check failed (said on
// standard error).
#include "capture.hpp"
#include "wire.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string &what)
{
	if (!ok) {
		std::fprintf(stderr, "FAIL: %s\n", what.c_str());
		failures++;
	}
}

void put16(std::vector<std::uint8_t> &out, unsigned v)
{
	out.push_back(static_cast<std::uint8_t>(v));
	out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
	put16(out, v & 0xffff);
	put16(out, v >> 16);
}

std::vector<std::uint8_t> deflate_raw(const std::vector<std::uint8_t> &data)
{
	z_stream z{};
	deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
	std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
	z.next_in = const_cast<Bytef *>(data.data());
	z.avail_in = static_cast<uInt>(data.size());
	z.next_out = out.data();
	z.avail_out = static_cast<uInt>(out.size());
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// How the last file of a zip is spoilt.
enum class Spoil { none, crc, shared_header, nested };

// A zip of the files, each deflated (or stored), as sigrok writes sessions.
std::vector<std::uint8_t> zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> &files,
			      bool store, Spoil spoil = Spoil::none)
{
	std::vector<std::uint8_t> out, directory;
	std::uint32_t offset = 0;
	for (const auto &f : files) {
		bool last = &f == &files.back();
		std::vector<std::uint8_t> packed = store ? f.second : deflate_raw(f.second);
		std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, f.second.data(), static_cast<uInt>(f.second.size())));
		if (last && spoil == Spoil::crc)
			crc ^= 1;
		// Shared: the directory points the last file at the one before's local header.
		if (!(last && spoil == Spoil::shared_header))
			offset = static_cast<std::uint32_t>(out.size());
		for (auto *v : {&out, &directory}) {
			bool central = v == &directory;
			put32(*v, central ? 0x02014b50 : 0x04034b50);
			if (central)
				put16(*v, 20);
			put16(*v, 20);
			put16(*v, 0);
			put16(*v, store ? 0 : 8);
			put32(*v, 0);
			put32(*v, crc);
			put32(*v, static_cast<std::uint32_t>(packed.size()));
			put32(*v, static_cast<std::uint32_t>(f.second.size()));
			put16(*v, static_cast<unsigned>(f.first.size()));
			put16(*v, 0);
			if (central) {
				put16(*v, 0);
				put16(*v, 0);
				put16(*v, 0);
				put32(*v, 0);
				put32(*v, offset);
			}
			v->insert(v->end(), f.first.begin(), f.first.end());
		}
		out.insert(out.end(), packed.begin(), packed.end());
	}
	auto at = static_cast<std::uint32_t>(out.size());
	out.insert(out.end(), directory.begin(), directory.end());
	put32(out, 0x06054b50);
	put32(out, 0);
	put16(out, static_cast<unsigned>(files.size()));
	put16(out, static_cast<unsigned>(files.size()));
	put32(out, static_cast<std::uint32_t>(directory.size()));
	put32(out, at);
	put16(out, 0);
	return out;
}

std::vector<std::uint8_t> text(const std::string &s)
{
	return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Samples of `unitsize` bytes whose levels change at irregular places
// (runs of 1 to 40 samples, some over 32 so that the fast skip is used).
std::vector<std::uint64_t> make_samples(std::size_t n, unsigned probes)
{
	std::vector<std::uint64_t> samples;
	std::uint64_t v = 1, x = 12345;
	while (samples.size() < n) {
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		std::size_t run = 1 + (x >> 33) % 40;
		for (std::size_t i = 0; i < run && samples.size() < n; i++)
			samples.push_back(v);
		v = (v + (x >> 20)) & ((probes == 64 ? 0 : std::uint64_t{1} << probes) - 1);
	}
	return samples;
}

// The sigrok reader yields exactly the changes of the samples, however the
// samples fall across chunks and inflate buffers.
void check_session(unsigned unitsize, unsigned probes, std::size_t chunk, bool store)
{
	const std::size_t n = 3 * 1024 * 1024 / unitsize + 777;
	std::vector<std::uint64_t> samples = make_samples(n, probes);
	std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
	files.push_back({"version", text("2")});
	std::string meta = "[device 1]\ncapturefile=logic-1\ntotal probes=" + std::to_string(probes) +
			   "\nsamplerate=1 MHz\nunitsize=" + std::to_string(unitsize) + "\n";
	files.push_back({"metadata", text(meta)});
	std::vector<std::uint8_t> bytes;
	for (std::uint64_t s : samples)
		for (unsigned k = 0; k < unitsize; k++)
			bytes.push_back(static_cast<std::uint8_t>(s >> (8 * k)));
	for (std::size_t at = 0, k = 1; at < bytes.size(); at += chunk, k++) {
		std::size_t len = std::min(chunk, bytes.size() - at);
		files.push_back({"logic-1-" + std::to_string(k),
				 std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
							   bytes.begin() + static_cast<std::ptrdiff_t>(at + len))});
	}
	std::vector<std::uint8_t> file = zip(files, store);
	std::vector<wire::Change> expected;
	for (std::size_t i = 0; i < samples.size(); i++)
		if (i == 0 || samples[i] != samples[i - 1])
			expected.push_back(wire::Change{i, samples[i]});
	std::string what = "sigrok session, unitsize " + std::to_string(unitsize) + ", " + std::to_string(probes) +
			   " probes, chunks of " + std::to_string(chunk) + (store ? ", stored" : ", deflated");
	try {
		wire::MemoryInput input(file.data(), file.size());
		auto capture = wire::open_capture(input);
		std::vector<wire::Change> got;
		wire::Change batch[333];
		while (std::size_t k = capture->read(batch, 333))
			got.insert(got.end(), batch, batch + k);
		check(got.size() == expected.size(), what + ": " + std::to_string(got.size()) + " changes, " +
							     std::to_string(expected.size()) + " written");
		for (std::size_t i = 0; i < got.size() && i < expected.size(); i++)
			if (got[i].time != expected[i].time || got[i].levels != expected[i].levels) {
				check(false, what + ": change " + std::to_string(i) + " differs");
				break;
			}
	} catch (const wire::Fault &f) {
		check(false, what + ": " + f.what);
	}
}

// A capture of spidiag-like selections with a clock glitch of one sample.
std::vector<wire::Change> selections_with_glitch()
{
	std::vector<wire::Change> c;
	std::uint64_t t = 0, cs = 1, clk = 0, mosi = 0;
	auto put = [&]() { c.push_back(wire::Change{t, cs | clk << 1 | mosi << 2}); };
	put();
	for (int sel = 0; sel < 3; sel++) {
		t += 40;
		cs = 0;
		put();
		const unsigned bytes[] = {0xaa, 0x12, 0x00};
		for (unsigned b : bytes)
			for (int bit = 7; bit >= 0; bit--) {
				t += 5;
				mosi = b >> bit & 1;
				put();
				t += 5;
				clk = 1;
				put();
				if (sel == 1 && b == 0x12 && bit == 3) {
					// one sample low and back: no clock
					t += 2;
					clk = 0;
					put();
					t += 1;
					clk = 1;
					put();
					t -= 3;
				}
				t += 10;
				clk = 0;
				put();
			}
		t += 10;
		cs = 1;
		put();
	}
	return c;
}

std::string decode(const wire::Settings &s, const std::vector<wire::Change> &changes, std::size_t batch)
{
	char *text = nullptr;
	std::size_t size = 0;
	std::FILE *out = open_memstream(&text, &size);
	{
		wire::Decoder d(s, out);
		for (std::size_t at = 0; at < changes.size(); at += batch)
			d.feed(changes.data() + at, std::min(batch, changes.size() - at));
		d.finish();
	}
	std::fclose(out);
	std::string result(text, size);
	std::free(text);
	return result;
}

// The decoder's answer does not depend on how the changes are batched,
// a glitch on a batch's edge included.
void check_batches()
{
	std::vector<wire::Change> changes = selections_with_glitch();
	wire::Settings s;
	s.line[wire::role_cs] = 0;
	s.line[wire::role_clk] = 1;
	s.line[wire::role_mosi] = 2;
	s.lsb_first = 0;
	s.glitch_ticks = 1;
	const std::string expected = "selection 1: mosi aa 12 00\nselection 2: mosi aa 12 00\nselection 3: mosi aa 12 00\n";
	for (std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, changes.size()}) {
		std::string got = decode(s, changes, batch);
		check(got == expected, "decoder in batches of " + std::to_string(batch) + ": got\n" + got);
	}
}

// A fault's text holds no byte that would act on a terminal, and is cut.
void check_printable()
{
	std::string hostile = std::string("not a time: #37\x1b]0;owned\x07\x0b\x0c\x1c\n\xc3", 30);
	std::string got = wire::printable(hostile, 400);
	check(got == "not a time: #37\\x1b]0;owned\\x07\\x0b\\x0c\\x1c\\x0a\\xc3",
	      "printable: got " + got);
	got = wire::printable(std::string(1000, 'x') + "\x1b", 20);
	check(got == std::string(20, 'x') + "...", "printable, cut: got " + got);
	try {
		wire::fail("a change of an undeclared signal: %s", "\x1b[2J");
	} catch (const wire::Fault &f) {
		check(f.what == "a change of an undeclared signal: \\x1b[2J", "fail: got " + f.what);
	}
}

// A zip header of a stored file: local (at `offset` 0) or central.
void put_header(std::vector<std::uint8_t> &out, bool central, const std::string &name,
		const std::vector<std::uint8_t> &data, std::uint32_t offset)
{
	put32(out, central ? 0x02014b50 : 0x04034b50);
	if (central)
		put16(out, 20);
	put16(out, 20);
	put16(out, 0);
	put16(out, 0); // stored
	put32(out, 0);
	put32(out, static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
	put32(out, static_cast<std::uint32_t>(data.size()));
	put32(out, static_cast<std::uint32_t>(data.size()));
	put16(out, static_cast<unsigned>(name.size()));
	put16(out, 0);
	if (central) {
		put16(out, 0);
		put16(out, 0);
		put16(out, 0);
		put32(out, 0);
		put32(out, offset);
	}
	out.insert(out.end(), name.begin(), name.end());
}

// A session whose chunk logic-1-1 holds the whole of logic-1-2 (its local
// header and data) inside its own data: each entry good on its own, their
// bytes read twice (the overlap a zip bomb of many entries is made of).
std::vector<std::uint8_t> nested_session(const std::string &meta, const std::vector<std::uint8_t> &samples)
{
	std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {{"version", text("2")},
										  {"metadata", text(meta)}};
	std::vector<std::uint8_t> inner;
	put_header(inner, false, "logic-1-2", samples, 0);
	inner.insert(inner.end(), samples.begin(), samples.end());
	std::vector<std::uint8_t> outer = inner; // logic-1-1: the same header and samples, as data
	std::vector<std::uint8_t> out, directory;
	std::vector<std::uint32_t> offsets;
	files.push_back({"logic-1-1", outer});
	for (const auto &f : files) {
		offsets.push_back(static_cast<std::uint32_t>(out.size()));
		put_header(out, false, f.first, f.second, 0);
		out.insert(out.end(), f.second.begin(), f.second.end());
		put_header(directory, true, f.first, f.second, offsets.back());
	}
	// logic-1-2 starts where logic-1-1's data do.
	put_header(directory, true, "logic-1-2", samples,
		   offsets.back() + 30 + static_cast<std::uint32_t>(std::string("logic-1-1").size()));
	auto at = static_cast<std::uint32_t>(out.size());
	out.insert(out.end(), directory.begin(), directory.end());
	put32(out, 0x06054b50);
	put32(out, 0);
	put16(out, 4);
	put16(out, 4);
	put32(out, static_cast<std::uint32_t>(directory.size()));
	put32(out, at);
	put16(out, 0);
	return out;
}

// A session's faults that deflate does not see, and sigrok's "no rate".
void check_session_faults()
{
	std::vector<std::uint8_t> samples(4096);
	for (std::size_t i = 0; i < samples.size(); i++)
		samples[i] = static_cast<std::uint8_t>(i / 5 % 4);
	struct Case {
		const char *what;
		const char *rate;
		bool store;
		Spoil spoil;
		bool good;
	} cases[] = {
		{"a sample rate of 0 Hz (sigrok: none known)", "0 Hz", false, Spoil::none, true},
		{"a sample rate of 0", "0", true, Spoil::none, true},
		{"a sample rate of nothing", "fast", false, Spoil::none, false},
		{"a chunk's CRC-32 wrong, deflated", "1 MHz", false, Spoil::crc, false},
		{"a chunk's CRC-32 wrong, stored", "1 MHz", true, Spoil::crc, false},
		{"two chunks of one local header", "1 MHz", false, Spoil::shared_header, false},
		{"a chunk inside another's data", "1 MHz", true, Spoil::nested, false},
	};
	for (const Case &c : cases) {
		std::string meta = std::string("[device 1]\ncapturefile=logic-1\ntotal probes=2\nsamplerate=") + c.rate +
				   "\nunitsize=1\n";
		std::vector<std::uint8_t> file = c.spoil == Spoil::nested ? nested_session(meta, samples)
									  : zip({{"version", text("2")},
										 {"metadata", text(meta)},
										 {"logic-1-1", samples},
										 {"logic-1-2", samples}},
										c.store, c.spoil);
		std::size_t changes = 0;
		std::string fault;
		bool rate = false;
		try {
			wire::MemoryInput input(file.data(), file.size());
			auto capture = wire::open_capture(input);
			rate = capture->tick_seconds > 0;
			wire::Change batch[256];
			while (std::size_t k = capture->read(batch, 256))
				changes += k;
		} catch (const wire::Fault &f) {
			fault = f.what;
		}
		if (c.good)
			// 820 runs of 5 samples (the last of 1) in each chunk; the
			// second's first (0) differs from the first's last (3).
			check(fault.empty() && !rate && changes == 2 * 820,
			      std::string(c.what) + ": " + (fault.empty() ? std::to_string(changes) + " changes" : fault));
		else
			check(!fault.empty(), std::string(c.what) + ": read as good");
	}
}

// Changes handed over whole, as a reader of the given kind would yield them.
class GivenChanges : public wire::Capture {
public:
	GivenChanges(bool is_sampled, double tick)
	{
		format = "changes";
		names = {"CS", "SCLK", "MOSI"};
		sampled = is_sampled;
		tick_seconds = tick;
	}
	std::size_t read(wire::Change *, std::size_t) override { return 0; }
};

// A clock glitch of one sample is taken out whatever the unit of the
// times: samples (a sigrok session) or ns at 20 MHz, 50 a sample (a VCD).
void check_glitch_in_any_time_unit()
{
	const std::string expected = "selection 1: mosi aa 12 00\nselection 2: mosi aa 12 00\nselection 3: mosi aa 12 00\n";
	for (std::uint64_t unit : {1u, 50u}) {
		std::vector<wire::Change> window = selections_with_glitch();
		for (wire::Change &c : window)
			c.time *= unit;
		GivenChanges capture(unit == 1, unit == 1 ? 50e-9 : 1e-9);
		std::string got;
		try {
			wire::Settings s = wire::infer_settings(capture, window, wire::GivenNames{}, 0);
			got = decode(s, window, window.size());
		} catch (const wire::Fault &f) {
			got = f.what;
		}
		check(got == expected, "a glitch of one sample, " + std::to_string(unit) + " time units a sample: got\n" + got);
	}
}

} // namespace

int main()
{
	check_glitch_in_any_time_unit();
	check_session_faults();
	check_printable();
	for (unsigned unitsize : {1u, 2u, 3u, 8u})
		for (bool store : {false, true})
			check_session(unitsize, unitsize == 8 ? 64 : unitsize * 8 - 1, 1000003, store);
	check_session(1, 4, 4096, false);
	check_batches();
	if (failures)
		return 1;
	std::puts("all checks pass");
	return 0;
}

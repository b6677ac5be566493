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

// A zip of the files, each deflated (or stored), as sigrok writes sessions.
std::vector<std::uint8_t> zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> &files,
			      bool store)
{
	std::vector<std::uint8_t> out, directory;
	for (const auto &f : files) {
		std::vector<std::uint8_t> packed = store ? f.second : deflate_raw(f.second);
		std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, f.second.data(), static_cast<uInt>(f.second.size())));
		auto offset = static_cast<std::uint32_t>(out.size());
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

} // namespace

int main()
{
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

// libFuzzer harness for one capture reader (WIRE_READER: open_vcd,
// open_sigrok_session, open_csv) or, with WIRE_WHOLE, for the whole reading
// of a capture: format, lines, settings and decoding. Whatever the bytes,
// a reader either yields changes whose times never go backwards or says
// one Fault; it never crashes, reads out of bounds or overflows.
#include "capture.hpp"
#include "wire.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

void read_all(wire::Capture &capture, std::vector<wire::Change> *keep)
{
	wire::Change batch[256];
	std::uint64_t last = 0;
	bool first = true;
	while (std::size_t n = capture.read(batch, 256)) {
		for (std::size_t i = 0; i < n; i++) {
			if (!first && batch[i].time < last)
				std::abort(); // a reader must refuse times that go backwards
			first = false;
			last = batch[i].time;
			if (capture.names.size() < 64 && (batch[i].levels >> capture.names.size()) != 0)
				std::abort(); // levels only on the lines it named
		}
		if (keep && keep->size() < 100000)
			keep->insert(keep->end(), batch, batch + n);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	wire::MemoryInput input(data, size);
	try {
#ifdef WIRE_WHOLE
		auto capture = wire::open_capture(input);
		std::vector<wire::Change> window;
		read_all(*capture, &window);
		if (window.empty())
			return 0;
		wire::GivenNames given;
		wire::Settings s = wire::infer_settings(*capture, window, given, 0);
		if (s.line[wire::role_cs] < 0 || s.line[wire::role_clk] < 0)
			return 0;
		static std::FILE *sink = std::fopen("/dev/null", "w");
		wire::Decoder decoder(s, sink);
		decoder.feed(window.data(), window.size());
		decoder.finish();
#else
		auto capture = wire::WIRE_READER(input);
		read_all(*capture, nullptr);
#endif
	} catch (const wire::Fault &) {
	}
	return 0;
}

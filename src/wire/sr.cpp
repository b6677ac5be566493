// The sigrok session reader: a zip (sigrok-cli -O srzip, PulseView) of a
// "version", a "metadata" (ini: the sample rate, the probes' names, the
// bytes per sample) and the samples in chunks "logic-1-1", "logic-1-2", ...
// inflated with zlib and scanned for changes as they come.
//
// Bounds, checked before anything is read or kept: the zip's central
// directory of at most 8 MiB; "version" and "metadata" of at most 16 bytes
// and 64 KiB; each chunk's claimed size within what deflate can give from
// its compressed size (1032:1), its inflated bytes never more than it
// claims, inflated 1 MiB at a time; samples of 1 to 8 bytes.
#include "capture.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace wire {
namespace {

// Turns the zip of a sigrok session into a stream of level changes. The constructor reads the
// central directory into entries_, checks version and metadata, and puts the sample chunks in
// order in chunks_. read then pulls the data: when out_ is used up, refill fills it with stored or
// inflated bytes, going on to the next chunk through next_chunk, and scan emits a change where a
// sample differs from last_. The place in out_, the sample number, the last levels and a half-read
// sample are members, so callers may take changes in pieces and chunks join without a seam.
constexpr std::uint64_t max_directory = 8 * 1024 * 1024;
constexpr std::uint64_t max_metadata = 64 * 1024;
constexpr std::uint64_t max_version = 16;
constexpr std::uint64_t deflate_ratio = 1032; // deflate's most output per input byte
// Compressed bytes are read in pieces of in_size and inflated into pieces of out_size, so the
// length of a chunk does not decide how much memory it takes.
constexpr std::size_t in_size = 256 * 1024;
constexpr std::size_t out_size = 1024 * 1024;

// Built from single bytes, so p needs no alignment and the host's byte order does not matter. The
// result is 32 bits wide and unsigned, which lets le32 shift it by 16.
std::uint32_t le16(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

// The bytes 50 4b 05 06 give 0x4b50 and 0x0605, together 0x06054b50, the signature read_directory
// looks for.
std::uint32_t le32(const std::uint8_t *p)
{
	return le16(p) | le16(p + 2) << 16;
}

// A zip entry as the central directory describes it: packed is its compressed size, size the bytes
// it claims to hold, offset the place of its local header, not of its data. These are the file's
// claims until check_entry and data_offset have held them against the file's size.
struct Entry {
	std::string name;
	std::uint32_t method = 0, flags = 0;
	std::uint64_t packed = 0, size = 0, offset = 0;
};

// Keeps a reference to the input, which has to outlive it. After construction the file is known to
// be a session with chunks to read, but no sample has been read yet; faults inside the samples
// come out of read.
class SrReader : public Capture {
public:
	explicit SrReader(Input &input);
	~SrReader() override;
	std::size_t read(Change *out, std::size_t max) override;

private:
	void read_directory();
	std::string read_small(const Entry &entry, std::uint64_t limit);
	void read_metadata(const std::string &text);
	void check_entry(const Entry &entry) const;
	std::uint64_t data_offset(const Entry &entry);
	bool next_chunk();
	bool refill();
	std::size_t scan(Change *out, std::size_t max);

	Input &input_;
	std::uint64_t file_size_;
	std::vector<Entry> entries_;
	// Points into entries_, which is not changed after read_directory; adding to it later could
	// move the entries and leave these pointers dangling.
	std::vector<const Entry *> chunks_;
	unsigned unitsize_ = 1;
	// One bit per probe, from bit 0 up. Samples are masked with it before they are compared, so
	// unused bits in a sample make no changes.
	std::uint64_t mask_ = 0;

	// The chunk being read.
	std::size_t chunk_ = 0;		     // the next chunk to open
	// Null before the first chunk and after each one ends, which tells refill to call next_chunk.
	const Entry *current_ = nullptr;
	z_stream z_{};
	// True while z_ owns zlib's memory. It stays true after a chunk's stream has ended, until
	// next_chunk or the destructor releases it.
	bool z_open_ = false;
	std::uint64_t in_at_ = 0, in_left_ = 0; // of its compressed bytes
	std::uint64_t produced_ = 0;	     // of its bytes inflated
	std::vector<std::uint8_t> in_, out_;
	// The bytes of out_ not yet scanned are [out_pos_, out_len_); when the two are equal, read
	// asks for more.
	std::size_t out_len_ = 0, out_pos_ = 0;

	// Samples.
	std::uint8_t partial_[8];	     // a sample split between two buffers
	// Not reset between chunks, so a sample may start in one chunk and end in the next.
	unsigned partial_len_ = 0;
	std::uint64_t sample_ = 0;	     // the next sample's number
	std::uint64_t last_ = 0;	     // the levels of the last sample seen
	// The first sample is emitted whatever its levels, since there is no earlier one to compare it
	// with.
	bool started_ = false;
	bool done_ = false;
};

SrReader::SrReader(Input &input) : input_(input), file_size_(input.size())
{
	format = "sigrok session";
	sampled = true;
	// The directory is found from the file's end, so its size must be known and reads must be able
	// to go backwards.
	if (file_size_ == Input::unknown_size)
		fail("a sigrok session (a zip) must be a regular file, not a pipe");
	read_directory();
	const Entry *version = nullptr, *metadata = nullptr;
	// If a name occurs twice, the later entry is the one used.
	for (const Entry &e : entries_) {
		if (e.name == "version")
			version = &e;
		else if (e.name == "metadata")
			metadata = &e;
	}
	if (!version || !metadata)
		fail("a zip without a sigrok session's \"version\" and \"metadata\": not a capture spidiag-wire reads");
	std::string v = read_small(*version, max_version);
	// Trailing line ends and spaces are dropped, so "2\n" is compared as "2".
	while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
		v.pop_back();
	if (v != "1" && v != "2")
		fail("a sigrok session of version \"%.16s\" (spidiag-wire reads versions 1 and 2)", v.c_str());
	// Has to follow read_directory, because the chunks are looked up in entries_.
	read_metadata(read_small(*metadata, max_metadata));
	in_.resize(in_size);
	out_.resize(out_size);
}

SrReader::~SrReader()
{
	if (z_open_)
		inflateEnd(&z_);
}

// The central directory, found through its end record in the last 64 KiB.
void SrReader::read_directory()
{
	// The end record is 22 bytes and may be followed by a comment of up to 65535, so it starts
	// somewhere in this tail. A shorter file is taken whole.
	std::uint64_t tail = std::min<std::uint64_t>(file_size_, 65535 + 22);
	if (tail < 22)
		fail("a truncated zip (no end of its central directory)");
	std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
	if (input_.read_at(file_size_ - tail, buf.data(), buf.size()) != buf.size())
		fail("cannot read the zip's end");
	// One past the last place where 22 bytes still fit, as the loop decrements before it looks.
	// With a tail of 22 bytes this is 1, and index 0 is tried.
	std::size_t at = buf.size() - 22 + 1;
	bool found = false;
	// Searched from the back, so the signature nearest the file's end is taken.
	while (at-- > 0)
		if (le32(&buf[at]) == 0x06054b50) {
			found = true;
			break;
		}
	if (!found)
		fail("a truncated zip (no end of its central directory)");
	const std::uint8_t *end = &buf[at];
	std::uint64_t count = le16(end + 10), size = le32(end + 12), offset = le32(end + 16);
	if (le16(end + 4) != 0 || le16(end + 6) != 0)
		fail("a zip split over several disks");
	// Fields filled with ones mean that the real value is in a zip64 record.
	if (size == 0xffffffff || offset == 0xffffffff || count == 0xffff)
		fail("a zip64 archive (spidiag-wire reads plain zips)");
	std::uint64_t end_at = file_size_ - tail + at;
	// The directory must end at or before its end record. Subtracting instead of adding leaves
	// nothing to overflow: with the record at 1000 and the directory at 900, a size of 200 is
	// refused as more than 100.
	if (offset > end_at || size > end_at - offset)
		fail("a corrupt zip (its central directory lies outside the file)");
	if (size > max_directory)
		fail("a zip's central directory of %llu bytes (at most %llu)", static_cast<unsigned long long>(size),
		     static_cast<unsigned long long>(max_directory));
	std::vector<std::uint8_t> dir(static_cast<std::size_t>(size));
	if (input_.read_at(offset, dir.data(), dir.size()) != dir.size())
		fail("cannot read the zip's central directory");
	std::size_t p = 0;
	for (std::uint64_t i = 0; i < count; i++) {
		// p is at most dir.size() here, so the subtraction cannot wrap. The size is tested first
		// because le32 may not read beyond the buffer.
		if (dir.size() - p < 46 || le32(&dir[p]) != 0x02014b50)
			fail("a corrupt zip (entry %llu of its central directory)", static_cast<unsigned long long>(i + 1));
		const std::uint8_t *e = &dir[p];
		std::size_t name_len = le16(e + 28), extra = le16(e + 30), comment = le16(e + 32);
		// An entry is 46 fixed bytes followed by its name, extra field and comment. With their sum
		// checked here, both the name's copy and the step of p stay inside dir.
		if (dir.size() - p - 46 < name_len + extra + comment)
			fail("a corrupt zip (entry %llu of its central directory)", static_cast<unsigned long long>(i + 1));
		Entry entry;
		entry.flags = le16(e + 8);
		entry.method = le16(e + 10);
		entry.packed = le32(e + 20);
		entry.size = le32(e + 24);
		entry.offset = le32(e + 42);
		entry.name.assign(reinterpret_cast<const char *>(e + 46), name_len);
		p += 46 + name_len + extra + comment;
		// Other entries are stepped over without being kept.
		if (entry.name == "version" || entry.name == "metadata" || entry.name.compare(0, 6, "logic-") == 0)
			entries_.push_back(std::move(entry));
	}
}

// A claimed size that deflate cannot give, data outside the file, an
// encryption or a method other than stored and deflate: refused before a
// byte of it is read.
void SrReader::check_entry(const Entry &e) const
{
	const char *name = e.name.c_str();
	// Bit 0 of the flags marks encryption.
	if (e.flags & 1)
		fail("zip entry \"%.64s\" is encrypted", name);
	if (e.method != 0 && e.method != 8)
		fail("zip entry \"%.64s\" is compressed with method %u (spidiag-wire reads stored and deflated ones)",
		     name, e.method);
	if (e.packed == 0xffffffff || e.size == 0xffffffff || e.offset == 0xffffffff)
		fail("zip entry \"%.64s\" has zip64 sizes (spidiag-wire reads plain zips)", name);
	// The test on offset comes first, so the subtraction after it cannot go below zero.
	if (e.offset >= file_size_ || e.packed > file_size_ - e.offset)
		fail("zip entry \"%.64s\" claims %llu bytes beyond the file's end", name,
		     static_cast<unsigned long long>(e.packed));
	// A stored entry holds at most its packed bytes. For deflate the 64 leaves some slack for tiny
	// entries: 100 packed bytes may claim up to 103264. The product fits, as packed came from a
	// 32-bit field.
	std::uint64_t most = e.method == 0 ? e.packed : e.packed * deflate_ratio + 64;
	if (e.size > most)
		fail("zip entry \"%.64s\" claims %llu bytes from %llu: more than %s can give", name,
		     static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.packed),
		     e.method == 0 ? "a stored entry" : "deflate");
}

// Where an entry's data start: after its local header.
std::uint64_t SrReader::data_offset(const Entry &e)
{
	std::uint8_t h[30];
	if (input_.read_at(e.offset, h, sizeof h) != sizeof h || le32(h) != 0x04034b50)
		fail("a corrupt zip (no local header for \"%.64s\")", e.name.c_str());
	// The local header has name and extra lengths of its own, which can differ from the
	// directory's, so they are read here. With an 8-byte name and no extra field the data start 38
	// bytes after offset.
	std::uint64_t at = e.offset + 30 + le16(h + 26) + le16(h + 28);
	if (at > file_size_ || e.packed > file_size_ - at)
		fail("zip entry \"%.64s\" runs past the file's end", e.name.c_str());
	return at;
}

// A small entry whole, as text.
std::string SrReader::read_small(const Entry &e, std::uint64_t limit)
{
	// The checks come before the allocations, whose sizes are the entry's own claims.
	check_entry(e);
	if (e.size > limit)
		fail("\"%s\" of %llu bytes (at most %llu)", e.name.c_str(), static_cast<unsigned long long>(e.size),
		     static_cast<unsigned long long>(limit));
	// Bounds the buffer for the packed bytes as well: for "version", with its limit of 16, at most
	// 16576.
	if (e.packed > limit * deflate_ratio + 64)
		fail("\"%s\" packed in %llu bytes: too many", e.name.c_str(), static_cast<unsigned long long>(e.packed));
	std::uint64_t at = data_offset(e);
	std::vector<std::uint8_t> packed(static_cast<std::size_t>(e.packed));
	if (input_.read_at(at, packed.data(), packed.size()) != packed.size())
		fail("cannot read \"%s\"", e.name.c_str());
	if (e.method == 0)
		return std::string(packed.begin(), packed.end());
	std::string text(static_cast<std::size_t>(e.size), '\0');
	z_stream z{};
	// A negative window size means raw deflate, the form a zip holds, without zlib's header and
	// checksum.
	if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
		fail("zlib: cannot start inflating");
	z.next_in = packed.data();
	z.avail_in = static_cast<uInt>(packed.size());
	std::uint8_t spare;
	// An entry of 0 bytes still has a deflate stream to finish, and zlib needs a valid output
	// pointer even with no room behind it.
	z.next_out = text.empty() ? &spare : reinterpret_cast<Bytef *>(&text[0]);
	z.avail_out = static_cast<uInt>(text.size());
	// Input and output are both complete, so one call has to reach the stream's end. Another
	// result, or a total other than the claimed size, means corrupt data.
	int rc = inflate(&z, Z_FINISH);
	bool ok = rc == Z_STREAM_END && z.total_out == e.size;
	// Released before fail throws, since a z_stream does not clean up after itself.
	inflateEnd(&z);
	if (!ok)
		fail("\"%s\": corrupt deflate data, or not the %llu bytes its entry claims", e.name.c_str(),
		     static_cast<unsigned long long>(e.size));
	return text;
}

// Sets the names, the sample size, the mask and the time base from the ini text, then collects the
// chunks. Unknown keys are ignored, and the checks that need several keys wait until the loop has
// ended, because the keys may come in any order.
void SrReader::read_metadata(const std::string &text)
{
	bool in_device = false, seen_device = false;
	std::string capturefile;
	std::uint64_t probes = 0;
	std::vector<std::string> probe_names(max_lines);
	double rate = 0;
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t nl = text.find('\n', start);
		if (nl == std::string::npos)
			nl = text.size();
		std::string line = text.substr(start, nl - start);
		start = nl + 1;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.empty() || line[0] == '#' || line[0] == ';')
			continue;
		if (line[0] == '[') {
			// Just the first device's section counts; another section's header switches reading
			// off again.
			in_device = line == "[device 1]";
			seen_device = seen_device || in_device;
			continue;
		}
		if (!in_device)
			continue;
		std::size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string key = line.substr(0, eq), value = line.substr(eq + 1);
		std::uint64_t n = 0;
		if (key == "capturefile") {
			// Used after the loop to find the chunks by name.
			capturefile = value;
		} else if (key == "total probes") {
			if (!parse_unsigned(value.data(), value.size(), n) || n == 0 || n > max_lines)
				fail("metadata: \"total probes=%.20s\" (spidiag-wire reads 1 to 64)", value.c_str());
			probes = n;
		} else if (key == "samplerate") {
			rate = parse_samplerate(value);
			// parse_samplerate returns 0 for text it cannot read. A missing key is no fault: the
			// rate then stays 0 and the capture goes without real times.
			if (rate == 0)
				fail("metadata: \"samplerate=%.40s\" is no rate", value.c_str());
		} else if (key == "unitsize") {
			if (!parse_unsigned(value.data(), value.size(), n) || n == 0 || n > 8)
				fail("metadata: \"unitsize=%.20s\" (spidiag-wire reads 1 to 8)", value.c_str());
			unitsize_ = static_cast<unsigned>(n);
		} else if (key.compare(0, 5, "probe") == 0 &&
			   parse_unsigned(key.data() + 5, key.size() - 5, n)) {
			if (n == 0 || n > max_lines)
				fail("metadata: \"%.20s\" (spidiag-wire reads probes 1 to 64)", key.c_str());
			// Probes are numbered from 1, so "probe3" fills index 2 and later names bit 2 of each
			// sample.
			probe_names[static_cast<std::size_t>(n - 1)] = value.substr(0, 256);
		}
	}
	if (!seen_device)
		fail("metadata without a [device 1]");
	if (probes == 0)
		fail("metadata without \"total probes\"");
	// Each probe needs a bit of its own: 9 probes in samples of 1 byte are refused.
	if (probes > unitsize_ * 8u)
		fail("metadata: %llu probes do not fit in samples of %u bytes", static_cast<unsigned long long>(probes),
		     unitsize_);
	if (capturefile.empty())
		capturefile = "logic-1";
	for (std::uint64_t k = 0; k < probes; k++) {
		std::string name = probe_names[static_cast<std::size_t>(k)];
		// A probe without a name still takes its place in names, since the index has to match its
		// bit in the samples.
		names.push_back(name.empty() ? "probe" + std::to_string(k + 1) : name);
	}
	// 3 probes give 0x7. 64 are handled apart because shifting a 64-bit value by 64 is undefined.
	mask_ = probes == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << probes) - 1;
	if (rate > 0) {
		tick_seconds = 1 / rate;
	} else {
		no_times_reason = "the session has no sample rate";
	}
	// The chunks: CAPTUREFILE-1, -2, ... in their numbers' order (or one
	// CAPTUREFILE, as the first sessions had).
	std::vector<std::pair<std::uint64_t, const Entry *>> numbered;
	std::string prefix = capturefile + "-";
	for (const Entry &e : entries_) {
		std::uint64_t n = 0;
		if (e.name == capturefile)
			numbered.emplace_back(0, &e);
		else if (e.name.compare(0, prefix.size(), prefix) == 0 &&
			 parse_unsigned(e.name.data() + prefix.size(), e.name.size() - prefix.size(), n))
			numbered.emplace_back(n, &e);
	}
	// Ordered by number, as order by name would put "logic-1-10" ahead of "logic-1-2".
	std::sort(numbered.begin(), numbered.end(),
		  [](const auto &a, const auto &b) { return a.first < b.first; });
	// After sorting, equal numbers are neighbours. This also catches names that differ but mean
	// the same number, such as "logic-1-1" and "logic-1-01".
	for (std::size_t i = 1; i < numbered.size(); i++)
		if (numbered[i].first == numbered[i - 1].first)
			fail("two chunks \"%.64s\"", numbered[i].second->name.c_str());
	for (const auto &n : numbered) {
		// Every chunk is checked now, so a bad claim in a late one is refused before any change
		// has been handed out.
		check_entry(*n.second);
		chunks_.push_back(n.second);
	}
	if (chunks_.empty())
		fail("a sigrok session without samples (no \"%.64s-1\")", capturefile.c_str());
}

// Ends the previous chunk's inflation and sets up the next chunk; false when none is left. The
// sample state is left alone, because numbering and levels run on across chunks.
bool SrReader::next_chunk()
{
	if (z_open_) {
		inflateEnd(&z_);
		z_open_ = false;
	}
	if (chunk_ == chunks_.size())
		return false;
	current_ = chunks_[chunk_++];
	in_at_ = data_offset(*current_);
	in_left_ = current_->packed;
	produced_ = 0;
	if (current_->method == 8) {
		// Clears avail_in too, so that input left over from the previous chunk is not fed to this
		// one.
		z_ = z_stream{};
		if (inflateInit2(&z_, -MAX_WBITS) != Z_OK)
			fail("zlib: cannot start inflating");
		z_open_ = true;
	}
	return true;
}

// The next bytes of samples into out_; false at the last chunk's end.
bool SrReader::refill()
{
	for (;;) {
		if (!current_ && !next_chunk())
			return false;
		const Entry &e = *current_;
		if (e.method == 0) {
			std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, out_.size()));
			// A stored chunk is used up; an empty one ends here at once, and the loop turns to the
			// next.
			if (n == 0) {
				current_ = nullptr;
				continue;
			}
			if (input_.read_at(in_at_, out_.data(), n) != n)
				fail("\"%.64s\" is cut short", e.name.c_str());
			in_at_ += n;
			in_left_ -= n;
			out_len_ = n;
			out_pos_ = 0;
			return true;
		}
		// New input is read once zlib has used up the old, as reading over in_ earlier would
		// destroy bytes still waiting.
		if (z_.avail_in == 0 && in_left_ > 0) {
			std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, in_.size()));
			if (input_.read_at(in_at_, in_.data(), n) != n)
				fail("\"%.64s\" is cut short", e.name.c_str());
			in_at_ += n;
			in_left_ -= n;
			z_.next_in = in_.data();
			z_.avail_in = static_cast<uInt>(n);
		}
		z_.next_out = out_.data();
		z_.avail_out = static_cast<uInt>(out_.size());
		int rc = inflate(&z_, Z_NO_FLUSH);
		std::size_t got = out_.size() - z_.avail_out;
		// Counted over the whole chunk and checked before the bytes are handed on, so no more than
		// the claimed size reaches scan.
		produced_ += got;
		if (produced_ > e.size)
			fail("\"%.64s\" inflates to more than the %llu bytes its entry claims", e.name.c_str(),
			     static_cast<unsigned long long>(e.size));
		if (rc == Z_STREAM_END) {
			if (produced_ != e.size)
				fail("\"%.64s\" inflates to %llu bytes, its entry claims %llu", e.name.c_str(),
				     static_cast<unsigned long long>(produced_), static_cast<unsigned long long>(e.size));
			// The last bytes may have come with the stream's end, so they are still returned
			// below; the next call moves on to the next chunk.
			current_ = nullptr;
		} else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && in_left_ == 0) {
			// No progress was possible and there is no input left to give: the stream was cut off
			// before its end mark.
			fail("\"%.64s\": its deflate data end too soon", e.name.c_str());
		} else if (rc != Z_OK && rc != Z_BUF_ERROR) {
			fail("\"%.64s\": corrupt deflate data (%s)", e.name.c_str(), z_.msg ? z_.msg : "zlib");
		} else if (got == 0 && z_.avail_in == 0 && in_left_ == 0) {
			fail("\"%.64s\": its deflate data end too soon", e.name.c_str());
		}
		// A call may use up input without giving output. Returning then would hand scan an empty
		// buffer, so the loop goes round again.
		if (got > 0) {
			out_len_ = got;
			out_pos_ = 0;
			return true;
		}
	}
}

// Eight bytes as a little-endian number, whatever the host's byte order.
inline std::uint64_t load_le64(const std::uint8_t *p)
{
	std::uint64_t v;
	// Copied because p may be unaligned; the caller makes sure that 8 bytes are there.
	std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	return v;
}

// Reads a sample of 1 to 8 bytes, lowest byte first, so probe 1 is bit 0 of the result.
inline std::uint64_t load_sample(const std::uint8_t *p, unsigned unitsize)
{
	std::uint64_t v = 0;
	for (unsigned k = 0; k < unitsize; k++)
		v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
	return v;
}

// The changes in out_[out_pos_, out_len_), at most `max`. Runs of equal
// samples are skipped 32 bytes at a time.
std::size_t SrReader::scan(Change *out, std::size_t max)
{
	std::size_t n = 0;
	const std::uint8_t *buf = out_.data();
	std::size_t pos = out_pos_, len = out_len_;
	// Takes the first sample of the capture. max is at least 1 here, as read does not call with
	// less, so there is room for its change.
	if (!started_ && pos < len && partial_len_ == 0) {
		if (len - pos < unitsize_) {
			// fall through to the partial handling below
		} else {
			last_ = load_sample(buf + pos, unitsize_) & mask_;
			out[n++] = Change{0, last_};
			started_ = true;
			pos += unitsize_;
			sample_ = 1;
		}
	}
	// A sample split between the last buffer and this one.
	while (partial_len_ > 0 && pos < len && n < max) {
		// Bytes are added until the sample is whole, which may take more than one buffer when
		// buffers are very short.
		partial_[partial_len_++] = buf[pos++];
		if (partial_len_ == unitsize_) {
			std::uint64_t v = load_sample(partial_, unitsize_) & mask_;
			partial_len_ = 0;
			if (!started_) {
				started_ = true;
				last_ = v;
				out[n++] = Change{0, v};
			} else if (v != last_) {
				last_ = v;
				out[n++] = Change{sample_, v};
			}
			sample_++;
		}
	}
	if (unitsize_ == 1) {
		// sample_ is the number of buf[pos]; base + i numbers buf[i].
		std::uint64_t base = sample_ - pos;
		const std::uint64_t ones = 0x0101010101010101ull;
		// The probes' mask repeated in each of the 8 bytes, to compare 8 samples at once.
		const std::uint64_t m = mask_ & 0xff, lanes = ones * m;
		std::uint64_t last = last_;	     // masked
		while (n < max && len - pos >= 8) {
			std::uint64_t w = load_le64(buf + pos);
			// Byte i of x is nonzero where sample pos+i differs from the one before.
			std::uint64_t x = (w ^ (w << 8 | last)) & lanes;
			// Byte 0 was compared with `last`, the others with their neighbours. With one probe,
			// last 0 and bytes 00 00 01 01 00 00 00 00, x is nonzero in bytes 2 and 4; all zero
			// means that no level changed.
			if (x == 0) {
				pos += 8;
				// A long run: 32 bytes at a time.
				std::uint64_t run = ones * last;
				while (len - pos >= 32) {
					std::uint64_t a = load_le64(buf + pos), b = load_le64(buf + pos + 8),
						      c = load_le64(buf + pos + 16), d = load_le64(buf + pos + 24);
					if ((((a ^ run) | (b ^ run) | (c ^ run) | (d ^ run)) & lanes) != 0)
						break;
					pos += 32;
				}
				continue;
			}
			do {
				// The lowest set bit belongs to the earliest changed sample, and rounding down to
				// a multiple of 8 gives its byte. In the example above shift is 16, then 32, so
				// the changes are at pos + 2 and pos + 4.
				unsigned shift = static_cast<unsigned>(__builtin_ctzll(x)) & ~7u;
				last = (w >> shift) & m;
				out[n++] = Change{base + pos + shift / 8, last};
				x &= ~(std::uint64_t{0xff} << shift);
				// The output is full with changes still to come in this word. pos is put just
				// behind the last one emitted, so that the next call finds the rest; with x empty
				// the word is simply finished.
				if (n == max && x) {
					pos += shift / 8 + 1;
					goto stop;
				}
			} while (x);
			last = (w >> 56) & m;
			pos += 8;
		}
		// The last bytes, fewer than 8, one at a time, as load_le64 would read beyond the buffer.
		for (; n < max && pos < len; pos++) {
			std::uint64_t v = buf[pos] & m;
			if (v != last) {
				last = v;
				out[n++] = Change{base + pos, v};
			}
		}
	stop:
		// Both ways out come here, and the local copies go back to the members so the next call
		// goes on from the same sample.
		last_ = last;
		sample_ = base + pos;
		out_pos_ = pos;
		if (pos == len)
			out_len_ = out_pos_ = 0;
		return n;
	}
	// Samples of 2, 4 or 8 bytes: a run of equal ones is skipped a word at
	// a time (the word holds the last sample 4, 2 or 1 times).
	const bool words = unitsize_ == 2 || unitsize_ == 4 || unitsize_ == 8;
	// The mask repeated for each sample in a word: with 2-byte samples and 3 probes it is
	// 0x0007000700070007. Other sample sizes do not fill a word evenly and skip this path.
	const std::uint64_t lanes = unitsize_ == 2   ? 0x0001000100010001ull * (mask_ & 0xffff)
				    : unitsize_ == 4 ? 0x0000000100000001ull * (mask_ & 0xffffffff)
						     : mask_;
	const std::uint64_t repeat = unitsize_ == 2 ? 0x0001000100010001ull : unitsize_ == 4 ? 0x0000000100000001ull : 1;
	while (n < max && len - pos >= unitsize_) {
		if (words) {
			// With 2-byte samples and last_ 0x0103 this is 0x0103010301030103, and an equal word
			// passes 4 samples at once.
			std::uint64_t run = last_ * repeat;
			while (len - pos >= 8 && ((load_le64(buf + pos) ^ run) & lanes) == 0) {
				pos += 8;
				sample_ += 8 / unitsize_;
			}
			// The skipping may have left less than one whole sample, which load_sample must not
			// read.
			if (len - pos < unitsize_)
				break;
		}
		std::uint64_t v = load_sample(buf + pos, unitsize_) & mask_;
		if (v != last_) {
			last_ = v;
			out[n++] = Change{sample_, v};
		}
		sample_++;
		pos += unitsize_;
	}
	// With room left in out, the loop stopped for lack of bytes, so less than a sample remains and
	// fits in partial_. With out full, whole samples may remain; they stay in out_ for the next
	// call.
	if (n < max && pos < len) {
		// The start of a sample that ends in the next buffer.
		while (pos < len)
			partial_[partial_len_++] = buf[pos++];
	}
	out_pos_ = pos;
	if (pos == len)
		out_len_ = out_pos_ = 0;
	return n;
}

// Fills out with up to max changes and returns how many; fewer than max come just at the end of
// the samples, and from then on 0. Long stretches without a change make it run through many
// buffers in one call.
std::size_t SrReader::read(Change *out, std::size_t max)
{
	std::size_t n = 0;
	while (n < max && !done_) {
		if (out_pos_ == out_len_) {
			if (!refill()) {
				// Remembered so that a further call returns 0 without asking refill again.
				done_ = true;
				break;
			}
		}
		n += scan(out + n, max - n);
	}
	return n;
}

} // namespace

// Reads the directory and the metadata at once, so a file that is no usable session is refused
// here with a Fault rather than at the first read. The input must stay alive as long as the
// result.
std::unique_ptr<Capture> open_sigrok_session(Input &input)
{
	return std::make_unique<SrReader>(input);
}

} // namespace wire

// The sigrok session reader: a zip (sigrok-cli -O srzip, PulseView) of a
// "version", a "metadata" (ini: the sample rate, the probes' names, the
// bytes per sample) and the samples in chunks "logic-1-1", "logic-1-2", ...
// inflated with zlib and scanned for changes as they come (each in a
// thread of its own, a few blocks ahead of the next).
//
// Bounds, checked before anything is read or kept: the zip's central
// directory of at most 8 MiB; "version" and "metadata" of at most 16 bytes
// and 64 KiB; each chunk's claimed size within what deflate can give from
// its compressed size (1032:1), its inflated bytes never more than it
// claims, inflated 1 MiB at a time, its CRC-32 checked; entries whose data
// overlap refused; samples of 1 to 8 bytes.
#include "capture.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace wire {
namespace {

constexpr std::uint64_t max_directory = 8 * 1024 * 1024;
constexpr std::uint64_t max_metadata = 64 * 1024;
constexpr std::uint64_t max_version = 16;
constexpr std::uint64_t deflate_ratio = 1032; // deflate's most output per input byte
constexpr std::size_t in_size = 256 * 1024;
constexpr std::size_t out_size = 1024 * 1024;
constexpr std::size_t ring_size = 4;	     // blocks one thread is ahead of the next
constexpr std::size_t change_block = 64 * 1024; // changes (16 bytes each) a block

std::uint32_t le16(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint32_t le32(const std::uint8_t *p)
{
	return le16(p) | le16(p + 2) << 16;
}

struct Entry {
	std::string name;
	std::uint32_t method = 0, flags = 0, crc = 0;
	std::uint64_t packed = 0, size = 0, offset = 0;
	std::uint64_t data = 0;		     // where its data start, after its local header
};

// "0", "0 Hz", "0.0 kHz" and the like.
bool is_zero_rate(const std::string &value)
{
	if (value.empty() || value[0] != '0')
		return false;
	std::size_t end = value.find_first_not_of("0.");
	return end == std::string::npos || parse_samplerate("1" + value.substr(end)) > 0;
}

// Bytes damaged where deflate does not notice (a stored block, a literal)
// show in the CRC-32 of the entry's bytes.
void check_crc(const Entry &e, uLong crc)
{
	if (crc != e.crc)
		fail("zip entry \"%.64s\" is corrupt (its CRC-32 is %08lx, its bytes' %08lx)", e.name.c_str(),
		     static_cast<unsigned long>(e.crc), static_cast<unsigned long>(crc));
}

// Blocks handed from one thread to another in order, the writer at most
// ring_size blocks ahead of the reader. Block k % ring_size is the
// reader's while taken_ <= k < filled_.
template <typename T> class Ring {
public:
	explicit Ring(std::size_t block)
	{
		for (auto &b : blocks_)
			b.resize(block);
	}
	// The next block to fill, whole; nullptr once stopped.
	std::vector<T> *to_fill()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		changed_.wait(lock, [this] { return stop_ || filled_ - taken_ < ring_size; });
		return stop_ ? nullptr : &blocks_[filled_ % ring_size];
	}
	// The block to_fill() gave holds n items.
	void filled(std::size_t n)
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			lengths_[filled_ % ring_size] = n;
			filled_++;
		}
		changed_.notify_all();
	}
	// No more blocks; `error`: why, or "" at the end.
	void finish(const std::string &error)
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			finished_ = true;
			error_ = error;
		}
		changed_.notify_all();
	}
	// The next block (the one taken before goes back to the writer); false
	// after the last; the writer's fault as a Fault.
	bool take(const T *&data, std::size_t &n)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		if (holding_) {
			taken_++;
			holding_ = false;
			changed_.notify_all();
		}
		changed_.wait(lock, [this] { return filled_ > taken_ || finished_ || stop_; });
		if (filled_ > taken_ && !stop_) {
			data = blocks_[taken_ % ring_size].data();
			n = lengths_[taken_ % ring_size];
			holding_ = true;
			return true;
		}
		if (!error_.empty())
			throw Fault{error_};
		return false;
	}
	// The reader is going away: both sides stop waiting.
	void stop()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stop_ = true;
		}
		changed_.notify_all();
	}

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<T> blocks_[ring_size];
	std::size_t lengths_[ring_size] = {};
	std::uint64_t filled_ = 0, taken_ = 0;
	bool holding_ = false;		     // the reader has block taken_
	bool finished_ = false, stop_ = false;
	std::string error_;
};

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
	void read_local_header(Entry &entry);
	void check_overlaps();
	bool next_chunk();
	std::size_t refill(std::vector<std::uint8_t> &out);
	void inflate_ahead();
	void scan_ahead();
	std::size_t scan(Change *out, std::size_t max);

	Input &input_;
	std::uint64_t file_size_;
	std::vector<Entry> entries_;
	std::vector<const Entry *> chunks_;
	unsigned unitsize_ = 1;
	std::uint64_t mask_ = 0;

	// The chunk being read.
	std::size_t chunk_ = 0;		     // the next chunk to open
	const Entry *current_ = nullptr;
	z_stream z_{};
	bool z_open_ = false;
	std::uint64_t in_at_ = 0, in_left_ = 0; // of its compressed bytes
	std::uint64_t produced_ = 0;	     // of its bytes inflated
	uLong crc_ = 0;			     // their CRC-32 so far
	std::vector<std::uint8_t> in_;

	// Three threads, each a few blocks ahead of the next: one inflates (and
	// computes the CRC-32), one scans the samples for changes, and the
	// caller's takes the changes. A busy capture takes the time of the
	// slowest of the three, not of all.
	Ring<std::uint8_t> bytes_{out_size};
	Ring<Change> changes_{change_block};
	std::thread inflater_, scanner_;
	const std::uint8_t *block_ = nullptr; // the bytes being scanned
	std::size_t out_len_ = 0, out_pos_ = 0;
	const Change *taken_ = nullptr;	     // the changes being handed out
	std::size_t taken_len_ = 0, taken_pos_ = 0;

	// Samples.
	std::uint8_t partial_[8];	     // a sample split between two buffers
	unsigned partial_len_ = 0;
	std::uint64_t sample_ = 0;	     // the next sample's number
	std::uint64_t last_ = 0;	     // the levels of the last sample seen
	bool started_ = false;
	bool done_ = false;
};

SrReader::SrReader(Input &input) : input_(input), file_size_(input.size())
{
	format = "sigrok session";
	sampled = true;
	if (file_size_ == Input::unknown_size)
		fail("a sigrok session (a zip) must be a regular file, not a pipe");
	read_directory();
	const Entry *version = nullptr, *metadata = nullptr;
	for (const Entry &e : entries_) {
		if (e.name == "version")
			version = &e;
		else if (e.name == "metadata")
			metadata = &e;
	}
	if (!version || !metadata)
		fail("a zip without a sigrok session's \"version\" and \"metadata\": not a capture spidiag-wire reads");
	std::string v = read_small(*version, max_version);
	while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
		v.pop_back();
	if (v != "1" && v != "2")
		fail("a sigrok session of version \"%.16s\" (spidiag-wire reads versions 1 and 2)", v.c_str());
	read_metadata(read_small(*metadata, max_metadata));
	in_.resize(in_size);
}

SrReader::~SrReader()
{
	bytes_.stop();
	changes_.stop();
	if (inflater_.joinable())
		inflater_.join();
	if (scanner_.joinable())
		scanner_.join();
	if (z_open_)
		inflateEnd(&z_);
}

// A thread's fault as text, for the thread that says it.
template <typename F> std::string run_catching(F f)
{
	try {
		f();
	} catch (const Fault &fault) {
		return fault.what;
	} catch (const std::bad_alloc &) {
		return "out of memory";
	} catch (const std::exception &e) {
		return printable(e.what(), max_fault_length);
	}
	return "";
}

// The inflating thread: blocks of samples' bytes until the last chunk's
// end or a fault.
void SrReader::inflate_ahead()
{
	std::string error = run_catching([this] {
		while (std::vector<std::uint8_t> *block = bytes_.to_fill()) {
			std::size_t n = refill(*block);
			if (n == 0)
				break;
			bytes_.filled(n);
		}
	});
	bytes_.finish(error);
}

// The scanning thread: blocks of changes from the bytes. A fault of the
// inflating comes after the changes of the bytes before it.
void SrReader::scan_ahead()
{
	std::string error = run_catching([this] {
		while (std::vector<Change> *block = changes_.to_fill()) {
			std::size_t n = 0;
			while (n < block->size() && !done_) {
				if (out_pos_ == out_len_) {
					if (!bytes_.take(block_, out_len_)) {
						done_ = true;
						break;
					}
					out_pos_ = 0;
				}
				n += scan(block->data() + n, block->size() - n);
			}
			if (n == 0)
				break;
			changes_.filled(n);
		}
	});
	changes_.finish(error);
}

// The central directory, found through its end record in the last 64 KiB.
void SrReader::read_directory()
{
	std::uint64_t tail = std::min<std::uint64_t>(file_size_, 65535 + 22);
	if (tail < 22)
		fail("a truncated zip (no end of its central directory)");
	std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
	if (input_.read_at(file_size_ - tail, buf.data(), buf.size()) != buf.size())
		fail("cannot read the zip's end");
	std::size_t at = buf.size() - 22 + 1;
	bool found = false;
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
	if (size == 0xffffffff || offset == 0xffffffff || count == 0xffff)
		fail("a zip64 archive (spidiag-wire reads plain zips)");
	std::uint64_t end_at = file_size_ - tail + at;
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
		if (dir.size() - p < 46 || le32(&dir[p]) != 0x02014b50)
			fail("a corrupt zip (entry %llu of its central directory)", static_cast<unsigned long long>(i + 1));
		const std::uint8_t *e = &dir[p];
		std::size_t name_len = le16(e + 28), extra = le16(e + 30), comment = le16(e + 32);
		if (dir.size() - p - 46 < name_len + extra + comment)
			fail("a corrupt zip (entry %llu of its central directory)", static_cast<unsigned long long>(i + 1));
		Entry entry;
		entry.flags = le16(e + 8);
		entry.method = le16(e + 10);
		entry.crc = le32(e + 16);
		entry.packed = le32(e + 20);
		entry.size = le32(e + 24);
		entry.offset = le32(e + 42);
		entry.name.assign(reinterpret_cast<const char *>(e + 46), name_len);
		p += 46 + name_len + extra + comment;
		if (entry.name == "version" || entry.name == "metadata" || entry.name.compare(0, 6, "logic-") == 0)
			entries_.push_back(std::move(entry));
	}
	for (Entry &entry : entries_) {
		check_entry(entry);
		read_local_header(entry);
	}
	check_overlaps();
}

// A claimed size that deflate cannot give, data outside the file, an
// encryption or a method other than stored and deflate: refused before a
// byte of it is read.
void SrReader::check_entry(const Entry &e) const
{
	const char *name = e.name.c_str();
	if (e.flags & 1)
		fail("zip entry \"%.64s\" is encrypted", name);
	if (e.method != 0 && e.method != 8)
		fail("zip entry \"%.64s\" is compressed with method %u (spidiag-wire reads stored and deflated ones)",
		     name, e.method);
	if (e.packed == 0xffffffff || e.size == 0xffffffff || e.offset == 0xffffffff)
		fail("zip entry \"%.64s\" has zip64 sizes (spidiag-wire reads plain zips)", name);
	if (e.offset >= file_size_ || e.packed > file_size_ - e.offset)
		fail("zip entry \"%.64s\" claims %llu bytes beyond the file's end", name,
		     static_cast<unsigned long long>(e.packed));
	std::uint64_t most = e.method == 0 ? e.packed : e.packed * deflate_ratio + 64;
	if (e.size > most)
		fail("zip entry \"%.64s\" claims %llu bytes from %llu: more than %s can give", name,
		     static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.packed),
		     e.method == 0 ? "a stored entry" : "deflate");
}

// Where an entry's data start: after its local header, which must name it
// as the central directory does.
void SrReader::read_local_header(Entry &e)
{
	std::uint8_t h[30];
	if (input_.read_at(e.offset, h, sizeof h) != sizeof h || le32(h) != 0x04034b50)
		fail("a corrupt zip (no local header for \"%.64s\")", e.name.c_str());
	std::size_t name_len = le16(h + 26);
	std::string name(name_len, '\0');
	if (name_len != e.name.size() ||
	    input_.read_at(e.offset + 30, &name[0], name_len) != name_len || name != e.name)
		fail("a corrupt zip (the local header of \"%.64s\" names another entry)", e.name.c_str());
	e.data = e.offset + 30 + name_len + le16(h + 28);
	if (e.data > file_size_ || e.packed > file_size_ - e.data)
		fail("zip entry \"%.64s\" runs past the file's end", e.name.c_str());
}

// Entries whose data overlap (a zip bomb's entries all pointing at one
// deflate stream) are refused: each entry's bytes are then read once, and
// what they inflate to is bounded by the file's length.
void SrReader::check_overlaps()
{
	std::vector<const Entry *> by_offset;
	for (const Entry &e : entries_)
		by_offset.push_back(&e);
	std::sort(by_offset.begin(), by_offset.end(),
		  [](const Entry *a, const Entry *b) { return a->offset < b->offset; });
	for (std::size_t i = 1; i < by_offset.size(); i++)
		if (by_offset[i]->offset < by_offset[i - 1]->data + by_offset[i - 1]->packed)
			fail("a corrupt zip (entries \"%.64s\" and \"%.64s\" overlap)", by_offset[i - 1]->name.c_str(),
			     by_offset[i]->name.c_str());
}

// A small entry whole, as text.
std::string SrReader::read_small(const Entry &e, std::uint64_t limit)
{
	if (e.size > limit)
		fail("\"%s\" of %llu bytes (at most %llu)", e.name.c_str(), static_cast<unsigned long long>(e.size),
		     static_cast<unsigned long long>(limit));
	if (e.packed > limit * deflate_ratio + 64)
		fail("\"%s\" packed in %llu bytes: too many", e.name.c_str(), static_cast<unsigned long long>(e.packed));
	std::uint64_t at = e.data;
	std::vector<std::uint8_t> packed(static_cast<std::size_t>(e.packed));
	if (input_.read_at(at, packed.data(), packed.size()) != packed.size())
		fail("cannot read \"%s\"", e.name.c_str());
	if (e.method == 0) {
		check_crc(e, crc32(0, packed.data(), static_cast<uInt>(packed.size())));
		return std::string(packed.begin(), packed.end());
	}
	std::string text(static_cast<std::size_t>(e.size), '\0');
	z_stream z{};
	if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
		fail("zlib: cannot start inflating");
	z.next_in = packed.data();
	z.avail_in = static_cast<uInt>(packed.size());
	std::uint8_t spare;
	z.next_out = text.empty() ? &spare : reinterpret_cast<Bytef *>(&text[0]);
	z.avail_out = static_cast<uInt>(text.size());
	int rc = inflate(&z, Z_FINISH);
	bool ok = rc == Z_STREAM_END && z.total_out == e.size;
	inflateEnd(&z);
	if (!ok)
		fail("\"%s\": corrupt deflate data, or not the %llu bytes its entry claims", e.name.c_str(),
		     static_cast<unsigned long long>(e.size));
	check_crc(e, crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
	return text;
}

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
			capturefile = value;
		} else if (key == "total probes") {
			if (!parse_unsigned(value.data(), value.size(), n) || n == 0 || n > max_lines)
				fail("metadata: \"total probes=%.20s\" (spidiag-wire reads 1 to 64)", value.c_str());
			probes = n;
		} else if (key == "samplerate") {
			// "0 Hz": sigrok's word for a rate it does not know (a
			// session made from a VCD without a timescale).
			rate = parse_samplerate(value);
			if (rate == 0 && !is_zero_rate(value))
				fail("metadata: \"samplerate=%.40s\" is no rate", value.c_str());
		} else if (key == "unitsize") {
			if (!parse_unsigned(value.data(), value.size(), n) || n == 0 || n > 8)
				fail("metadata: \"unitsize=%.20s\" (spidiag-wire reads 1 to 8)", value.c_str());
			unitsize_ = static_cast<unsigned>(n);
		} else if (key.compare(0, 5, "probe") == 0 &&
			   parse_unsigned(key.data() + 5, key.size() - 5, n)) {
			if (n == 0 || n > max_lines)
				fail("metadata: \"%.20s\" (spidiag-wire reads probes 1 to 64)", key.c_str());
			probe_names[static_cast<std::size_t>(n - 1)] = value.substr(0, 256);
		}
	}
	if (!seen_device)
		fail("metadata without a [device 1]");
	if (probes == 0)
		fail("metadata without \"total probes\"");
	if (probes > unitsize_ * 8u)
		fail("metadata: %llu probes do not fit in samples of %u bytes", static_cast<unsigned long long>(probes),
		     unitsize_);
	if (capturefile.empty())
		capturefile = "logic-1";
	for (std::uint64_t k = 0; k < probes; k++) {
		std::string name = probe_names[static_cast<std::size_t>(k)];
		names.push_back(name.empty() ? "probe" + std::to_string(k + 1) : name);
	}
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
	std::sort(numbered.begin(), numbered.end(),
		  [](const auto &a, const auto &b) { return a.first < b.first; });
	for (std::size_t i = 1; i < numbered.size(); i++)
		if (numbered[i].first == numbered[i - 1].first)
			fail("two chunks \"%.64s\"", numbered[i].second->name.c_str());
	for (const auto &n : numbered)
		chunks_.push_back(n.second);
	if (chunks_.empty())
		fail("a sigrok session without samples (no \"%.64s-1\")", capturefile.c_str());
}

bool SrReader::next_chunk()
{
	if (z_open_) {
		inflateEnd(&z_);
		z_open_ = false;
	}
	if (chunk_ == chunks_.size())
		return false;
	current_ = chunks_[chunk_++];
	in_at_ = current_->data;
	in_left_ = current_->packed;
	produced_ = 0;
	crc_ = crc32(0, nullptr, 0);
	if (current_->method == 8) {
		z_ = z_stream{};
		if (inflateInit2(&z_, -MAX_WBITS) != Z_OK)
			fail("zlib: cannot start inflating");
		z_open_ = true;
	}
	return true;
}

// The next bytes of samples into `out`: how many; 0 at the last chunk's end.
std::size_t SrReader::refill(std::vector<std::uint8_t> &out)
{
	for (;;) {
		if (!current_ && !next_chunk())
			return 0;
		const Entry &e = *current_;
		if (e.method == 0) {
			std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, out.size()));
			if (n == 0) {
				check_crc(e, crc_);
				current_ = nullptr;
				continue;
			}
			if (input_.read_at(in_at_, out.data(), n) != n)
				fail("\"%.64s\" is cut short", e.name.c_str());
			crc_ = crc32(crc_, out.data(), static_cast<uInt>(n));
			in_at_ += n;
			in_left_ -= n;
			return n;
		}
		if (z_.avail_in == 0 && in_left_ > 0) {
			std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, in_.size()));
			if (input_.read_at(in_at_, in_.data(), n) != n)
				fail("\"%.64s\" is cut short", e.name.c_str());
			in_at_ += n;
			in_left_ -= n;
			z_.next_in = in_.data();
			z_.avail_in = static_cast<uInt>(n);
		}
		z_.next_out = out.data();
		z_.avail_out = static_cast<uInt>(out.size());
		int rc = inflate(&z_, Z_NO_FLUSH);
		std::size_t got = out.size() - z_.avail_out;
		produced_ += got;
		crc_ = crc32(crc_, out.data(), static_cast<uInt>(got));
		if (produced_ > e.size)
			fail("\"%.64s\" inflates to more than the %llu bytes its entry claims", e.name.c_str(),
			     static_cast<unsigned long long>(e.size));
		if (rc == Z_STREAM_END) {
			if (produced_ != e.size)
				fail("\"%.64s\" inflates to %llu bytes, its entry claims %llu", e.name.c_str(),
				     static_cast<unsigned long long>(produced_), static_cast<unsigned long long>(e.size));
			check_crc(e, crc_);
			current_ = nullptr;
		} else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && in_left_ == 0) {
			fail("\"%.64s\": its deflate data end too soon", e.name.c_str());
		} else if (rc != Z_OK && rc != Z_BUF_ERROR) {
			fail("\"%.64s\": corrupt deflate data (%s)", e.name.c_str(), z_.msg ? z_.msg : "zlib");
		} else if (got == 0 && z_.avail_in == 0 && in_left_ == 0) {
			fail("\"%.64s\": its deflate data end too soon", e.name.c_str());
		}
		if (got > 0)
			return got;
	}
}

// Eight bytes as a little-endian number, whatever the host's byte order.
inline std::uint64_t load_le64(const std::uint8_t *p)
{
	std::uint64_t v;
	std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	return v;
}

inline std::uint64_t load_sample(const std::uint8_t *p, unsigned unitsize)
{
	std::uint64_t v = 0;
	for (unsigned k = 0; k < unitsize; k++)
		v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
	return v;
}

// The changes in block_[out_pos_, out_len_), at most `max`. Runs of equal
// samples are skipped 32 bytes at a time.
std::size_t SrReader::scan(Change *out, std::size_t max)
{
	std::size_t n = 0;
	const std::uint8_t *buf = block_;
	std::size_t pos = out_pos_, len = out_len_;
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
	// A sample split between the last buffer and this one: its rest.
	if (partial_len_ > 0 && pos < len && n < max) {
		const std::size_t take = std::min<std::size_t>(unitsize_ - partial_len_, len - pos);
		std::memcpy(partial_ + partial_len_, buf + pos, take);
		partial_len_ += static_cast<unsigned>(take);
		pos += take;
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
		const std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
		const std::uint64_t m = mask_ & 0xff, lanes = ones * m;
		std::uint64_t last = last_;	     // masked
		// Room for a word's 8 changes: no check per change.
		while (max - n >= 8 && len - pos >= 8) {
			std::uint64_t w = load_le64(buf + pos);
			// Byte i of x is nonzero where sample pos+i differs from the one before.
			std::uint64_t x = (w ^ (w << 8 | last)) & lanes;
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
			// The high bit of each byte of x that is not 0.
			std::uint64_t y = (((x & ~highs) + ~highs) | x) & highs;
			do {
				unsigned shift = static_cast<unsigned>(__builtin_ctzll(y)) - 7;
				out[n++] = Change{base + pos + shift / 8, (w >> shift) & m};
				y &= y - 1;
			} while (y);
			last = (w >> 56) & m;
			pos += 8;
		}
		for (; n < max && pos < len; pos++) {
			std::uint64_t v = buf[pos] & m;
			if (v != last) {
				last = v;
				out[n++] = Change{base + pos, v};
			}
		}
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
	const std::uint64_t lanes = unitsize_ == 2   ? 0x0001000100010001ull * (mask_ & 0xffff)
				    : unitsize_ == 4 ? 0x0000000100000001ull * (mask_ & 0xffffffff)
						     : mask_;
	const std::uint64_t repeat = unitsize_ == 2 ? 0x0001000100010001ull : unitsize_ == 4 ? 0x0000000100000001ull : 1;
	while (n < max && len - pos >= unitsize_) {
		if (words) {
			std::uint64_t run = last_ * repeat;
			while (len - pos >= 8 && ((load_le64(buf + pos) ^ run) & lanes) == 0) {
				pos += 8;
				sample_ += 8 / unitsize_;
			}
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
	if (n < max && pos < len) {
		// The start of a sample that ends in the next buffer.
		// (less than a sample, at most 8 bytes)
		const std::size_t take = std::min<std::size_t>(len - pos, sizeof partial_ - partial_len_);
		std::memcpy(partial_ + partial_len_, buf + pos, take);
		partial_len_ += static_cast<unsigned>(take);
		pos += take;
	}
	out_pos_ = pos;
	if (pos == len)
		out_len_ = out_pos_ = 0;
	return n;
}

std::size_t SrReader::read(Change *out, std::size_t max)
{
	if (!inflater_.joinable()) {
		try {
			inflater_ = std::thread(&SrReader::inflate_ahead, this);
			scanner_ = std::thread(&SrReader::scan_ahead, this);
		} catch (const std::system_error &e) {
			fail("cannot start a thread: %s", e.what());
		}
	}
	std::size_t n = 0;
	while (n < max) {
		if (taken_pos_ == taken_len_) {
			if (!changes_.take(taken_, taken_len_))
				break;
			taken_pos_ = 0;
		}
		std::size_t k = std::min(max - n, taken_len_ - taken_pos_);
		std::memcpy(out + n, taken_ + taken_pos_, k * sizeof(Change));
		n += k;
		taken_pos_ += k;
	}
	return n;
}

} // namespace

std::unique_ptr<Capture> open_sigrok_session(Input &input)
{
	return std::make_unique<SrReader>(input);
}

} // namespace wire

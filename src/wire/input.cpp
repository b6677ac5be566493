// Where the readers' bytes come from, lines of text, and telling the
// formats apart by their first bytes.
#include "capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wire {

void fail(const char *format, ...)
{
	char text[512];
	va_list args;
	va_start(args, format);
	std::vsnprintf(text, sizeof text, format, args);
	va_end(args);
	throw Fault{text};
}

std::size_t MemoryInput::read_at(std::uint64_t offset, void *buffer, std::size_t n)
{
	if (offset >= length_ || n == 0)
		return 0; // (an empty buffer may be a null pointer)
	std::size_t left = length_ - static_cast<std::size_t>(offset);
	if (n > left)
		n = left;
	std::memcpy(buffer, data_ + offset, n);
	return n;
}

// How much of an unseekable file is kept for a second look at its start.
constexpr std::size_t kept_head = 64 * 1024;

FileInput::FileInput(int fd) : fd_(fd)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		seekable_ = true;
		size_ = static_cast<std::uint64_t>(st.st_size);
	}
}

std::size_t FileInput::read_at(std::uint64_t offset, void *buffer, std::size_t n)
{
	auto *out = static_cast<std::uint8_t *>(buffer);
	if (n == 0)
		return 0;
	if (!seekable_)
		return read_stream(offset, out, n);
	std::size_t done = 0;
	while (done < n) {
		if (offset + done > static_cast<std::uint64_t>(INT64_MAX))
			break;
		ssize_t got = pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			fail("cannot read: %s", std::strerror(errno));
		if (got == 0)
			break;
		done += static_cast<std::size_t>(got);
	}
	return done;
}

// An unseekable file: its kept first bytes again, or the bytes that follow
// those taken so far; anything else is a Fault (a zip needs a real file).
std::size_t FileInput::read_stream(std::uint64_t offset, std::uint8_t *out, std::size_t n)
{
	std::size_t done = 0;
	while (done < n) {
		std::uint64_t at = offset + done;
		if (at < head_.size()) {
			std::size_t take = head_.size() - static_cast<std::size_t>(at);
			if (take > n - done)
				take = n - done;
			std::memcpy(out + done, head_.data() + at, take);
			done += take;
			continue;
		}
		if (at != position_)
			fail("cannot read it out of order: it is not a regular file");
		std::size_t want = n - done;
		ssize_t got = read(fd_, out + done, want);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			fail("cannot read: %s", std::strerror(errno));
		if (got == 0)
			break;
		auto g = static_cast<std::size_t>(got);
		if (position_ < kept_head) {
			std::size_t keep = g;
			if (position_ + keep > kept_head)
				keep = kept_head - static_cast<std::size_t>(position_);
			head_.insert(head_.end(), out + done, out + done + keep);
		}
		position_ += g;
		done += g;
	}
	return done;
}

LineReader::LineReader(Input &input, std::size_t max_length)
	: input_(input), max_length_(max_length)
{
	std::size_t capacity = max_length + 2; // room for "\r\n"
	if (capacity < 64 * 1024)
		capacity = 64 * 1024;
	// No more than the whole input needs (and one byte to see its end).
	std::uint64_t size = input.size();
	if (size != Input::unknown_size && size + 1 < capacity)
		capacity = static_cast<std::size_t>(size) + 1;
	buffer_.resize(capacity);
}

// Moves what is left to the front and reads more behind it; false when
// nothing more came.
bool LineReader::fill()
{
	if (at_end_)
		return false;
	if (start_ > 0) {
		std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
		end_ -= start_;
		start_ = 0;
	}
	if (end_ == buffer_.size())
		return false;
	std::size_t got = input_.read_at(offset_, buffer_.data() + end_, buffer_.size() - end_);
	if (got == 0) {
		at_end_ = true;
		return false;
	}
	end_ += got;
	offset_ += got;
	return true;
}

bool LineReader::next(const char *&line, std::size_t &length)
{
	std::size_t scanned = 0;
	for (;;) {
		const char *begin = buffer_.data() + start_;
		std::size_t have = end_ - start_;
		const void *nl = have > scanned ? std::memchr(begin + scanned, '\n', have - scanned) : nullptr;
		if (nl) {
			std::size_t len = static_cast<std::size_t>(static_cast<const char *>(nl) - begin);
			start_ += len + 1;
			number_++;
			if (len > 0 && begin[len - 1] == '\r')
				len--;
			if (len > max_length_)
				fail("line %llu: longer than %zu bytes", static_cast<unsigned long long>(number_),
				     max_length_);
			line = begin;
			length = len;
			return true;
		}
		scanned = have;
		if (have > max_length_ + 1)
			fail("line %llu: longer than %zu bytes", static_cast<unsigned long long>(number_ + 1),
			     max_length_);
		if (!fill()) {
			if (end_ == start_)
				return false;
			// The last line, without a line end.
			line = buffer_.data() + start_;
			length = end_ - start_;
			start_ = end_;
			number_++;
			if (length > max_length_)
				fail("line %llu: longer than %zu bytes", static_cast<unsigned long long>(number_),
				     max_length_);
			return true;
		}
	}
}

bool starts_with(const char *text, std::size_t length, const char *prefix)
{
	std::size_t n = std::strlen(prefix);
	return length >= n && std::memcmp(text, prefix, n) == 0;
}

bool parse_unsigned(const char *text, std::size_t length, std::uint64_t &value)
{
	if (length == 0)
		return false;
	std::uint64_t v = 0;
	for (std::size_t i = 0; i < length; i++) {
		if (text[i] < '0' || text[i] > '9')
			return false;
		unsigned digit = static_cast<unsigned>(text[i] - '0');
		if (v > (UINT64_MAX - digit) / 10)
			return false;
		v = v * 10 + digit;
	}
	value = v;
	return true;
}

double parse_samplerate(const std::string &text)
{
	const char *s = text.c_str();
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s, &end);
	if (end == s || errno != 0 || !(v > 0) || !std::isfinite(v))
		return 0;
	while (*end == ' ')
		end++;
	double scale = 1;
	if (*end == 'k' || *end == 'K')
		scale = 1e3, end++;
	else if (*end == 'M')
		scale = 1e6, end++;
	else if (*end == 'G')
		scale = 1e9, end++;
	else if (*end == 'T')
		scale = 1e12, end++;
	if (*end == 'H' && end[1] == 'z')
		end += 2;
	while (*end == ' ')
		end++;
	if (*end != '\0')
		return 0;
	v *= scale;
	if (v > 1e15)
		return 0;
	return v;
}

namespace {

// A text line of the start is CSV-like: printable, and either a sigrok
// comment (";") or values with a comma between.
bool looks_like_csv(const std::uint8_t *head, std::size_t n)
{
	std::size_t i = 0;
	while (i < n && (head[i] == '\r' || head[i] == '\n'))
		i++;
	if (i == n)
		return false;
	if (head[i] == ';')
		return true;
	bool comma = false;
	for (; i < n && head[i] != '\n'; i++) {
		if (head[i] == ',')
			comma = true;
		else if (head[i] != '\t' && head[i] != '\r' && (head[i] < 0x20 || head[i] > 0x7e))
			return false;
	}
	return comma;
}

} // namespace

std::unique_ptr<Capture> open_capture(Input &input)
{
	std::uint8_t head[512];
	std::size_t n = input.read_at(0, head, sizeof head);
	if (n >= 4 && head[0] == 'P' && head[1] == 'K' && (head[2] == 3 || head[2] == 5))
		return open_sigrok_session(input);
	std::size_t i = 0;
	while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
		i++;
	if (i < n && head[i] == '$')
		return open_vcd(input);
	if (looks_like_csv(head, n))
		return open_csv(input);
	fail("not a capture spidiag-wire reads (VCD, sigrok session, CSV)");
}

} // namespace wire

// The VCD reader: the one-bit signals of a value change dump (sigrok-cli
// -O vcd, PulseView, GTKWave, the rig's rig/vcd.py) as level changes.
//
// Bounds, checked before anything is kept: at most 64 one-bit signals and
// 4096 declarations in all (wider ones are read past), lines of at most
// 1 MiB, names and identifiers of at most 256 bytes, times below 2^63 that
// never go backwards.
#include "capture.hpp"

#include <cstring>
#include <unordered_map>

namespace wire {
namespace {

constexpr std::size_t max_line = 1024 * 1024;
constexpr std::size_t max_declarations = 4096;
constexpr std::size_t max_token = 256;
constexpr std::uint64_t max_time = static_cast<std::uint64_t>(INT64_MAX);

// A view into the current line with no NUL after it, so the length must go along with the pointer.
// Words needed beyond the token are copied with str().
struct Token {
	const char *text;
	std::size_t length;
	bool is(const char *word) const
	{
		// The lengths are compared first, so memcmp does not read past the token's end.
		return length == std::strlen(word) && std::memcmp(text, word, length) == 0;
	}
	std::string str() const { return std::string(text, length); }
};

// The constructor reads the declarations up to $enddefinitions, and read() goes on from the same
// place in the same line. Value changes only update levels_; a Change is queued in pending_ when
// the time moves on or the input ends, so all changes at one time come out as one.
class VcdReader : public Capture {
public:
	explicit VcdReader(Input &input);
	std::size_t read(Change *out, std::size_t max) override;

private:
	// body means outside any keyword section, in the header as well as after it.
	enum class State { body, skip, timescale, var, scope };
	bool next_token(Token &token);
	void header_token(const Token &token);
	void body_token(const Token &token);
	void var_done();
	void set_timescale();
	void set_time(const Token &token);
	void set_level(const Token &id, int level);
	void emit();
	[[noreturn]] void line_fault(const char *what, const std::string &detail = "");

	LineReader lines_;
	const char *line_ = nullptr;
	std::size_t line_length_ = 0, at_ = 0;
	bool end_ = false;
	bool finished_ = false;

	State state_ = State::body;
	bool in_header_ = true;
	std::vector<std::string> words_;     // of the keyword being read
	std::unordered_map<std::string, int> ids_; // identifier -> line, or -1: not one bit
	// Kept apart from -1, so that a declared wide signal can be told from an undeclared one.
	static constexpr int unknown = -2;
	// Indexed by the character less '!': '!' is 0 and '~' is 93.
	int short_ids_[94];		     // the same for identifiers of one character
	bool vector_pending_ = false;	     // a b.../r... value waits for its identifier

	std::uint64_t time_ = 0;
	bool have_time_ = false;
	std::uint64_t levels_ = 0;
	std::uint64_t emitted_levels_ = 0;
	bool emitted_ = false;
	std::vector<Change> pending_;
	// The first change in pending_ that read() has not handed out yet.
	std::size_t pending_at_ = 0;
};

VcdReader::VcdReader(Input &input) : lines_(input, max_line)
{
	for (int &line : short_ids_)
		line = unknown;
	format = "VCD";
	no_times_reason = "the capture has no timescale";
	Token token;
	// header_token() ends this loop at $enddefinitions and leaves state_ at skip, which
	// body_token() relies on to swallow the $end that follows.
	while (in_header_) {
		if (!next_token(token))
			fail("line %llu: the VCD ends before $enddefinitions",
			     static_cast<unsigned long long>(lines_.number()));
		header_token(token);
	}
	if (names.empty())
		fail("the VCD declares no one-bit signal");
}

[[noreturn]] void VcdReader::line_fault(const char *what, const std::string &detail)
{
	fail("line %llu: %s%s", static_cast<unsigned long long>(lines_.number()), what, detail.c_str());
}

bool VcdReader::next_token(Token &token)
{
	for (;;) {
		// A carriage return counts as a blank, so lines ending in CR LF give the same tokens.
		while (at_ < line_length_ && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r'))
			at_++;
		if (at_ < line_length_) {
			std::size_t begin = at_;
			while (at_ < line_length_ && line_[at_] != ' ' && line_[at_] != '\t' && line_[at_] != '\r')
				at_++;
			token = Token{line_ + begin, at_ - begin};
			return true;
		}
		// end_ is remembered, so the line reader is not asked again once it has run out.
		if (end_ || !lines_.next(line_, line_length_)) {
			end_ = true;
			return false;
		}
		at_ = 0;
	}
}

void VcdReader::header_token(const Token &token)
{
	switch (state_) {
	case State::skip:
		if (token.is("$end"))
			state_ = State::body;
		return;
	case State::scope:
		if (token.is("$end"))
			state_ = State::body;
		return;
	case State::timescale:
		if (token.is("$end")) {
			set_timescale();
			state_ = State::body;
		} else if (words_.size() < 4 && token.length <= max_token) {
			words_.push_back(token.str());
		} else {
			line_fault("the $timescale is not one number and a unit");
		}
		return;
	case State::var:
		if (token.is("$end")) {
			var_done();
			state_ = State::body;
		} else if (words_.size() < 6 && token.length <= max_token) {
			words_.push_back(token.str());
		} else {
			line_fault("a $var declaration that is not \"$var TYPE WIDTH ID NAME $end\"");
		}
		return;
	case State::body:
		break;
	}
	if (token.is("$enddefinitions")) {
		state_ = State::skip;
		in_header_ = false;
		// Its "$end" comes with the first body tokens, where it is ignored.
	} else if (token.is("$timescale")) {
		words_.clear();
		state_ = State::timescale;
	} else if (token.is("$var")) {
		words_.clear();
		state_ = State::var;
	} else if (token.is("$scope") || token.is("$upscope")) {
		// Scope names are not kept, so signals of the same name in two scopes get equal entries in
		// names.
		state_ = State::scope;
	} else if (token.length > 0 && token.text[0] == '$') {
		state_ = State::skip;  // $date, $version, $comment and unknown ones
	} else {
		line_fault("not a VCD declaration: ", token.str().substr(0, 40));
	}
}

void VcdReader::var_done()
{
	// TYPE WIDTH ID NAME [BIT-SELECT]
	if (words_.size() < 4)
		line_fault("a $var declaration that is not \"$var TYPE WIDTH ID NAME $end\"");
	if (ids_.size() >= max_declarations)
		line_fault("more than 4096 signals declared");
	std::uint64_t width = 0;
	if (!parse_unsigned(words_[1].data(), words_[1].size(), width) || width == 0)
		line_fault("a $var's width is not a number: ", words_[1].substr(0, 40));
	const std::string &id = words_[2];
	// The first declaration wins: the name and width given here are dropped, and changes of the
	// identifier go to the line it already has.
	if (ids_.count(id))
		return; // another name for a signal already declared
	// These limits keep the index into short_ids_ within 0 to 93. Longer identifiers are found
	// through ids_ alone.
	bool short_id = id.size() == 1 && id[0] > ' ' && id[0] < 127;
	if (width != 1) {
		// Recorded although it is not read, so that set_level() passes over its changes instead of
		// reporting an undeclared signal.
		ids_.emplace(id, -1);
		if (short_id)
			short_ids_[id[0] - '!'] = -1;
		return;
	}
	if (names.size() >= max_lines)
		line_fault("more than 64 one-bit signals (spidiag-wire reads at most 64)");
	std::string name = words_[3];
	// A separate bit-select is joined on: "data" and "[3]" become "data[3]".
	if (words_.size() == 5)
		name += words_[4];
	// The size before push_back is the new signal's index in names, and also its bit in levels_.
	ids_.emplace(id, static_cast<int>(names.size()));
	if (short_id)
		short_ids_[id[0] - '!'] = static_cast<int>(names.size());
	names.push_back(name);
}

void VcdReader::set_timescale()
{
	// Joining the words makes "10 ns" and "10ns" the same text, which is then split after its
	// digits into "10" and "ns".
	std::string text;
	for (const std::string &w : words_)
		text += w;
	std::size_t digits = 0;
	while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
		digits++;
	std::string number = text.substr(0, digits), unit = text.substr(digits);
	double scale = 0;
	if (number == "1")
		scale = 1;
	else if (number == "10")
		scale = 10;
	else if (number == "100")
		scale = 100;
	double base = 0;
	if (unit == "s")
		base = 1;
	else if (unit == "ms")
		base = 1e-3;
	else if (unit == "us")
		base = 1e-6;
	else if (unit == "ns")
		base = 1e-9;
	else if (unit == "ps")
		base = 1e-12;
	else if (unit == "fs")
		base = 1e-15;
	// Zero marks a part that was not recognized, so "5ns", "1000ns" and an empty $timescale all
	// end here.
	if (scale == 0 || base == 0)
		line_fault("the $timescale is not 1, 10 or 100 s, ms, us, ns, ps or fs: ", text.substr(0, 40));
	tick_seconds = scale * base;
	no_times_reason.clear();
}

void VcdReader::emit()
{
	// The first state is queued even when every level is low. After that a state equal to the last
	// one queued is left out, so a line that rises and falls within one time leaves no trace.
	if (emitted_ && levels_ == emitted_levels_)
		return;
	pending_.push_back(Change{time_, levels_});
	emitted_levels_ = levels_;
	emitted_ = true;
}

void VcdReader::set_time(const Token &token)
{
	std::uint64_t t = 0;
	if (!parse_unsigned(token.text + 1, token.length - 1, t)) {
		// When every character after '#' is a digit, the parse can only have failed on size; a
		// lone '#' is not a time.
		bool digits = token.length > 1;
		for (std::size_t i = 1; i < token.length; i++)
			digits = digits && token.text[i] >= '0' && token.text[i] <= '9';
		line_fault(digits ? "a time too large: " : "not a time: ", token.str().substr(0, 40));
	}
	if (t > max_time)
		line_fault("a time too large: ", token.str().substr(0, 40));
	if (have_time_ && t < time_)
		line_fault("timestamps go backwards ",
			   "(" + token.str() + " after #" + std::to_string(time_) + ")");
	// A repeated timestamp keeps collecting: "#5 1! #5 1" #9" queues one change at 5 with both
	// lines high.
	if (!have_time_ || t != time_) {
		// This must come before time_ is replaced, as the levels gathered so far belong to the old
		// time. Levels set before the first timestamp are not queued by themselves but count
		// towards that first time.
		if (have_time_)
			emit();
		time_ = t;
		have_time_ = true;
	}
}

void VcdReader::set_level(const Token &id, int level)
{
	int line;
	// A one-character identifier that was not declared falls through to the map, whose failed
	// lookup reports it.
	if (id.length == 1 && id.text[0] > ' ' && id.text[0] < 127 && short_ids_[id.text[0] - '!'] != unknown) {
		line = short_ids_[id.text[0] - '!']; // the usual one-character identifiers
	} else {
		auto found = ids_.find(std::string(id.text, id.length));
		if (found == ids_.end())
			line_fault("a change of an undeclared signal: ", id.str().substr(0, 40));
		line = found->second;
	}
	if (line < 0)
		return;
	// The 1 is 64 bits wide because line can be above 31.
	std::uint64_t bit = std::uint64_t{1} << line;
	if (level == 1)
		levels_ |= bit;
	else if (level == 0)
		levels_ &= ~bit;
	// x and z keep the level the line had.
}

void VcdReader::body_token(const Token &token)
{
	if (state_ == State::skip) {
		if (token.is("$end"))
			state_ = State::body;
		return;
	}
	if (vector_pending_) {
		set_level(token, -1); // checks that it is declared
		vector_pending_ = false;
		return;
	}
	// next_token() returns no empty tokens, so there is a first character to look at.
	char c = token.text[0];
	switch (c) {
	case '#':
		set_time(token);
		return;
	case '0':
	case '1':
	case 'x':
	case 'X':
	case 'z':
	case 'Z':
		if (token.length < 2)
			line_fault("a value without a signal: ", token.str());
		// "1!" sets signal "!" to 1; x and z are passed as -1.
		set_level(Token{token.text + 1, token.length - 1}, c == '0' ? 0 : c == '1' ? 1 : -1);
		return;
	case 'b':
	case 'B':
	case 'r':
	case 'R':
		// The identifier is the next token, which may be on another line or come in a later read()
		// call, so the wait is kept in a member.
		vector_pending_ = true;
		return;
	case '$':
		// Comment text has to be skipped, since a word such as "10" in it would be taken for a
		// value change.
		if (token.is("$comment"))
			state_ = State::skip;
		// $dumpvars, $dumpall, $dumpon, $dumpoff and their $end: the
		// changes inside are ordinary ones.
		return;
	default:
		line_fault("not a VCD value change: ", token.str().substr(0, 40));
	}
}

std::size_t VcdReader::read(Change *out, std::size_t max)
{
	if (pending_at_ == pending_.size()) {
		pending_.clear();
		pending_at_ = 0;
	}
	// Each token adds at most one change: pending_ stays within max + 1.
	while (pending_.size() - pending_at_ < max && !finished_) {
		Token token;
		if (!next_token(token)) {
			if (vector_pending_)
				line_fault("the VCD ends inside a value change");
			// No later timestamp follows to queue the last levels, so it is done here. A body
			// without any timestamp gives a single change at time 0.
			emit();
			// Later calls hand out what is left in pending_ and then return 0.
			finished_ = true;
			break;
		}
		body_token(token);
	}
	std::size_t n = pending_.size() - pending_at_;
	if (n > max)
		n = max;
	// With nothing to copy, data() of an empty vector may be null, which memcpy does not allow.
	if (n)
		std::memcpy(out, pending_.data() + pending_at_, n * sizeof(Change));
	pending_at_ += n;
	return n;
}

} // namespace

std::unique_ptr<Capture> open_vcd(Input &input)
{
	// The constructor reads the whole header, so a bad declaration fails here, before the caller
	// has a Capture.
	return std::make_unique<VcdReader>(input);
}

} // namespace wire

// What a binary loads, read from its ELF file (either class, either byte
// order: the file's own header says which), checked against what it may
// load:
//   elf_deps BINARY --static
//       it needs no shared library and asks for no program interpreter;
//   elf_deps BINARY LIBC_FILES
//       each shared library it needs (DT_NEEDED) and its program
//       interpreter (PT_INTERP) is a file the C library's package ships:
//       LIBC_FILES lists that package's files, one path a line, as
//       `dpkg-query -L libc6:ARCH` or the package's data archive gives
//       them. Which libraries that is differs between architectures
//       (glibc exports __stack_chk_guard from the dynamic loader on arm64,
//       riscv64 and 32-bit Arm, say), so it is taken from the package.
// Prints what the binary needs; status 0 when it passes, 1 when it does
// not (a line "FAIL: ..." says why), 2 when a file cannot be read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t pt_load = 1, pt_dynamic = 2, pt_interp = 3;
constexpr std::uint64_t dt_null = 0, dt_needed = 1, dt_strtab = 5;

struct Loaded {
	std::string interpreter;          // empty: none asked for
	std::vector<std::string> needed;  // in the file's order
};

class ElfFile {
public:
	explicit ElfFile(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

	// Reads what the binary loads; false (with `why` set) when the file is
	// not an ELF file or its tables lie outside it.
	bool read(Loaded &loaded, std::string &why);

private:
	// An unsigned field of `size` bytes at `at`, in the file's byte order.
	std::uint64_t field(std::uint64_t at, unsigned size) const
	{
		std::uint64_t value = 0;
		for (unsigned i = 0; i < size; i++) {
			const unsigned byte = big_endian_ ? i : size - 1 - i;
			value = value << 8 | bytes_[at + byte];
		}
		return value;
	}
	bool inside(std::uint64_t at, std::uint64_t size) const
	{
		return at <= bytes_.size() && size <= bytes_.size() - at;
	}
	bool string_at(std::uint64_t at, std::string &text) const
	{
		if (at >= bytes_.size())
			return false;
		const void *end = std::memchr(&bytes_[at], 0, bytes_.size() - at);
		if (!end)
			return false;
		text.assign(reinterpret_cast<const char *>(&bytes_[at]),
			    static_cast<const unsigned char *>(end) - &bytes_[at]);
		return true;
	}

	std::vector<unsigned char> bytes_;
	bool big_endian_ = false;
	unsigned word_ = 4; // the size of an address: 4 or 8 bytes
};

bool ElfFile::read(Loaded &loaded, std::string &why)
{
	if (bytes_.size() < 52 || std::memcmp(bytes_.data(), "\x7f" "ELF", 4) != 0 ||
	    (bytes_[4] != 1 && bytes_[4] != 2) || (bytes_[5] != 1 && bytes_[5] != 2)) {
		why = "not an ELF file";
		return false;
	}
	word_ = bytes_[4] == 2 ? 8 : 4; // EI_CLASS: ELFCLASS64 or ELFCLASS32
	big_endian_ = bytes_[5] == 2;   // EI_DATA: ELFDATA2MSB or ELFDATA2LSB
	const bool wide = word_ == 8;
	if (wide && bytes_.size() < 64) {
		why = "its ELF header is cut short";
		return false;
	}
	const std::uint64_t phoff = field(wide ? 32 : 28, word_);
	const std::uint64_t phentsize = field(wide ? 54 : 42, 2);
	const std::uint64_t phnum = field(wide ? 56 : 44, 2);
	if (phentsize < (wide ? 56u : 32u) || !inside(phoff, phentsize * phnum)) {
		why = "its program headers lie outside it";
		return false;
	}

	struct Segment {
		std::uint64_t offset, vaddr, filesz;
	};
	std::vector<Segment> loads;
	bool has_dynamic = false;
	Segment dynamic{};
	for (std::uint64_t i = 0; i < phnum; i++) {
		const std::uint64_t at = phoff + i * phentsize;
		const auto type = static_cast<std::uint32_t>(field(at, 4));
		// Elf64_Phdr has p_flags before p_offset, Elf32_Phdr after p_memsz.
		const std::uint64_t fields = at + (wide ? 8 : 4);
		const Segment segment{field(fields, word_), field(fields + word_, word_),
				      field(fields + 3 * word_, word_)};
		if (!inside(segment.offset, segment.filesz)) {
			why = "a segment lies outside it";
			return false;
		}
		if (type == pt_load)
			loads.push_back(segment);
		else if (type == pt_dynamic) {
			has_dynamic = true;
			dynamic = segment;
		} else if (type == pt_interp && !string_at(segment.offset, loaded.interpreter)) {
			why = "its program interpreter's name is not terminated";
			return false;
		}
	}
	if (!has_dynamic)
		return true;

	std::vector<std::uint64_t> needed_at;
	bool has_strtab = false;
	std::uint64_t strtab = 0;
	for (std::uint64_t at = dynamic.offset; at + 2 * word_ <= dynamic.offset + dynamic.filesz;
	     at += 2 * word_) {
		const std::uint64_t tag = field(at, word_), value = field(at + word_, word_);
		if (tag == dt_null)
			break;
		if (tag == dt_needed)
			needed_at.push_back(value);
		else if (tag == dt_strtab) {
			has_strtab = true;
			strtab = value;
		}
	}
	if (needed_at.empty())
		return true;
	// DT_STRTAB is an address: the loaded segment that holds it says where
	// it is in the file.
	const Segment *holder = nullptr;
	for (const auto &load : loads)
		if (has_strtab && load.vaddr <= strtab && strtab - load.vaddr < load.filesz)
			holder = &load;
	if (!holder) {
		why = "its dynamic string table is in no loaded segment";
		return false;
	}
	for (const std::uint64_t name : needed_at) {
		std::string soname;
		if (!string_at(holder->offset + (strtab - holder->vaddr) + name, soname)) {
			why = "a needed library's name lies outside it";
			return false;
		}
		loaded.needed.push_back(soname);
	}
	return true;
}

bool read_file(const char *path, std::vector<unsigned char> &bytes)
{
	std::FILE *f = std::fopen(path, "rb");
	if (!f)
		return false;
	unsigned char chunk[65536];
	std::size_t n;
	while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
		bytes.insert(bytes.end(), chunk, chunk + n);
	const bool ok = !std::ferror(f);
	std::fclose(f);
	return ok;
}

// A path of the package's list as the running system resolves it: without
// the leading "." of a data archive's member names, and without /usr,
// which merged-/usr systems (Debian 12 on) make the same as /.
std::string resolved(std::string path)
{
	if (path.rfind("./", 0) == 0)
		path.erase(0, 1);
	if (path.rfind("/usr/", 0) == 0)
		path.erase(0, 4);
	return path;
}

std::string base_name(const std::string &path)
{
	const auto slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: elf_deps BINARY --static | elf_deps BINARY LIBC_FILES\n");
		return 2;
	}
	std::vector<unsigned char> bytes;
	if (!read_file(argv[1], bytes)) {
		std::fprintf(stderr, "elf_deps: %s: %s\n", argv[1], std::strerror(errno));
		return 2;
	}
	Loaded loaded;
	std::string why;
	if (!ElfFile(std::move(bytes)).read(loaded, why)) {
		std::printf("FAIL: %s: %s\n", argv[1], why.c_str());
		return 1;
	}
	std::string needs;
	for (const auto &soname : loaded.needed)
		needs += (needs.empty() ? "" : " ") + soname;
	std::printf("needs: %s\n", needs.empty() ? "nothing" : needs.c_str());
	if (!loaded.interpreter.empty())
		std::printf("program interpreter: %s\n", loaded.interpreter.c_str());

	if (std::strcmp(argv[2], "--static") == 0) {
		if (!loaded.needed.empty()) {
			std::printf("FAIL: a static binary needs shared libraries\n");
			return 1;
		}
		if (!loaded.interpreter.empty()) {
			std::printf("FAIL: a static binary asks for a program interpreter\n");
			return 1;
		}
		return 0;
	}

	std::vector<unsigned char> list;
	if (!read_file(argv[2], list)) {
		std::fprintf(stderr, "elf_deps: %s: %s\n", argv[2], std::strerror(errno));
		return 2;
	}
	std::set<std::string> paths, names;
	std::string line;
	for (std::size_t i = 0; i <= list.size(); i++) {
		if (i < list.size() && list[i] != '\n') {
			line += static_cast<char>(list[i]);
			continue;
		}
		if (!line.empty()) {
			paths.insert(resolved(line));
			names.insert(base_name(line));
		}
		line.clear();
	}
	if (paths.empty()) {
		std::printf("FAIL: %s lists no files\n", argv[2]);
		return 1;
	}
	int status = 0;
	for (const auto &soname : loaded.needed)
		if (!names.count(soname)) {
			std::printf("FAIL: needs %s, which is not the C library's\n", soname.c_str());
			status = 1;
		}
	if (!loaded.interpreter.empty() && !paths.count(resolved(loaded.interpreter))) {
		std::printf("FAIL: its program interpreter %s is not the C library's\n",
			    loaded.interpreter.c_str());
		status = 1;
	}
	return status;
}

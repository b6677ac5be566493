#include "fake_spidev.hpp"
#include "syscall_numbers.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace fake {
namespace {

constexpr auto run_time_limit = std::chrono::seconds(30);

// The calls the supervisor answers, numbered as the host's own programs make
// them.
constexpr SyscallNumbers host_numbers = {
	__NR_openat,
#ifdef __NR_open
	__NR_open,
#else
	__NR_openat, // no open on this architecture: openat is the only one
#endif
	__NR_ioctl,
	__NR_read,
	__NR_close,
};

// The architecture (AUDIT_ARCH_*, <linux/audit.h>) the kernel reports for
// the calls of a program built as this one; 0 for an architecture this
// table lacks, whose filter then takes every call to be numbered as the
// host's. ILP32 ABIs of 64-bit machines (x32, mips n32) have conventions of
// their own, and are left out.
constexpr std::uint32_t host_audit_arch =
#if defined(__x86_64__) && !defined(__ILP32__)
	AUDIT_ARCH_X86_64;
#elif defined(__i386__)
	AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__ILP32__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
	AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
	AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	AUDIT_ARCH_PPC64LE;
#elif defined(__powerpc64__)
	AUDIT_ARCH_PPC64;
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	AUDIT_ARCH_MIPSEL64;
#else
	0;
#endif
// The kernel's rule for every entry: the ELF machine, with one flag for a
// 64-bit ABI and one for a little-endian one.
static_assert(!host_audit_arch || ((host_audit_arch & __AUDIT_ARCH_64BIT) != 0) == (sizeof(void *) == 8),
	      "AUDIT_ARCH_* of another word size");
static_assert(!host_audit_arch || ((host_audit_arch & __AUDIT_ARCH_LE) != 0) ==
					  (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__),
	      "AUDIT_ARCH_* of another byte order");

// With the call's number loaded: hands the five calls numbered in `numbers`
// to the supervisor and lets every other call through.
void watch_calls(std::vector<sock_filter> &code, const SyscallNumbers &numbers)
{
	const std::uint32_t watched[] = {numbers.openat, numbers.open, numbers.ioctl, numbers.read,
					 numbers.close};
	code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
	for (std::size_t i = 0; i < std::size(watched); i++) {
		// A match jumps over the rest of the list and the ALLOW below.
		const auto to_notify = static_cast<std::uint8_t>(std::size(watched) - i);
		code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, watched[i], to_notify, 0));
	}
	code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
}

// With the call's architecture loaded: watches the calls of a program of
// architecture `arch` (numbered as `numbers`); a program of another one
// goes on to what follows.
void watch_arch(std::vector<sock_filter> &code, std::uint32_t arch, const SyscallNumbers &numbers)
{
	const std::size_t test = code.size();
	code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 0));
	watch_calls(code, numbers);
	code[test].jf = static_cast<std::uint8_t>(code.size() - test - 1);
}

// Whether the supervisor reads the calls of a program of architecture
// `arch`: the host's own, and on an x86_64 host i386 programs too.
bool answered_arch(std::uint32_t arch)
{
#if defined(__x86_64__)
	if (arch == AUDIT_ARCH_I386)
		return true;
#endif
	return !host_audit_arch || arch == host_audit_arch;
}

// The child's seccomp filter: hands open, openat, ioctl, read and close to
// the supervisor and lets every other system call through. Calls are
// numbered per architecture: on an x86_64 host the child may be an i386
// program (or become one at exec), whose calls are watched in their own
// numbering. A program of any other architecture (a 64-bit kernel runs
// 32-bit programs too, and the other way round) hands over its first call,
// and the supervisor stops the run: it could not tell its calls apart, nor
// a 32-bit supervisor reach a 64-bit program's memory.
//
// The filter reads only the call's number and architecture, 32-bit fields.
// (An argument would take care: seccomp_data.args are 64 bits wide and BPF
// loads 32-bit words, so an argument's low half is at offset +4 on a
// big-endian machine and +0 on a little-endian one.)
std::vector<sock_filter> notify_filter()
{
	std::vector<sock_filter> code;
	if (!host_audit_arch) {
		watch_calls(code, host_numbers);
		return code;
	}
	code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
	watch_arch(code, host_audit_arch, host_numbers);
#if defined(__x86_64__)
	watch_arch(code, AUDIT_ARCH_I386, i386_numbers);
#endif
	code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
	return code;
}

enum class Call { other, openat, open, ioctl, read, close };

// Which call the child made, read in the numbering of its architecture.
Call call_of(const seccomp_data &data)
{
	const SyscallNumbers *numbers = &host_numbers;
#if defined(__x86_64__)
	if (data.arch == AUDIT_ARCH_I386)
		numbers = &i386_numbers;
#endif
	const auto nr = static_cast<std::uint32_t>(data.nr);
	if (nr == numbers->openat)
		return Call::openat;
	if (nr == numbers->open)
		return Call::open;
	if (nr == numbers->ioctl)
		return Call::ioctl;
	if (nr == numbers->read)
		return Call::read;
	if (nr == numbers->close)
		return Call::close;
	return Call::other;
}

// The open flag the child's C library adds by itself when the program is
// built with 64-bit file offsets (-D_FILE_OFFSET_BITS=64, as Debian builds
// its 32-bit ports): O_LARGEFILE, as the C library of the architecture the
// child is built for defines it (0x20000 on Arm, 0x8000 on x86), 0 where
// off_t is 64 bits wide anyway. Left out of the flags logged: they are
// the program's.
std::uint32_t added_open_flags(const seccomp_data &data)
{
#if defined(__x86_64__)
	if (data.arch == AUDIT_ARCH_I386)
		return i386_largefile;
#endif
	static_cast<void>(data);
	return O_LARGEFILE;
}

using Args = std::array<std::uint64_t, 6>;

// The call's arguments as the child passed them. A 32-bit program's (an
// architecture without the kernel's 64-bit flag: i386, 32-bit Arm) are 32
// bits wide: only the low half of each 64-bit field is its value
// (addresses, counts and descriptors alike).
Args arguments_of(const seccomp_data &data)
{
	Args args;
	std::copy(std::begin(data.args), std::end(data.args), args.begin());
	if (!(data.arch & __AUDIT_ARCH_64BIT))
		for (auto &arg : args)
			arg = static_cast<std::uint32_t>(arg);
	return args;
}

// One byte of data carrying one descriptor (SCM_RIGHTS), the same layout
// for sending and receiving.
struct FdMessage {
	char byte = 0;
	iovec iov{&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg{};

	FdMessage()
	{
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
	}
	FdMessage(const FdMessage &) = delete;
	FdMessage &operator=(const FdMessage &) = delete;
};

void send_fd(int sock, int fd)
{
	FdMessage m;
	cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(sizeof(int));
	std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
	sendmsg(sock, &m.msg, 0);
}

int receive_fd(int sock)
{
	FdMessage m;
	if (recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) <= 0)
		return -1;
	cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
	if (!cmsg || cmsg->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
	return fd;
}

bool read_memory(pid_t pid, std::uint64_t addr, void *out, std::size_t size)
{
	iovec local{out, size};
	iovec remote{reinterpret_cast<void *>(addr), size};
	return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool write_memory(pid_t pid, std::uint64_t addr, const void *data, std::size_t size)
{
	iovec local{const_cast<void *>(data), size};
	iovec remote{reinterpret_cast<void *>(addr), size};
	return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A NUL-terminated path from the child, read a piece at a time so that a
// path near the end of a mapping is not lost to the next, unmapped page.
bool read_path(pid_t pid, std::uint64_t addr, std::string &path)
{
	path.clear();
	while (path.size() < 4096) {
		char chunk[64];
		std::size_t to_page_end = 4096 - (addr % 4096);
		std::size_t n = std::min(sizeof(chunk), to_page_end);
		if (!read_memory(pid, addr, chunk, n))
			return false;
		const char *nul = static_cast<const char *>(std::memchr(chunk, 0, n));
		if (nul) {
			path.append(chunk, static_cast<std::size_t>(nul - chunk));
			return true;
		}
		path.append(chunk, n);
		addr += n;
	}
	return false;
}

std::string hex(std::uint64_t value)
{
	char text[24];
	std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
	return text;
}

std::string hex_bytes(const std::uint8_t *bytes, std::size_t count)
{
	std::string text;
	for (std::size_t i = 0; i < count; i++) {
		char pair[4];
		std::snprintf(pair, sizeof(pair), "%s%02x", i ? " " : "", bytes[i]);
		text += pair;
	}
	return text;
}

std::string read_all(int fd)
{
	std::string text;
	lseek(fd, 0, SEEK_SET);
	char chunk[4096];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		text.append(chunk, static_cast<std::size_t>(n));
	return text;
}

// `value` as the child's variable of `size` bytes holds it (a settings
// query's answer: its request code gives the size), in the host's byte
// order: on a big-endian machine the one byte of an 8-bit answer is the
// last of a 32-bit value's, not the first. The number of bytes written to
// `out`; 0 for a size no query has.
std::size_t stored_as(std::uint32_t value, std::size_t size, std::uint8_t (&out)[sizeof(std::uint64_t)])
{
	const auto store = [&out](auto narrowed) {
		std::memcpy(out, &narrowed, sizeof(narrowed));
		return sizeof(narrowed);
	};
	switch (size) {
	case 1:
		return store(static_cast<std::uint8_t>(value));
	case 2:
		return store(static_cast<std::uint16_t>(value));
	case 4:
		return store(value);
	case 8:
		return store(static_cast<std::uint64_t>(value));
	default:
		return 0;
	}
}

// Answers the calls of one child for one device.
class Supervisor {
public:
	Supervisor(const Device &device, const std::vector<std::string> &argv, Result &result)
		: device_(device), argv_(argv), result_(result)
	{
	}

	void handle(int listener, const seccomp_notif &req);

private:
	void open_call(int listener, const seccomp_notif &req, std::uint64_t path_addr,
		       std::uint64_t flags, seccomp_notif_resp &resp);
	void ioctl_call(pid_t pid, const Args &args, seccomp_notif_resp &resp);
	void message_call(pid_t pid, const Args &args, seccomp_notif_resp &resp);
	void read_call(pid_t pid, const Args &args, seccomp_notif_resp &resp);
	bool fails(unsigned long request, seccomp_notif_resp &resp) const;
	void log(std::string line) { result_.calls.push_back(std::move(line)); }

	const Device &device_;
	const std::vector<std::string> &argv_;
	Result &result_;
	int node_fd_ = -1; // the node's descriptor number in the child
};

void Supervisor::handle(int listener, const seccomp_notif &req)
{
	seccomp_notif_resp resp{};
	resp.id = req.id;
	resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;

	if (!answered_arch(req.data.arch)) {
		result_.fault = "the child runs a program of another architecture (AUDIT_ARCH " +
				hex(req.data.arch) + ") than the fake node's (" + hex(host_audit_arch) +
				"), whose calls it cannot answer";
		ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
		return;
	}
	const Call call = call_of(req.data);
	const Args args = arguments_of(req.data);
	const bool on_node = node_fd_ >= 0 && static_cast<int>(args[0]) == node_fd_;
	if (call == Call::openat)
		open_call(listener, req, args[1], args[2], resp);
	else if (call == Call::open)
		open_call(listener, req, args[0], args[1], resp);
	else if (call == Call::ioctl && on_node)
		ioctl_call(req.pid, args, resp);
	else if (call == Call::read && on_node)
		read_call(req.pid, args, resp);
	else if (call == Call::close && on_node) {
		log("close");
		node_fd_ = -1; // the stand-in descriptor is really closed
	}

	// ENOENT: the child died while we answered; nothing is waiting. Any
	// other error leaves the child blocked for good: a kernel without
	// SECCOMP_USER_NOTIF_FLAG_CONTINUE (Linux 5.5) cannot let a call through.
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0 && errno != ENOENT)
		result_.fault = std::string("answering the child's system call: ") + std::strerror(errno);
}

void Supervisor::open_call(int listener, const seccomp_notif &req, std::uint64_t path_addr,
			   std::uint64_t flags, seccomp_notif_resp &resp)
{
	std::string path;
	if (!read_path(req.pid, path_addr, path))
		return;
	// The path was read from a live process: make sure it is still the
	// one that asked before acting on it.
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0)
		return;

	if (std::find(argv_.begin(), argv_.end(), path) != argv_.end()) {
		const std::uint64_t asked = flags & ~std::uint64_t{added_open_flags(req.data)};
		log("open " + path + " flags=" + (asked == O_RDWR ? "O_RDWR" : hex(asked)));
	}
	if (path != device_.path)
		return;

	resp.flags = 0;
	if (device_.open_errno) {
		resp.error = -device_.open_errno;
		return;
	}
	// The child gets a descriptor of /dev/null in the node's place; its
	// calls on that number are ours to answer.
	int stand_in = open("/dev/null", O_RDWR | O_CLOEXEC);
	seccomp_notif_addfd addfd{};
	addfd.id = req.id;
	addfd.srcfd = static_cast<std::uint32_t>(stand_in);
	int fd = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
	const int addfd_errno = errno;
	close(stand_in);
	if (fd < 0) {
		result_.fault = std::string("installing the node's descriptor in the child "
					    "(SECCOMP_IOCTL_NOTIF_ADDFD, Linux 5.9): ") +
				std::strerror(addfd_errno);
		resp.error = -EMFILE;
		return;
	}
	node_fd_ = fd;
	resp.val = fd;
}

// The scripted failure of `request`, if the case asks for one: sets the
// error in `resp` and says so.
bool Supervisor::fails(unsigned long request, seccomp_notif_resp &resp) const
{
	auto failing = device_.ioctl_errno.find(request);
	if (failing == device_.ioctl_errno.end())
		return false;
	resp.error = -failing->second;
	return true;
}

void Supervisor::ioctl_call(pid_t pid, const Args &args, seccomp_notif_resp &resp)
{
	// The request is an unsigned int in the kernel's ioctl, whatever the
	// type of the C library's argument.
	const unsigned long request = static_cast<std::uint32_t>(args[1]);
	resp.flags = 0;

	if (request == SPI_IOC_MESSAGE(2)) {
		message_call(pid, args, resp);
		return;
	}

	// The settings queries; the size of the value each writes back is the
	// one its request code carries.
	const struct {
		unsigned long request;
		const char *name;
		std::uint32_t value;
	} queries[] = {
		{SPI_IOC_RD_MODE32, "RD_MODE32", device_.mode},
		{SPI_IOC_RD_LSB_FIRST, "RD_LSB_FIRST", device_.lsb_first},
		{SPI_IOC_RD_BITS_PER_WORD, "RD_BITS_PER_WORD", device_.bits_per_word},
		{SPI_IOC_RD_MAX_SPEED_HZ, "RD_MAX_SPEED_HZ", device_.max_speed_hz},
	};
	const auto query = std::find_if(std::begin(queries), std::end(queries),
					[request](const auto &q) { return q.request == request; });
	if (query == std::end(queries)) {
		log("ioctl " + hex(request));
		resp.error = -ENOTTY;
		return;
	}
	log(std::string("ioctl ") + query->name);
	if (fails(request, resp))
		return;
	std::uint8_t answer[sizeof(std::uint64_t)];
	const std::size_t size = stored_as(query->value, _IOC_SIZE(request), answer);
	if (!size || !write_memory(pid, args[2], answer, size))
		resp.error = -EFAULT;
}

// The transfer record is read from the child's memory as this program lays
// it out. The kernel's ABI makes it the same for every program, 32-bit or
// 64-bit (an i386 child of an x86_64 host, say): 32 bytes, the buffer
// addresses in 64-bit fields first.
static_assert(sizeof(spi_ioc_transfer) == 32);
static_assert(offsetof(spi_ioc_transfer, tx_buf) == 0 && offsetof(spi_ioc_transfer, rx_buf) == 8 &&
	      offsetof(spi_ioc_transfer, len) == 16 && offsetof(spi_ioc_transfer, speed_hz) == 20);

// Logs the two transfer records field by field, then carries out the
// response transfer from the script.
void Supervisor::message_call(pid_t pid, const Args &args, seccomp_notif_resp &resp)
{
	spi_ioc_transfer xfer[2];
	if (!read_memory(pid, args[2], xfer, sizeof(xfer))) {
		log("ioctl MESSAGE(2) unreadable records");
		resp.error = -EFAULT;
		return;
	}

	// The buffer addresses are 64-bit fields for 32-bit programs too, and
	// are used whole, as a 64-bit kernel's own path reads them: a 32-bit
	// address that arrives sign-extended points nowhere, even where a
	// 32-bit kernel would have cut it back to the right one.
	//
	// Name the addresses by role: the first record's tx_buf is "buf".
	const std::uint64_t buf = xfer[0].tx_buf;
	auto role = [buf](std::uint64_t addr) {
		return addr == 0 ? std::string("0") : addr == buf ? std::string("buf") : std::string("other");
	};
	// Everything but tx_buf, rx_buf and len must be zero in both records.
	std::uint8_t raw[sizeof(xfer)];
	std::memcpy(raw, xfer, sizeof(xfer));
	bool rest_zero = true;
	for (std::size_t i = 0; i < sizeof(raw); i++)
		if (i % sizeof(spi_ioc_transfer) >= offsetof(spi_ioc_transfer, len) + sizeof(xfer[0].len) &&
		    raw[i])
			rest_zero = false;

	std::string cmd = "none";
	if (xfer[0].tx_buf && xfer[0].len > 0 && xfer[0].len <= 32) {
		std::uint8_t sent[32];
		if (read_memory(pid, xfer[0].tx_buf, sent, xfer[0].len))
			cmd = hex_bytes(sent, xfer[0].len);
	}
	log("ioctl MESSAGE(2) tx0=" + role(xfer[0].tx_buf) + " rx0=" + role(xfer[0].rx_buf) +
	    " len0=" + std::to_string(xfer[0].len) + " | tx1=" + role(xfer[1].tx_buf) +
	    " rx1=" + role(xfer[1].rx_buf) + " len1=" + std::to_string(xfer[1].len) +
	    " | rest=" + (rest_zero ? "0" : hex_bytes(raw, sizeof(raw))) + " | cmd=" + cmd);

	if (fails(SPI_IOC_MESSAGE(2), resp))
		return;
	std::size_t stored = std::min<std::size_t>(xfer[1].len, device_.response.size());
	if (xfer[1].rx_buf && stored &&
	    !write_memory(pid, xfer[1].rx_buf, device_.response.data(), stored)) {
		resp.error = -EFAULT;
		return;
	}
	resp.val = device_.message_result >= 0 ? device_.message_result
					       : static_cast<int>(xfer[0].len + xfer[1].len);
}

void Supervisor::read_call(pid_t pid, const Args &args, seccomp_notif_resp &resp)
{
	const std::uint64_t count = args[2];
	log("read " + std::to_string(count));
	resp.flags = 0;
	if (device_.read_errno) {
		resp.error = -device_.read_errno;
		return;
	}
	std::size_t delivered = std::min<std::size_t>(count, device_.read_data.size());
	if (delivered && !write_memory(pid, args[1], device_.read_data.data(), delivered)) {
		resp.error = -EFAULT;
		return;
	}
	resp.val = static_cast<std::int64_t>(delivered);
}

[[noreturn]] void run_child(const std::string &program, const std::vector<std::string> &argv,
			    const Options &options, const std::vector<sock_filter> &code, int sock,
			    int out_fd, int err_fd)
{
	std::vector<char *> args;
	for (const auto &word : argv)
		args.push_back(const_cast<char *>(word.c_str()));
	args.push_back(nullptr);
	std::vector<char *> env;
	for (const auto &setting : options.env)
		env.push_back(const_cast<char *>(setting.c_str()));
	env.push_back(nullptr);

	if (!options.inherit_stdio) {
		int null_in = open("/dev/null", O_RDONLY);
		dup2(null_in, 0);
		dup2(out_fd, 1);
		dup2(options.merge_stderr ? out_fd : err_fd, 2);
	}

	// An ignored or blocked SIGPIPE would outlive exec (a test runner may
	// ignore it): a write to a pipe with no reader must end the child as it
	// ends any command.
	signal(SIGPIPE, SIG_DFL);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);

	sock_fprog filter{static_cast<unsigned short>(code.size()),
			  const_cast<sock_filter *>(code.data())};
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
				SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
	if (listener < 0)
		_exit(errno); // the parent reports it

	// The listener is close-on-exec: once the parent has it, exec.
	send_fd(sock, static_cast<int>(listener));
	// A bare name is looked up in PATH, as a shell would.
	execvpe(program.c_str(), args.data(), env.data());
	_exit(127);
}

} // namespace

Result run(const std::string &program, const std::vector<std::string> &argv, const Device &device,
	   const Options &options)
{
	Result result;
	int out_fd = -1, err_fd = -1;
	if (!options.inherit_stdio) {
		if (options.stdout_unread_pipe) {
			int ends[2] = {-1, -1};
			if (pipe2(ends, O_CLOEXEC) != 0) {
				result.fault = std::string("making the child's stdout pipe: ") + std::strerror(errno);
				return result;
			}
			close(ends[0]); // a reader that has gone
			out_fd = ends[1];
		} else if (options.stdout_path.empty()) {
			out_fd = memfd_create("stdout", MFD_CLOEXEC);
		} else {
			out_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
		}
		err_fd = memfd_create("stderr", MFD_CLOEXEC);
	}
	int socks[2];
	socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks);

	const std::vector<sock_filter> filter = notify_filter();
	pid_t pid = fork();
	if (pid == 0)
		run_child(program, argv, options, filter, socks[1], out_fd, err_fd);
	close(socks[1]);
	int listener = receive_fd(socks[0]);
	close(socks[0]);
	int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

	Supervisor supervisor(device, argv, result);
	const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
	bool exited = false;
	while (!exited && listener >= 0) {
		if (std::chrono::steady_clock::now() > deadline)
			result.fault = "timed out";
		if (!result.fault.empty()) {
			kill(pid, SIGKILL);
			break;
		}
		pollfd fds[2] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
		if (poll(fds, 2, 200) < 0 && errno != EINTR)
			break;
		if (fds[0].revents & POLLIN) {
			seccomp_notif req{};
			if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0)
				supervisor.handle(listener, req);
		} else if (fds[1].revents & POLLIN) {
			exited = true;
		}
	}
	int status = 0;
	waitpid(pid, &status, 0);
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	if (listener < 0)
		result.fault = std::string("seccomp user notification (SECCOMP_FILTER_FLAG_NEW_LISTENER, "
					   "Linux 5.0): ") +
			       std::strerror(result.status);
	if (listener >= 0)
		close(listener);
	if (pidfd >= 0)
		close(pidfd);
	if (!options.inherit_stdio) {
		if (options.stdout_path.empty() && !options.stdout_unread_pipe)
			result.out = read_all(out_fd);
		result.err = read_all(err_fd);
		close(out_fd);
		close(err_fd);
	}
	return result;
}

std::string unavailable()
{
	// A shell opening the node read-write exercises all of it: the filter
	// and its listener, letting the shell's own start-up calls through, and
	// handing over the node's descriptor.
	Device probe;
	probe.path = "/nonexistent/spidiag-probe-node";
	Result r = run("/bin/sh", {"sh", "-c", ": <>" + probe.path}, probe, Options{});
	if (!r.fault.empty())
		return r.fault;
	if (r.status != 0)
		return "a shell could not open the stand-in node (status " + std::to_string(r.status) +
		       "): " + r.err;
	return "";
}

} // namespace fake

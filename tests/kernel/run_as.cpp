// run_as UID GID PROGRAM ARGS...: runs PROGRAM as that user and group, with
// no supplementary groups, as a user without root's rights would. The
// emulated boards' busybox has no su. Built for the boards, where the kernel
// test puts it next to spidiag.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fputs("usage: run_as UID GID PROGRAM ARGS...\n", stderr);
		return 2;
	}
	const auto uid = static_cast<uid_t>(std::atoi(argv[1]));
	const auto gid = static_cast<gid_t>(std::atoi(argv[2]));
	// The group first: once the user is no longer root, it cannot change.
	if (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0) {
		std::perror("run_as");
		return 126;
	}
	execvp(argv[3], argv + 3);
	std::perror(argv[3]);
	return 127;
}

// peak_run REPORT PROGRAM [ARG...]: runs PROGRAM and writes its exit status
// and peak resident memory to the file REPORT as "STATUS MAXRSS_KIB".
//
// The tests cannot take the peak from their own wait4: a child forked from
// the test's Python process counts the interpreter's pages as its own until
// it calls exec, and the kernel keeps that high-water mark across the exec.
// Forked from this small program, PROGRAM's mark is its own. STATUS is the
// exit code, or 128 + N when signal N ended it; this program exits with it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: peak_run REPORT PROGRAM [ARG...]\n");
		return 125;
	}
	pid_t pid = fork();
	if (pid < 0) {
		std::fprintf(stderr, "peak_run: fork: %s\n", std::strerror(errno));
		return 125;
	}
	if (pid == 0) {
		execv(argv[2], argv + 2);
		std::fprintf(stderr, "peak_run: %s: %s\n", argv[2], std::strerror(errno));
		_exit(127);
	}
	int wstatus = 0;
	struct rusage usage {};
	while (wait4(pid, &wstatus, 0, &usage) < 0) {
		if (errno != EINTR) {
			std::fprintf(stderr, "peak_run: wait4: %s\n", std::strerror(errno));
			return 125;
		}
	}
	int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	std::FILE *report = std::fopen(argv[1], "w");
	if (!report || std::fprintf(report, "%d %ld\n", status, usage.ru_maxrss) < 0 || std::fclose(report) != 0) {
		std::fprintf(stderr, "peak_run: %s: cannot write the report\n", argv[1]);
		return 125;
	}
	return status;
}

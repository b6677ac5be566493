#!/bin/bash
# cpu_check.py tells a binary that runs on its architecture's oldest CPU
# from each way one does not: a small program that answers -h and a missing
# node as spidiag does, linked statically with the host's compiler in each
# way below, shipped as the amd64 file and in the amd64 package of a
# release, passes on qemu64 only when built for the x86-64 baseline and
# answering as it should; otherwise each of its two lines says why. Likewise
# one that answers --help and a missing capture as spidiag-wire does.
# usage: cpu_check_test.sh CXX
# Exits 77 (skipped) when python3, dpkg-deb or the compiler is missing, when
# the host is no amd64 one, or when the emulators cannot be had here.
set -uo pipefail
cxx=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in python3 dpkg dpkg-deb "$cxx"; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
[[ $(dpkg --print-architecture) == amd64 ]] || { echo "skip: the cases are amd64 programs"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
checker() { PYTHONPATH=$here/../.. python3 -B "$here/cpu_check.py" "$@" 2>&1; }

# Emulators first: none here is a skip, not a failure of every case.
mkdir "$tmp/none"
out=$(checker "$tmp/none" 0.0.0 amd64)
[[ $? == 77 ]] && { printf '%s\n' "$out"; exit 77; }

cat >"$tmp/answer.cpp" <<'EOF'
// -h: the usage line on stderr, status 1; a node that cannot be opened:
// perror's line, status 1. Each -D changes one thing.
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#ifndef STATUS
#define STATUS 1
#endif
volatile unsigned count = 3, shifted;
int main(int argc, char **argv)
{
	// A shift by a count known only at run time, before any output: SHLX
	// (BMI2) when built for x86-64-v3.
	shifted = 1u << count;
#ifdef CHATTY
	std::puts("hello");
#endif
	if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
#ifdef OLD_USAGE
		std::fprintf(stderr, "usage: %s [-h] [-m N] /dev/spidevB.D\n", argv[0]);
#else
		std::fprintf(stderr, "usage: %s [-h] [-m N] [-r N] /dev/spidevB.D\n", argv[0]);
#endif
		return STATUS;
	}
	if (argc == 2 && open(argv[1], O_RDWR) < 0) {
		std::perror("open");
		return STATUS;
	}
	return 0;
}
EOF
cat >"$tmp/answer-wire.cpp" <<'EOF'
// --help: the usage line on stdout, status 0; a capture that cannot be
// opened: one line, status 2. Each -D changes one thing.
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#ifndef STATUS
#define STATUS 0
#endif
volatile unsigned count = 3, shifted;
int main(int argc, char **argv)
{
	shifted = 1u << count;
	if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
#ifdef USAGE_ON_STDERR
		std::fprintf(stderr,
#else
		std::fprintf(stdout,
#endif
			     "usage: %s [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE\n",
			     argv[0]);
		return STATUS;
	}
	if (argc == 2 && open(argv[1], O_RDONLY) < 0) {
#ifdef CHATTY
		std::puts("hello");
#endif
		std::fprintf(stderr, "spidiag-wire: %s: cannot be opened\n", argv[1]);
		return 2;
	}
	return 0;
}
EOF

fail=0
n=0
# build PROGRAM FLAGS DIR: the stand-in for PROGRAM (spidiag, spidiag-wire)
# as the amd64 file of the release in DIR/release and in DIR/root.
build() {
	local program=$1 flags=$2 dir=$3 source=$tmp/answer.cpp
	[[ $program == spidiag-wire ]] && source=$tmp/answer-wire.cpp
	# shellcheck disable=SC2086 # one word per flag
	if ! "$cxx" -O2 -static $flags -o "$dir/release/$program-0.0.0-linux-amd64" "$source" >"$tmp/log" 2>&1; then
		cat "$tmp/log"
		echo "FAIL: cannot build $program with $flags"
		fail=1
		return 1
	fi
	cp "$dir/release/$program-0.0.0-linux-amd64" "$dir/root/usr/bin/$program"
}

# case_ PROGRAM EXPECTED FLAGS: PROGRAM built with FLAGS (the other one
# plainly); EXPECTED is "ok", or words that both FAIL lines of PROGRAM (the
# file's and the package's) must hold.
case_() {
	local program=$1 expected=$2 flags=$3 dir out rc other=spidiag-wire
	[[ $program == spidiag-wire ]] && other=spidiag
	n=$((n + 1))
	dir=$tmp/$n
	mkdir -p "$dir/root/DEBIAN" "$dir/root/usr/bin" "$dir/release"
	{ build "$program" "$flags" "$dir" && build "$other" "" "$dir"; } || return
	printf '%s\n' 'Package: spidiag' 'Version: 0.0.0' 'Architecture: amd64' 'Maintainer: nobody <nobody@invalid>' \
		'Description: a stand-in' >"$dir/root/DEBIAN/control"
	dpkg-deb --root-owner-group -Zgzip -b "$dir/root" "$dir/release/spidiag_0.0.0_amd64.deb" >/dev/null
	out=$(checker "$dir/release" 0.0.0 amd64)
	rc=$?
	local file="$program-0.0.0-linux-amd64 on qemu64: " deb="spidiag_0.0.0_amd64.deb:/usr/bin/$program on qemu64: "
	if [[ $expected == ok ]]; then
		[[ $rc == 0 && $out == *$'\n'"${file}ok"$'\n'* && $out == *$'\n'"${deb}ok"* ]] ||
			{ echo "FAIL: $program [$flags] should pass, gave $rc: $out"; fail=1; }
	elif [[ $rc != 1 || $out != *$'\n'"${file}FAIL: "*"$expected"* || $out != *$'\n'"${deb}FAIL: "*"$expected"* ]]; then
		echo "FAIL: $program [$flags] should fail with '$expected', gave $rc: $out"
		fail=1
	fi
}

#      program       expected                                 built with
case_ spidiag      ok                                         ""
case_ spidiag      "-h: killed by SIGILL"                     "-march=x86-64-v3"
case_ spidiag      "a missing node: killed by SIGILL"         "-march=x86-64-v3"
case_ spidiag      "-h: status 0, not status 1"               "-DSTATUS=0"
case_ spidiag      "a missing node: status 0, not status 1"   "-DSTATUS=0"
case_ spidiag      "-h: status 1, stderr 'usage: "            "-DOLD_USAGE"
case_ spidiag      "stdout 'hello\n', not empty"              "-DCHATTY"
case_ spidiag-wire ok                                         ""
case_ spidiag-wire "--help: killed by SIGILL"                 "-march=x86-64-v3"
case_ spidiag-wire "a missing capture: killed by SIGILL"      "-march=x86-64-v3"
case_ spidiag-wire "--help: status 1, not status 0"           "-DSTATUS=1"
case_ spidiag-wire "--help: stdout '', not starting 'usage: " "-DUSAGE_ON_STDERR"
case_ spidiag-wire "a missing capture: stdout 'hello\n', not empty" "-DCHATTY"

# A release without the file, without the package, or with a file of an
# architecture the table lacks: one FAIL line each.
mkdir "$tmp/odd"
cp "$tmp/1/release/spidiag-0.0.0-linux-amd64" "$tmp/odd/"
cp "$tmp/1/release/spidiag-0.0.0-linux-amd64" "$tmp/odd/spidiag-0.0.0-linux-sparc64"
cp "$tmp/1/release/spidiag-wire-0.0.0-linux-amd64" "$tmp/odd/spidiag-wire-0.0.0-linux-sparc64"
out=$(checker "$tmp/odd" 0.0.0 amd64)
rc=$?
[[ $rc == 1 && $out == *"spidiag-wire-0.0.0-linux-amd64: FAIL: missing"$'\n'* &&
	$out == *$'\n'"spidiag_0.0.0_amd64.deb: FAIL: missing"$'\n'* &&
	$out == *$'\n'"spidiag-0.0.0-linux-sparc64: FAIL: no CPU to check it on"* &&
	$out == *$'\n'"spidiag-wire-0.0.0-linux-sparc64: FAIL: no CPU to check it on"* &&
	$out == *$'\n'"spidiag-0.0.0-linux-amd64 on qemu64: ok"* ]] ||
	{ echo "FAIL: a release lacking spidiag-wire and the package, with sparc64 files, gave $rc: $out"; fail=1; }
# A package without spidiag-wire.
mkdir -p "$tmp/nowire/root/DEBIAN" "$tmp/nowire/root/usr/bin" "$tmp/nowire/release"
cp "$tmp/1/release/"*-linux-amd64 "$tmp/nowire/release/"
cp "$tmp/1/root/usr/bin/spidiag" "$tmp/nowire/root/usr/bin/"
cp "$tmp/1/root/DEBIAN/control" "$tmp/nowire/root/DEBIAN/"
dpkg-deb --root-owner-group -Zgzip -b "$tmp/nowire/root" "$tmp/nowire/release/spidiag_0.0.0_amd64.deb" >/dev/null
out=$(checker "$tmp/nowire/release" 0.0.0 amd64)
rc=$?
[[ $rc == 1 && $out == *$'\n'"spidiag_0.0.0_amd64.deb: FAIL: no ./usr/bin/spidiag-wire in it"* &&
	$out == *$'\n'"spidiag_0.0.0_amd64.deb:/usr/bin/spidiag on qemu64: ok"* ]] ||
	{ echo "FAIL: a package without spidiag-wire gave $rc: $out"; fail=1; }

# Bad arguments: one line, status 2, no traceback.
for args in "" "$tmp/none" "$tmp/nonexistent 0.0.0" "$tmp/none 0.0.0 sparc64" "$tmp/none 0/0"; do
	# shellcheck disable=SC2086 # one word per argument
	out=$(checker $args)
	rc=$?
	[[ $rc == 2 && $(wc -l <<<"$out") == 1 && $out != *Traceback* ]] ||
		{ echo "FAIL: arguments [$args] should give one line and status 2, gave $rc: $out"; fail=1; }
done
((fail)) || echo "cpu_check.py: the built cases, the release with files missing and odd, the bad arguments: as expected"
exit $fail

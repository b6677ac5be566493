#!/bin/bash
# The fake node built for a 32-bit architecture itself (fake_spidev_run of
# i386 on an x86_64 kernel, as on Debian's i386 builders): a supervisor of
# its own architecture's numbering and open flags, here with 64-bit file
# offsets, whose C library adds O_LARGEFILE to the open.
#   1. spidiag of the same architecture, built likewise, on the node
#      (mode 0, 8 bits per word, 1000000 Hz; response 01 02 ..., read
#      81 82 ...: fake_spidev_run's script): its output and the node's log,
#      the open logged as O_RDWR;
#   2. a program of the kernel's other architecture (64-bit): the node
#      stops it and says that it cannot answer its calls.
# Skipped (77) when the machine cannot run the 32-bit programs, or has no
# fake node (no seccomp user notification).
# usage: fake_node_32bit_check.sh FAKE_SPIDEV_RUN SPIDIAG OTHER_PROGRAM
set -uo pipefail
run=$1 spidiag=$2 other=$3
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM

rc=0
"$run" -- "$spidiag" -h >"$tmp/out" 2>"$tmp/err" || rc=$?
if ((rc == 126)); then
	echo "skip: this machine cannot run $run: $(head -n1 "$tmp/err")"
	exit 77
fi
if grep -q '^fake_spidev_run: seccomp user notification' "$tmp/err"; then
	echo "skip: no fake node on this machine: $(head -n1 "$tmp/err")"
	exit 77
fi

fail=0
expect() { # WHAT WANTED GOT
	[[ $3 == "$2" ]] && return
	printf 'FAIL: %s:\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
	fail=1
}

rc=0
"$run" --log -- "$spidiag" -m 2 -r 3 /dev/spidev0.0 >"$tmp/out" 2>"$tmp/err" || rc=$?
expect "the exit status" 0 "$rc"
expect "stdout" "/dev/spidev0.0: spi mode 0x0, 8 bits per word, 1000000 Hz max
response( 2,  3):  01 02
read( 3,  3): 81 82, 83" "$(cat "$tmp/out")"
expect "the node's log" "fake_spidev_run: open /dev/spidev0.0 flags=O_RDWR
fake_spidev_run: ioctl RD_MODE32
fake_spidev_run: ioctl RD_LSB_FIRST
fake_spidev_run: ioctl RD_BITS_PER_WORD
fake_spidev_run: ioctl RD_MAX_SPEED_HZ
fake_spidev_run: ioctl MESSAGE(2) tx0=buf rx0=0 len0=1 | tx1=0 rx1=buf len1=2 | rest=0 | cmd=aa
fake_spidev_run: read 3
fake_spidev_run: close" "$(cat "$tmp/err")"

rc=0
"$run" -- "$other" >"$tmp/out" 2>"$tmp/err" || rc=$?
if ((rc == 0)) || ! grep -q "^fake_spidev_run: the child runs a program of another architecture" "$tmp/err"; then
	echo "FAIL: $other (status $rc) was not stopped as a program of another architecture: $(cat "$tmp/err")"
	fail=1
fi
((fail)) || echo "the fake node of $run: ok"
exit $fail

#!/bin/bash
# The manual page (the copy configured in the build tree).
#   groff: renders without a single groff warning;
#   man: renders without a man warning, at the width man uses by default;
#   content: names the version in its title line, quotes the usage line
#     `spidiag -h` prints, and lists exactly the failure labels the tool
#     prints: those the binary prints when provoked here, and those only a
#     device can provoke, as the fake node cases expect them;
#   read: the binary's "read" label, provoked on the kernel's own file that
#     opens read-write and fails to read (the process's memory, /proc/self/mem);
#   wire: spidiag-wire's page (groff and man check it as they do spidiag's):
#     names the version in its title line, quotes the usage line
#     `spidiag-wire --help` prints (on stdout, status 0), and lists under
#     EXIT STATUS exactly its three statuses, 0, 1 and 2.
# usage: manpage_check.sh groff|man|content|read MANPAGE SPIDIAG VERSION CASES
#        manpage_check.sh wire MANPAGE SPIDIAG_WIRE VERSION
# CASES is the source of the end-to-end cases (tests/spidiag_test.cpp).
# Exits 77 (skipped) when groff or man is missing, or (read) where
# /proc/self/mem cannot be opened read-write: a build root's /proc is often
# mounted read-only.
set -uo pipefail
# One locale whatever the caller's: man refuses one that is not installed
# ("can't set the locale"), and what is compared is text.
export LC_ALL=C.UTF-8
mode=$1 page=$2 bin=$3 version=$4 cases=${5:-}
fail=0
bad() { echo "FAIL: $*"; fail=1; }
unroff() { sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g'; }

case $mode in
groff)
	command -v groff >/dev/null || { echo "skip: groff not installed"; exit 77; }
	out=$(groff -man -ww -z "$page" 2>&1)
	[[ -z $out ]] || bad "groff -man -ww complains:"$'\n'"$out"
	exit $fail
	;;
man)
	command -v man >/dev/null || { echo "skip: man not installed"; exit 77; }
	out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
	[[ -z $out ]] || bad "man --warnings -l complains:"$'\n'"$out"
	exit $fail
	;;
read)
	# Nothing but a kernel file fails a read once opened read-write: an
	# ordinary file, a pipe or /dev/null reads, a directory does not open.
	# /proc/self/mem is the process's own memory, and offset 0 is never
	# mapped. Whether it opened here is the exit status: 1 only when the
	# node did not open.
	err=$("$bin" -r 2 /proc/self/mem 2>&1 >/dev/null)
	status=$?
	if ((status == 1)); then
		echo "skip: /proc/self/mem does not open read-write here ($err): no other file makes a read fail"
		exit 77
	fi
	{ [[ $status == 0 ]] && grep -q '^read: ' <<<"$err"; } ||
		bad "running the binary did not provoke 'read': spidiag -r 2 /proc/self/mem gave status $status and: $err"
	exit $fail
	;;
wire)
	th=$(grep -m1 '^\.TH ' "$page")
	[[ $th == *"\"spidiag $version\""* ]] || bad "title line does not name version $version: $th"
	doc_usage=$(grep -m1 '^usage: ' "$page" | unroff)
	real_usage=$("$bin" --help 2>/dev/null | grep -m1 '^usage: ' | sed "s|^usage: [^ ]*|usage: spidiag-wire|")
	status=$("$bin" --help >/dev/null 2>&1; echo $?)
	[[ $status == 0 ]] || bad "spidiag-wire --help exits with $status, not 0"
	[[ -n $doc_usage && $doc_usage == "$real_usage" ]] ||
		bad "usage line differs: manual '$doc_usage', binary '$real_usage'"
	statuses=$(awk '/^\.SH /{ in_exit = ($0 == ".SH EXIT STATUS") }
		in_exit && prev ~ /^\.TP( |$)/ && /^\.B /{ print $2 }
		{ prev = $0 }' "$page" | tr '\n' ' ')
	[[ $statuses == "0 1 2 " ]] || bad "EXIT STATUS lists '$statuses', not 0, 1 and 2"
	exit $fail
	;;
esac

# 1. The version in the title line.
th=$(grep -m1 '^\.TH ' "$page")
[[ $th == *"\"spidiag $version\""* ]] || bad "title line does not name version $version: $th"

# 2. The usage line, as the manual quotes it and as the binary prints it.
doc_usage=$(grep -m1 '^usage: ' "$page" | unroff)
real_usage=$("$bin" -h 2>&1 >/dev/null | sed "s|^usage: [^ ]*|usage: spidiag|")
[[ -n $doc_usage && $doc_usage == "$real_usage" ]] ||
	bad "usage line differs: manual '$doc_usage', binary '$real_usage'"

# 3. The failure labels. Each is what stands before ": " on a line of
# standard error, or the whole line when it has no colon ("short read").
labels_of() { sed -e 's/: .*//' | sort -u; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# A missing node fails to open; /dev/null answers no SPI request, and reads
# as empty. (The "read" label, which only a kernel file provokes, is the
# read mode's.)
{
	"$bin" "$tmp/missing"
	"$bin" -m 32 -r 32 /dev/null
} 2>"$tmp/err" >/dev/null
provoked=$(labels_of <"$tmp/err")
# The settings queries after the first fail only on a device that answers
# the first, and a read only on a device or a kernel file: those labels are
# taken from what the fake node cases expect (leaving out the usage text
# and getopt's messages, which are no labels).
expected=$(grep -o '\.err = "[^"]*' "$cases" | sed 's/^\.err = "//; s/\\n.*//' |
	grep -v -e '^usage: ' -e '^spidiag: ' | labels_of)
printed=$(sort -u <<<"$provoked"$'\n'"$expected")
documented=$(awk '/^\.SH /{ in_diag = ($2 == "DIAGNOSTICS") }
	in_diag && prev ~ /^\.TP( |$)/ && /^\.B /{ sub(/^\.B /, ""); gsub(/"/, ""); print }
	{ prev = $0 }' "$page" | sort -u)
[[ -n $documented ]] || bad "no failure labels found under DIAGNOSTICS"
[[ $documented == "$printed" ]] ||
	bad "failure labels differ:"$'\n'"$(echo "$documented" >"$tmp/documented" && echo "$printed" >"$tmp/printed" &&
		diff "$tmp/documented" "$tmp/printed" |
		sed -n 's/^</  documented, never printed:/p; s/^>/  printed, not documented:/p')"
for label in open "SPI rd_mode" SPI_IOC_MESSAGE "short read"; do
	grep -qxF -- "$label" <<<"$provoked" || bad "running the binary did not provoke '$label'"
done

exit $fail

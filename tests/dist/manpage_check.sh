#!/bin/bash
# The manual page (the copy configured in the build tree).
#   groff: renders without a single groff warning;
#   man: renders without a man warning, at the width man uses by default;
#   content: names the version in its title line, quotes the usage line
#     `spidiag -h` prints, and lists exactly the failure labels the tool
#     prints: those the binary prints when provoked here, and those only a
#     device can provoke, as the fake node cases expect them.
# usage: manpage_check.sh groff|man|content MANPAGE SPIDIAG VERSION CASES
# CASES is the source of the end-to-end cases (tests/spidiag_test.cpp).
# Exits 77 (skipped) when groff or man is missing.
set -uo pipefail
mode=$1 page=$2 bin=$3 version=$4 cases=$5
fail=0
bad() { echo "FAIL: $*"; fail=1; }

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
esac

# 1. The version in the title line.
th=$(grep -m1 '^\.TH ' "$page")
[[ $th == *"\"spidiag $version\""* ]] || bad "title line does not name version $version: $th"

# 2. The usage line, as the manual quotes it and as the binary prints it.
unroff() { sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g'; }
doc_usage=$(grep -m1 '^usage: ' "$page" | unroff)
real_usage=$("$bin" -h 2>&1 >/dev/null | sed "s|^usage: [^ ]*|usage: spidiag|")
[[ -n $doc_usage && $doc_usage == "$real_usage" ]] ||
	bad "usage line differs: manual '$doc_usage', binary '$real_usage'"

# 3. The failure labels. Each is what stands before ": " on a line of
# standard error, or the whole line when it has no colon ("short read").
labels_of() { sed -e 's/: .*//' | sort -u; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A missing node fails to open; /dev/null answers no SPI request, and reads
# as empty; the process's own memory can be opened read-write and fails to
# read at offset 0, which is never mapped.
{
	"$bin" "$tmp/missing"
	"$bin" -m 32 -r 32 /dev/null
	"$bin" -r 2 /proc/self/mem
} 2>"$tmp/err" >/dev/null
provoked=$(labels_of <"$tmp/err")
# The settings queries after the first fail only on a device that answers
# the first: those labels are taken from what the fake node cases expect
# (leaving out the usage text and getopt's messages, which are no labels).
expected=$(grep -o '\.err = "[^"]*' "$cases" | sed 's/^\.err = "//; s/\\n.*//' |
	grep -v -e '^usage: ' -e '^spidiag: ' | labels_of)
printed=$(sort -u <<<"$provoked"$'\n'"$expected")
documented=$(awk '/^\.SH /{ in_diag = ($2 == "DIAGNOSTICS") }
	in_diag && prev ~ /^\.TP( |$)/ && /^\.B /{ sub(/^\.B /, ""); gsub(/"/, ""); print }
	{ prev = $0 }' "$page" | sort -u)
[[ -n $documented ]] || bad "no failure labels found under DIAGNOSTICS"
[[ $documented == "$printed" ]] ||
	bad "failure labels differ:"$'\n'"$(diff <(echo "$documented") <(echo "$printed") |
		sed -n 's/^</  documented, never printed:/p; s/^>/  printed, not documented:/p')"
for label in open "SPI rd_mode" SPI_IOC_MESSAGE read "short read"; do
	grep -qxF -- "$label" <<<"$provoked" || bad "running the binary did not provoke '$label'"
done

exit $fail

#!/bin/bash
# elf_deps tells each case apart, on small programs linked here with the
# host's compiler and on files that are not what they claim: each case's
# exit status (0 passes, 1 fails, 2 cannot read a file) and the FAIL line
# that says why. The C library's files: LIBC_FILES (libc_files.sh's list
# of this build's libc6).
# usage: elf_deps_test.sh ELF_DEPS LIBC_FILES CXX
# Exits 77 (skipped) when LIBC_FILES holds a skip, or CXX cannot link a
# static program.
set -uo pipefail
elf_deps=$1 libc_files=$2 cxx=$3
skipped=$(sed -n '1s/^skip: //p' "$libc_files")
[[ -z $skipped ]] || { echo "skip: $skipped"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM
cat >"$tmp/program.cpp" <<'END'
#include <cstdio>
int main(int argc, char **) { std::printf("%d\n", argc); }
END
# Without exceptions, as the tool is built: on 32-bit Arm (EABI) C++ code
# with unwind tables needs libgcc_s.
cxx=("$cxx" -O1 -fno-exceptions)
if ! { "${cxx[@]}" -o "$tmp/libc" -Wl,--as-needed "$tmp/program.cpp" &&
	"${cxx[@]}" -o "$tmp/libm" -Wl,--as-needed "$tmp/program.cpp" -Wl,--no-as-needed,-lm,--as-needed &&
	"${cxx[@]}" -o "$tmp/libstdc++" -Wl,--as-needed "$tmp/program.cpp" -Wl,--no-as-needed,-lstdc++,--as-needed; }; then
	echo "FAIL: ${cxx[0]} cannot link the programs"
	exit 1
fi
"${cxx[@]}" -static -o "$tmp/static" "$tmp/program.cpp" 2>/dev/null ||
	{ echo "skip: ${cxx[0]} cannot link a static program (no libc.a)"; exit 77; }
head -c 200 "$tmp/libc" >"$tmp/cut short"
printf 'not an ELF file\n' >"$tmp/text"
# The list without the program's own loader (by its file name, which is no
# ld-* on every architecture: ld64.so.2 on ppc64el, say).
loader=$("$elf_deps" "$tmp/libc" --static 2>/dev/null | sed -n 's/^program interpreter: //p')
[[ -n $loader ]] || { echo "FAIL: elf_deps finds no program interpreter in a dynamic program"; exit 1; }
awk -F/ -v name="${loader##*/}" '$NF != name' "$libc_files" >"$tmp/no loader"
: >"$tmp/empty list"

fail=0
# case WHAT STATUS SAYS ARGS...: elf_deps ARGS ends with STATUS, and its
# output holds SAYS (a FAIL line when STATUS is 1; empty: no FAIL line).
case_() {
	local what=$1 status=$2 says=$3 out rc=0
	shift 3
	out=$("$elf_deps" "$@" 2>&1) || rc=$?
	if ((rc != status)); then
		echo "FAIL: $what: status $rc, not $status: $out"
		fail=1
	elif [[ -n $says && $out != *"$says"* ]]; then
		echo "FAIL: $what: does not say '$says': $out"
		fail=1
	elif [[ -z $says && $out == *FAIL* ]]; then
		echo "FAIL: $what: $out"
		fail=1
	else
		echo "ok: $what"
	fi
}
case_ "needs the C library alone" 0 "needs: libc.so.6" "$tmp/libc" "$libc_files"
case_ "needs libm, which the C library's package ships" 0 "libm.so.6" "$tmp/libm" "$libc_files"
case_ "needs libstdc++" 1 "FAIL: needs libstdc++.so.6, which is not the C library's" "$tmp/libstdc++" "$libc_files"
case_ "a loader the list lacks" 1 "is not the C library's" "$tmp/libc" "$tmp/no loader"
case_ "an empty list" 1 "lists no files" "$tmp/libc" "$tmp/empty list"
case_ "a static program" 0 "needs: nothing" "$tmp/static" --static
case_ "a dynamic program taken for static" 1 "FAIL: a static binary needs shared libraries" "$tmp/libc" --static
case_ "an ELF file cut short" 1 "FAIL: " "$tmp/cut short" "$libc_files"
case_ "not an ELF file" 1 "not an ELF file" "$tmp/text" "$libc_files"
case_ "no such binary" 2 "" "$tmp/none" "$libc_files"
case_ "no such list" 2 "" "$tmp/libc" "$tmp/none"
exit $fail

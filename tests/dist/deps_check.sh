#!/bin/bash
# The binary loads nothing but the C library: every further shared library
# (libstdc++ above all) multiplies the cost of a run, which is mostly
# start-up. A static build loads nothing at all. What the C library is
# differs between architectures (glibc exports __stack_chk_guard, which
# -fstack-protector uses, from its dynamic loader on arm64, riscv64 and
# 32-bit Arm): it is every file the C library's package of the binary's
# architecture ships (LIBC_FILES, made by libc_files.sh; a line "skip: why"
# in it skips the check). The ELF file is read by elf_deps (elf_deps.cpp):
# CHECKER, else built here with $CXX (the build machine's compiler), which
# serves where the binary is one of this machine's. A program that needs
# more (spidiag-wire: zlib) names the libraries it may need besides
# (LIBRARY: a soname); when static they are linked in.
# usage: deps_check.sh BINARY STATIC(0|1) [CHECKER [LIBC_FILES [LIBRARY...]]]
set -uo pipefail
bin=$1 static=$2 checker=${3:-} libc_files=${4:-}
shift $(($# < 4 ? $# : 4))
if ((!static)); then
	[[ -n $libc_files ]] || { echo "usage: deps_check.sh BINARY 0 CHECKER LIBC_FILES" >&2; exit 2; }
	[[ -s $libc_files ]] || { echo "FAIL: $libc_files (the C library's files) is missing or empty"; exit 1; }
	skipped=$(sed -n '1s/^skip: //p' "$libc_files")
	[[ -z $skipped ]] || { echo "skip: the C library's files are not known: $skipped"; exit 77; }
fi
if [[ -z $checker ]]; then
	command -v "${CXX:-c++}" >/dev/null || { echo "skip: ${CXX:-c++} is not installed to build elf_deps"; exit 77; }
	tmp=$(mktemp -d) || exit 1
	trap 'rm -rf "$tmp"' EXIT
	trap 'exit 1' INT TERM
	checker=$tmp/elf_deps
	"${CXX:-c++}" -std=c++17 -O1 -o "$checker" "$(dirname "$0")/elf_deps.cpp" ||
		{ echo "FAIL: elf_deps could not be built"; exit 1; }
fi
if ((static)); then
	"$checker" "$bin" --static
else
	"$checker" "$bin" "$libc_files" "$@"
fi

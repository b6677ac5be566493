#!/bin/bash
# Builds spidiag with one compiler, as C++17 with every warning an error.
# With "debian", builds it as Debian builds it for the compiler's
# architecture instead (dpkg-buildflags' flags for it, all hardening on,
# with the options the project adds, OPTIONS), and, for a 32-bit
# architecture, also with 64-bit off_t and time_t, as Debian 13 builds its
# 32-bit Arm ports: each build must load nothing but that architecture's C
# library (tests/dist/deps_check.sh; ARCHIVE 1: its libc6 may come from
# Debian's archive, kept in the rig's cache).
# Reports a skip (77) when the compiler (or, with "debian", dpkg-dev or the
# architecture's libc6) is not to be had.
# usage: build_check.sh COMPILER plain SOURCE...
#        build_check.sh COMPILER debian ARCHIVE(0|1) OPTIONS SOURCE...
set -uo pipefail
compiler=$1 mode=$2
shift 2
command -v "$compiler" >/dev/null || { echo "skip: $compiler not installed"; exit 77; }

out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
trap 'exit 1' INT TERM
if [[ $mode == plain ]]; then
	"$compiler" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$out/spidiag" "$@" || {
		echo "FAIL: $compiler cannot build spidiag"
		exit 1
	}
	echo "$compiler: built spidiag for $("$compiler" -dumpmachine)"
	exit 0
fi

archive=$1 options=$2
shift 2
src=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-architecture dpkg-buildflags; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed (package dpkg-dev)"; exit 77; }
done
# -f: a DEB_HOST_ARCH in the environment would be the answer for any triplet.
arch=$(dpkg-architecture -f -t "$("$compiler" -dumpmachine)" -qDEB_HOST_ARCH 2>/dev/null)
[[ -n $arch ]] || { echo "skip: dpkg-architecture knows no architecture for $("$compiler" -dumpmachine)"; exit 77; }
bash "$src/tests/dist/libc_files.sh" "$arch" "$out/libc6-files" "$archive" "$src"
skipped=$(sed -n '1s/^skip: //p' "$out/libc6-files")
[[ -z $skipped ]] || { echo "skip: $skipped"; exit 77; }

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1"; }
read -ra debian <<<"$(flags CPPFLAGS) $(flags CXXFLAGS) $(flags LDFLAGS)"
read -ra own <<<"$options"
variants=("")
if [[ $(echo __SIZEOF_LONG__ | "$compiler" -E -P - 2>/dev/null | tr -d '[:space:]') == 4 ]]; then
	variants+=("-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
fi
fail=0
for variant in "${variants[@]}"; do
	read -ra extra <<<"$variant"
	what="$compiler for $arch with Debian's flags${variant:+ and $variant}"
	if ! "$compiler" -std=c++17 "${debian[@]}" "${extra[@]}" "${own[@]}" \
		-Wall -Wextra -Wpedantic -Werror -o "$out/spidiag" "$@"; then
		echo "FAIL: $what: cannot build spidiag"
		fail=1
		continue
	fi
	echo "== $what"
	bash "$src/tests/dist/deps_check.sh" "$out/spidiag" 0 "" "$out/libc6-files" || fail=1
done
exit $fail

#!/bin/bash
# Builds spidiag with one compiler, as C++17 with every warning an error.
# Reports a skip (77) when the compiler is not installed.
# usage: build_check.sh COMPILER SOURCE...
set -uo pipefail
compiler=$1
shift
command -v "$compiler" >/dev/null || { echo "skip: $compiler not installed"; exit 77; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$compiler" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$out/spidiag" "$@" || {
	echo "FAIL: $compiler cannot build spidiag"
	exit 1
}
echo "$compiler: built spidiag for $("$compiler" -dumpmachine)"

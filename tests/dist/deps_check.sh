#!/bin/bash
# The binary loads nothing but the C library: every further shared library
# (libstdc++ above all) multiplies the cost of a run, which is mostly
# start-up. A static build loads nothing at all. A program that needs more
# (spidiag-wire: zlib) names those libraries: the C library and they,
# exactly, when dynamic; nothing when static (they are linked in).
# usage: deps_check.sh BINARY STATIC(0|1) [LIBRARY...]
set -uo pipefail
bin=$1 static=$2
shift 2
expected=$(printf '%s\n' libc.so.6 "$@" | sort | tr '\n' ' ')
command -v readelf >/dev/null || { echo "skip: readelf not installed"; exit 77; }
[[ -f $bin ]] || { echo "FAIL: no $bin"; exit 1; }
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if ((static)); then
	[[ -z $needed ]] || { echo "FAIL: a static binary needs: $needed"; exit 1; }
	grep -q 'INTERP' <<<"$(readelf -l "$bin")" && { echo "FAIL: a static binary asks for a program interpreter"; exit 1; }
else
	if (($#)); then
		[[ $needed == "$expected" ]] || { echo "FAIL: needs '$needed', expected '$expected'"; exit 1; }
	else
		[[ $needed =~ ^libc\.so(\.[0-9]+)?\ $ ]] || { echo "FAIL: needs '$needed', expected the C library alone"; exit 1; }
	fi
fi
echo "needs: ${needed:-nothing}"

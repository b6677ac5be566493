#!/bin/bash
# hardening_check.py tells each flaw apart: an empty program linked with
# the host's compiler in each way below, named as a release binary for the
# host's architecture, passes only when linked as the release's static-pie
# binaries are, and otherwise fails saying why.
# usage: hardening_check_test.sh CXX
# Exits 77 (skipped) when python3 or dpkg is missing, or when the host's
# architecture has no static-pie C library.
set -uo pipefail
cxx=$1
here=$(dirname "$0")
for tool in python3 dpkg "$cxx"; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
arch=$(dpkg --print-architecture)
case $arch in
amd64) other=i386 ;;
arm64) other=amd64 ;;
i386) other=amd64 ;;
*) echo "skip: $arch builds no static-pie release binary"; exit 77 ;;
esac
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
echo 'int main() { return 0; }' >"$tmp/empty.cpp"
if ! "$cxx" -fPIE -static-pie -o "$tmp/probe" "$tmp/empty.cpp" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "skip: $cxx cannot link -static-pie here (no rcrt1.o or libc.a)"
	exit 77
fi

fail=0
n=0
# case NAME_ARCH EXPECTED LINK_FLAGS: EXPECTED is "ok", or words that the
# single FAIL line must hold.
case_() {
	local name_arch=$1 expected=$2 flags=$3 bin out rc
	n=$((n + 1))
	bin=$tmp/$n/spidiag-0.0.0-linux-$name_arch
	mkdir "$tmp/$n"
	# shellcheck disable=SC2086 # one word per flag
	if ! "$cxx" -O2 $flags -o "$bin" "$tmp/empty.cpp" >"$tmp/log" 2>&1; then
		cat "$tmp/log"
		echo "FAIL: cannot link with $flags"
		fail=1
		return
	fi
	out=$(PYTHONPATH=$here/../.. python3 -B "$here/hardening_check.py" "$bin")
	rc=$?
	if [[ $expected == ok ]]; then
		[[ $rc == 0 && $out == *": ok ("* ]] || { echo "FAIL: [$flags] should pass: $out"; fail=1; }
	elif [[ $rc != 1 || $out != *": FAIL: "*"$expected"* ]]; then
		echo "FAIL: [$flags] should fail with '$expected', gave $rc: $out"
		fail=1
	fi
}

pie='-fPIE -static-pie'
#     named as  expected                         linked with
case_ "$arch"   ok                               "$pie -Wl,-z,relro,-z,now -s"
case_ "$arch"   "not ET_DYN: not static-pie"     "-static -Wl,-z,relro,-z,now -s"
case_ "$arch"   "program interpreter (PT_INTERP)" "-fPIE -pie -Wl,-z,relro,-z,now -s"
case_ "$arch"   "no PT_GNU_RELRO"                "$pie -Wl,-z,norelro,-z,now -s"
case_ "$arch"   "DT_FLAGS without BIND_NOW"      "$pie -Wl,-z,relro,-z,lazy -s"
case_ "$arch"   "executable stack"               "$pie -Wl,-z,relro,-z,now,-z,execstack -s"
case_ "$arch"   "not stripped"                   "$pie -Wl,-z,relro,-z,now"
case_ "$other"  "built for $arch, not $other"    "$pie -Wl,-z,relro,-z,now -s"
case_ armhf     "built for $arch, not armel"     "-static -Wl,-z,relro,-z,now -s"

# Bad input: one line, status 2, no traceback.
for bad in "$tmp/spidiag-0.0.0-linux-$arch" "$tmp/empty.cpp"; do
	cp "$tmp/empty.cpp" "$tmp/spidiag-0.0.0-linux-$arch" 2>/dev/null
	out=$(PYTHONPATH=$here/../.. python3 -B "$here/hardening_check.py" "$bad" 2>&1)
	rc=$?
	[[ $rc == 2 && $(wc -l <<<"$out") == 1 && $out == *"cannot check"* ]] ||
		{ echo "FAIL: $bad should give one 'cannot check' line and status 2, gave $rc: $out"; fail=1; }
done
((fail)) || echo "hardening_check.py: $n linked cases and 2 bad inputs as expected"
exit $fail

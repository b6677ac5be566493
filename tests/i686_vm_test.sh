#!/bin/bash
# The end-to-end cases of the static i686 spidiag, run where a kernel surely
# runs i386 programs: Debian's amd64 kernel (IA32 emulation built in) on the
# x86 board of scripts/board.sh. A static build of the cases' driver, whose
# binary under test is /usr/bin/spidiag, goes into the guest beside the i686
# spidiag and runs every case there under the fake node.
#
# Passes only when the driver ran every case it holds and all passed: a case
# skipped in the guest (the kernel would not run the binary, or the fake node
# would not work) fails this test, since this kernel is known to do both.
# Skipped (77) when the host lacks qemu or a tool the board needs, or when
# the board's kernel is not cached and cannot be fetched.
#
#   i686_vm_test.sh SOURCE_DIR I686_SPIDIAG STATIC_DRIVER WORK_DIR
set -euo pipefail

(($# == 4)) || { echo "usage: $0 SOURCE_DIR I686_SPIDIAG STATIC_DRIVER WORK_DIR" >&2; exit 2; }
source_dir=$1 spidiag=$2 driver=$3 work=$4

skip() {
	echo "skip: $*"
	exit 77
}
fail() {
	echo "FAIL: $*"
	exit 1
}

for tool in qemu-system-x86_64 cpio gzip file od; do
	command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -x $spidiag && -x $driver ]] || fail "no $spidiag or $driver: build the default preset first"

board=(bash "$source_dir/scripts/board.sh" --board x86)
status=0
"${board[@]}" fetch || status=$?
case $status in
0) ;;
77) skip "the x86 board's kernel is not in the cache and cannot be fetched (see above)" ;;
*) fail "could not fetch the x86 board's kernel" ;;
esac

# The cases the driver holds, from its own list (one indented line each).
expected=$("$driver" --gtest_list_tests | grep -c '^  ')
((expected > 0)) || fail "$driver lists no cases"

rm -rf "$work"
mkdir -p "$work"
echo "$(basename "$driver") --gtest_brief=1" >"$work/commands"
"${board[@]}" --add "$driver" run "$spidiag" "$work/commands" "$work/board" ||
	fail "the x86 board did not run the driver (see above)"

# The driver's status, stdout and stderr, as the board decoded them.
results=$work/board/case
cp "$results/1.stdout" "$work/driver.out"
cp "$results/1.stderr" "$work/driver.err"
status=$(cat "$results/1.status")

passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$work/driver.out")
if [[ $status == 0 && $passed == "$expected" ]] && ! grep -q '^\[  SKIPPED \]' "$work/driver.out"; then
	tail -n 2 "$work/driver.out"
	echo "ok: all $expected cases passed on Debian's amd64 kernel"
	exit 0
fi
echo "== the driver's output in the guest (status ${status:-none}):"
cat "$work/driver.out" "$work/driver.err"
fail "of the driver's $expected cases, ${passed:-none} passed in the guest (status ${status:-none})"

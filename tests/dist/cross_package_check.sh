#!/bin/bash
# A dynamically linked arm64 build (the toolchain file without -static):
# cpack gives its package a Depends on the arm64 C library when libc6:arm64
# is installed through multiarch, and otherwise stops, says what to install
# or to build statically, and leaves no package behind.
# usage: cross_package_check.sh SOURCE_DIR VERSION
# Exits 77 (skipped) when the cross compiler or a packaging tool is missing.
set -uo pipefail
src=$1 version=$2
for tool in aarch64-linux-gnu-g++ "${CPACK:-cpack}" dpkg-query dpkg-architecture dpkg-shlibdeps file; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! { "${CMAKE:-cmake}" -S "$src" -B "$tmp/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE="$src/cmake/debian-cross.cmake" -DSPIDIAG_CROSS=aarch64-linux-gnu &&
	"${CMAKE:-cmake}" --build "$tmp/build" -j 2; } >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "FAIL: the dynamic arm64 build failed"
	exit 1
fi

if [[ $(dpkg-query -W -f='${Status}' libc6:arm64 2>/dev/null) == "install ok installed" ]]; then
	echo "libc6:arm64 is installed: the package must depend on it"
	exec bash "$(dirname "$0")/package_check.sh" contents "$tmp/build" "$version" 0 arm64
fi

echo "libc6:arm64 is not installed: cpack must stop"
fail=0
if "${CPACK:-cpack}" -G DEB --config "$tmp/build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1; then
	echo "FAIL: cpack succeeded"
	fail=1
fi
cat "$tmp/log"
for says in "libc6:arm64 is not installed" "apt-get install libc6:arm64" "-DCMAKE_EXE_LINKER_FLAGS=-static"; do
	tr -s ' \n' '  ' <"$tmp/log" | grep -qF -- "$says" || { echo "FAIL: cpack does not say '$says'"; fail=1; }
done
compgen -G "$tmp/out/*.deb" >/dev/null && { echo "FAIL: a package was built"; fail=1; }
exit $fail

#!/bin/bash
# The version is written once, in project(): a copy of the source tree with
# another version there builds a package whose version, changelog and
# manual page all carry the new one.
# usage: version_check.sh SOURCE_DIR VERSION
# Exits 77 (skipped) when a tool the package check needs is missing.
set -uo pipefail
src=$1 version=$2
for tool in "${CPACK:-cpack}" dpkg dpkg-deb dpkg-shlibdeps file readelf gzip; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
new=97.98.99
[[ $version == "$new" ]] && new=97.98.100

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$tmp" -xf - ||
	{ echo "FAIL: cannot copy $src"; exit 1; }
sed -i -E "s/^(project\(spidiag VERSION )$version( |\$)/\1$new\2/" "$tmp/CMakeLists.txt"
grep -q "^project(spidiag VERSION $new" "$tmp/CMakeLists.txt" ||
	{ echo "FAIL: no 'project(spidiag VERSION $version' in CMakeLists.txt"; exit 1; }

# The same compiler and build type, without tests; hardening is left out
# (it needs dpkg-buildflags and changes nothing checked here).
if ! { "${CMAKE:-cmake}" -S "$tmp" -B "$tmp/build" -DBUILD_TESTING=OFF -DSPIDIAG_DEBIAN_HARDENING=OFF \
	-DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release &&
	"${CMAKE:-cmake}" --build "$tmp/build" -j 2; } >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "FAIL: the copy with version $new does not build"
	exit 1
fi
bash "$(dirname "$0")/package_check.sh" contents "$tmp/build" "$new" 0

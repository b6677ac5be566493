#!/bin/bash
# The Debian package CPack builds: control fields, contents, a stripped
# binary that runs once unpacked (when it is the host's architecture), and a
# clean bill from lintian (no error, no warning) when lintian is installed.
# usage: package_check.sh BUILD_DIR VERSION STATIC(0|1) [ARCH]
# ARCH is the Debian architecture the build targets, by default the host's.
# Exits 77 (skipped) when cpack's Debian tools are missing.
set -uo pipefail
build=$1 version=$2 static=$3 arch=${4:-}
for tool in "${CPACK:-cpack}" dpkg-deb dpkg readelf; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# shellcheck source=tests/dist/shipped.sh
source "$(dirname "$0")/shipped.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "FAIL: cpack failed"
	exit 1
fi
host_arch=$(dpkg --print-architecture)
[[ -n $arch ]] || arch=$host_arch
deb=$tmp/out/spidiag_${version}_$arch.deb
[[ -f $deb ]] || { ls "$tmp/out"; echo "FAIL: no $deb"; exit 1; }

# Control fields: field name, then an extended regular expression the
# whole value must match.
while read -r field pattern; do
	value=$(dpkg-deb -f "$deb" "$field")
	[[ $value =~ ^$pattern$ ]] || bad "$field is '$value', expected /$pattern/"
done <<EOF_FIELDS
Package spidiag
Version ${version//./\\.}
Architecture $arch
Section utils
Priority optional
Maintainer [^<>]+ <[^<>@ ]+@[^<>@ ]+>
Installed-Size [1-9][0-9]*
EOF_FIELDS
depends=$(dpkg-deb -f "$deb" Depends)
if ((static)); then
	[[ -z $depends ]] || bad "a static binary should depend on nothing, not '$depends'"
else
	[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || bad "Depends is '$depends', expected libc6 only"
fi
description=$(dpkg-deb -f "$deb" Description)
[[ $(head -n1 <<<"$description") =~ ^[a-z].{10,78}$ ]] || bad "bad synopsis: $(head -n1 <<<"$description")"
(($(wc -l <<<"$description") > 2)) || bad "no extended description"

# Contents and what they do once unpacked.
dpkg-deb -x "$deb" "$tmp/root"
expect_installed "$tmp/root" /usr .gz "$static"
bin=$tmp/root/usr/bin/spidiag
readelf -S "$bin" | grep -qE '\.(symtab|debug_info)' && bad "the packaged binary is not stripped"
[[ $arch != "$host_arch" ]] || expect_usage "$bin"

if command -v lintian >/dev/null; then
	lintian --fail-on none "$deb" >"$tmp/lintian" 2>&1
	grep -v 'running with root privileges' "$tmp/lintian"
	grep -qE '^[EW]: ' "$tmp/lintian" && bad "lintian reports errors or warnings"
else
	echo "note: lintian not installed, not run"
fi

exit $fail

#!/bin/bash
# `cmake --install` puts exactly the expected files under DESTDIR and the
# chosen prefix, and what it installs works: the binary runs and the manual
# page is the one in the source tree.
# usage: install_check.sh BUILD_DIR SOURCE_DIR MANPAGE_FILE STATIC(0|1)
set -uo pipefail
build=$1 src=$2 man=$3 static=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# shellcheck source=tests/dist/shipped.sh
source "$(dirname "$0")/shipped.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for prefix in /usr /opt/spidiag; do
	dest=$tmp/dest${prefix//\//_}
	if ! DESTDIR=$dest "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1; then
		cat "$tmp/log"
		bad "cmake --install --prefix $prefix failed"
		continue
	fi
	expect_installed "$dest" "$prefix" "${man#spidiag.1}" "$static"

	bin=$dest$prefix/bin/spidiag
	[[ -x $bin ]] || { bad "$bin is not executable"; continue; }
	expect_usage "$bin"

	page=$dest$prefix/share/man/man1/$man
	if [[ $man == *.gz ]]; then
		gzip -dc "$page" | cmp -s - "$src/doc/spidiag.1" || bad "installed manual page differs from doc/spidiag.1"
	else
		cmp -s "$page" "$src/doc/spidiag.1" || bad "installed manual page differs from doc/spidiag.1"
	fi
	cmp -s "$dest$prefix/share/doc/spidiag/copyright" "$src/packaging/copyright" ||
		bad "installed copyright file differs"
done

exit $fail

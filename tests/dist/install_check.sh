#!/bin/bash
# `cmake --install` puts exactly the expected files under DESTDIR and the
# chosen prefix, and what it installs works: the binary runs and the manual
# page is the one configured in the build tree (doc/spidiag.1 with the
# project's version). The files that belong to the Debian package alone
# (its changelog and copyright file, which a Debian packager's debhelper
# installs on its own, and the lintian override of a static build) are
# left out.
# usage: install_check.sh BUILD_DIR SOURCE_DIR MANPAGE_FILE VERSION
set -uo pipefail
build=$1 src=$2 man=$3 version=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# shellcheck source=tests/dist/shipped.sh
source "$(dirname "$0")/shipped.sh"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

for prefix in /usr /opt/spidiag; do
	dest=$tmp/dest${prefix//\//_}
	if ! DESTDIR=$dest "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1; then
		cat "$tmp/log"
		bad "cmake --install --prefix $prefix failed"
		continue
	fi
	expect_installed "$dest" "$prefix" "${man#spidiag.1}" 0 0

	bin=$dest$prefix/bin/spidiag
	[[ -x $bin ]] || { bad "$bin is not executable"; continue; }
	expect_usage "$bin"
	[[ -x $bin-wire ]] || { bad "$bin-wire is not executable"; continue; }
	expect_wire_usage "$bin-wire"

	for program in spidiag spidiag-wire; do
		page=$dest$prefix/share/man/man1/$program${man#spidiag}
		if [[ $man == *.gz ]]; then
			gzip -dc "$page" | cmp -s - "$build/doc/$program.1" || bad "installed manual page differs from $build/doc/$program.1"
		else
			cmp -s "$page" "$build/doc/$program.1" || bad "installed manual page differs from $build/doc/$program.1"
		fi
		expect_manpage_version "$page" "$version"
		cmp -s "$dest$prefix/share/bash-completion/completions/$program" "$src/completions/$program" ||
			bad "installed bash completion differs from $src/completions/$program"
	done
done

exit $fail

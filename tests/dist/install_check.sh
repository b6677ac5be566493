#!/bin/bash
# `cmake --install` puts exactly the expected files under DESTDIR and the
# chosen prefix, and what it installs works: the binary runs and the manual
# page is the one in the source tree.
# usage: install_check.sh BUILD_DIR SOURCE_DIR MANPAGE_FILE STATIC(0|1)
set -uo pipefail
build=$1 src=$2 man=$3 static=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for prefix in /usr /opt/spidiag; do
	dest=$tmp/dest${prefix//\//_}
	if ! DESTDIR=$dest "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1; then
		cat "$tmp/log"
		bad "cmake --install --prefix $prefix failed"
		continue
	fi
	expected=(
		"$prefix/bin/spidiag"
		"$prefix/share/bash-completion/completions/spidiag"
		"$prefix/share/doc/spidiag/changelog${man#spidiag.1}"
		"$prefix/share/doc/spidiag/copyright"
		"$prefix/share/man/man1/$man"
	)
	((static)) && expected+=("$prefix/share/lintian/overrides/spidiag")
	want=$(printf '%s\n' "${expected[@]}" | sort)
	got=$(cd "$dest" && find . -type f -o -type l | sed 's|^\.||' | sort)
	[[ $got == "$want" ]] || bad "prefix $prefix installs"$'\n'"$got"$'\n'"instead of"$'\n'"$want"

	bin=$dest$prefix/bin/spidiag
	[[ -x $bin ]] || { bad "$bin is not executable"; continue; }
	err=$("$bin" -h 2>&1 >/dev/null)
	status=$?
	[[ $status == 1 && $err == "usage: $bin [-h] [-m N] [-r N] /dev/spidevB.D" ]] ||
		bad "installed binary: -h gave status $status and '$err'"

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

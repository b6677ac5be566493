# shellcheck shell=bash
# Checks shared by the scripts that look at an installed tree (install,
# package, version), which source this file.

# The files under ROOT/PREFIX, exactly; SUFFIX is ".gz" when the manual page
# and the changelog are compressed. OVERRIDE (0|1): whether the lintian
# override of a static build is expected, which only the package has.
# usage: expect_installed ROOT PREFIX SUFFIX OVERRIDE(0|1)
expect_installed() {
	local root=$1 prefix=$2 suffix=$3 override=$4 want got
	local expected=(
		"$prefix/bin/spidiag"
		"$prefix/share/bash-completion/completions/spidiag"
		"$prefix/share/doc/spidiag/changelog$suffix"
		"$prefix/share/doc/spidiag/copyright"
		"$prefix/share/man/man1/spidiag.1$suffix"
	)
	((override)) && expected+=("$prefix/share/lintian/overrides/spidiag")
	want=$(printf '%s\n' "${expected[@]}" | sort)
	got=$(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort)
	[[ $got == "$want" ]] || bad "$root holds"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
}

# BINARY -h prints the usage text, naming itself, and exits with 1.
# usage: expect_usage BINARY
expect_usage() {
	local bin=$1 err status
	err=$("$bin" -h 2>&1 >/dev/null)
	status=$?
	[[ $status == 1 && $err == "usage: $bin [-h] [-m N] [-r N] /dev/spidevB.D" ]] ||
		bad "$bin -h gave status $status and '$err'"
}

# The changelog's latest entry and the manual page's title line name
# VERSION (either file plain or gzip-compressed).
# usage: expect_version CHANGELOG MANPAGE VERSION
expect_version() {
	local changelog=$1 page=$2 version=$3 line
	text() { if [[ $1 == *.gz ]]; then gzip -dc "$1"; else cat "$1"; fi; }
	line=$(text "$changelog" | head -n1)
	[[ $line == "spidiag ($version) "* ]] || bad "changelog's latest entry is not $version: $line"
	line=$(text "$page" | grep -m1 '^\.TH ')
	[[ $line == *" \"spidiag $version\" "* ]] || bad "manual's title line does not name $version: $line"
}

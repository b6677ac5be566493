# shellcheck shell=bash
# Checks shared by the scripts that look at an installed tree (install,
# package, version), which source this file.

# The files under ROOT/PREFIX, exactly; SUFFIX is ".gz" when the manual page
# and the changelog are compressed. PACKAGE (0|1): whether this is the Debian
# package, which alone has the Debian changelog and copyright file (a plain
# `cmake --install` must not put them where a packager's debhelper puts its
# own) and, for a static build (STATIC 1), the lintian override.
# usage: expect_installed ROOT PREFIX SUFFIX PACKAGE(0|1) STATIC(0|1)
expect_installed() {
	local root=$1 prefix=$2 suffix=$3 package=$4 static=$5 want got
	local expected=(
		"$prefix/bin/spidiag"
		"$prefix/share/bash-completion/completions/spidiag"
		"$prefix/share/man/man1/spidiag.1$suffix"
		"$prefix/bin/spidiag-wire"
		"$prefix/share/bash-completion/completions/spidiag-wire"
		"$prefix/share/man/man1/spidiag-wire.1$suffix"
	)
	if ((package)); then
		expected+=("$prefix/share/doc/spidiag/changelog$suffix" "$prefix/share/doc/spidiag/copyright")
		((static)) && expected+=("$prefix/share/lintian/overrides/spidiag")
	fi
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

# BINARY (spidiag-wire) --help prints its usage line on stdout, naming
# itself, and exits with 0.
# usage: expect_wire_usage BINARY
expect_wire_usage() {
	local bin=$1 out status
	out=$("$bin" --help 2>/dev/null)
	status=$?
	[[ $status == 0 && $(head -n1 <<<"$out") == "usage: $bin [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE" ]] ||
		bad "$bin --help gave status $status and '$out'"
}

# FILE, plain or gzip-compressed, on stdout.
text() { if [[ $1 == *.gz ]]; then gzip -dc "$1"; else cat "$1"; fi; }

# The manual page's title line names VERSION (spidiag-wire's page too: it is
# the project's version).
# usage: expect_manpage_version MANPAGE VERSION
expect_manpage_version() {
	local page=$1 version=$2 line
	line=$(text "$page" | grep -m1 '^\.TH ')
	[[ $line == *" \"spidiag $version\" "* ]] || bad "manual's title line does not name $version: $line"
}

# The changelog's latest entry is VERSION's.
# usage: expect_changelog_version CHANGELOG VERSION
expect_changelog_version() {
	local changelog=$1 version=$2 line
	line=$(text "$changelog" | head -n1)
	[[ $line == "spidiag ($version) "* ]] || bad "changelog's latest entry is not $version: $line"
}

# shellcheck shell=bash
# Checks shared by install_check.sh and package_check.sh, which source this
# file: what an installed tree must hold, and that its binary runs.

# The files under ROOT/PREFIX, exactly; SUFFIX is ".gz" when the manual page
# and the changelog are compressed. A static build adds its lintian override.
# usage: expect_installed ROOT PREFIX SUFFIX STATIC(0|1)
expect_installed() {
	local root=$1 prefix=$2 suffix=$3 static=$4 want got
	local expected=(
		"$prefix/bin/spidiag"
		"$prefix/share/bash-completion/completions/spidiag"
		"$prefix/share/doc/spidiag/changelog$suffix"
		"$prefix/share/doc/spidiag/copyright"
		"$prefix/share/man/man1/spidiag.1$suffix"
	)
	((static)) && expected+=("$prefix/share/lintian/overrides/spidiag")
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

#!/bin/bash
# The Debian package CPack builds from a build tree.
#   contents: control fields (Depends computed for a dynamic binary, none
#     for a static one, whose Built-Using names the C library, GCC runtime
#     and zlib (spidiag-wire's) inside, as its copyright file does), the
#     files, stripped binaries (spidiag, spidiag-wire) that run once
#     unpacked (when they are the host's architecture), the project's
#     version in the package, its changelog and its manual pages, and the
#     project's copyright file.
#   lintian: a clean bill from `lintian -I --pedantic`: no error, no
#     warning, and no hardening-no-* tag (Debian's hardening flags in use).
#   no-shlibdeps: for a dynamic build, cpack stops, saying why, instead of
#     building a package without Depends when dpkg-shlibdeps is missing.
#     It is hidden from cpack in a private mount namespace (unshare -rm).
# usage: package_check.sh contents|lintian|no-shlibdeps BUILD_DIR VERSION STATIC(0|1) [ARCH]
# ARCH is the Debian architecture the build targets, by default the host's.
# Exits 77 (skipped) when a tool it needs is missing.
set -uo pipefail
mode=$1 build=$2 version=$3 static=$4 arch=${5:-}
tools=("${CPACK:-cpack}" dpkg dpkg-deb readelf gzip)
((static)) || tools+=(dpkg-shlibdeps file) # CPack runs both to compute Depends
[[ $mode == lintian ]] && tools+=(lintian)
[[ $mode == no-shlibdeps ]] && tools+=(unshare mount)
for tool in "${tools[@]}"; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# shellcheck source=tests/dist/shipped.sh
source "$(dirname "$0")/shipped.sh"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

if [[ $mode == no-shlibdeps ]]; then
	# /dev/null mounted over it is not executable: CMake's find_program,
	# which cpack uses, passes it by.
	unshare -rm true 2>/dev/null || { echo "skip: no user namespaces (unshare -rm)"; exit 77; }
	# shellcheck disable=SC2016 # expanded by the inner bash
	unshare -rm bash -c 'mount --bind /dev/null "$(command -v dpkg-shlibdeps)" && exec "$@"' cpack \
		"$(command -v "${CPACK:-cpack}")" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" \
		>"$tmp/log" 2>&1 && bad "cpack built a dynamic package without dpkg-shlibdeps"
	cat "$tmp/log"
	grep -qF "dpkg-shlibdeps is needed to compute the Depends" <<<"$(tr -s ' \n' '  ' <"$tmp/log")" ||
		bad "cpack does not say that dpkg-shlibdeps is needed"
	compgen -G "$tmp/out/*.deb" >/dev/null && bad "a package was built"
	exit $fail
fi
if ! "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "FAIL: cpack failed"
	exit 1
fi
host_arch=$(dpkg --print-architecture)
[[ -n $arch ]] || arch=$host_arch
deb=$tmp/out/spidiag_${version}_$arch.deb
[[ -f $deb ]] || { ls "$tmp/out"; echo "FAIL: no $deb"; exit 1; }

if [[ $mode == lintian ]]; then
	# Its TMPDIR its own: lintian leaves files (mldbm-elf-*) there.
	TMPDIR=$tmp lintian -I --pedantic --fail-on none "$deb" >"$tmp/lintian" 2>&1
	grep -v 'running with root privileges' "$tmp/lintian"
	grep -qE '^[EW]: ' "$tmp/lintian" && bad "lintian reports errors or warnings"
	grep -q ' hardening-no-' "$tmp/lintian" && bad "lintian finds the binary not hardened"
	exit $fail
fi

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
built_using=$(dpkg-deb -f "$deb" Built-Using)
if ((static)); then
	[[ -z $depends ]] || bad "a static binary should depend on nothing, not '$depends'"
	# It carries the C library, GCC's runtime and zlib: their source packages.
	[[ $built_using =~ ^glibc\ \(=\ ([^\)]+)\),\ gcc-[0-9]+\ \(=\ [^\)]+\),\ zlib\ \(=\ ([^\)]+)\)$ ]] ||
		bad "Built-Using is '$built_using', expected glibc, gcc-N and zlib with their versions"
	glibc=${BASH_REMATCH[1]:-} zlib=${BASH_REMATCH[2]:-}
else
	[[ -z $built_using ]] || bad "a dynamic binary carries no C library, yet Built-Using is '$built_using'"
	# spidiag needs the C library, spidiag-wire zlib and the C++ run time too.
	[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\),\ (libgcc-s1\ \(\>=\ [0-9.]+\),\ )?libstdc\+\+6\ \(\>=\ [0-9.]+\),\ zlib1g\ \(\>=\ [0-9:.]+\)$ ]] ||
		bad "Depends is '$depends', expected libc6, libgcc-s1, libstdc++6 and zlib1g only"
fi
description=$(dpkg-deb -f "$deb" Description)
[[ $(head -n1 <<<"$description") =~ ^[a-z].{10,78}$ ]] || bad "bad synopsis: $(head -n1 <<<"$description")"
(($(wc -l <<<"$description") > 2)) || bad "no extended description"

# Contents and what they do once unpacked. The Debian changelog, the
# copyright file and the lintian override of a static build are in the
# package (and only there, see install_check.sh).
dpkg-deb -x "$deb" "$tmp/root"
expect_installed "$tmp/root" /usr .gz 1 "$static"
bin=$tmp/root/usr/bin/spidiag
for program in "$bin" "$bin-wire"; do
	grep -qE '\.(symtab|debug_info)' <<<"$(readelf -S "$program")" && bad "the packaged $program is not stripped"
done
[[ $arch != "$host_arch" ]] || { expect_usage "$bin"; expect_wire_usage "$bin-wire"; }
doc=$tmp/root/usr/share/doc/spidiag
expect_changelog_version "$doc/changelog.gz" "$version"
expect_manpage_version "$tmp/root/usr/share/man/man1/spidiag.1.gz" "$version"
expect_manpage_version "$tmp/root/usr/share/man/man1/spidiag-wire.1.gz" "$version"
# The project's copyright file; a static binary's has a stanza more for
# the binary, naming the C library inside and its licence.
ours=$(dirname "$0")/../../packaging/copyright
if ((static)); then
	head -c "$(stat -c %s "$ours")" "$doc/copyright" | cmp -s - "$ours" ||
		bad "the packaged copyright file does not start with packaging/copyright"
	tail -c +"$(($(stat -c %s "$ours") + 1))" "$doc/copyright" >"$tmp/linked"
	if ! { grep -qx 'Files: usr/bin/spidiag' "$tmp/linked" && grep -q 'LGPL-2.1+' "$tmp/linked" &&
		grep -qF "glibc=${glibc:-?}" "$tmp/linked"; }; then
		bad "the packaged copyright file does not name the C library inside (glibc ${glibc:-?}, LGPL-2.1+)"
	fi
	if ! { grep -qx 'Files: usr/bin/spidiag-wire' "$tmp/linked" && grep -qx 'License: Zlib' "$tmp/linked" &&
		grep -qF "zlib=${zlib:-?}" "$tmp/linked"; }; then
		bad "the packaged copyright file does not name the zlib inside spidiag-wire (zlib ${zlib:-?}, Zlib)"
	fi
else
	cmp -s "$doc/copyright" "$ours" || bad "the packaged copyright file is not packaging/copyright"
fi

exit $fail

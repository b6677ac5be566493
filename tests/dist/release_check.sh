#!/bin/bash
# The release files of SOURCE_DIR's commit (scripts/release):
#   1. the same bytes from every build: two clones, in different
#      directories, each runs scripts/release at its own time with its own
#      umask, time zone, locale and host name, both signing with one
#      throwaway key (tests/dist/keys.sh); every file of the two releases,
#      signatures and apt repository too, must be identical (on a
#      difference, diffoscope shows where, or cmp when diffoscope is not
#      installed);
#   2. the expected files: for each architecture the binaries (spidiag,
#      spidiag-wire) and a package for it, holding those same binaries
#      (armhf's being armel's); the manuals; the source tarball; the Debian source package (its
#      .orig.tar.gz the tarball's bytes: tests/debian checks it whole);
#      the signatures, the key's public part and the apt repository;
#      SHA256SUMS listing exactly the others but SHA256SUMS.asc, and
#      sha256sum -c agreeing; every package lintian clean (when lintian is
#      installed); a third release, without a key, has the same files but
#      those the key adds, says it is unsigned, and a release whose key
#      cannot sign fails and writes nothing;
#   2b. the signed release's key, signatures, apt repository for each
#      architecture, and no trace of the secret key in the release or the
#      logs of its making (signed_check.py);
#   3. the binaries hardened as far as each architecture's C library allows
#      (hardening_check.py, from their ELF headers), and the host's own
#      binaries running;
#   4. every binary, the files and those in the packages, running on the
#      oldest CPU its name promises under Debian's qemu user-mode emulator
#      (cpu_check.py);
#   5. each package's Built-Using naming the C library the build release
#      has today (built_using_check.py);
#   6. the SBOM valid CycloneDX naming every file with its checksum, the
#      build record naming each binary's compiler, the licence file each
#      linked library (bom_check.py);
#   7. the Debian source package built, tested and checked as a
#      distribution does it (tests/debian/package_test.sh);
#   8. the apt repository as users take it, in clean Debian 12 and 13
#      roots, with a newer release after it (tests/debian/apt_test.sh).
# usage: release_check.sh SOURCE_DIR VERSION
# Only the commit is built, not uncommitted changes. Exits 77 (skipped) when
# a tool it needs is missing; scripts/release itself installs the compilers
# as root. When step 4, 5, 6 or 7 cannot run here (no emulator, archive or
# validator to be had), the other steps still run, and the script ends
# with its "skip:" line and 77 if nothing failed: a release whose binaries
# were not run on their CPUs, or whose C library was not compared with the
# archive's, has not passed.
set -uo pipefail
src=$(cd "$1" && pwd) version=$2
here=$(cd "$(dirname "$0")" && pwd)
arches=(arm64 armel armhf riscv64 i386 amd64)
for tool in git python3 cmp sha256sum dpkg dpkg-deb tar gzip gpg gpgv gpgconf; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# shellcheck source=tests/dist/shipped.sh
source "$(dirname "$0")/shipped.sh"
# shellcheck source=tests/dist/keys.sh
source "$(dirname "$0")/keys.sh"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
commit=$(git -C "$src" rev-parse HEAD) || { echo "FAIL: $src is not a git checkout"; exit 1; }
git -C "$src" diff --quiet HEAD -- || echo "note: $src has uncommitted changes; only $commit is built"
epoch=$(git -C "$src" log -1 --format=%ct "$commit")

# The releaser's key, made for this check: a day older than the commit, so
# that the signatures carry the commit's time.
key=$tmp/signing-key.asc
fingerprint=$(throwaway_key "$key" "spidiag release check <release-check@invalid>" $((epoch - 86400))) || exit 1

# The second run's locale: one that is installed and is not C, else POSIX.
other_locale=$(locale -a 2>/dev/null | grep -vixE 'c|c\.utf-?8|posix' | head -n1)
other_locale=${other_locale:-POSIX}
# The second run's host name, in a UTS namespace of its own where possible.
rename=()
if unshare -u true 2>/dev/null; then
	rename=(unshare -u bash -c 'hostname spidiag-release-check-2 && exec "$@"' rename)
else
	echo "note: no UTS namespace (unshare -u): both runs see the same host name"
fi

# release N CLONE_DIR UMASK TZ LOCALE KEY [COMMAND PREFIX...]: clone the
# commit and build its release into $tmp/dist-N, with that umask, time
# zone, locale and signing key (none: ""); the clone must be as it was.
release() {
	local n=$1 dir=$2 mask=$3 tz=$4 loc=$5 signing_key=$6 start=$SECONDS signed="signed with the key"
	shift 6
	[[ -n $signing_key ]] || signed="no key"
	echo "== release $n: in $dir, umask $mask, TZ=$tz, LC_ALL=$loc${1:+, host name changed}, $signed"
	if ! (umask "$mask" &&
		git clone -q --no-hardlinks "$src" "$dir" &&
		git -C "$dir" -c advice.detachedHead=false checkout -q --detach "$commit" &&
		cd "$dir" && TZ=$tz LC_ALL=$loc LANG=$loc SPIDIAG_SIGNING_KEY=$signing_key "$@" scripts/release "$tmp/dist-$n") \
		>"$tmp/release-$n.log" 2>&1; then
		cat "$tmp/release-$n.log"
		echo "FAIL: scripts/release failed"
		exit 1
	fi
	[[ -z $(git -C "$dir" status --porcelain --ignored) ]] || bad "scripts/release wrote into its clone: $(git -C "$dir" status --porcelain --ignored)"
	echo "   $((SECONDS - start)) s"
}
release 1 "$tmp/one/spidiag" 022 UTC C.UTF-8 "$key"
sleep 1 # at least another second, whatever the speed of the machine
release 2 "$tmp/the/second/clone" 077 Pacific/Kiritimati "$other_locale" "$key" "${rename[@]}"
release 3 "$tmp/three/spidiag" 022 UTC C.UTF-8 ""
cat "$tmp/release-1.log"

# 1. The same bytes.
echo "== the two releases, byte for byte"
files() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
if [[ $(files "$tmp/dist-1") != "$(files "$tmp/dist-2")" ]]; then
	bad "the two releases hold different files:"$'\n'"$(diff <(files "$tmp/dist-1") <(files "$tmp/dist-2"))"
fi
explain=diffoscope
command -v diffoscope >/dev/null || { explain=; echo "note: diffoscope not installed: a difference is shown by cmp alone"; }
while IFS= read -r f; do
	[[ -f $tmp/dist-2/$f ]] || continue
	cmp -s "$tmp/dist-1/$f" "$tmp/dist-2/$f" && continue
	bad "$f differs between the two builds"
	if [[ -n $explain ]]; then
		diffoscope --no-progress --text - "$tmp/dist-1/$f" "$tmp/dist-2/$f" 2>/dev/null | head -n 80
	else
		cmp "$tmp/dist-1/$f" "$tmp/dist-2/$f" 2>&1 | head -n 5
	fi
done < <(files "$tmp/dist-1")
((fail)) || echo "   identical: $(files "$tmp/dist-1" | wc -l) files"

# 2. The expected files, signed and unsigned.
dist=$tmp/dist-1 unsigned=$tmp/dist-3
mkdir -m 700 "$tmp/gnupg" # for gpg and gpgv, which read no keys there
expected=(SHA256SUMS "spidiag-$version-manual.1" "spidiag-wire-$version-manual.1" "spidiag-$version.tar.gz" "spidiag-$version-licences.txt"
	"spidiag-$version.cdx.json" "spidiag-$version.buildinfo" "spidiag_$version.orig.tar.gz"
	"spidiag_$version-1.dsc" "spidiag_$version-1.debian.tar.xz")
signed=(SHA256SUMS.asc "spidiag-$version.tar.gz.asc" "spidiag_$version-1_source.changes"
	spidiag-archive-keyring.pgp spidiag-archive-keyring.asc
	apt/dists/stable/Release apt/dists/stable/InRelease apt/dists/stable/Release.gpg)
for arch in "${arches[@]}"; do
	expected+=("spidiag-$version-linux-$arch" "spidiag-wire-$version-linux-$arch" "spidiag_${version}_$arch.deb")
	signed+=("apt/pool/main/s/spidiag/spidiag_${version}_$arch.deb"
		"apt/dists/stable/main/binary-$arch/Packages" "apt/dists/stable/main/binary-$arch/Packages.gz")
done
sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }
[[ $(files "$dist") == "$(sorted "${expected[@]}" "${signed[@]}")" ]] ||
	bad "the release holds"$'\n'"$(files "$dist")"$'\n'"instead of"$'\n'"$(sorted "${expected[@]}" "${signed[@]}")"
[[ $(files "$unsigned") == "$(sorted "${expected[@]}")" ]] ||
	bad "the release without a key holds"$'\n'"$(files "$unsigned")"$'\n'"instead of"$'\n'"$(sorted "${expected[@]}")"
[[ $(grep -c '^== unsigned: ' "$tmp/release-3.log") == 1 ]] || bad "the release without a key does not say, once, that it is unsigned"
grep -q '^== unsigned: ' "$tmp/release-1.log" && bad "the signed release says it is unsigned"
# Unsigned, the release is the signed one but for what the key adds: the
# files the key does not touch are the same bytes; the .dsc is the signed
# one's text; SHA256SUMS, the SBOM and the build record name fewer files.
while IFS= read -r f; do
	case $f in
	SHA256SUMS | *.cdx.json | *.buildinfo) ;;
	*.dsc)
		timeout 60 gpgv --homedir "$tmp/gnupg" --keyring "$dist/spidiag-archive-keyring.pgp" --output - "$dist/$f" 2>/dev/null |
			sed '${/^$/d}' | cmp -s - "$unsigned/$f" || bad "the unsigned $f is not the signed one's text"
		;;
	*) cmp -s "$dist/$f" "$unsigned/$f" || bad "$f differs between the signed and the unsigned release" ;;
	esac
done < <(files "$unsigned")
# A key that cannot sign (here a public key alone) stops the release before
# anything is written.
gpg --homedir "$tmp/gnupg" --batch --quiet --dearmor <"$dist/spidiag-archive-keyring.asc" >"$tmp/public-key.pgp"
if (cd "$tmp/three/spidiag" && SPIDIAG_SIGNING_KEY=$tmp/public-key.pgp scripts/release "$tmp/dist-refused") >"$tmp/release-refused.log" 2>&1; then
	bad "scripts/release went on with a key that cannot sign (a public key alone)"
elif [[ -n $(ls -A "$tmp/dist-refused" 2>/dev/null) ]]; then
	bad "scripts/release, refusing the key, wrote $(ls "$tmp/dist-refused")"
fi
[[ $(sed 's/^[0-9a-f]\{64\}  //' "$dist/SHA256SUMS") == "$(files "$dist" | grep -vx -e SHA256SUMS -e SHA256SUMS.asc)" ]] ||
	bad "SHA256SUMS does not list exactly the release's other files but SHA256SUMS.asc"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || bad "sha256sum -c SHA256SUMS fails"
for arch in "${arches[@]}"; do
	deb=$dist/spidiag_${version}_$arch.deb
	[[ -f $deb ]] || continue
	[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || bad "$deb is not an $arch package"
	for program in spidiag spidiag-wire; do
		bin=$dist/$program-$version-linux-$arch
		[[ -f $bin ]] || continue
		dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/bin/$program" | cmp -s - "$bin" ||
			bad "the $program binary in $(basename "$deb") is not $(basename "$bin")"
	done
done
# The armhf files are the armel build, so that they run on ARMv6 as well.
for program in spidiag spidiag-wire; do
	cmp -s "$dist/$program-$version-linux-armel" "$dist/$program-$version-linux-armhf" ||
		bad "$program-$version-linux-armhf is not the armel build"
done
# Every package lintian clean (no error, no warning), by its exit status.
if command -v lintian >/dev/null; then
	for deb in "$dist"/*.deb; do
		TMPDIR=$tmp lintian --pedantic --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 || # it leaves files in TMPDIR
			bad "lintian finds errors or warnings in $(basename "$deb"):"$'\n'"$(cat "$tmp/lintian")"
	done
else
	echo "note: lintian not installed: the packages are not checked with it"
fi
expect_manpage_version "$dist/spidiag-$version-manual.1" "$version"
expect_manpage_version "$dist/spidiag-wire-$version-manual.1" "$version"
if ! { [[ $(tar -tzf "$dist/spidiag-$version.tar.gz" | head -n1) == "spidiag-$version/" ]] &&
	tar -xzf "$dist/spidiag-$version.tar.gz" -C "$tmp" "spidiag-$version/CMakeLists.txt" &&
	git -C "$src" show "$commit:CMakeLists.txt" | cmp -s - "$tmp/spidiag-$version/CMakeLists.txt"; }; then
	bad "spidiag-$version.tar.gz is not the commit's source under spidiag-$version/"
fi

# 3. Hardening, and the host's binary runs.
echo "== hardening of the release binaries"
(cd "$dist" && PYTHONPATH=$here/../.. python3 -B "$here/hardening_check.py" spidiag-*-linux-*) || bad "hardening_check.py"
host=$dist/spidiag-$version-linux-$(dpkg --print-architecture)
if [[ -f $host ]]; then
	expect_usage "$host"
fi
host=$dist/spidiag-wire-$version-linux-$(dpkg --print-architecture)
if [[ -f $host ]]; then
	expect_wire_usage "$host"
fi

# 4. Each binary on the oldest CPU its name promises; 5. the C library
# each package says it carries is today's (Built-Using); 6. the SBOM, the
# build record and the licence file. A step that could not run here gives
# its reason to this script's own skip line, at the end.
skipped=()
step() { # WHAT COMMAND ARGS...
	local what=$1 out rc=0
	shift
	echo "== $what"
	out=$(PYTHONPATH=$here/../.. "$@" 2>&1) || rc=$?
	case $rc in
	0) printf '%s\n' "$out" ;;
	77)
		grep -v '^skip: ' <<<"$out"
		skipped+=("$what: $(sed -n 's/^skip: //p' <<<"$out" | head -n1)")
		;;
	*) bad "$what:"$'\n'"$out" ;;
	esac
}
step "the signatures, the key and the apt repository" python3 -B "$here/signed_check.py" "$dist" "$version" "$fingerprint" \
	"$epoch" "$key" "$tmp"/release-*.log
step "the release binaries on the oldest CPU each name promises" python3 -B "$here/cpu_check.py" "$dist" "$version"
step "the C library in each package" python3 -B "$here/built_using_check.py" "$dist"
step "the SBOM, the build record and the licence file" python3 -B "$here/bom_check.py" "$dist" "$version"
step "the Debian source package" bash "$here/../debian/package_test.sh" "$src" "$dist"
step "the apt repository, as users take it" env SPIDIAG_SIGNING_KEY="$key" bash "$here/../debian/apt_test.sh" "$src" "$dist"
((fail)) && exit 1
if ((${#skipped[@]})); then
	reasons=$(printf '%s; ' "${skipped[@]}")
	echo "skip: not checked here: ${reasons%; }"
	exit 77
fi
exit 0

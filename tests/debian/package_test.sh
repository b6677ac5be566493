#!/bin/bash
# The Debian source package of a release, as a distribution takes it. From
# the release's .dsc:
#   1. the source package is checked against the release (source_check.py),
#      and its debian/copyright with a parser (copyright_check.py);
#   2. in a clean Debian 12 root holding the Build-Depends but libgtest-dev,
#      the build must fail: the root holds only what is declared;
#   3. it is built in clean Debian 12 and 13 roots (roots.py: "buildd"
#      roots, build-essential; apt-get build-dep installs the declared
#      Build-Depends) by an unprivileged user, without network, with HOME
#      missing, a read-only /proc and only the usual /dev nodes (root.sh),
#      its tests run at build time; the release's own blhc (in the root,
#      after the build) reads the build log, deb_check.py each package
#      (dynamic, PIE, RELRO, BIND_NOW, stack protector, fortify). Debian
#      13's build is sbuild's, as Debian's builders make it (its unshare
#      backend: user, mount, PID and network namespaces, a /proc of its own,
#      read-write: the other builds' read-only one is what mmdebstrap's
#      hooks give); where sbuild cannot run, a clean root's like the others;
#   4. on Debian 12 it is built again in the same root, in another path,
#      with another umask, time zone and locale, and parallel=4 (dpkg's
#      -J: the build and its tests four at once): the .deb files must be
#      the same bytes (diffoscope shows a difference);
#   5. it is cross-built for arm64 and armhf (-Pcross,nocheck) in clean
#      Debian 13 roots, whose dpkg alone knows those architectures;
#   6. lintian --pedantic finds nothing in the .dsc, the .changes and every
#      .deb: Debian 12's (in the Debian 12 root, whatever this machine
#      runs) in all, Debian 13's (in the Debian 13 root) in the .dsc and
#      what Debian 13 built;
#   7. autopkgtest runs debian/tests on the built packages in clean Debian 12
#      and 13 roots (autopkgtest-virt-unshare, on the same tarballs).
# Two lines of steps run side by side: Debian 12's, then the armhf cross
# build; the arm64 cross build, then Debian 13's.
# usage: package_test.sh SOURCE_DIR [DIST]
# DIST: the release of SOURCE_DIR's commit, made by scripts/release; without
# it, a release is made first. Needs root (chroot, mount namespaces).
# Every step that may wait has a time limit (sized for 2 cores and an empty
# cache), and fails saying so when it runs out. What the machine cannot
# give is asked first, and the steps that need it are skipped, the others
# run: the clean roots need a mount namespace (none with only a default
# container's capabilities, nor in a chroot whose / is no mount point) and
# the archive; autopkgtest and sbuild a user namespace with /proc and
# devpts mounts of its own (none in a chroot, nor for /proc in a container
# with a PID namespace of its own), sbuild also ip. Exits 1 when a step
# failed; else 77 when a step was skipped, with one "skip:" line naming
# each and why; 77 too when a tool is missing or nothing could run.
set -uo pipefail
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
((EUID == 0)) || { echo "skip: needs root (chroot, mount namespaces)"; exit 77; }
for tool in git python3 /usr/bin/python3 mmdebstrap zstd unshare chroot dpkg-source diffoscope; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d /var/tmp/spidiag-debian.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp" # lintian runs as nobody
# shellcheck source=tests/debian/root.sh
source "$here/root.sh"
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s)"; }
# skipped STEP WHY: a step that cannot run here, for the skip line at the
# end (a file: the two lines of steps run in processes of their own).
skipped() {
	echo "   skipped: $1: $2"
	printf '%s\t%s\n' "$1" "$2" >>"$tmp/skipped"
}

# Time limits, in seconds: many times what each step took with the test
# pinned to two cores (in brackets). What a step installs is downloaded
# once, by the first that needs it, and kept in the rig's cache for the
# others and the next run (rig/pool.py; root.sh), as the release's sysroots
# and the root tarballs are; those have limits of their own.
limit_release=1200     # scripts/release: six static builds, their sysroots fetched when missing (13 s)
limit_build=600        # a build and its tests (15 s); sbuild: its root, the Build-Depends, the build (85 s)
limit_check=300        # blhc on a log; diffoscope on two packages (1 s)
limit_lintian=600      # lintian on the .dsc and the builds' .changes (10 s)
limit_autopkgtest=900  # a root unpacked, cmake, g++ and GoogleTest installed, the cases built and run (25-75 s)

dist=${2:-}
if [[ -z $dist ]]; then
	step "the release"
	commit=$(git -C "$src" rev-parse HEAD) || { echo "FAIL: $src is not a git checkout"; exit 1; }
	if ! (git clone -q --no-hardlinks "$src" "$tmp/clone" && git -C "$tmp/clone" checkout -q --detach "$commit" &&
		limited $limit_release "the release (scripts/release: its builds, the archive)" \
			"$tmp/clone/scripts/release" "$tmp/dist") >"$tmp/release.log" 2>&1; then
		cat "$tmp/release.log"
		echo "FAIL: scripts/release failed"
		exit 1
	fi
	dist=$tmp/dist
fi
dsc=$(echo "$dist"/spidiag_*.dsc)
[[ -f $dsc ]] || { echo "FAIL: $dist holds no spidiag_*.dsc"; exit 1; }
version=$(basename "$dsc" .dsc) version=${version#spidiag_}
upstream=${version%-*} arch=$(dpkg --print-architecture)
source_files=("$dist/spidiag_$upstream.orig.tar.gz" "$dist/spidiag_$version.debian.tar.xz")

step "the source package against the release; its copyright file"
PYTHONPATH=$src python3 -B "$here/source_check.py" "$dist" "$upstream" "$src" || fail=1
(cd "$tmp" && dpkg-source -x "$dsc" unpacked >/dev/null 2>&1) || bad "dpkg-source -x $(basename "$dsc") failed"
/usr/bin/python3 -B "$here/copyright_check.py" "$tmp/unpacked" || fail=1
# From here on, copies that anyone may read (lintian runs as nobody; DIST
# may be in a directory of root's alone).
mkdir "$tmp/source"
cp "$dsc" "${source_files[@]}" "$tmp/source/"
dsc=$tmp/source/$(basename "$dsc")
source_files=("${source_files[@]/#$dist/$tmp/source}")

# builddep [APT-GET OPTIONS]: apt-get build-dep of the .dsc in $root.
builddep() {
	mkdir -p "$root/dsc" && cp "$dsc" "$root/dsc/"
	root_install build-dep "$@" "/dsc/$(basename "$dsc")"
}

# build OUT DIR UMASK TZ LOCALE [dpkg-buildpackage options]: build the
# source package in $root, in DIR, as nobody, with no network and that
# umask, time zone and locale; its files and its log (build.log) into OUT.
build() {
	local out=$1 dir=$2 mask=$3 tz=$4 loc=$5 rc=0
	shift 5
	mkdir -p "$out" "$root$dir"
	cp "$dsc" "${source_files[@]}" "$root$dir/"
	chown -R 65534:65534 "$root$dir"
	NO_NETWORK=1 in_root 65534:65534 $limit_build "the build in $dir (dpkg-buildpackage, its tests)" \
		"cd $dir && dpkg-source -x $(basename "$dsc") spidiag-$upstream >/dev/null &&
		cd spidiag-$upstream && umask $mask && TZ=$tz LC_ALL=$loc dpkg-buildpackage -us -uc -b $*" \
		>"$out/build.log" 2>&1 || rc=$?
	cp "$root$dir"/*.deb "$root$dir"/*.changes "$root$dir"/*.buildinfo "$out/" 2>/dev/null
	return $rc
}

# said_why WHAT LOG: on a failed build, its first error (on a failed
# configure debhelper prints CMake's whole cache after it; CTest lists the
# tests that failed) and the end of its log; and the failure.
said_why() {
	grep -m1 -B2 -A20 -E 'CMake Error|The following tests FAILED|Error [0-9]|error:' "$2"
	tail -n 5 "$2"
	bad "$1 failed"
}

# built WHAT OUT DIR UMASK TZ LOCALE [options]: build, and on a failure
# say so and why.
built() {
	local what=$1
	shift
	build "$@" && return 0
	said_why "$what" "$1/build.log"
	return 1
}

# Root's subordinate ids, for autopkgtest-virt-unshare and sbuild, which
# map ids through the caller's (/etc/subuid, /etc/subgid): given to root in
# a mount namespace of its own, over each file, the host's files untouched.
# The command line that runs a command so. Their roots' root is the first
# of those ids, to whom the apt archive lent to them belongs.
subids_root=1000000
echo "root:$subids_root:65536" >"$tmp/subid"
# shellcheck disable=SC2016 # expanded by the inner bash
with_subids=(unshare --mount bash -c 'mount --bind "$1" /etc/subuid && mount --bind "$1" /etc/subgid && shift && exec "$@"'
	subids "$tmp/subid")

# userns_unavailable [FLAG...]: nothing when autopkgtest-virt-unshare (with
# --cgroup) or sbuild's unshare backend (with --net) can run here;
# otherwise why not. What both do before a test or a build, tried on an
# empty root: a user namespace mapping root's subordinate ids
# (--map-auto), in it a mount namespace, the /dev nodes both bind (null,
# zero, full, random, urandom, tty, console: a container started without a
# terminal has no /dev/console), devpts, a tmpfs
# and /sys mounted in the root, then IPC, UTS, PID namespaces (and FLAG's)
# with a /proc of their own. In a chroot Linux refuses the user namespace;
# in a container with its own PID namespace, the /proc.
userns_unavailable() {
	local probe file said
	for file in /etc/subuid /etc/subgid; do
		[[ -f $file ]] || { echo "no $file to give root subordinate ids over (package passwd)"; return; }
	done
	command -v newuidmap >/dev/null || { echo "newuidmap not installed (package uidmap)"; return; }
	probe=$(mktemp -d "$tmp/probe-userns.XXXXXX") || { echo "no directory for the probe in $tmp"; return; }
	mkdir -p "$probe/dev/pts" "$probe/dev/shm" "$probe/sys" "$probe/proc" &&
		(cd "$probe/dev" && touch null zero full random urandom tty console) && chmod -R a+rX "$probe"
	# shellcheck disable=SC2016 # expanded by the inner sh
	said=$(limited 60 "trying a user namespace (unshare --map-auto)" "${with_subids[@]}" \
		unshare --map-auto --map-root-user --user --mount -- sh -c '
		root=$1 && shift &&
		for node in null zero full random urandom tty console; do
			[ -e "/dev/$node" ] || { echo "no /dev/$node to bind"; exit 1; }
			mount -o bind "/dev/$node" "$root/dev/$node" || exit 1
		done &&
		mount -o noexec,nosuid,newinstance,gid=5,mode=620,ptmxmode=666 -t devpts none "$root/dev/pts" &&
		mount -t tmpfs tmpfs "$root/dev/shm" && mount -o rbind /sys "$root/sys" &&
		exec unshare --ipc --uts --mount --pid --fork "$@" --mount-proc="$root/proc" true' probe "$probe" "$@" 2>&1) ||
		echo "no user namespace with mounts of its own (unshare --map-auto, /dev nodes, devpts, /proc): $(sed '1!d; s/^FAIL: //' <<<"$said")"
}

# checked OUT: blhc on the build log, the build root's own (each release
# adds its own flags: Debian 13's hardening has -fcf-protection, Debian
# 12's has not), as nobody in $root, which holds it after tools_root
# (--debian: PIE is the compiler's default, no flag says it; deb_check.py
# reads it in the binary); and deb_check.py on the packages.
checked() {
	local rc=0
	cp "$1/build.log" "$root/build.log" && chmod a+r "$root/build.log"
	in_root 65534:65534 $limit_check "blhc on $1/build.log" "blhc --debian --all /build.log" || rc=$?
	judged $rc blhc "blhc finds flags missing in $1/build.log"
	PYTHONPATH=$src python3 -B "$here/deb_check.py" "$1"/*.deb || fail=1
}

# judged STATUS STEP FAULT: a check's exit status, judged: a failure that
# says STEP ran out of time (limited's status), or FAULT.
judged() {
	case $1 in
	0) ;;
	124) bad "$2 ran out of time" ;;
	*) bad "$3" ;;
	esac
}

# lintian finds no tag (error, warning or pedantic) but those the package
# overrides, by its exit status.
lintian_options="--pedantic --fail-on error,warning,pedantic"

# Whether autopkgtest can run here: asked once, before the lanes start.
autopkgtest_unavailable=$(command -v autopkgtest >/dev/null || echo "autopkgtest not installed")
# autopkgtest_on SUITE: debian/tests on SUITE's build, in a root of SUITE,
# whose apt archive is lent by the cache (root.sh's pool_lend); what the
# testbed held (autopkgtest's *-packages files) is marked used there.
autopkgtest_on() {
	local suite=$1 archives bind=() rc=0
	if [[ -n $autopkgtest_unavailable ]]; then
		skipped "autopkgtest on $suite" "$autopkgtest_unavailable"
		return
	fi
	archives=$(pool_lend "$subids_root:$subids_root")
	[[ -z $archives ]] || bind=(--bind "$archives" /var/cache/apt/archives)
	# shellcheck disable=SC2154 # tarballs: root.sh's, filled by root_tarballs
	# TMPDIR: its root and its pipes are made in $tmp, and go with it
	# even when the time limit stops it. Its Python byte-compiles nothing
	# into /usr/share/autopkgtest.
	TMPDIR=$tmp PYTHONDONTWRITEBYTECODE=1 limited $limit_autopkgtest "autopkgtest on $suite (autopkgtest-virt-unshare: its root, apt, the cases)" \
		"${with_subids[@]}" autopkgtest --output-dir "$tmp/autopkgtest-$suite" "$tmp/$suite"/*.deb "$dsc" \
		-- unshare --release "$suite" --arch "$arch" --tarball "${tarballs[$suite]}" "${bind[@]}" \
		>"$tmp/autopkgtest-$suite.log" 2>&1 || rc=$?
	pool_keep "$archives" "$tmp/autopkgtest-$suite"/*packages
	cat "$tmp/autopkgtest-$suite/summary"
	grep -h -m1 'cases on /usr/bin/spidiag' "$tmp/autopkgtest-$suite.log"
	((rc == 0)) || { tail -n 30 "$tmp/autopkgtest-$suite.log"; bad "autopkgtest on $suite: exit status $rc"; }
}

# Whether sbuild can run here: asked once, before the lanes start.
# Its unshare backend brings the build's network namespace up with ip.
sbuild_unavailable=$(command -v sbuild >/dev/null || echo "sbuild not installed"
	command -v ip >/dev/null || echo "ip not installed (package iproute2), which sbuild runs")
sbuild_unavailable=${sbuild_unavailable//$'\n'/; }
# sbuilt OUT SUITE: the build by sbuild, as Debian's builders make it: its
# unshare backend on SUITE's root tarball, the build by the user sbuild in
# it; its files, and its log (build.log), into OUT. Nothing configured on
# the host: its configuration is a file of $tmp (given by SBUILD_CONFIG,
# read instead of ~/.sbuildrc), its roots are unpacked into $tmp, and it
# writes no log directory. Its apt takes the tarball's lists, which are
# today's (roots.py), as they are, and its archive directory is lent by
# the cache (root.sh's pool_lend), where it keeps what it downloads; what
# the root holds once the Build-Depends are in is marked used there.
sbuilt() {
	local out=$1 suite=$2 archives rc=0
	mkdir -p "$out"
	archives=$(pool_lend "$subids_root:$subids_root")
	cat >"$tmp/sbuild.conf" <<EOF
\$build_user = 'sbuild';
\$unshare_tmpdir_template = '$tmp/sbuild.XXXXXX';
\$apt_update = 0;
EOF
	[[ -z $archives ]] || cat >>"$tmp/sbuild.conf" <<EOF
\$apt_keep_downloaded_packages = 1;
\$unshare_bind_mounts = [{ directory => '$archives', mountpoint => '/var/cache/apt/archives' }];
\$external_commands = { 'starting-build-commands' =>
	[q{dpkg-query -W -f '\${Package}\\t\${Version}\\t\${Architecture}\\n' >/var/cache/apt/archives/installed}] };
EOF
	echo '1;' >>"$tmp/sbuild.conf"
	(cd "$out" && SBUILD_CONFIG=$tmp/sbuild.conf TMPDIR=$tmp limited $limit_build "sbuild on $suite (its root, apt, the build, its tests)" \
		"${with_subids[@]}" sbuild --chroot-mode=unshare --chroot="${tarballs[$suite]}" --dist="$suite" --arch="$arch" \
		--nolog --no-run-lintian --no-run-piuparts --no-run-autopkgtest --no-source-only-changes \
		--build-dir="$out" "$dsc") >"$out/build.log" 2>&1 || rc=$?
	pool_keep "$archives" "$archives/installed"
	((rc)) || return 0
	grep -E '^(E|W): ' "$out/build.log" # sbuild's own errors and warnings
	said_why "sbuild on $suite" "$out/build.log"
	return 1
}

# cross HOST...: the cross build for each HOST, in a clean Debian 13 root.
cross() {
	local host
	step "Debian 13: the cross build for $*"
	root_open trixie || return 1
	for host in "$@"; do
		# What sbuild adds to a cross build's Build-Depends: the cross
		# build-essential, and the host architecture's C and C++ libraries
		# (dpkg-shlibdeps reads libc6:ARCH's symbols).
		root_install satisfy "'crossbuild-essential-$host:native, libc-dev:$host, libstdc++-dev:$host'" || return 1
		builddep -a "$host" -P cross,nocheck || return 1
		built "the cross build for $host" "$tmp/$host" "/build/$host" 022 UTC C.UTF-8 -a "$host" -Pcross,nocheck &&
			{ PYTHONPATH=$src python3 -B "$here/deb_check.py" "$tmp/$host"/*.deb || fail=1; }
	done
	rm -rf "$root"
}

# tools_root SUITE: blhc and lintian installed in $root once its builds are
# done (a build's root holds only what it declares), and the root kept for
# its release's lintian at the end ($tmp/lintian-root-SUITE).
tools_root() {
	root_install install blhc lintian || return 1
	echo "$root" >"$tmp/lintian-root-$1"
}

# Debian 13: the cross build for arm64, the build (sbuild's where it can
# run), its autopkgtest; a clean root kept for Debian 13's lintian (the
# build's own when it was made in one).
debian13() {
	cross arm64 || return 1
	if [[ -z $sbuild_unavailable ]]; then
		step "Debian 13: the build, by sbuild"
		sbuilt "$tmp/trixie" trixie || return 1
		root_open trixie || return 1
	else
		skipped "Debian 13's build by sbuild (made in a clean root instead)" "$sbuild_unavailable"
		step "Debian 13: the build"
		root_open trixie || return 1
		builddep || return 1
		built "the Debian 13 build" "$tmp/trixie" /build/spidiag 022 UTC C.UTF-8 || return 1
	fi
	tools_root trixie || return 1
	checked "$tmp/trixie"
	step "Debian 13: autopkgtest"
	autopkgtest_on trixie
	return $fail
}

# Debian 12: the build that must fail, the build twice, its autopkgtest;
# then the cross build for armhf. The build's root is kept for Debian 12's
# lintian.
debian12() {
	step "Debian 12: the build without libgtest-dev must fail"
	root_open bookworm || return 1
	mkdir -p "$root/dsc"
	sed '/^Build-Depends:/s/,\? *libgtest-dev <!nocheck>//' "$dsc" >"$root/dsc/without.dsc"
	cmp -s "$dsc" "$root/dsc/without.dsc" && bad "libgtest-dev is not in the .dsc's Build-Depends to leave out"
	root_install build-dep /dsc/without.dsc || return 1
	# -d: as if debian/control had left it out (dpkg-checkbuilddeps would
	# refuse to start, seeing it declared and missing).
	if build "$tmp/without" /build/without 022 UTC C.UTF-8 -d; then
		bad "the build passed without libgtest-dev in the root"
	else
		echo "   failed, as it must: $(grep -m1 -E 'Could NOT find|CMake Error' "$tmp/without/build.log")"
	fi
	step "Debian 12: the build"
	builddep || return 1
	built "the Debian 12 build" "$tmp/bookworm" /build/spidiag 022 UTC C.UTF-8 || return 1
	step "Debian 12: the build again, elsewhere, its tests four at once: the same bytes"
	built "the second Debian 12 build" "$tmp/again" /var/tmp/another/build/path 077 XYZ-14 C -J4
	for deb in "$tmp/bookworm"/*.deb; do
		cmp -s "$deb" "$tmp/again/$(basename "$deb")" && continue
		bad "$(basename "$deb") differs between two builds"
		limited $limit_check "diffoscope on $(basename "$deb")" \
			diffoscope --no-progress --text - "$deb" "$tmp/again/$(basename "$deb")" 2>&1 | head -n 60
	done
	step "Debian 12: the first build's log and packages"
	tools_root bookworm || return 1
	checked "$tmp/bookworm"
	step "Debian 12: autopkgtest"
	autopkgtest_on bookworm
	cross armhf || return 1
	return $fail
}

# lintian_in SUITE RELEASE DIR...: SUITE's lintian, as nobody in the root
# kept for it, on the .dsc and the .changes of each build DIR (and so their
# packages; each DIR apart, as two builds name their files alike).
lintian_in() {
	local suite=$1 release=$2 dir rc=0
	shift 2
	[[ -f $tmp/lintian-root-$suite ]] || return 0 # its lane failed, and said why
	step "Debian $release's lintian"
	root=$(cat "$tmp/lintian-root-$suite")
	mkdir -p "$root/lintian"
	cp "$dsc" "${source_files[@]}" "$root/lintian/"
	for dir in "$@"; do
		compgen -G "$tmp/$dir/*.changes" >/dev/null || continue # that build failed, and said why
		mkdir "$root/lintian/$dir"
		cp "$tmp/$dir"/*.{deb,changes,buildinfo} "$root/lintian/$dir/"
	done
	chmod -R a+rX "$root/lintian"
	in_root 65534:65534 $limit_lintian "Debian $release's lintian" \
		"cd /lintian && lintian $lintian_options /lintian/*.dsc /lintian/*/*.changes" || rc=$?
	judged $rc "Debian $release's lintian" "Debian $release's lintian finds tags"
}

# The clean roots: what the machine gives for them, then the two lines of
# steps and the lintian of each release.
clean_roots() {
	local why rc=0
	step "the clean roots"
	why=$(root_unavailable)
	if [[ -n $why ]]; then
		skipped "the builds in clean roots, their checks, autopkgtest and lintian" "$why"
		return
	fi
	root_tarballs roots.py bookworm trixie >"$tmp/roots.said" || rc=$?
	if ((rc)); then
		grep -v '^skip: ' "$tmp/roots.said"
		if ((rc == 77)); then
			skipped "the builds in clean roots, their checks, autopkgtest and lintian" "$(sed -n 's/^skip: //p' "$tmp/roots.said")"
		else
			bad "the clean roots (roots.py) could not be had"
		fi
		return
	fi
	[[ -n $autopkgtest_unavailable ]] || autopkgtest_unavailable=$(userns_unavailable --cgroup)
	[[ -n $sbuild_unavailable ]] || sbuild_unavailable=$(userns_unavailable --net)
	debian13 >"$tmp/debian13.log" 2>&1 &
	local lane13=$!
	debian12
	local rc12=$?
	wait $lane13
	local rc13=$?
	cat "$tmp/debian13.log"
	((rc12 || rc13)) && fail=1
	lintian_in trixie 13 trixie arm64 armhf
	lintian_in bookworm 12 bookworm trixie arm64 armhf
}
clean_roots

step "done"
((fail)) && exit 1
if [[ -s $tmp/skipped ]]; then
	# One line: the steps skipped for each reason, then the reason.
	awk -F'\t' '!($2 in steps) { order[n++] = $2; steps[$2] = $1; next } { steps[$2] = steps[$2] ", " $1 }
		END { printf "skip:"; for (i = 0; i < n; i++) printf "%s %s: %s", i ? ";" : "", steps[order[i]], order[i]; print "" }' \
		"$tmp/skipped"
	exit 77
fi
exit 0

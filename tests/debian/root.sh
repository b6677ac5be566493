# shellcheck shell=bash disable=SC2154 # $src, $here and $tmp: the sourcing script's
# Clean Debian roots for the source package's builds and tests, sourced by
# the scripts beside this file. A root is its suite's tarball
# (tests/debian/roots.py) unpacked into a new directory under $tmp; each
# command runs in it through chroot, in a mount namespace of its own that
# ends with the command, so nothing stays mounted on the host. Whatever apt
# fetches into a root goes with it.
# Needs: root, unshare, chroot, tar, zstd; $src, the source tree, $here,
# this directory, and $tmp, a scratch directory.

# root_tarballs SUITE...: each suite's root tarball (roots.py), made if need
# be, into ${tarballs[SUITE]}: asked once, so that every root of a run is
# the same. Returns roots.py's status, having printed what it said, on a
# failure (77: it cannot be had here).
declare -A tarballs
root_tarballs() {
	local suite said rc
	for suite in "$@"; do
		rc=0
		said=$(PYTHONPATH=$src python3 -B "$here/roots.py" "$suite") || rc=$?
		if ((rc)); then
			echo "$said"
			return $rc
		fi
		tarballs[$suite]=$said
	done
}

# root_open SUITE: a fresh root of SUITE (from root_tarballs); its directory
# in $root.
root_open() {
	root=$(mktemp -d "$tmp/root-$1.XXXXXX")
	tar --zstd -xf "${tarballs[$1]}" -C "$root" --exclude=./dev && mkdir -p "$root/dev"
}

# in_root USER COMMAND: the bash command line as USER (root, or a uid:gid)
# in $root, with the host's /dev and a /proc of its own.
# With NO_NETWORK=1 it runs in a network namespace of its own, with no way
# out, as a build must.
in_root() {
	local user=$1 command=$2 net=()
	[[ ${NO_NETWORK:-0} == 1 ]] && net=(--net)
	# shellcheck disable=SC2016 # expanded by the inner bash
	unshare --mount --pid --fork "${net[@]}" bash -c '
		mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" &&
		exec chroot --userspec="$2" "$1" /usr/bin/env -i HOME=/nonexistent \
			PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
			bash -c "$3"' in_root "$root" "$user" "$command"
}

# root_install APT-GET-ARGUMENTS: apt-get as root in $root (install PACKAGE...,
# build-dep FILE.dsc, ...), quiet unless it fails.
root_install() {
	in_root 0:0 "apt-get -q -y --no-install-recommends $*" >"$root.apt.log" 2>&1 && return 0
	cat "$root.apt.log"
	return 1
}

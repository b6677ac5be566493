# shellcheck shell=bash disable=SC2154 # $src, $here and $tmp: the sourcing script's
# Clean Debian roots for the source package's builds and tests, sourced by
# the scripts beside this file. A root is its suite's tarball
# (tests/debian/roots.py) unpacked into a new directory under $tmp; each
# command runs in it through chroot, in a mount and PID namespace of its own
# that ends with the command, so nothing stays mounted on the host. It sees
# the root as a distribution's builder makes it: /proc mounted read-only,
# and in /dev only the usual nodes (null, zero, full, random, urandom, tty)
# and the links into /proc/self/fd that every builder makes (fd, stdin,
# stdout, stderr: bash's process substitution opens /dev/fd/N).
# Its apt takes the packages the rig's cache keeps for every root, and keeps
# there what it downloads (rig/pool.py); its package lists are the root's
# own, from the tarball (roots.py), never fetched again.
# Needs: root, unshare, chroot, python3, tar, zstd; $src, the source tree,
# $here, this directory, and $tmp, a scratch directory.

# limited SECONDS WHAT COMMAND...: COMMAND (a program, not a function; its
# standard input /dev/null) with a time limit, by scripts/limit: past it,
# its processes are stopped and the status is 124, and stderr says which
# step it was (WHAT) and what it was waiting for (the processes still
# running). Whatever outlives COMMAND is stopped when it ends: in a chroot,
# unshare --map-auto fails and leaves a child behind that holds its output
# open, and a caller reading that would wait for good.
limited() {
	"$src/scripts/limit" "$@" </dev/null
}

# root_unavailable: nothing when in_root can run here; otherwise why not.
# What in_root does, tried on an empty root: a mount and a PID namespace,
# the /dev nodes and a read-only /proc mounted in the root, and chroot into
# it (chroot's status is 127 when only the command is missing). With only a
# default container's capabilities there is no mount namespace; in a chroot
# whose / is no mount point, unshare cannot make the namespace's mounts
# private (they could reach the host), and refuses.
root_unavailable() {
	local probe=$tmp/probe-root said
	mkdir -p "$probe/dev" "$probe/proc" && touch "$probe/dev/null"
	# shellcheck disable=SC2016 # expanded by the inner bash
	said=$(limited 60 "trying a mount namespace (unshare --mount --pid)" \
		unshare --mount --pid --fork --kill-child bash -c '
		mount --bind /dev/null "$1/dev/null" && mount -t proc -o ro proc "$1/proc" || exit 1
		chroot "$1" /nonexistent 2>/dev/null
		(($? == 127)) || { echo "chroot: refused"; exit 1; }' probe "$probe" 2>&1) && return
	# Which of the two: a namespace that keeps the mounts' propagation as it
	# is can be had in such a chroot, not without the capability.
	if ! mountpoint -q / && unshare --mount --propagation unchanged true 2>/dev/null; then
		echo "/ is no mount point here (a chroot's), so a mount namespace cannot keep its mounts from the host (unshare --mount: $(sed '1!d; s/^FAIL: //' <<<"$said"))"
	else
		echo "no mount namespace with /proc and /dev nodes mounted into a root (unshare --mount --pid): $(sed '1!d; s/^FAIL: //' <<<"$said")"
	fi
}

# root_tarballs MAKER SUITE...: each suite's root tarball, made if need be by
# MAKER (roots.py: a build root; user_roots.py: a user's), into
# ${tarballs[SUITE]}: asked once, so that every root of a run is the same.
# Returns MAKER's status, having printed what it said, on a failure (77: it
# cannot be had here).
declare -A tarballs
root_tarballs() {
	local maker=$1 suite said rc
	shift
	for suite in "$@"; do
		rc=0
		# A root is mmdebstrap's work: 31 s on 2 cores with an empty
		# cache; a slow mirror makes it several minutes. In a mount
		# namespace of its own: what a stopped mmdebstrap left mounted
		# goes with it.
		said=$(PYTHONPATH=$src limited 900 "the $suite root ($maker: the archive's indexes, mmdebstrap)" \
			unshare --mount python3 -B "$here/$maker" "$suite") || rc=$?
		if ((rc)); then
			[[ -z $said ]] || echo "$said"
			return $rc
		fi
		tarballs[$suite]=$said
	done
}

# root_open SUITE: a fresh root of SUITE (from root_tarballs); its directory
# in $root.
root_open() {
	root=$(mktemp -d "$tmp/root-$1.XXXXXX") || return 1
	tar --zstd -xf "${tarballs[$1]}" -C "$root" --exclude=./dev && mkdir -p "$root/dev"
}

# in_root USER SECONDS WHAT COMMAND: the bash command line as USER (root, or
# a uid:gid) in $root, with a read-only /proc of its own and the usual /dev
# nodes and links, stopped after SECONDS (limited; WHAT says what it waits for).
# With NO_NETWORK=1 it runs in a network namespace of its own, with no way
# out, as a build must; with ARCHIVES=DIR, DIR is its apt's archive
# directory (/var/cache/apt/archives).
in_root() {
	local user=$1 seconds=$2 what=$3 command=$4 net=()
	[[ ${NO_NETWORK:-0} == 1 ]] && net=(--net)
	# shellcheck disable=SC2016 # expanded by the inner bash
	limited "$seconds" "$what" unshare --mount --pid --fork --kill-child "${net[@]}" bash -c '
		for node in null zero full random urandom tty; do
			touch "$1/dev/$node" && mount --bind "/dev/$node" "$1/dev/$node" || exit 1
		done
		for fd in 0:stdin 1:stdout 2:stderr; do ln -sfT "/proc/self/fd/${fd%:*}" "$1/dev/${fd#*:}"; done
		ln -sfT /proc/self/fd "$1/dev/fd" &&
		mount -t proc -o ro proc "$1/proc" || exit 1
		[[ -z $4 ]] || mount --bind "$4" "$1/var/cache/apt/archives" || exit 1
		exec chroot --userspec="$2" "$1" /usr/bin/env -i HOME=/nonexistent \
			PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
			bash -c "$3"' in_root "$root" "$user" "$command" "${ARCHIVES:-}"
}

# pool_lend UID:GID: a directory of the packages the cache keeps, lent for
# a root's apt archive (rig/pool.py), owned by the root's root (UID:GID on
# the host: 0:0, or in a user namespace the id root is mapped to); nothing,
# saying why, where the cache cannot lend one (apt then downloads into the
# root's own).
pool_lend() {
	local said
	said=$(PYTHONPATH=$src python3 -B -m rig pool lend "$@") || { echo "   ${said#skip: }; apt downloads into the root" >&2; return 0; }
	echo "$said"
}

# pool_keep DIR [LIST...]: what apt downloaded into the lent DIR, kept in
# the cache; the packages LIST names (NAME<TAB>VERSION[<TAB>ARCH] lines:
# what the root held) marked used; DIR removed (rig/pool.py).
pool_keep() {
	[[ -z $1 ]] || PYTHONPATH=$src python3 -B -m rig pool keep "$@"
}

# root_packages ROOT: what ROOT holds, as NAME<TAB>VERSION<TAB>ARCH lines.
root_packages() {
	dpkg-query --admindir="$1/var/lib/dpkg" -W -f '${Package}\t${Version}\t${Architecture}\n'
}

# root_install APT-GET-ARGUMENTS: apt-get as root in $root (install PACKAGE...,
# build-dep FILE.dsc, ...), quiet unless it fails, its archive directory
# lent by the cache. A few hundred MB from the archive at most (the cross
# toolchains, lintian): seconds here.
root_install() {
	local suite=${root##*/root-} archives rc=0
	archives=$(pool_lend 0:0)
	ARCHIVES=$archives in_root 0:0 600 "apt-get $1 in a clean ${suite%.*} root (the archive, dpkg)" \
		"apt-get -q -y --no-install-recommends $*" >"$root.apt.log" 2>&1 || rc=$?
	root_packages "$root" >"$root.installed"
	pool_keep "$archives" "$root.installed"
	((rc)) || return 0
	cat "$root.apt.log"
	return 1
}

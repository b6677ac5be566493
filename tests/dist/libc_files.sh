#!/bin/bash
# The files of the C library's package of the build's architecture
# (libc6:ARCH), one path a line, for the dependency check (deps_check.sh):
# what that package ships is what the binary may load. Made while building,
# on the build machine, so that the check also runs where the tests run
# without dpkg (an emulated board). Taken from dpkg when libc6:ARCH is
# installed (natively, or through multiarch; every libc6 installed when
# ARCH is empty: not known); otherwise, when ARCHIVE is 1,
# from that package as this machine's release has it in Debian's archive,
# kept in the rig's cache (python3 -m rig pool get, as the board builds'
# sysroots have it). Where neither can be had, OUT holds one line
# "skip: why", which the check reports; this step itself never fails.
# usage: libc_files.sh ARCH OUT ARCHIVE(0|1) SOURCE_DIR
set -uo pipefail
arch=$1 out=$2 archive=$3 src=$4
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM

# Without the build's architecture (no dpkg-architecture to name it), the
# files of every libc6 installed: the build's C library is one of them, and
# none holds another library.
every_installed() {
	local instances
	instances=$(dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' libc6 2>/dev/null |
		sed -n 's/^installed //p')
	[[ -n $instances ]] || return 1
	# shellcheck disable=SC2086 # one name a word
	dpkg-query -L $instances
}

files() {
	if [[ -z $arch ]]; then
		command -v dpkg-query >/dev/null && every_installed && return
		echo "skip: the build's Debian architecture is not known (dpkg-architecture, package dpkg-dev), and no libc6 is installed"
		return
	fi
	if command -v dpkg-query >/dev/null && dpkg-query -L "libc6:$arch" 2>/dev/null; then
		return
	fi
	local why="libc6:$arch is not installed"
	if ((!archive)); then
		echo "skip: $why, and the checks that fetch from Debian's archive are off (SPIDIAG_TEST_ARCHIVE)"
		return
	fi
	for tool in python3 dpkg-deb tar; do
		command -v "$tool" >/dev/null || { echo "skip: $why, and $tool is not installed"; return; }
	done
	local said rc=0
	said=$(PYTHONPATH=$src "$src/scripts/limit" 240 "libc6:$arch from Debian's archive (python3 -m rig pool get)" \
		python3 -B -m rig pool get "libc6:$arch" "$tmp" 2>&1) || rc=$?
	if ((rc == 77)); then
		echo "skip: $why, and $(sed -n 's/^skip: //p' <<<"$said" | head -n1)"
	elif ((rc != 0)); then
		echo "skip: $why, and it could not be had from Debian's archive: $(tail -n1 <<<"$said")"
	elif ! dpkg-deb --fsys-tarfile "$(tail -n1 <<<"$said")" | tar -t; then
		echo "skip: $why, and its package from Debian's archive could not be read"
	fi
}
files >"$tmp/files"
mv "$tmp/files" "$out"

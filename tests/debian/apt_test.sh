#!/bin/bash
# A signed release as its users take it, in clean Debian 12 and 13 roots
# (user_roots.py: minbase, the essential packages and apt, nothing else),
# with the release's apt repository served over HTTP on 127.0.0.1 by
# busybox's httpd, started and stopped here, on a port the kernel gives it:
#   1. the README's lines (the key into /etc/apt/keyrings, a deb822 .sources
#      file with Signed-By, apt update, apt install spidiag) install a
#      spidiag and a spidiag-wire that run, with their manual pages and
#      bash completions;
#   2. a newer release served in its place is taken by the README's
#      apt update && apt upgrade;
#   3. apt refuses, and installs or upgrades nothing, when what is served is
#      signed by another key, has a byte of InRelease changed, or has a .deb
#      that differs from what the index says (hash sum mismatch): before the
#      first install and before the upgrade;
#   4. the README's gpgv line (Debian 12) and sqv line (Debian 13) verify
#      SHA256SUMS.asc with the release's key, and the file fetched against
#      it, and fail on a changed byte of SHA256SUMS.asc.
# The newer release is the release's packages with a higher version, in a
# repository that release/apt-repository makes and signs as scripts/release
# does, with the same key; the other key is a throwaway one made here.
# Every line of the README run here must be in the README as written below.
# usage: apt_test.sh SOURCE_DIR DIST
# DIST: a release signed with the key SPIDIAG_SIGNING_KEY names (a key
# file). Needs root, chroot, mount namespaces, a socket on 127.0.0.1, and
# the archive for the roots (or roots cached). Exits 77 with "skip: why"
# when any is missing, having found out first; everything that may wait has
# a time limit, and on its expiry the check fails saying what it waited for.
set -uo pipefail
src=$(cd "$1" && pwd) dist=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
key=${SPIDIAG_SIGNING_KEY:-}
[[ -f $dist/apt/dists/stable/InRelease && -f $key ]] ||
	{ echo "usage: SPIDIAG_SIGNING_KEY=KEY_FILE apt_test.sh SOURCE_DIR DIST (a release signed with that key)"; exit 2; }
((EUID == 0)) || { echo "skip: needs root (chroot, mount namespaces)"; exit 77; }
for tool in python3 busybox mmdebstrap zstd unshare chroot dpkg-deb gpg gpgconf timeout mountpoint; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
# (The list whole: grep -q would end it early, and pipefail take busybox's
# SIGPIPE for a failure.)
applets=$(busybox --list)
grep -qx httpd <<<"$applets" || { echo "skip: this busybox has no httpd"; exit 77; }
grep -qx wget <<<"$applets" || { echo "skip: this busybox has no wget"; exit 77; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
free_port >/dev/null 2>&1 || { echo "skip: no socket on 127.0.0.1 to serve the repository from"; exit 77; }
arch=$(dpkg --print-architecture)
deb=$(echo "$dist"/spidiag_*_"$arch".deb)
[[ -f $deb ]] || { echo "skip: the release has no package for this machine's architecture ($arch)"; exit 77; }
version=$(dpkg-deb -f "$deb" Version) newer=$(dpkg-deb -f "$deb" Version)+1

fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d /var/tmp/spidiag-apt.XXXXXX) || exit 1
server=""
# (SIGCONT: a server stopped by someone would not end, nor the wait.)
trap '[[ -z $server ]] || { kill "$server"; kill -CONT "$server"; wait "$server"; } 2>/dev/null; rm -rf "$tmp"' EXIT
# shellcheck source=tests/debian/root.sh
source "$here/root.sh"
# What the roots need of the machine (root.sh's in_root), asked first.
why=$(root_unavailable)
[[ -z $why ]] || { echo "skip: the roots cannot be entered here: $why"; exit 77; }
# shellcheck source=tests/dist/keys.sh
source "$here/../dist/keys.sh"
# shellcheck source=tests/dist/shipped.sh
source "$here/../dist/shipped.sh"
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s)"; }

# The README's lines, run here as written; HOST/PATH stands for where the
# release is served.
readme_install=(
	'install -m 644 spidiag-archive-keyring.pgp /etc/apt/keyrings/'
	"cat >/etc/apt/sources.list.d/spidiag.sources <<'EOF'"
	'Types: deb'
	'URIs: https://HOST/PATH/apt'
	'Suites: stable'
	'Components: main'
	'Signed-By: /etc/apt/keyrings/spidiag-archive-keyring.pgp'
	'EOF'
	'apt update && apt install spidiag')
readme_upgrade='apt update && apt upgrade'
readme_gpgv='gpgv --keyring ./spidiag-archive-keyring.pgp --output SHA256SUMS.ok SHA256SUMS.asc && sha256sum -c --ignore-missing SHA256SUMS.ok'
readme_sqv='sqv --keyring spidiag-archive-keyring.pgp --cleartext --output SHA256SUMS.ok SHA256SUMS.asc && sha256sum -c --ignore-missing SHA256SUMS.ok'
for line in "${readme_install[@]}" "$readme_upgrade" "$readme_gpgv" "$readme_sqv"; do
	grep -qxF "    $line" "$src/README.md" || bad "the README has no line '$line' in a block"
done

step "the clean roots"
root_tarballs user_roots.py bookworm trixie || exit

# change_byte FILE OFFSET: the byte at OFFSET changed (x, or y where it was x).
change_byte() {
	local byte
	byte=$(dd if="$1" bs=1 skip="$2" count=1 2>/dev/null)
	if [[ $byte == x ]]; then printf y; else printf x; fi | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
# The offset of a clearsigned FILE's first signed byte: after the header's
# empty line.
signed_text() { echo $(($(grep -b -m1 -x '' "$1" | cut -d: -f1) + 1)); }

# What is served, each a repository in $tmp/served/NAME: the release's (1)
# and the newer release's (2), each also signed by another key, with a byte
# of InRelease changed, and with this machine's .deb changed. The files of
# the newer ones are newer (apt asks for an index only if it changed).
step "what is served: the release, a newer release, each also broken three ways"
other=$tmp/other-key.asc
throwaway_key "$other" "another key <another@invalid>" "$(git -C "$src" log -1 --format=%ct)" >/dev/null || exit 1
mkdir -p "$tmp/served" "$tmp/newer"
for release in "$dist"/spidiag_*.deb; do
	unpacked=$tmp/newer/$(basename "$release" .deb)
	if ! dpkg-deb -R "$release" "$unpacked" || ! sed -i "s/^Version: .*/Version: $newer/" "$unpacked/DEBIAN/control" ||
		! dpkg-deb -b "$unpacked" "$tmp/newer/" >/dev/null; then
		echo "FAIL: cannot repack $release as $newer"
		exit 1
	fi
	rm -rf "$unpacked"
done
now=$(date +%s)
cp -a "$dist/apt" "$tmp/served/1"
repository() { # NAME KEY TIME DEB...: release/apt-repository's
	local name=$1 signing_key=$2 time=$3
	shift 3
	SPIDIAG_SIGNING_KEY=$signing_key SOURCE_DATE_EPOCH=$time "$src/release/apt-repository" "$tmp/served/$name" "$@" ||
		{ bad "release/apt-repository could not make $name"; exit 1; }
}
repository 1-other-key "$other" "$(git -C "$src" log -1 --format=%ct)" "$dist"/spidiag_*.deb
repository 2 "$key" "$now" "$tmp"/newer/*.deb
repository 2-other-key "$other" "$now" "$tmp"/newer/*.deb
for n in 1 2; do
	cp -a "$tmp/served/$n" "$tmp/served/$n-changed-byte"
	change_byte "$tmp/served/$n-changed-byte/dists/stable/InRelease" \
		"$(signed_text "$tmp/served/$n/dists/stable/InRelease")"
	cp -a "$tmp/served/$n" "$tmp/served/$n-changed-deb"
	pooled=$(echo "$tmp/served/$n-changed-deb/pool/main/s/spidiag/"*_"$arch".deb)
	change_byte "$pooled" $(($(stat -c %s "$pooled") / 2))
	find "$tmp/served/$n"* -exec touch -h -d "@$((now - 7200 + 3600 * (n - 1)))" {} +
done

# The web server, on a port the kernel has just given: one that another
# process took in between makes it fail to start, or serve another token,
# and another port is tried.
step "the web server"
mkdir -p "$tmp/www/bookworm" "$tmp/www/trixie"
token="$tmp $$ $RANDOM"
echo "$token" >"$tmp/www/token"
for try in 1 2 3 4 5; do
	port=$(free_port)
	busybox httpd -f -p "127.0.0.1:$port" -h "$tmp/www" 2>"$tmp/httpd.log" &
	server=$!
	for _ in $(seq 50); do
		[[ $(timeout 5 env -u http_proxy -u HTTP_PROXY busybox wget -q -O - "http://127.0.0.1:$port/token" 2>/dev/null) == "$token" ]] && break 2
		kill -0 "$server" 2>/dev/null || break
		sleep 0.2
	done
	{ kill "$server" && wait "$server"; } 2>/dev/null
	server=""
	echo "   the server did not serve on port $port (try $try): $(head -c 200 "$tmp/httpd.log")"
done
[[ -n $server ]] || { echo "FAIL: the web server: busybox httpd served nothing on 127.0.0.1 within 10 s, 5 times"; exit 1; }
echo "   busybox httpd on 127.0.0.1:$port"

# The cases, in order, in one root of each suite, each within apt_limit
# seconds (an install from the server here takes a few):
apt_limit=300
#      served          what runs  apt's status  spidiag then  apt's index then
cases=("1-other-key    install    failure       none          none"
	"1-changed-byte install    failure       none          none"
	"1-changed-deb  install    failure       none          1"
	"1              install    success       $version      1"
	"2-other-key    upgrade    any           $version      1"
	"2-changed-byte upgrade    any           $version      1"
	"2-changed-deb  upgrade    failure       $version      2"
	"2              upgrade    success       $newer        2")
# (apt keeps the index it had when a new one does not verify, and says so
# as a warning or as an error, by its version.)

# lane SUITE VERIFY: the cases, the installed spidiag, and the README's
# line VERIFY for SHA256SUMS.asc, in a root of SUITE; fails on a fault.
lane() {
	local suite=$1 verify=$2 case served what status installed index rc got url lines
	fail=0
	root_open "$suite" || { bad "$suite: cannot unpack its root"; return 1; }
	# Only the release's repository: the root's own sources would need the
	# network. apt answers yes where the README's user would, and gives up
	# on the server within its time.
	rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*
	printf '%s\n' 'APT::Get::Assume-Yes "true";' 'Acquire::http::Timeout "30";' 'Acquire::Retries "0";' \
		>"$root/etc/apt/apt.conf.d/99spidiag-test"
	mkdir "$root/release"
	cp "$dist/spidiag-archive-keyring.pgp" "$root/release/"
	url=http://127.0.0.1:$port/$suite
	lines=$(printf '%s\n' "${readme_install[@]}")
	printf '%s\n' "${lines//https:\/\/HOST\/PATH/$url}" >"$root/release/install"
	echo "$readme_upgrade" >"$root/release/upgrade"
	for case in "${cases[@]}"; do
		read -r served what status installed index <<<"$case"
		ln -sfn "$tmp/served/$served" "$tmp/www/$suite/apt"
		rc=0
		in_root 0:0 "$apt_limit" "$suite, $served: apt (the README's $what, from $url)" "cd /release && bash $what" \
			>"$root.$served.log" 2>&1 || rc=$?
		if ((rc == 124)); then
			tail -n 25 "$root.$served.log"
			bad "$suite, $served: apt waited over $apt_limit s for $url (the README's $what)"
			return 1
		fi
		case $status in
		success) ((rc == 0)) || bad "$suite, $served: the README's lines failed (exit status $rc)" ;;
		failure) ((rc != 0)) || bad "$suite, $served: apt took it (exit status 0)" ;;
		esac
		# shellcheck disable=SC2016 # dpkg-query's fields
		got=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status} ${Version}' spidiag 2>/dev/null)
		[[ ${got:-none} == "installed $installed" || ($installed == none && -z $got) ]] ||
			bad "$suite, $served: spidiag is '${got:-not installed}', not $installed"
		got=none
		for n in 1 2; do
			cmp -s "$root"/var/lib/apt/lists/*_InRelease "$tmp/served/$n/dists/stable/InRelease" 2>/dev/null && got=$n
		done
		[[ $got == "$index" ]] || bad "$suite, $served: apt holds the index of ${got/#none/no} release, not $index"
		((fail)) && { tail -n 20 "$root.$served.log"; return 1; }
		echo "   $served: $what: exit status $rc, spidiag ${installed/#none/not installed}"
		[[ $served == 1 ]] || continue
		# The spidiag the README's lines installed runs, with its manual
		# page and completion.
		got=$(in_root 0:0 60 "$suite: spidiag -h" "spidiag -h 2>&1 >/dev/null; echo \$?")
		[[ $got == $'usage: spidiag [-h] [-m N] [-r N] /dev/spidevB.D\n1' ]] || bad "$suite: the installed spidiag -h said: $got"
		expect_manpage_version "$root/usr/share/man/man1/spidiag.1.gz" "$version"
		in_root 0:0 60 "$suite: the completion" \
			"source /usr/share/bash-completion/completions/spidiag && complete -p spidiag" >/dev/null ||
			bad "$suite: the installed completion does not complete spidiag"
		# And spidiag-wire, in the same package.
		got=$(in_root 0:0 60 "$suite: spidiag-wire --help" "spidiag-wire --help 2>&1 | head -n1; echo \${PIPESTATUS[0]}")
		[[ $got == $'usage: spidiag-wire [--cs NAME] [--clk NAME] [--mosi NAME] [--miso NAME] [--expect FILE] CAPTURE\n0' ]] ||
			bad "$suite: the installed spidiag-wire --help said: $got"
		expect_manpage_version "$root/usr/share/man/man1/spidiag-wire.1.gz" "$version"
		in_root 0:0 60 "$suite: the completion of spidiag-wire" \
			"source /usr/share/bash-completion/completions/spidiag-wire && complete -p spidiag-wire" >/dev/null ||
			bad "$suite: the installed completion does not complete spidiag-wire"
	done
	# The signature on the sums, as the README checks it, beside the file
	# fetched; then with one byte of SHA256SUMS.asc changed.
	for n in good changed; do
		mkdir "$root/sums-$n"
		cp "$dist/SHA256SUMS.asc" "$dist/spidiag-archive-keyring.pgp" "$dist"/spidiag-*-linux-"$arch" "$root/sums-$n/"
		echo "$verify" >"$root/sums-$n/verify"
	done
	change_byte "$root/sums-changed/SHA256SUMS.asc" "$(signed_text "$root/sums-changed/SHA256SUMS.asc")"
	in_root 0:0 60 "$suite: ${verify%% *} on the release" "cd /sums-good && bash verify" >"$root.verify.log" 2>&1 ||
		{ cat "$root.verify.log"; bad "$suite: '$verify' fails on the release"; }
	in_root 0:0 60 "$suite: ${verify%% *} on a changed byte" "cd /sums-changed && bash verify" >"$root.verify.log" 2>&1 &&
		bad "$suite: '$verify' passes with a byte of SHA256SUMS.asc changed"
	echo "   ${verify%% *}: the release's sums verify, a changed byte does not"
	return $fail
}

step "Debian 12 and 13, side by side"
lane bookworm "$readme_gpgv" >"$tmp/bookworm.log" 2>&1 &
lane12=$!
lane trixie "$readme_sqv" >"$tmp/trixie.log" 2>&1 &
lane13=$!
wait $lane12
rc12=$?
wait $lane13
rc13=$?
for suite in bookworm trixie; do
	echo "== $suite"
	cat "$tmp/$suite.log"
done
((rc12 || rc13)) && fail=1
step "done"
exit $fail

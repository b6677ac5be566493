# shellcheck shell=bash
# Signing with the releaser's OpenPGP key, for scripts/release and
# release/apt-repository, which source this file. SPIDIAG_SIGNING_KEY
# names the key:
#   - a file: one OpenPGP secret key without a passphrase, as
#     `gpg --export-secret-keys` writes it (armoured or not). It is imported
#     into a GNUPGHOME of its own in a temporary directory, which
#     signing_close removes with the agent it started: the secret goes
#     nowhere else;
#   - a fingerprint (40 hex digits): a secret key already in $GNUPGHOME
#     (by default ~/.gnupg), which that GNUPGHOME's agent unlocks (asking
#     for its passphrase if it has one);
#   - nothing (unset or empty): nothing is signed.
# Every signature carries one time: SOURCE_DATE_EPOCH, or the creation time
# of the key's newest part where that is later (a signature older than its
# key does not verify). An Ed25519 or RSA signature is a function of the
# key, the data and that time: the same bytes on every run. DSA and ECDSA
# signatures take a random number, and differ each time.
# Every gpg run has a time limit; a failure is one line on stderr, and the
# function returns non-zero.

signing_fpr=""  # the key's fingerprint; empty: nothing is signed
signing_dir=""  # the temporary directory of this run (wrapper, GNUPGHOME)
signing_home="" # the GNUPGHOME signed from
signing_time="" # the signatures' time, in seconds since 1970
signing_limit=120 # seconds any one gpg run may take (a passphrase typed too)

signing_fail() {
	echo "signing: $*" >&2
	return 1
}

# What gpg said in the log FILE, in one line: its first line, but for the
# warning that the time is faked (it is, on purpose).
signing_said() {
	grep -m1 '^gpg waited ' "$1" || grep -v -m1 -e 'faked system time' -e '^$' "$1" || echo "no reason given"
}

# gpg with this run's GNUPGHOME, without a terminal's questions, within
# the time limit (on its expiry it says so on stderr, and fails).
signing_gpg() {
	timeout -k 5 "$signing_limit" gpg --homedir "$signing_home" --batch --no-tty --quiet "$@" && return 0
	local rc=$?
	((rc != 124)) || echo "gpg waited over $signing_limit s (for a passphrase, or the agent?)" >&2
	return $rc
}

# signing_open: reads SPIDIAG_SIGNING_KEY. With no key it sets nothing and
# returns 0; with one it imports it where need be, checks that it can sign,
# and sets signing_fpr, signing_time and signing_dir. On a failure nothing
# is left behind.
signing_open() {
	signing_start && return 0
	signing_close
	signing_fpr=""
	return 1
}

signing_start() {
	local key=${SPIDIAG_SIGNING_KEY:-} count listing algo newest
	[[ -n $key ]] || return 0
	[[ ${SOURCE_DATE_EPOCH:-} =~ ^[0-9]+$ ]] || signing_fail "SOURCE_DATE_EPOCH is not a time in seconds" || return
	command -v gpg >/dev/null || signing_fail "gpg is not installed (package gnupg)" || return
	# The key itself where its file's name belongs (as a CI secret is often
	# given) is refused without a word of it: the messages below name the
	# value.
	[[ $key != *$'\n'* && $key != *"-----BEGIN PGP"* ]] ||
		signing_fail "SPIDIAG_SIGNING_KEY holds a key itself, not the name of its file or its fingerprint" || return
	signing_dir=$(mktemp -d) || signing_fail "cannot make a temporary directory" || return
	if [[ -f $key ]]; then
		signing_home=$signing_dir/gnupg
		mkdir -m 700 "$signing_home"
		# The agent must never ask: a key that needs a passphrase fails.
		echo "pinentry-mode error" >"$signing_home/gpg.conf"
		signing_gpg --import "$key" 2>"$signing_dir/import.log" ||
			signing_fail "SPIDIAG_SIGNING_KEY: gpg cannot import $key: $(signing_said "$signing_dir/import.log")" || return
		listing=$(signing_gpg --with-colons --list-secret-keys)
		count=$(grep -c '^sec:' <<<"$listing")
		((count == 1)) || signing_fail "SPIDIAG_SIGNING_KEY: $key holds $count secret keys, not one" || return
		signing_fpr=$(awk -F: '$1 == "fpr" { print $10; exit }' <<<"$listing")
	elif [[ $key =~ ^(0x)?[0-9A-Fa-f]{40}$ ]]; then
		signing_home=${GNUPGHOME:-$HOME/.gnupg}
		signing_fpr=${key#0x}
		listing=$(signing_gpg --with-colons --list-secret-keys "$signing_fpr" 2>/dev/null) ||
			signing_fail "SPIDIAG_SIGNING_KEY: $signing_home holds no secret key $signing_fpr" || return
	elif [[ $key == */* ]]; then
		signing_fail "SPIDIAG_SIGNING_KEY: there is no key file $key"
		return
	else
		signing_fail "SPIDIAG_SIGNING_KEY is $key: neither a key file nor a fingerprint (40 hex digits)"
		return
	fi
	# The key's newest part (primary key or subkey), from gpg's colon
	# listing: field 6 is the creation time, field 4 the algorithm.
	newest=$(awk -F: '$1 == "sec" || $1 == "ssb" { if ($6 > t) t = $6 } END { print t + 0 }' <<<"$listing")
	signing_time=$((newest > SOURCE_DATE_EPOCH ? newest : SOURCE_DATE_EPOCH))
	algo=$(awk -F: '$1 == "sec" { print $4; exit }' <<<"$listing")
	case $algo in
	1 | 22) ;; # RSA, EdDSA: deterministic
	*) echo "note: the signing key's algorithm ($algo) signs differently on every run: the signatures are not reproducible" >&2 ;;
	esac
	# What signs, and what debsign runs for gpg (its -p): this run's gpg,
	# options and time.
	printf '#!/bin/bash\n%s\nsigning_home=%q signing_limit=%q\nsigning_gpg --faked-system-time %q --digest-algo SHA512 "$@"\n' \
		"$(declare -f signing_gpg)" "$signing_home" "$signing_limit" "$signing_time!" >"$signing_dir/gpg"
	chmod 755 "$signing_dir/gpg"
	# One signature now, so that a key that cannot sign fails here. (Into a
	# file of its own: gpg removes the file it was writing when it fails.)
	echo test | "$signing_dir/gpg" --local-user "$signing_fpr" --detach-sign --output "$signing_dir/test.sig" - \
		2>"$signing_dir/sign.log" ||
		signing_fail "SPIDIAG_SIGNING_KEY: the key $signing_fpr cannot sign: $(signing_said "$signing_dir/sign.log")"
}

# signing_close: the agent of an imported key stopped, the temporary
# directory and the key in it removed.
signing_close() {
	[[ -n $signing_dir ]] || return 0
	if [[ $signing_home == "$signing_dir"/* ]]; then
		timeout 30 gpgconf --homedir "$signing_home" --kill all 2>/dev/null
	fi
	rm -rf "$signing_dir"
	signing_dir=""
}

# sign_clear IN OUT: IN clearsigned into OUT (the text readable, the
# signature after it), as Debian's InRelease and kernel.org's sums are.
sign_clear() {
	"$signing_dir/gpg" --local-user "$signing_fpr" --clearsign --output - "$1" >"$2.part" 2>"$signing_dir/sign.log" &&
		mv "$2.part" "$2" && return 0
	rm -f "$2.part"
	signing_fail "cannot clearsign $1: $(signing_said "$signing_dir/sign.log")"
}

# sign_detached IN OUT: an armoured detached signature of IN into OUT.
sign_detached() {
	"$signing_dir/gpg" --local-user "$signing_fpr" --armor --detach-sign --output - "$1" >"$2.part" 2>"$signing_dir/sign.log" &&
		mv "$2.part" "$2" && return 0
	rm -f "$2.part"
	signing_fail "cannot sign $1: $(signing_said "$signing_dir/sign.log")"
}

# sign_debian CHANGES: the .changes and the .dsc it lists signed by debsign,
# Debian's tool for it, with this run's key and time.
sign_debian() {
	command -v debsign >/dev/null || signing_fail "debsign is not installed (package devscripts)" || return
	debsign --no-conf --re-sign -p "$signing_dir/gpg" -k "$signing_fpr" "$1" >"$signing_dir/debsign.log" 2>&1 ||
		signing_fail "debsign cannot sign $1: $(tail -n 3 "$signing_dir/debsign.log" | tr '\n' ' ')"
}

# signing_export BINARY ARMOURED: the public key, and nothing else of it,
# into the two files (what apt's Signed-By takes, and the same armoured).
signing_export() {
	if ! signing_gpg --export-options export-minimal --export "$signing_fpr" >"$1" ||
		! signing_gpg --export-options export-minimal --armor --export "$signing_fpr" >"$2" || [[ ! -s $1 ]]; then
		signing_fail "cannot export the public key $signing_fpr"
	fi
}

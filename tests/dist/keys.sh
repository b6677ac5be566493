# shellcheck shell=bash
# Throwaway OpenPGP keys for the tests of signed releases, which source this
# file. Each is made in a GNUPGHOME of its own that goes, with its agent, as
# soon as the key is written out; gpg never touches the caller's GNUPGHOME.

# throwaway_key FILE NAME TIME [PASSPHRASE]: a new Ed25519 key for signing,
# without expiry (and without a passphrase unless one is given), named NAME
# (a user id), created at TIME (seconds since 1970), its secret key written
# armoured into FILE (mode 600); prints its fingerprint. Returns non-zero,
# saying why, on a failure.
throwaway_key() {
	local file=$1 name=$2 time=$3 passphrase=${4:-} home rc=0
	home=$(mktemp -d) || return 1
	chmod 700 "$home"
	if timeout 60 gpg --homedir "$home" --batch --no-tty --quiet --pinentry-mode loopback --passphrase "$passphrase" \
		--faked-system-time "$time" --quick-gen-key "$name" ed25519 sign never 2>"$home/log" &&
		(umask 077 && timeout 60 gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase "$passphrase" \
			--armor --export-secret-keys >"$file"); then
		timeout 30 gpg --homedir "$home" --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
	else
		echo "throwaway_key: gpg could not make the key $name: $(grep -m1 . "$home/log")" >&2
		rc=1
	fi
	timeout 30 gpgconf --homedir "$home" --kill all 2>/dev/null
	rm -rf "$home"
	return $rc
}

#!/bin/bash
# release/signing.sh and release/apt-repository on throwaway keys, offline:
#   1. no key: nothing is signed and nothing is left behind;
#   2. a key file: the clearsigned and the detached signature verify with
#      the exported public key alone (gpgv), carry SOURCE_DATE_EPOCH as
#      their time, and are the same bytes from another import of the key
#      in another run; the clearsigned text is the file's; once closed,
#      nothing of the run (its GNUPGHOME, the imported secret) is left;
#   3. a key newer than SOURCE_DATE_EPOCH: the signatures carry the key's
#      creation time instead (an older one would not verify), and verify;
#   4. a key already in GNUPGHOME, named by its fingerprint, signs;
#   5. what cannot sign fails at once with one line on stderr, leaving
#      nothing behind: a missing file, a file of a public key, one of two
#      secret keys, a key with a passphrase (never asked for), a
#      fingerprint that GNUPGHOME lacks, a word;
#   6. release/apt-repository refuses to make a repository without a key,
#      and into a directory that exists.
# usage: signing_test.sh        (exits 77 when gpg or gpgv is missing)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
signing=$here/../../release/signing.sh
for tool in gpg gpgv gpgconf timeout; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/dist/keys.sh
source "$here/keys.sh"

epoch=1700000000 # 2023-11-14T22:13:20Z: the release's time
older=$((epoch - 86400)) newer=$((epoch + 86400))
old=$(throwaway_key "$tmp/old.key" "old <old@invalid>" "$older") || exit 1
young=$(throwaway_key "$tmp/young.key" "young <young@invalid>" "$newer") || exit 1
other=$(throwaway_key "$tmp/other.key" "other <other@invalid>" "$older") || exit 1
throwaway_key "$tmp/locked.key" "locked <locked@invalid>" "$older" "a passphrase" >/dev/null || exit 1
cat "$tmp/old.key" "$tmp/other.key" >"$tmp/two.key"
printf 'text to sign\n-- a line that clearsigning escapes\n' >"$tmp/data"
mkdir "$tmp/gnupg-empty" "$tmp/tmpdir" && chmod 700 "$tmp/gnupg-empty"

# run_signing NAME KEY: in a shell of its own, with only SOURCE_DATE_EPOCH
# and SPIDIAG_SIGNING_KEY=KEY, signing_open, both signatures of $tmp/data
# into $tmp/NAME.clear and $tmp/NAME.detached, the public key into
# $tmp/NAME.pgp, signing_close; its stderr in $tmp/NAME.err. Its
# temporary files go to $tmp/tmpdir, which must be empty afterwards.
run_signing() {
	local name=$1 key=$2 rc=0
	# shellcheck disable=SC2016 # expanded by the inner bash
	SOURCE_DATE_EPOCH=$epoch SPIDIAG_SIGNING_KEY=$key TMPDIR=$tmp/tmpdir bash -c '
		source "$1" && signing_open || exit
		[[ -n $signing_fpr ]] || exit 0
		sign_clear "$2/data" "$2/$3.clear" && sign_detached "$2/data" "$2/$3.detached" &&
			signing_export "$2/$3.pgp" "$2/$3.asc"
		rc=$?
		signing_close
		exit $rc' run_signing "$signing" "$tmp" "$name" 2>"$tmp/$name.err" || rc=$?
	[[ -z $(ls -A "$tmp/tmpdir") ]] || { bad "$name: left $(ls "$tmp/tmpdir") behind"; rm -rf "${tmp:?}/tmpdir/"*; }
	return $rc
}

# The signature time gpgv reports (VALIDSIG's fourth field) for a good
# signature of FPR's in SIGNATURE [DATA], with KEYRING alone; fails
# otherwise.
signed_at() {
	local keyring=$1 fpr=$2
	shift 2
	timeout 60 gpgv --homedir "$tmp/gnupg-empty" --keyring "$keyring" --status-fd 1 "$@" 2>/dev/null |
		awk -v fpr="$fpr" '$2 == "VALIDSIG" && $NF == fpr { print $5; found = 1 } END { exit !found }'
}

echo "== no key"
run_signing none "" || bad "no key: signing_open failed: $(cat "$tmp/none.err")"
[[ ! -e $tmp/none.clear && ! -s $tmp/none.err ]] || bad "no key: something was signed or said"

echo "== a key file, older than the release"
if run_signing one "$tmp/old.key" && run_signing two "$tmp/old.key"; then
	for kind in clear detached; do
		data=()
		[[ $kind == detached ]] && data=("$tmp/data")
		when=$(signed_at "$tmp/one.pgp" "$old" "$tmp/one.$kind" "${data[@]}") || { bad "the $kind signature does not verify"; continue; }
		[[ $when == "$epoch" ]] || bad "the $kind signature's time is $when, not SOURCE_DATE_EPOCH $epoch"
		cmp -s "$tmp/one.$kind" "$tmp/two.$kind" || bad "two runs give different $kind signatures"
	done
	if ! timeout 60 gpgv --homedir "$tmp/gnupg-empty" --keyring "$tmp/one.pgp" --output "$tmp/one.text" "$tmp/one.clear" \
		2>/dev/null || ! cmp -s "$tmp/one.text" "$tmp/data"; then
		bad "the clearsigned text is not the file's"
	fi
	# One byte changed, the signature no longer verifies.
	sed 's/text to sign/text to sigm/' "$tmp/one.clear" >"$tmp/changed.clear"
	signed_at "$tmp/one.pgp" "$old" "$tmp/changed.clear" >/dev/null && bad "a changed byte still verifies"
	signed_at "$tmp/one.pgp" "$old" "$tmp/one.detached" "$tmp/changed.clear" >/dev/null &&
		bad "the detached signature verifies other data"
else
	bad "signing with a key file failed: $(cat "$tmp/one.err" "$tmp/two.err" 2>/dev/null)"
fi

echo "== a key newer than the release"
if run_signing young "$tmp/young.key"; then
	when=$(signed_at "$tmp/young.pgp" "$young" "$tmp/young.clear") || bad "the young key's signature does not verify"
	[[ ${when:-} == "$newer" ]] || bad "the young key's signature's time is ${when:-none}, not the key's $newer"
else
	bad "signing with a key newer than the release failed: $(cat "$tmp/young.err")"
fi

echo "== a key in GNUPGHOME, by its fingerprint"
export GNUPGHOME=$tmp/gnupg-user
mkdir -m 700 "$GNUPGHOME"
timeout 60 gpg --batch --quiet --import "$tmp/old.key" 2>/dev/null || bad "cannot import the key into $GNUPGHOME"
if run_signing home "$old"; then
	when=$(signed_at "$tmp/home.pgp" "$old" "$tmp/home.clear") || bad "the GNUPGHOME key's signature does not verify"
	cmp -s "$tmp/home.clear" "$tmp/one.clear" || bad "the GNUPGHOME key signs otherwise than the same key from a file"
else
	bad "signing with the key in GNUPGHOME failed: $(cat "$tmp/home.err")"
fi

echo "== what cannot sign"
timeout 60 gpg --batch --quiet --export "$old" >"$tmp/public.key"
#      case                what the line says
cases=("$tmp/missing.key   there is no key file $tmp/missing.key"
	"$tmp/public.key    holds 0 secret keys, not one"
	"$tmp/two.key       holds 2 secret keys, not one"
	"$tmp/locked.key    cannot sign"
	"${other}           holds no secret key $other"
	"release-key        neither a key file nor a fingerprint")
for case in "${cases[@]}"; do
	read -r key words <<<"$case"
	start=$SECONDS
	if run_signing refused "$key"; then
		bad "$(basename "$key"): signing_open did not fail"
	elif [[ $(wc -l <"$tmp/refused.err") != 1 || $(cat "$tmp/refused.err") != "signing: "*"$words"* ]]; then
		bad "$(basename "$key"): said '$(cat "$tmp/refused.err")', not one line with '$words'"
	fi
	((SECONDS - start < 30)) || bad "$(basename "$key"): took $((SECONDS - start)) s to fail"
	[[ ! -e $tmp/refused.clear ]] || bad "$(basename "$key"): something was signed"
done
# The secret key itself, not its file's name: refused, and no line of it
# said.
if run_signing refused "$(cat "$tmp/old.key")"; then
	bad "the key itself in SPIDIAG_SIGNING_KEY: signing_open did not fail"
elif [[ $(wc -l <"$tmp/refused.err") != 1 || $(cat "$tmp/refused.err") != "signing: "*"holds a key itself"* ]]; then
	bad "the key itself in SPIDIAG_SIGNING_KEY: said '$(head -c 200 "$tmp/refused.err")', not one line with 'holds a key itself'"
fi
grep -v -e '^-----' -e '^$' "$tmp/old.key" >"$tmp/old.lines"
if grep -qF -f "$tmp/old.lines" "$tmp/refused.err"; then
	bad "the key itself in SPIDIAG_SIGNING_KEY: a line of it was said"
fi
timeout 30 gpgconf --kill all
unset GNUPGHOME
# gpg removes the file it was writing when signing fails: never one that is
# not the signing library's own.
[[ -c /dev/null ]] || bad "/dev/null is no longer a device"

echo "== apt-repository"
for key in "" "$tmp/old.key"; do
	[[ -n $key ]] && mkdir "$tmp/exists"
	if SOURCE_DATE_EPOCH=$epoch SPIDIAG_SIGNING_KEY=$key "$here/../../release/apt-repository" "$tmp/exists" /dev/null \
		2>"$tmp/repository.err"; then
		bad "apt-repository made a repository ${key:+into a directory that exists}${key:-without a key}"
	elif [[ -z $key && -e $tmp/exists ]]; then
		bad "apt-repository without a key left $tmp/exists behind"
	fi
	[[ $(wc -l <"$tmp/repository.err") == 1 ]] || bad "apt-repository said: $(cat "$tmp/repository.err")"
done

((fail)) && exit 1
echo "signing: as expected"

#!/bin/bash
# The manual page renders without a single groff or man warning, names the
# current version, and agrees with the binary: the usage line it quotes is
# the one `spidiag -h` prints, and every failure label it lists is one the
# binary can print.
# usage: manpage_check.sh MANPAGE SPIDIAG VERSION
set -uo pipefail
page=$1 bin=$2 version=$3
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# 1. Rendering: nothing at all on stderr, at the width man uses by default.
if command -v man >/dev/null; then
	out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
	[[ -z $out ]] || bad "man --warnings -l complains:"$'\n'"$out"
else
	echo "note: man not installed, checking with groff only"
fi
out=$(groff -man -ww -z "$page" 2>&1)
[[ -z $out ]] || bad "groff -man -ww complains:"$'\n'"$out"

# 2. The version in the title line.
th=$(grep -m1 '^\.TH ' "$page")
[[ $th == *"\"spidiag $version\""* ]] || bad "title line does not name version $version: $th"

# 3. The usage line, as the manual quotes it and as the binary prints it.
unroff() { sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g'; }
doc_usage=$(grep -m1 '^usage: ' "$page" | unroff)
real_usage=$("$bin" -h 2>&1 >/dev/null | sed "s|^usage: [^ ]*|usage: spidiag|")
[[ -n $doc_usage && $doc_usage == "$real_usage" ]] ||
	bad "usage line differs: manual '$doc_usage', binary '$real_usage'"

# 4. Every failure label listed under DIAGNOSTICS is in the binary.
labels=$(awk '/^\.SH /{ in_diag = ($2 == "DIAGNOSTICS") }
	in_diag && prev ~ /^\.TP( |$)/ && /^\.B /{ sub(/^\.B /, ""); print }
	{ prev = $0 }' "$page")
[[ -n $labels ]] || bad "no failure labels found under DIAGNOSTICS"
while IFS= read -r label; do
	grep -aqF -- "$label" "$bin" || bad "label '$label' is documented but not in $bin"
done <<<"$labels"
for label in "open" "SPI rd_mode" "SPI rd_lsb_fist" "SPI bits_per_word" \
	"SPI max_speed_hz" "SPI_IOC_MESSAGE" "read" "short read"; do
	grep -qxF -- "$label" <<<"$labels" || bad "label '$label' is not documented"
done

exit $fail

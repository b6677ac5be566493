#!/bin/bash
# The bash completion offers the options, nothing for the numbers of -m and
# -r, the spidev nodes for an empty operand and file names for a path.
# spidiag-wire's (a file named spidiag-wire) offers its options, nothing
# for a channel name, and file names for --expect and the capture.
# usage: completion_check.sh COMPLETION_FILE
set -uo pipefail
# The completion, as bash completions do, reads compgen's words through
# process substitution, which opens /dev/fd/N: a /dev of device nodes alone
# (a bare build root's) has none.
[[ -e /dev/fd/0 ]] || { echo "skip: no /dev/fd here (bash's process substitution needs it)"; exit 77; }
# shellcheck source=/dev/null
source "$1" || { echo "FAIL: cannot source $1"; exit 1; }
program=$(basename "$1")
function=_${program//-/_}
[[ $(complete -p "$program" 2>/dev/null) == *"-F $function "* ]] ||
	{ echo "FAIL: no completion $function registered for $program"; exit 1; }

dir=$(mktemp -d) || exit 1
dev=$(mktemp -d) || exit 1
trap 'rm -rf "$dir" "$dev"' EXIT
mkdir "$dir/sub"
touch "$dir/node-a" "$dir/node-b" "$dir/other"

# The nodes come from a fake /dev, so that there is something to complete
# on machines without SPI devices.
touch "$dev/spidev0.0" "$dev/spidev0.1" "$dev/spidev1.0" "$dev/null" "$dev/spi"
export SPIDIAG_COMPLETION_DEV=$dev

fail=0
# complete WORDS... : the last word is the one being completed.
check() {
	local expected=$1
	shift
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	"$function"
	local got
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
	got=${got# }
	[[ $got == "$expected" ]] || {
		echo "FAIL: completing [$*]: expected '$expected', got '$got'"
		fail=1
	}
}

if [[ $program == spidiag-wire ]]; then
	touch "$dir/run.sr" "$dir/run.txt"
	options="--clk --cs --expect --help --miso --mosi -h "
	#     expected reply                  words on the line
	check "$options"                      spidiag-wire -
	check "--clk --cs "                   spidiag-wire --c
	check "--miso --mosi "                spidiag-wire --expect run.txt --m
	check "$options"                      spidiag-wire --cs CS# -
	for option in --cs --clk --mosi --miso; do
		check ""                      spidiag-wire "$option" ""
		check ""                      spidiag-wire "$option" "$dir/ru"
	done
	check "$dir/run.sr $dir/run.txt "    spidiag-wire --expect "$dir/ru"
	check ""                              spidiag-wire --expect -
	check "$dir/run.sr $dir/run.txt "    spidiag-wire --cs CS "$dir/run"
	check "$dir/sub "                     spidiag-wire --expect "$dir/run.txt" "$dir/s"
	check "$dir/node-a $dir/node-b $dir/other $dir/run.sr $dir/run.txt $dir/sub " spidiag-wire "$dir/"
	check ""                              spidiag-wire "$dir/none"
	exit $fail
fi

#     expected reply                  words on the line
check "-h -m -r -v "                  spidiag -
check "-m "                           spidiag -m
check "-r "                           spidiag -v -r
check ""                              spidiag -m ""
check ""                              spidiag -r "$dir/node"
check ""                              spidiag -x
check "$dev/spidev0.0 $dev/spidev0.1 $dev/spidev1.0 " spidiag ""
check "$dev/spidev0.0 $dev/spidev0.1 $dev/spidev1.0 " spidiag -m 4 ""
check "$dev/spidev0.0 $dev/spidev0.1 "  spidiag -v "$dev/spidev0"
check "$dev/spidev0.0 $dev/spidev0.1 $dev/spidev1.0 " spidiag "$dev/spi"
check "$dev/spidev1.0 "               spidiag "$dev/spidev1"
check ""                              spidiag "$dev/spidev2"
check "$dir/node-a $dir/node-b "      spidiag "$dir/node"
check "$dir/sub "                     spidiag -r 2 "$dir/su"
check "$dir/node-a $dir/node-b $dir/other $dir/sub " spidiag "$dir/"
check ""                              spidiag "$dir/none"

exit $fail

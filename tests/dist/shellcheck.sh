#!/bin/bash
# Runs shellcheck on every shell script of the tree: the files ending in .sh,
# those whose first line runs bash or sh, and the bash completion. Exits 77
# (skipped) when shellcheck is not installed.
# usage: shellcheck.sh SOURCE_DIR
set -uo pipefail
command -v shellcheck >/dev/null || { echo "skip: shellcheck not installed"; exit 77; }
cd "$1" || exit 1

scripts=()
# The list in a file, not read through process substitution: a build
# root's /dev may have no /dev/fd.
list=$(mktemp) || exit 1
trap 'rm -f "$list"' EXIT
find . -path ./build -prune -o -path ./.git -prune -o -type f -print0 | LC_ALL=C sort -z >"$list" ||
	{ echo "FAIL: cannot list the files of $1"; exit 1; }
while IFS= read -r -d '' file; do
	case $file in
	*.sh | ./completions/*) scripts+=("$file") ;;
	*)
		IFS= read -r first <"$file" || true
		[[ $first =~ ^#!.*(/|env\ )(ba)?sh$ ]] && scripts+=("$file")
		;;
	esac
done <"$list"
((${#scripts[@]})) || { echo "FAIL: no shell scripts found in $1"; exit 1; }
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') on ${#scripts[@]} scripts"
shellcheck -x "${scripts[@]}" || { echo "FAIL: shellcheck"; exit 1; }

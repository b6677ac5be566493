#!/bin/bash
# A dynamically linked arm64 build (the toolchain file without -static):
# cpack gives its package a Depends on the arm64 C library and, for
# spidiag-wire, zlib, taken from libc6:arm64 and zlib1g:arm64 when they are
# installed through multiarch, otherwise from the libc6 and zlib1g packages
# of Debian's archive, fetched with a private apt state from the sources apt
# is given. When neither can be had (here: apt-get given no package
# sources), cpack stops, says what to do, and leaves no package behind.
# Where they are not installed, apt's only source is a repository made here
# (apt-ftparchive) of the libc6 and zlib1g packages of this machine's
# release the archive serves today, as the rig's cache keeps them (python3
# -m rig pool get: downloaded once for every run and process, as the board
# builds' sysroot and zlib root have them): cpack fetches them as it would
# from Debian's archive, and nothing comes twice from the network.
# usage: cross_package_check.sh SOURCE_DIR VERSION
# Exits 77 (skipped) when the cross compiler or a packaging tool is missing,
# or when Debian's archive cannot be reached.
set -uo pipefail
src=$1 version=$2
for tool in aarch64-linux-gnu-g++ "${CPACK:-cpack}" dpkg-query dpkg-architecture dpkg-shlibdeps apt-get apt-ftparchive \
	python3 file; do
	command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
if ! { "${CMAKE:-cmake}" -S "$src" -B "$tmp/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE="$src/cmake/debian-cross.cmake" -DSPIDIAG_CROSS=aarch64-linux-gnu &&
	"${CMAKE:-cmake}" --build "$tmp/build" -j 2; } >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "FAIL: the dynamic arm64 build failed"
	exit 1
fi
fail=0
host_arches=$(dpkg --print-architecture; dpkg --print-foreign-architectures)
multiarch=no
runtime=(libc6:arm64 zlib1g:arm64 libstdc++6:arm64 libgcc-s1:arm64)
[[ $(dpkg-query -W -f='${Status}\n' "${runtime[@]}" 2>/dev/null | sort -u) == "install ok installed" &&
	$(dpkg-query -W -f='${Status}\n' "${runtime[@]}" 2>/dev/null | wc -l) == "${#runtime[@]}" ]] &&
	multiarch=yes

# 1. Without libc6:arm64 and without the archive: cpack stops. (Only where
# libc6:arm64 is not installed: otherwise it needs neither.)
if [[ $multiarch == no ]]; then
	echo "== libc6:arm64 and zlib1g:arm64 are not installed, and apt-get has no sources: cpack must stop"
	printf 'Dir::Etc::SourceList "/dev/null";\nDir::Etc::SourceParts "%s/none";\n' "$tmp" >"$tmp/apt.conf"
	if APT_CONFIG=$tmp/apt.conf "${CPACK:-cpack}" -G DEB --config "$tmp/build/CPackConfig.cmake" \
		-B "$tmp/none" >"$tmp/log" 2>&1; then
		echo "FAIL: cpack succeeded"
		fail=1
	fi
	cat "$tmp/log"
	said=$(tr -s ' \n' '  ' <"$tmp/log")
	for says in "libc6:arm64 is not installed through multiarch" "could not be fetched" \
		"-DCMAKE_EXE_LINKER_FLAGS=-static"; do
		[[ $said == *"$says"* ]] || { echo "FAIL: cpack does not say '$says'"; fail=1; }
	done
	compgen -G "$tmp/none/*.deb" >/dev/null && { echo "FAIL: a package was built"; fail=1; }
fi

# 2. The package depends on the C library: libc6:arm64's when installed,
# else that of the archive, as the cache keeps it, in a repository of its
# own.
cpack=("${CPACK:-cpack}")
if [[ $multiarch == no ]]; then
	echo "== cpack, libc6:arm64 and zlib1g:arm64 fetched from a repository of the archive's (as the cache keeps them): the package must depend on libc6 and zlib1g"
	mkdir "$tmp/repository"
	for package in "${runtime[@]}"; do
		rc=0
		said=$(PYTHONPATH=$src "$src/scripts/limit" 240 "$package from Debian's archive (python3 -m rig pool get)" \
			python3 -B -m rig pool get "$package" "$tmp/repository" 2>&1) || rc=$?
		if ((rc == 77)); then
			echo "skip: $package is not installed, and $(sed -n 's/^skip: //p' <<<"$said")"
			exit 77
		fi
		((rc == 0)) || { echo "$said"; echo "FAIL: $package could not be had from the archive"; exit 1; }
	done
	(cd "$tmp/repository" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release) ||
		{ echo "FAIL: apt-ftparchive could not make the repository"; exit 1; }
	echo "deb [trusted=yes] file:$tmp/repository ./" >"$tmp/repository.list"
	printf 'Dir::Etc::SourceList "%s";\nDir::Etc::SourceParts "%s/none";\n' "$tmp/repository.list" "$tmp" \
		>"$tmp/repository.conf"
	cpack=(env APT_CONFIG="$tmp/repository.conf" "${cpack[@]}")
else
	echo "== cpack as the machine is: the package must depend on libc6 and zlib1g"
fi
if ! "${cpack[@]}" -G DEB --config "$tmp/build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	echo "FAIL: cpack failed"
	exit 1
fi
deb=$tmp/out/spidiag_${version}_arm64.deb
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\),\ (libgcc-s1\ \(\>=\ [0-9.]+\),\ )?libstdc\+\+6\ \(\>=\ [0-9.]+\),\ zlib1g\ \(\>=\ [0-9:.]+\)$ ]] ||
	{ echo "FAIL: Depends is '$depends', expected libc6, libgcc-s1, libstdc++6 and zlib1g"; fail=1; }
[[ $(dpkg-deb -f "$deb" Architecture) == arm64 ]] || { echo "FAIL: not an arm64 package"; fail=1; }
# The host's dpkg was not told about arm64 on the way.
[[ $(dpkg --print-architecture; dpkg --print-foreign-architectures) == "$host_arches" ]] ||
	{ echo "FAIL: the host's dpkg architectures changed"; fail=1; }
exit $fail

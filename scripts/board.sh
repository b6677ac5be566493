#!/bin/bash
# The emulated boards that spidiag is tried on when there is no hardware,
# each running Debian's own kernel in qemu. Used by scripts/demo and by the
# kernel test (tests/kernel).
#
#   arm64  qemu's 64-bit "virt" machine, an SPI bus bit-banged over the
#          board's PL061 GPIO lines (spi-gpio), three spidev devices on it
#          and nobody on MISO
#   armhf  qemu's "sabrelite" (i.MX6Q, 32-bit Cortex-A9), the SoC's own SPI
#          controllers (spi-imx): a spidev device on ECSPI1, where qemu's SPI
#          flash model logs the bytes sent, and one on ECSPI5, where qemu's
#          MAX1111 ADC answers
#   x86    qemu's "pc" machine (x86_64, TCG), no SPI at all: Debian's amd64
#          kernel runs i386 programs (IA32 emulation), which this host's
#          kernel may not; it runs the static i686 spidiag under the fake
#          node of the end-to-end cases (tests/CMakeLists.txt)
#
#   scripts/board.sh host-packages
#       the Debian packages the host needs for the boards (qemu, dtc, cross
#       compilers, ...)
#   scripts/board.sh install
#       install those of them that are missing
#   scripts/board.sh [--board B] build
#       build the board's static spidiag (preset arm64-static or
#       armhf-static; x86: the default preset's static i686 build), print
#       its path
#   scripts/board.sh [--board B] fetch
#       make sure the board's kernel and busybox are in the cache; exits 77
#       when they are not and cannot be fetched (not root, no network)
#   scripts/board.sh [--board B] [--adc IN2,IN3] [--add FILE]... run SPIDIAG COMMANDS WORKDIR [TRACE]
#       boot the board (arm64 when no --board is given) with the static
#       binary SPIDIAG installed as /usr/bin/spidiag and each --add FILE in
#       /usr/bin, run each line of the file COMMANDS there with the guest's
#       shell and power off. --adc sets the armhf board's ADC inputs 2 and 3
#       (0..255; default 0x5b,0). The console goes to WORKDIR/console.log
#       (and to WORKDIR/console.txt without carriage returns); each
#       command's result appears there as
#           @@case N status S
#           @@case N stdout HEX
#           @@case N stderr HEX
#       (HEX: the bytes in lowercase hex, empty when there are none), and
#       "@@board done" follows the last one. Once the board is through, the
#       results are also decoded into WORKDIR/case/N.status, N.stdout and
#       N.stderr, the bytes as the command wrote them. With TRACE, qemu writes the
#       board's wire log to that file, and before each command the guest
#       puts a marker on the wire, so that the log can be cut into one piece
#       per command:
#         arm64  trace event pl061_set_output (every level change of a GPIO
#                line, in order); the marker is one pulse of GPIO line 7
#         armhf  trace events m25p80_select and m25p80_transfer (every
#                selection of ECSPI1's device and every byte sent to it); the
#                marker is a write of the four bytes "MARK" to /dev/spidev0.0
#         x86    no wire, no TRACE
#       The exit status is 0 when the board got through every command.
#
# The arm64 board:
#   PL061 line 0  SCK        line 4  chip select 0, active low
#   PL061 line 1  MOSI       line 5  chip select 1, active low
#   PL061 line 2  MISO       line 6  chip select 2, active low
#   PL061 line 7  marker between commands (trace only)
#   MISO is driven by nobody: the board pulls it down, so every byte read is 00.
#   /dev/spidev0.0  mode 0, MSB first,   500000 Hz
#   /dev/spidev0.1  mode 3, LSB first,  1000000 Hz
#   /dev/spidev0.2  mode 1, MSB first, 3000000000 Hz (above 2^31)
#
# The armhf board:
#   /dev/spidev0.0  ECSPI1, chip select GPIO3_IO19, mode 0, 1000000 Hz; qemu's
#                   flash model on that chip select answers 00 to everything
#                   spidiag sends
#   /dev/spidev4.0  ECSPI5, native chip select 0, mode 3, 2000000 Hz; qemu's
#                   MAX1111 ADC (see tests/kernel/kernel_test.py for what it
#                   answers)
#
# Each board's kernel (image, modules it loads, device tree) and busybox
# are taken from Debian's packages for its architecture, downloaded with a
# private apt state (the host's dpkg is not told about the architecture)
# and kept, without the rest of the packages, under
# $SPIDIAG_BOARD_CACHE/BOARD (default /var/cache/spidiag-test/BOARD). Once
# there, a run needs no network.
set -euo pipefail

cache_root=${SPIDIAG_BOARD_CACHE:-/var/cache/spidiag-test}
board_timeout=${SPIDIAG_BOARD_TIMEOUT:-300}

say() { echo "== board: $*" >&2; }
die() { echo "board: $*" >&2; exit 1; }

host_packages() {
	echo qemu-system-arm qemu-system-x86 device-tree-compiler g++-aarch64-linux-gnu g++-arm-linux-gnueabihf \
		cpio file python3
}

# ---------------------------------------------------------------- the boards
# Each board sets: its Debian architecture and kernel flavour, the preset of
# its binary (and the binary's path in that preset's build tree) and what
# `file` says about that binary, the modules its init loads (in order), the
# spidev nodes it waits for, whether it boots with a device tree, its qemu
# command line and kernel console.
select_board() {
	board=$1
	case $board in
	arm64)
		arch=arm64 flavour=arm64 preset=arm64-static built=spidiag dtb=yes
		binary_kind='ARM aarch64.*statically linked'
		modules=(spi-bitbang spi-gpio)
		nodes=(/dev/spidev0.0 /dev/spidev0.1 /dev/spidev0.2)
		qemu_machine=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 1 -m 256
			-nographic -nic none -no-reboot)
		console=ttyAMA0
		;;
	armhf)
		arch=armhf flavour=armmp preset=armhf-static built=spidiag dtb=yes
		binary_kind='32-bit LSB executable, ARM, EABI5.*statically linked'
		# gpio-mxc for ECSPI1's GPIO chip select; imx2_wdt because the
		# SoC resets through its watchdog: without it `reboot -f` hangs.
		modules=(gpio-mxc spi-imx imx2_wdt)
		nodes=(/dev/spidev0.0 /dev/spidev4.0)
		# UART1 is qemu's first serial port; the console is on UART2.
		qemu_machine=(qemu-system-arm -M sabrelite -smp 1 -m 1G
			-display none -monitor none -serial null -serial stdio -nic none -no-reboot)
		console=ttymxc1
		;;
	x86)
		# The i686 spidiag is a target of the default preset (tests/).
		arch=amd64 flavour=amd64 preset=default built=tests/spidiag-i686 dtb=no
		binary_kind='(Intel 80386|x86-64).*statically linked'
		# Everything it needs (IA32 emulation, seccomp, the serial
		# console) is built into Debian's kernel.
		modules=()
		nodes=()
		# TCG: no KVM here.
		qemu_machine=(qemu-system-x86_64 -M pc -accel tcg -cpu max -smp 1 -m 512
			-nographic -nic none -no-reboot)
		console=ttyS0
		;;
	*) die "no board '$board' (arm64, armhf or x86)" ;;
	esac
	board_cache=$cache_root/$board
}

# --------------------------------------------------------------- the cache
# The cache of a board holds only what it boots:
#   vmlinuz, busybox, modules/NAME.ko (x86: none), *.dtb (armhf: the SoC's
#   device tree), complete (the kernel package they came from, written last).

cache_complete() { [[ -f $board_cache/complete ]]; }

# apt-get or apt-cache with a private state for the board's architecture.
apt_private() {
	local tool=$1
	shift
	"$tool" -q -o APT::Architecture="$arch" -o APT::Architectures="$arch" \
		-o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
		-o Dir::State::status=/dev/null -o Debug::NoLocking=1 "$@"
}

# Download the kernel package that linux-image-FLAVOUR names and
# busybox-static into $apt_dir/deb.
download_packages() {
	mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,deb}
	apt_private apt-get update || return 1
	kernel_pkg=$(apt_private apt-cache depends "linux-image-$flavour" |
		sed -n "s/^ *Depends: \(linux-image-[0-9].*-$flavour\)\(:$arch\)\?\$/\1/p" | head -n1)
	[[ -n $kernel_pkg ]] || { echo "no package linux-image-$flavour for $arch"; return 1; }
	(cd "$apt_dir/deb" && apt_private apt-get download "$kernel_pkg" busybox-static)
}

# Take from the packages only the files the board boots.
extract_boot_files() {
	local x=$apt_dir/x name path
	mkdir -p "$x" "$board_cache.new"
	((${#modules[@]} == 0)) || mkdir "$board_cache.new/modules"
	local patterns=('./boot/vmlinuz-*')
	for name in "${modules[@]}"; do
		patterns+=("*/$name.ko")
	done
	[[ $board == armhf ]] && patterns+=('*/imx6q-sabrelite.dtb')
	dpkg-deb --fsys-tarfile "$apt_dir"/deb/linux-image-*.deb | tar -x -C "$x" --wildcards "${patterns[@]}"
	dpkg-deb --fsys-tarfile "$apt_dir"/deb/busybox-static_*.deb | tar -x -C "$x" ./bin/busybox
	mv "$x"/boot/vmlinuz-* "$board_cache.new/vmlinuz"
	mv "$x/bin/busybox" "$board_cache.new/busybox"
	for name in "${modules[@]}"; do
		path=$(find "$x/lib/modules" -name "$name.ko" | head -n1)
		[[ -n $path ]] || { echo "no module $name in $kernel_pkg"; return 1; }
		mv "$path" "$board_cache.new/modules/"
	done
	if [[ $board == armhf ]]; then
		mv "$(find "$x" -name imx6q-sabrelite.dtb | head -n1)" "$board_cache.new/"
	fi
	echo "$kernel_pkg" >"$board_cache.new/complete"
}

# Fetch the board's files once; with a complete cache, do nothing. Exits 77
# when they cannot be had.
fetch_boot_files() {
	cache_complete && return 0
	if ! mkdir -p "$cache_root" 2>/dev/null || [[ ! -w $cache_root ]]; then
		echo "board: no $board kernel in $board_cache, and no right to fetch it there (run as root once)" >&2
		exit 77
	fi
	# One fetch at a time (boards may start together); the one that waited
	# finds the cache complete.
	exec 9<"$cache_root"
	flock 9
	cache_complete && return 0
	say "fetching Debian's $arch kernel ($flavour) and busybox-static into $board_cache"
	apt_dir=$(mktemp -d "$cache_root/.fetch-$board.XXXXXX")
	local log=$apt_dir.log
	rm -rf "$board_cache.new"
	if ! (download_packages && extract_boot_files) >"$log" 2>&1; then
		cat "$log" >&2
		rm -rf "$apt_dir" "$log" "$board_cache.new"
		echo "board: could not fetch the $arch packages" >&2
		exit 77
	fi
	rm -rf "$apt_dir" "$log" "$board_cache"
	mv "$board_cache.new" "$board_cache"
}

# ---------------------------------------------------------- the device tree

# arm64: qemu's own device tree for this machine, less the gpio-keys node
# (it claims PL061 line 3), plus the bit-banged SPI bus.
make_dtb_arm64() {
	local work=$1 pl061
	"${qemu_machine[@]}" -machine dumpdtb="$work/virt.dtb" >/dev/null 2>&1 ||
		die "qemu could not dump the virt machine's device tree"
	dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb"
	pl061=$(grep -o 'pl061@[0-9a-f]*' "$work/virt.dts" | head -n1)
	[[ -n $pl061 ]] || die "no PL061 GPIO block in the virt machine"
	local g="&{/$pl061}"
	{
		cat "$work/virt.dts"
		cat <<EOF

/delete-node/ &{/gpio-keys};

/ {
	spi {
		compatible = "spi-gpio";
		#address-cells = <1>;
		#size-cells = <0>;
		sck-gpios = <$g 0 0>;
		mosi-gpios = <$g 1 0>;
		miso-gpios = <$g 2 0>;
		/* flag 1: GPIO_ACTIVE_LOW, the line is low while selected */
		cs-gpios = <$g 4 1>, <$g 5 1>, <$g 6 1>;
		num-chipselects = <3>;

		/* "rohm,dh2228fv" binds the spidev driver */
		spidev@0 {
			compatible = "rohm,dh2228fv";
			reg = <0>;
			spi-max-frequency = <500000>;
		};
		spidev@1 {
			compatible = "rohm,dh2228fv";
			reg = <1>;
			spi-max-frequency = <1000000>;
			spi-cpol;
			spi-cpha;
			spi-lsb-first;
		};
		spidev@2 {
			compatible = "rohm,dh2228fv";
			reg = <2>;
			spi-max-frequency = <3000000000>;
			spi-cpha;
		};
	};
};
EOF
	} >"$work/board.dts"
}

# armhf: the kernel package's own device tree of the board. ECSPI1's flash
# node gives way to a spidev node (qemu's flash model stays on the wire,
# selected by GPIO3_IO19), and ECSPI5, off on the real board, gets a spidev
# node on its native chip select 0, where qemu puts the ADC.
make_dtb_armhf() {
	local work=$1
	local ecspi=/soc/bus@2000000/spba-bus@2000000
	dtc -q -I dtb -O dts -o "$work/sabrelite.dts" "$board_cache/imx6q-sabrelite.dtb"
	grep -q 'spi@2018000' "$work/sabrelite.dts" || die "no ECSPI5 in the sabrelite device tree"
	{
		cat "$work/sabrelite.dts"
		cat <<EOF

/delete-node/ &{$ecspi/spi@2008000/flash@0};

&{$ecspi/spi@2008000} {
	/* "rohm,dh2228fv" binds the spidev driver */
	spidev@0 {
		compatible = "rohm,dh2228fv";
		reg = <0>;
		spi-max-frequency = <1000000>;
	};
};

&{$ecspi/spi@2018000} {
	status = "okay";
	spidev@0 {
		compatible = "rohm,dh2228fv";
		reg = <0>;
		spi-max-frequency = <2000000>;
		spi-cpol;
		spi-cpha;
	};
};
EOF
	} >"$work/board.dts"
}

make_dtb() {
	"make_dtb_$board" "$1"
	dtc -q -I dts -O dtb -o "$1/board.dtb" "$1/board.dts"
}

# ------------------------------------------------------------ the initramfs

# The board's own part of /init: setting up and putting the marker between
# commands on the wire.
init_marker() {
	case $board in
	arm64)
		cat <<'EOF'
# GPIO line 7 of the PL061 marks the start of each command on the wire.
marker=
for chip in /sys/class/gpio/gpiochip*; do
	case "$(cat "$chip/label")" in
	*pl061*)
		marker=$(($(cat "$chip/base") + 7))
		echo $marker >/sys/class/gpio/export || fail "gpio export"
		echo low >/sys/class/gpio/gpio$marker/direction || fail "gpio direction"
		;;
	esac
done
[ -n "$marker" ] || fail "no PL061 GPIO chip"
mark() {
	echo 1 >/sys/class/gpio/gpio$marker/value
	echo 0 >/sys/class/gpio/gpio$marker/value
}
EOF
		;;
	armhf)
		cat <<'EOF'
# One write of "MARK" to the flash's node marks the start of each command on
# the wire: spidiag itself only ever sends 0xAA and 00.
mark() { printf MARK >/dev/spidev0.0; }
EOF
		;;
	x86)
		echo 'mark() { :; }'
		;;
	esac
}

# A busybox initramfs whose /init loads the SPI bus drivers, waits for the
# spidev nodes, runs the commands and powers off.
make_initramfs() {
	local work=$1 spidiag=$2 commands=$3
	shift 3
	local root=$work/initramfs name file
	rm -rf "$root"
	mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,lib/modules}
	cp "$board_cache/busybox" "$root/bin/busybox"
	ln -s busybox "$root/bin/sh"
	for name in "${modules[@]}"; do
		cp "$board_cache/modules/$name.ko" "$root/lib/modules/"
	done
	cp "$spidiag" "$root/usr/bin/spidiag"
	for file in "$@"; do
		cp "$file" "$root/usr/bin/"
	done
	chmod 755 "$root"/usr/bin/*
	cp "$commands" "$root/commands"
	{
		cat <<'EOF'
#!/bin/sh
/bin/busybox --install -s
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

fail() {
	echo "@@board failed: $*"
	poweroff -f
}

echo "@@board init"
EOF
		echo "modules='${modules[*]}'"
		echo "nodes='${nodes[*]}'"
		cat <<'EOF'
for m in $modules; do
	insmod /lib/modules/$m.ko || fail "insmod $m"
done
n=0
for node in $nodes; do
	while [ ! -c $node ]; do
		n=$((n + 1))
		[ $n -le 100 ] || fail "no $node: $(ls /dev | grep spi)"
		sleep 0.1
	done
done

EOF
		init_marker
		cat <<'EOF'

# From here on the console carries only our own lines.
echo 1 >/proc/sys/kernel/printk
echo "@@board ready"

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
i=0
while IFS= read -r line; do
	i=$((i + 1))
	mark
	(eval "$line") </dev/null >/tmp/out 2>/tmp/err
	echo "@@case $i status $?"
	echo "@@case $i stdout $(hex /tmp/out)"
	echo "@@case $i stderr $(hex /tmp/err)"
done </commands
echo "@@board done"
EOF
		# poweroff -f ends the arm64 board; the i.MX6 has no power switch
		# qemu models, it resets (through the watchdog) and -no-reboot
		# ends qemu.
		if [[ $board == armhf ]]; then echo 'reboot -f'; else echo 'poweroff -f'; fi
	} >"$root/init"
	chmod 755 "$root/init"
	(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initramfs.cpio.gz"
}

# ----------------------------------------------------------------- commands

# Configure and build the board's preset (incrementally: the board always
# gets the binary of the current sources); print the binary's path.
build_binary() {
	local repo log
	repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
	log=$(mktemp)
	say "building the static $board spidiag (preset $preset)"
	local target=()
	[[ $board == x86 ]] && target=(--target spidiag_i686)
	if ! (cd "$repo" && cmake --preset "$preset" && cmake --build --preset "$preset" -j 2 "${target[@]}") >"$log" 2>&1; then
		cat "$log" >&2
		rm -f "$log"
		die "the $preset build failed"
	fi
	rm -f "$log"
	echo "$repo/build/$preset/$built"
}

run_board() {
	local spidiag=$1 commands=$2 work=$3 trace=${4:-}
	[[ -f $spidiag ]] || die "no spidiag binary at $spidiag"
	file -b "$spidiag" | grep -Eq "$binary_kind" ||
		die "$spidiag is not a static $board binary: $(file -b "$spidiag")"
	[[ $board != x86 || -z $trace ]] || die "the x86 board has no wire to trace"
	mkdir -p "$work"
	fetch_boot_files
	local extra=()
	if [[ $dtb == yes ]]; then
		say "building the device tree"
		make_dtb "$work"
		extra=(-dtb "$work/board.dtb")
	fi
	say "building the initramfs"
	make_initramfs "$work" "$spidiag" "$commands" "${add_files[@]}"

	if [[ $board == armhf ]]; then
		# qemu puts the MAX1111 on the SPI bus created last: ECSPI5.
		extra+=(-device "max1111,bus=spi,input2=${adc%,*},input3=${adc#*,}")
		[[ -z $trace ]] || extra+=(-d "trace:m25p80_select,trace:m25p80_transfer" -D "$trace")
	elif [[ -n $trace ]]; then
		extra+=(-trace 'enable=pl061_set_output,file='"$trace")
	fi
	say "booting the emulated $board board (qemu, no KVM; timeout ${board_timeout}s)"
	local status=0
	timeout --kill-after=10 "$board_timeout" "${qemu_machine[@]}" \
		-kernel "$board_cache/vmlinuz" -initrd "$work/initramfs.cpio.gz" \
		-append "console=$console panic=-1 rdinit=/init" \
		"${extra[@]}" </dev/null >"$work/console.log" 2>&1 || status=$?
	tr -d '\r' <"$work/console.log" >"$work/console.txt"
	if ((status == 124 || status == 137)); then
		tail -n 40 "$work/console.txt" >&2
		die "the board did not power off within ${board_timeout}s (console: $work/console.txt)"
	fi
	if ! grep -qx '@@board done' "$work/console.txt"; then
		tail -n 40 "$work/console.txt" >&2
		die "the board did not get through its commands (qemu status $status; console: $work/console.txt)"
	fi
	decode_results "$work"
}

# The console's @@case lines of WORKDIR as files: case/N.status (the exit
# status and a newline), case/N.stdout and case/N.stderr (the bytes).
decode_results() {
	local dir=$1/case tag n what value
	rm -rf "$dir"
	mkdir -p "$dir"
	while read -r tag n what value; do
		[[ $tag == @@case ]] || continue
		if [[ $what == status ]]; then
			echo "$value" >"$dir/$n.status"
		else
			printf '%b' "$(sed 's/../\\x&/g' <<<"$value")" >"$dir/$n.$what"
		fi
	done <"$1/console.txt"
}

usage="usage: board.sh host-packages | install
       board.sh [--board arm64|armhf|x86] build | fetch
       board.sh [--board arm64|armhf|x86] [--adc IN2,IN3] [--add FILE]... run SPIDIAG COMMANDS WORKDIR [TRACE]"

board_name=arm64 adc=0x5b,0 add_files=()
while (($#)); do
	case $1 in
	--board) board_name=${2:?"$usage"}; shift 2 ;;
	--adc) adc=${2:?"$usage"}; shift 2 ;;
	--add) add_files+=("${2:?"$usage"}"); shift 2 ;;
	*) break ;;
	esac
done
[[ $adc =~ ^[0-9a-fA-Fx]+,[0-9a-fA-Fx]+$ ]] || die "--adc wants IN2,IN3, e.g. 0x5b,0"
select_board "$board_name"

case "${1:-}" in
host-packages) host_packages ;;
build) build_binary ;;
fetch) fetch_boot_files ;;
install)
	# shellcheck disable=SC2046
	"$(dirname "${BASH_SOURCE[0]}")/apt-install" $(host_packages)
	;;
run)
	shift
	(($# == 3 || $# == 4)) || die "$usage"
	run_board "$@"
	;;
*) die "$usage" ;;
esac

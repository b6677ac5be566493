#!/bin/bash
# The emulated board that spidiag is tried on when there is no hardware:
# qemu's arm64 "virt" machine running Debian's own arm64 kernel, with an SPI
# bus bit-banged over the board's PL061 GPIO lines and three spidev devices on
# it. Used by scripts/demo and by the kernel test (tests/kernel).
#
#   scripts/board.sh host-packages
#       the Debian packages the host needs (qemu, dtc, cross compiler, ...)
#   scripts/board.sh install
#       install those of them that are missing
#   scripts/board.sh build
#       build the static arm64 spidiag (preset arm64-static), print its path
#   scripts/board.sh run SPIDIAG COMMANDS WORKDIR [TRACE]
#       boot the board with the arm64 binary SPIDIAG installed as
#       /usr/bin/spidiag, run each line of the file COMMANDS there with the
#       guest's shell and power off. The console goes to WORKDIR/console.log
#       (and to WORKDIR/console.txt without carriage returns); each command's
#       result appears there as
#           @@case N status S
#           @@case N stdout HEX
#           @@case N stderr HEX
#       (HEX: the bytes in lowercase hex, empty when there are none), and
#       "@@board done" follows the last one. With TRACE, qemu's PL061 trace
#       events pl061_set_output (every level change of a GPIO line, in order)
#       go to that file, and before each command the guest pulses GPIO
#       line 7 once, so that the trace can be cut into one piece per command.
#       The exit status is 0 when the board got through every command.
#
# The board (see README.md, "Run it without hardware: the emulated board"):
#   PL061 line 0  SCK        line 4  chip select 0, active low
#   PL061 line 1  MOSI       line 5  chip select 1, active low
#   PL061 line 2  MISO       line 6  chip select 2, active low
#   PL061 line 7  marker between commands (trace only)
#   MISO is driven by nobody: the board pulls it down, so every byte read is 00.
#   /dev/spidev0.0  mode 0, MSB first,   500000 Hz
#   /dev/spidev0.1  mode 3, LSB first,  1000000 Hz
#   /dev/spidev0.2  mode 1, MSB first, 3000000000 Hz (above 2^31)
#
# Debian's arm64 kernel and busybox-static are fetched with apt-get download
# (after dpkg --add-architecture arm64) and unpacked, never installed, under
# $SPIDIAG_BOARD_CACHE (default /var/cache/spidiag-test). Once there, a run
# needs no network.
set -euo pipefail

board_cache=${SPIDIAG_BOARD_CACHE:-/var/cache/spidiag-test}
board_timeout=${SPIDIAG_BOARD_TIMEOUT:-300}

# Every qemu run (the device tree dump and the boot) uses the same machine,
# so the dumped device tree fits the board that boots.
qemu_machine=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 1 -m 256
	-nographic -nic none -no-reboot)

say() { echo "== board: $*" >&2; }
die() { echo "board: $*" >&2; exit 1; }

host_packages() {
	echo qemu-system-arm device-tree-compiler g++-aarch64-linux-gnu cpio file python3
}

# linux-image-arm64 only names the current versioned kernel package.
download_target_packages() {
	local kernel_pkg
	kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
		sed -n 's/^ *Depends: \(linux-image-[0-9].*-arm64\)\(:arm64\)\?$/\1/p' | head -n1)
	[[ -n $kernel_pkg ]] || { echo "no arm64 kernel package found" >"$board_cache/apt.log"; return 1; }
	(cd "$board_cache/deb" && rm -f ./*.deb &&
		apt-get download -q "$kernel_pkg:arm64" busybox-static:arm64) >"$board_cache/apt.log" 2>&1
}

# Download the arm64 kernel and busybox once, unpack them into the cache.
fetch_target_packages() {
	local unpacked=$board_cache/unpacked
	if [[ -f $unpacked/.complete ]]; then
		return 0
	fi
	say "fetching Debian's arm64 kernel and busybox-static into $board_cache"
	mkdir -p "$board_cache/deb"
	if ! dpkg --print-foreign-architectures | grep -qx arm64; then
		dpkg --add-architecture arm64
	fi
	# The arm64 package lists may be missing (a new architecture) or stale
	# (the kernel they name is gone from the archive): update once and try
	# again when a look-up or a download fails.
	download_target_packages || {
		apt-get -q -o DPkg::Lock::Timeout=600 update >"$board_cache/apt.log" 2>&1 ||
			{ cat "$board_cache/apt.log" >&2; die "apt-get update failed"; }
		download_target_packages || { cat "$board_cache/apt.log" >&2; die "could not download the arm64 packages"; }
	}

	rm -rf "$unpacked"
	mkdir -p "$unpacked"
	dpkg-deb -x "$board_cache"/deb/linux-image-*.deb "$unpacked/kernel"
	dpkg-deb -x "$board_cache"/deb/busybox-static_*.deb "$unpacked/busybox"
	touch "$unpacked/.complete"
}

kernel_image() {
	local images=("$board_cache"/unpacked/kernel/boot/vmlinuz-*)
	echo "${images[0]}"
}
kernel_module() { find "$board_cache"/unpacked/kernel/lib/modules -name "$1.ko" | head -n1; }

# The board's device tree: qemu's own for this machine, less the gpio-keys
# node (it claims PL061 line 3), plus the bit-banged SPI bus.
make_dtb() {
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
	dtc -q -I dts -O dtb -o "$work/board.dtb" "$work/board.dts"
}

# A busybox initramfs whose /init loads the SPI bus drivers, waits for the
# three spidev nodes, runs the commands and powers off.
make_initramfs() {
	local work=$1 spidiag=$2 commands=$3
	local root=$work/initramfs
	rm -rf "$root"
	mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,lib/modules}
	cp "$board_cache/unpacked/busybox/bin/busybox" "$root/bin/busybox"
	ln -s busybox "$root/bin/sh"
	cp "$(kernel_module spi-bitbang)" "$(kernel_module spi-gpio)" "$root/lib/modules/"
	cp "$spidiag" "$root/usr/bin/spidiag"
	chmod 755 "$root/usr/bin/spidiag"
	cp "$commands" "$root/commands"
	cat >"$root/init" <<'EOF'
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
insmod /lib/modules/spi-bitbang.ko || fail "insmod spi-bitbang"
insmod /lib/modules/spi-gpio.ko || fail "insmod spi-gpio"
n=0
while [ ! -c /dev/spidev0.0 ] || [ ! -c /dev/spidev0.1 ] || [ ! -c /dev/spidev0.2 ]; do
	n=$((n + 1))
	[ $n -le 100 ] || fail "no /dev/spidev0.0, 0.1, 0.2: $(ls /dev | grep spi)"
	sleep 0.1
done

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

# From here on the console carries only our own lines.
echo 1 >/proc/sys/kernel/printk
echo "@@board ready"

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
i=0
while IFS= read -r line; do
	i=$((i + 1))
	echo 1 >/sys/class/gpio/gpio$marker/value
	echo 0 >/sys/class/gpio/gpio$marker/value
	(eval "$line") </dev/null >/tmp/out 2>/tmp/err
	echo "@@case $i status $?"
	echo "@@case $i stdout $(hex /tmp/out)"
	echo "@@case $i stderr $(hex /tmp/err)"
done </commands
echo "@@board done"
poweroff -f
EOF
	chmod 755 "$root/init"
	(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initramfs.cpio.gz"
}

# Configure and build the arm64-static preset (incrementally: the board
# always gets the binary of the current sources); print the binary's path.
build_binary() {
	local repo log
	repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
	log=$(mktemp)
	say "building the static arm64 spidiag (preset arm64-static)"
	if ! (cd "$repo" && cmake --preset arm64-static && cmake --build --preset arm64-static -j 2) >"$log" 2>&1; then
		cat "$log" >&2
		rm -f "$log"
		die "the arm64-static build failed"
	fi
	rm -f "$log"
	echo "$repo/build/arm64-static/spidiag"
}

run_board() {
	local spidiag=$1 commands=$2 work=$3 trace=${4:-}
	[[ -f $spidiag ]] || die "no spidiag binary at $spidiag"
	file -b "$spidiag" | grep -q 'ARM aarch64.*statically linked' ||
		die "$spidiag is not a static arm64 binary: $(file -b "$spidiag")"
	mkdir -p "$work"
	fetch_target_packages
	say "building the device tree and the initramfs"
	make_dtb "$work"
	make_initramfs "$work" "$spidiag" "$commands"

	local trace_opts=()
	if [[ -n $trace ]]; then
		trace_opts=(-trace 'enable=pl061_set_output,file='"$trace")
	fi
	say "booting the emulated arm64 board (qemu, no KVM; timeout ${board_timeout}s)"
	local status=0
	timeout --kill-after=10 "$board_timeout" "${qemu_machine[@]}" \
		-kernel "$(kernel_image)" -initrd "$work/initramfs.cpio.gz" -dtb "$work/board.dtb" \
		-append "console=ttyAMA0 panic=-1 rdinit=/init" \
		"${trace_opts[@]}" </dev/null >"$work/console.log" 2>&1 || status=$?
	tr -d '\r' <"$work/console.log" >"$work/console.txt"
	if ((status == 124 || status == 137)); then
		tail -n 40 "$work/console.txt" >&2
		die "the board did not power off within ${board_timeout}s (console: $work/console.txt)"
	fi
	if ! grep -qx '@@board done' "$work/console.txt"; then
		tail -n 40 "$work/console.txt" >&2
		die "the board did not get through its commands (qemu status $status; console: $work/console.txt)"
	fi
}

case "${1:-}" in
host-packages) host_packages ;;
build) build_binary ;;
install)
	# shellcheck disable=SC2046
	"$(dirname "${BASH_SOURCE[0]}")/apt-install" $(host_packages)
	;;
run)
	shift
	(($# == 3 || $# == 4)) || die "usage: board.sh run SPIDIAG COMMANDS WORKDIR [TRACE]"
	run_board "$@"
	;;
*) die "usage: board.sh host-packages | install | build | run SPIDIAG COMMANDS WORKDIR [TRACE]" ;;
esac

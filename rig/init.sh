#!/bin/sh
# The guest's /init on an emulated board (busybox sh). /board.conf, written
# by the rig, sets:
#   modules      the kernel modules to load, in order (/lib/modules/NAME.ko)
#   nodes        the spidev nodes to wait for
#   power_off    the command that ends the guest (and qemu with it)
#   marker_gpio  "LABEL OFFSET": a GPIO pulsed before each command, on
#                the chip whose label contains LABEL; or empty
#   marker_node  a node "MARK" is written to before each command; or empty
# Then it runs each line of /commands in this shell and prints, for each,
# its status and its output as hex between "@@" lines on the console.
/bin/busybox --install -s
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

modules='' nodes='' power_off='' marker_gpio='' marker_node=''
# shellcheck source=/dev/null # written by the rig
. /board.conf

# The reset discards what the serial driver still holds: first let the
# console drain (busybox's stty sets the mode, unchanged, with TCSADRAIN,
# which waits until the UART has sent everything).
end() {
	stty opost 2>/dev/null
	$power_off
}

fail() {
	echo "@@board failed: $*"
	end
}

echo "@@board kernel $(uname -r)"
# Each module with the parameters the kernel command line gives it
# (MODULE.PARAMETER=VALUE, the module's name with "_"), as modprobe would
# pass them; insmod reads no command line.
read -r cmdline </proc/cmdline
for m in $modules; do
	parameters=
	for word in $cmdline; do
		case "$word" in
		"$m".*=*) parameters="$parameters ${word#"$m".}" ;;
		esac
	done
	# shellcheck disable=SC2086 # one word each
	insmod "/lib/modules/$m.ko" $parameters || fail "insmod $m"
done
n=0
for node in $nodes; do
	while [ ! -c "$node" ]; do
		n=$((n + 1))
		[ $n -le 100 ] || fail "no $node: $(echo /dev/spi*)"
		sleep 0.1
	done
done

mark() { :; }
if [ -n "$marker_gpio" ]; then
	# The GPIO chip is found by its device's name, ADDRESS.NAME.
	# shellcheck disable=SC2086 # LABEL and OFFSET
	set -- $marker_gpio
	marker=
	for chip in /sys/class/gpio/gpiochip*; do
		case "$(cat "$chip/label")" in
		*"$1"*)
			marker=$(($(cat "$chip/base") + $2))
			echo $marker >/sys/class/gpio/export || fail "gpio export"
			echo low >"/sys/class/gpio/gpio$marker/direction" || fail "gpio direction"
			;;
		esac
	done
	[ -n "$marker" ] || fail "no GPIO chip $1"
	mark() {
		echo 1 >"/sys/class/gpio/gpio$marker/value"
		echo 0 >"/sys/class/gpio/gpio$marker/value"
	}
elif [ -n "$marker_node" ]; then
	mark() { printf MARK >"$marker_node"; }
fi

# From here on the console carries only our own lines.
echo 1 >/proc/sys/kernel/printk
echo "@@board ready"

# Each command's status and output as hex, one line each. Builtins where
# they will do: a process costs tens of milliseconds on an emulated CPU, so
# the commands run in this shell, not a subshell; one that has to end with
# another status than its last command's ends with "status N".
hex() { [ -s "$1" ] && hexdump -ve '1/1 "%02x"' "$1"; }
status() { return "$1"; }
i=0
while IFS= read -r line; do
	i=$((i + 1))
	mark
	eval "$line" </dev/null >/tmp/out 2>/tmp/err
	printf '@@case %d status %d\n@@case %d stdout ' $i $? $i
	hex /tmp/out
	printf '\n@@case %d stderr ' $i
	hex /tmp/err
	printf '\n'
done </commands
echo "@@board done"
end

#!/bin/sh
# The /init of a build machine's initramfs (busybox sh): load the modules
# that give the root disk, mount it (/dev/vda, ext4), set the clock, and
# run the build (rig/buildd-run.sh) in it, under the personality asked for
# (linux32: a 32-bit Arm root on the arm64 kernel, as Debian's arm64
# build daemons run armhf and armel). /buildd.conf, written by the rig,
# sets:
#   modules      the kernel modules to load, in order (/lib/modules/NAME.ko)
#   personality  "" or linux32
#   epoch        the host's clock, in seconds (the machine may have none)
/bin/busybox --install -s
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
modules='' personality='' epoch=0
# shellcheck source=/dev/null # written by the rig
. /buildd.conf

end() {
	sync
	stty opost 2>/dev/null
	# -no-reboot: a reset ends qemu, on every machine.
	reboot -f
}
fail() {
	echo "@@buildd failed: $*"
	end
}

echo "@@buildd kernel $(uname -r)"
for m in $modules; do
	insmod "/lib/modules/$m.ko" || fail "insmod $m"
done
n=0
while [ ! -b /dev/vda ]; do
	n=$((n + 1))
	[ $n -le 300 ] || fail "no disk /dev/vda: $(cat /proc/partitions)"
	sleep 0.1
done
date -s "@$epoch" >/dev/null
mount -t ext4 /dev/vda /root || fail "mount /dev/vda"
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount -t devtmpfs devtmpfs /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts devpts /root/dev/pts
mount -t tmpfs tmpfs /root/dev/shm
if [ -n "$personality" ]; then
	chroot /root /usr/bin/setarch "$personality" /bin/sh /buildd/run
else
	chroot /root /bin/sh /buildd/run
fi
echo "@@buildd status $?"
umount /root/dev/shm /root/dev/pts /root/dev /root/sys /root/proc
umount /root
end

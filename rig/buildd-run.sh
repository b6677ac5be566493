#!/bin/sh
# A Debian source package built as Debian's build daemons build it, in a
# clean root of the architecture, run as root in that root (by the guest's
# /init in a virtual machine of the architecture, or in a chroot on the
# host: rig/buildd.py). /buildd/conf, written by the rig, sets:
#   stage     "extract": the root's packages are only unpacked (made on a
#             host of another architecture), so they are installed first
#             from the root's own apt cache: all at once by dpkg, which
#             then configures each after those it depends on (Pre-Depends
#             among the essential packages cannot be met one by one), then
#             checked by apt; "installed": they are installed
#   packages  the packages besides the essential ones (apt, build-essential,
#             the build dependencies)
#   jobs      the build's parallel jobs
# /buildd/src/ holds the .dsc and its files. What it did goes to stdout,
# with the rig's lines: "@@buildd step NAME SECONDS" as each step starts
# (the clock's seconds), "@@buildd result NAME STATUS" as a step ends.
set -u
stage='' packages='' jobs=1
# shellcheck source=/dev/null # written by the rig
. /buildd/conf
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive DPKG_COLORS=never
unset LANG LANGUAGE

step() { echo "@@buildd step $1 $(date +%s)"; }
result() { echo "@@buildd result $1 $2"; }
fail() {
	result "$1" "$2"
	step end
	exit "$2"
}

if [ "$stage" = extract ]; then
	step install
	mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates /var/lib/dpkg/triggers
	touch /var/lib/dpkg/status /var/lib/dpkg/available
	dpkg --force-depends --install /var/cache/apt/archives/*.deb || fail install $?
	dpkg --configure -a || fail install $?
	# shellcheck disable=SC2086 # package names
	apt-get -q -y --no-download --no-install-recommends install $packages || fail install $?
	result install 0
fi

step build-dep
dsc=$(echo /buildd/src/*.dsc)
apt-get -q -y --no-download --no-install-recommends build-dep "$dsc" || fail build-dep $?
result build-dep 0

# An ordinary user without a home, as sbuild's.
grep -q '^buildd:' /etc/passwd ||
	echo 'buildd:x:2001:2001:buildd:/sbuild-nonexistent:/bin/sh' >>/etc/passwd
grep -q '^buildd:' /etc/group || echo 'buildd:x:2001:' >>/etc/group
mkdir -p /build
chown buildd:buildd /build
as_user() {
	setpriv --reuid=buildd --regid=buildd --clear-groups env -i PATH="$PATH" LC_ALL=C.UTF-8 \
		HOME=/sbuild-nonexistent DEB_BUILD_OPTIONS="parallel=$jobs" "$@"
}
cd /build || fail build 1
as_user dpkg-source -x "$dsc" src || fail build $?
cd src || fail build 1
step build
as_user dpkg-buildpackage -b --no-sign
status=$?
result build $status
[ $status = 0 ] || fail build-end $status

# debian/tests on the package just built, as autopkgtest runs them: in the
# source tree, as the ordinary user, each with a directory of its own.
step autopkgtest
dpkg --install ../*.deb || fail autopkgtest $?
for test in usage fake-node; do
	tmp=$(as_user mktemp -d)
	as_user AUTOPKGTEST_TMP="$tmp" bash "debian/tests/$test"
	result "test-$test" $?
done
step end

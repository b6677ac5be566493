"""The emulated boards spidiag is tried on without hardware: Debian's own
kernels in qemu, every request meeting the real spidev driver.

A board is two files in boards/: NAME.toml, its descriptor, and NAME.dts,
what it changes in the machine's device tree (with NAME.LINE.dts for a
kernel line whose tree needs more, and shared .dtsi files it takes in). The
modules follow the data:

    model, descriptor  what a board is; boards/NAME.toml, read strictly
    mirror, debian     the Debian mirror by one rule; apt with a state of
                       its own on it
    archive            what the archive serves: the newest version of a
                       package listed and fetched; the lists, fetched once
    cache              where what is fetched is kept, how, for how long
    progress           what a download shows while it runs; its time limits
    mmdebstrap, pool,  Debian roots made from the cache's lists and packages;
    debs               the packages kept whole, lent to a root's apt (debs:
                       where they are, shared with archive)
    kernel, kernelfiles  a kernel line's choice of kernel, and what a board
                       boots taken from its packages, in either layout
    qemu               the qemu the board needs, fetched and cached
    devicetree, fdt    the board's device tree; the machine's, as a blob, read
    initramfs          busybox, the programs, the commands, init.sh as /init
    boot               one qemu run on those files
    console            what the guest printed, parsed
    wire, vcd          what crossed the bus, from qemu's trace
    wirecheck          spidiag-wire on that wire, against spidiag's output
    devices            what answers on the bus, modelled
    cases, kerneltest  the kernel test: its commands and what each must give,
                       and the checks
    demo, timing       scripts/demo and scripts/timing-diagram
    builds, elf        the builds of spidiag the boards run, and what a
                       binary is
    sysroot            the C library and GCC runtime the board builds link,
                       as the build release has them today
    usermode           qemu's user-mode emulators, to run a release's
                       binaries on the oldest CPU each is for
    hostfiles          what the tests left where the system lives

Run from the source tree as `python3 -B -m rig` (see rig/__main__.py) and
`python3 -B -m rig.demo`.
"""

import pathlib
import signal
import threading

REPO = pathlib.Path(__file__).resolve().parent.parent


# What a signal that ends the program stops first, so that the way out
# does not wait for it: the qemus running (rig/boot.py).
ENDING = []


def _end_on_signal(signum, frame):
    """SIGTERM (as a CI runner or timeout(1) stops a program) ends it as
    SIGINT does: by an exception, so that what it made is removed on the
    way out (finally blocks, atexit), as when it ends by itself."""
    for stop in list(ENDING):
        stop()
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise SystemExit(128 + signum)


if threading.current_thread() is threading.main_thread():
    for _signum, _default in ((signal.SIGTERM, signal.SIG_DFL), (signal.SIGINT, signal.default_int_handler)):
        if signal.getsignal(_signum) == _default:
            signal.signal(_signum, _end_on_signal)

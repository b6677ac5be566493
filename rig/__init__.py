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
    mmdebstrap, pool   Debian roots made from the cache's lists and packages;
                       the packages kept whole, lent to a root's apt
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

Run from the source tree as `python3 -B -m rig` (see rig/__main__.py) and
`python3 -B -m rig.demo`.
"""

import pathlib

REPO = pathlib.Path(__file__).resolve().parent.parent

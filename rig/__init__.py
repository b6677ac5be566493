"""The emulated boards spidiag is tried on without hardware: Debian's own
kernels in qemu, every request meeting the real spidev driver.

A board is two files in boards/: NAME.toml, its descriptor, and NAME.dts,
what it changes in the machine's device tree. The modules follow the data:

    descriptor   boards/NAME.toml, read strictly
    debian       the Debian mirror, apt with a state of its own
    kernel       a kernel line's boot files, fetched and cached
    devicetree   the board's device tree
    initramfs    busybox, the programs, the commands, init.sh as /init
    boot         one qemu run on those files
    console      what the guest printed, parsed
    wire, vcd    what crossed the bus, from qemu's trace
    devices      what answers on the bus, modelled
    cases        the kernel test's commands and what each must give

Run from the source tree as `python3 -B -m rig` (see rig/__main__.py) and
`python3 -B -m rig.demo`.
"""

import pathlib

REPO = pathlib.Path(__file__).resolve().parent.parent

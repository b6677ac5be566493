"""Draw doc/timing.svg: what `spidiag -m 4 -r 2 /dev/spidev0.0` puts on the
wire, from a real run on the emulated board.

    scripts/timing-diagram                 run the board, draw doc/timing.svg
    scripts/timing-diagram --vcd FILE OUT  draw OUT (.svg, .png) from the VCD
                                           of an earlier run of that command
                                           (scripts/demo --vcd DIR -m 4 -r 2
                                           /dev/spidev0.0 writes DIR/1.vcd)

The run is `scripts/demo --vcd`; the bytes written on the picture are what
sigrok's SPI decoder (sigrok-cli) reads in the VCD file. Needs Debian's
python3-matplotlib (hence /usr/bin/python3) and sigrok-cli.

qemu's trace of the GPIOs gives the order of the level changes, not
their time (rig/vcd.py). The picture keeps that order and spaces the clock evenly: each
change of SCK or of the chip select is one step, and a change of MOSI or MISO
is drawn half-way to the next one, where the controller sets up the bit.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

import matplotlib
matplotlib.use('agg')
import matplotlib.pyplot as plt  # noqa: E402  (after the back end is chosen)
from matplotlib.patches import FancyBboxPatch  # noqa: E402

from . import REPO, descriptor, vcd  # noqa: E402

BOARD = descriptor.load('arm64')
NODE = BOARD.node('/dev/spidev0.0')
CS = 'cs%d' % NODE.chip_select
COMMAND = ['-m', '4', '-r', '2', NODE.path]

# What the two selections of the command are, in order.
SELECTIONS = ['-m 4: command byte 0xAA, then 4 response bytes, one selection',
              '-r 2: a read of 2 bytes, a selection of its own']

# Rows from the top: (signal, label); None is a row of decoded bytes.
ROWS = [(CS, CS.upper() + ' (active low)'), ('sck', 'SCK'), ('mosi', 'MOSI'), ('mosi-data', 'bytes out'),
        ('miso', 'MISO (pulled low)'), ('miso-data', 'bytes in')]
WAVE = '#1f3a93'
BYTE_FILL = {'mosi-data': '#fde9c9', 'miso-data': '#d9ecd0'}
BYTE_EDGE = {'mosi-data': '#b7791f', 'miso-data': '#4a7a3a'}


def run_board(directory):
    """Run the command on the emulated board; the path of its VCD file."""
    subprocess.run([str(REPO / 'scripts' / 'demo'), '--vcd', str(directory)] + COMMAND,
                   check=True, stdout=sys.stderr)
    return pathlib.Path(directory) / '1.vcd'


def layout(waves, last):
    """The x position of each tick: one step per change of SCK or a chip
    select, a change of MOSI or MISO half-way to the next step (the changes
    are vcd.TICKS apart; a tick between two is where the one before it
    is)."""
    changed = {tick: name for name, wave in waves.items() for tick, _ in wave if tick > 0}
    xs, x = [0.0], 0.0
    for tick in range(1, last + 1):
        if tick % vcd.TICKS:
            xs.append(xs[-1])
        elif changed.get(tick) in ('mosi', 'miso'):
            xs.append(x + 0.5)
        else:
            x += 1
            xs.append(x)
    return xs


def draw_wave(ax, y, wave, xs, last):
    """A signal as a square wave between y and y + 0.6."""
    px, py = [], []
    for tick, level in wave:
        px += [xs[tick], xs[tick]]
        py += [py[-1] if py else y + 0.6 * level, y + 0.6 * level]
    px.append(xs[last])
    py.append(py[-1])
    ax.plot(px, py, color=WAVE, linewidth=1.4, solid_joinstyle='miter')


def draw_bytes(ax, y, row, words, xs):
    """Each decoded byte as a box around its hex value, from the set-up of
    its first bit to that of the next byte (or to its last sample)."""
    for i, (first, end, data) in enumerate(words):
        left = xs[first] - 0.5
        if i + 1 < len(words) and words[i + 1][0] <= end + vcd.TICKS:
            right = xs[words[i + 1][0]] - 0.5
        else:
            right = xs[end]
        ax.add_patch(FancyBboxPatch((left + 0.15, y + 0.05), right - left - 0.3, 0.5,
                                    boxstyle='round,pad=0,rounding_size=0.18',
                                    facecolor=BYTE_FILL[row], edgecolor=BYTE_EDGE[row], linewidth=0.8))
        ax.text((left + right) / 2, y + 0.3, data.hex().upper(), ha='center', va='center',
                fontsize=9, family='monospace', color='#222222')


def draw_selections(ax, y, transfers, xs):
    """A bracket over each selection, with what it is."""
    for (first, end, _), text in zip(transfers, SELECTIONS):
        left, right = xs[first], xs[end]
        ax.plot([left, left, right, right], [y, y + 0.2, y + 0.2, y], color='#555555', linewidth=0.9)
        ax.text((left + right) / 2, y + 0.35, text, ha='center', va='bottom', fontsize=9, color='#222222')


def draw(vcd_file, out):
    waves, last = vcd.read_vcd(vcd_file)
    xs = layout(waves, last)
    decoded = {row: vcd.sigrok_spi(vcd_file, CS, NODE, row)
               for row in ('mosi-data', 'miso-data', 'mosi-transfer')}
    if len(decoded['mosi-transfer']) != len(SELECTIONS):
        sys.exit('timing-diagram: %d selections in %s, not %d' % (
            len(decoded['mosi-transfer']), vcd_file, len(SELECTIONS)))

    plt.rcParams['svg.fonttype'] = 'none'       # text as text: small and searchable
    plt.rcParams['svg.hashsalt'] = 'spidiag'    # the same run gives the same file
    fig, ax = plt.subplots(figsize=(12, 3.9))
    for i, (row, label) in enumerate(ROWS):
        y = -1.0 * i
        if row in waves:
            draw_wave(ax, y, waves[row], xs, last)
            ax.text(-1.5, y + 0.3, label, ha='right', va='center', fontsize=10)
        else:
            draw_bytes(ax, y, row, decoded[row], xs)
            ax.text(-1.5, y + 0.3, label, ha='right', va='center', fontsize=8.5, color='#555555')
    draw_selections(ax, 0.85, decoded['mosi-transfer'], xs)

    ax.set_title('spidiag %s on the emulated arm64 board (spi-gpio, mode %d, %s first)' % (
        ' '.join(COMMAND), NODE.mode_value & 3, 'LSB' if NODE.lsb_first else 'MSB'),
                 fontsize=11, loc='left')
    ax.set_xlim(-0.5, xs[last] + 0.5)
    ax.set_ylim(-1.0 * len(ROWS) + 0.8, 1.8)
    ax.set_xticks([])
    ax.set_yticks([])
    for spine in ax.spines.values():
        spine.set_visible(False)
    ax.set_xlabel('level changes in the order qemu traced them (not to scale in time); '
                  'bytes as sigrok\'s SPI decoder reads them', fontsize=8.5, color='#444444')
    fig.tight_layout()
    fig.savefig(out, metadata={'Date': None})
    print('timing-diagram: wrote %s (%d bytes)' % (out, pathlib.Path(out).stat().st_size))


def main():
    ap = argparse.ArgumentParser(description=' '.join(__doc__.split('\n\n')[0].split()))
    ap.add_argument('--vcd', type=pathlib.Path, help='draw from this VCD file of the command instead of a new run')
    ap.add_argument('out', type=pathlib.Path, nargs='?', default=REPO / 'doc' / 'timing.svg',
                    help='the picture to write (default doc/timing.svg)')
    args = ap.parse_args()
    if vcd.sigrok_cli() is None:
        sys.exit('timing-diagram: needs sigrok-cli (Debian package sigrok-cli)')
    if args.vcd:
        draw(args.vcd, args.out)
        return
    with tempfile.TemporaryDirectory() as work:
        draw(run_board(work), args.out)


if __name__ == '__main__':
    main()

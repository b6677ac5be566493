#!/usr/bin/env python3
"""A long sigrok session (.sr) of a busy SPI bus, for spidiag-wire's
benchmark, made in a streaming way (it holds a few megabytes whatever the
length):

    make_capture.py FILE [--samples N] [--busy SECONDS] [--chunk BYTES]

4 lines (CS#, SCLK, MOSI, MISO), sampled at 100 MHz, one byte a sample;
the clock at 12.5 MHz: 4 samples per half period, the fewest spidiag-wire
reads (16 MHz would give 3.1). The bus repeats a spidiag run, mode 0: a
selection of 0xaa and 32 zero bytes on MOSI (MISO: 33 bytes the device
answers, from a fixed pseudo-random sequence), 1 us idle, a selection of
32 zero bytes (MISO: 32 more), 1 us idle; after --busy seconds (default:
the whole capture) it stays idle. Samples go into logic-1-1, logic-1-2, ...
chunks of --chunk bytes (default 4 MiB), deflated as sigrok's libzip
does (zlib's default level). Prints the number of selections written."""

import argparse
import sys
import zipfile

SAMPLE_HZ = 100_000_000
HALF = 4                      # samples per half clock period: 12.5 MHz
GAP = 100                     # idle samples between selections: 1 us
CS, SCLK, MOSI, MISO = 1, 2, 4, 8     # bit k-1 for probe k


def byte_samples(mosi, miso):
    """The 64 samples of one byte in mode 0, MSB first, CS# low: data set
    while the clock is low, sampled as it rises."""
    out = bytearray()
    for bit in range(7, -1, -1):
        level = (MOSI if mosi >> bit & 1 else 0) | (MISO if miso >> bit & 1 else 0)
        out += bytes([level]) * HALF + bytes([level | SCLK]) * HALF
    return bytes(out)


class Answers:
    """The device's bytes: a fixed xorshift sequence."""

    def __init__(self):
        self.state = 0x2545f491

    def next(self):
        x = self.state
        x ^= x << 13 & 0xffffffff
        x ^= x >> 17
        x ^= x << 5 & 0xffffffff
        self.state = x
        return x & 0xff


def selection(mosi_bytes, answers, blocks):
    """One selection's samples: CS# falls, the bytes back to back, CS#
    rises half a period after the last edge."""
    lead = bytes([0]) * HALF
    parts = [lead]
    for mosi in mosi_bytes:
        miso = answers.next()
        key = mosi << 8 | miso
        block = blocks.get(key)
        if block is None:
            block = blocks[key] = byte_samples(mosi, miso)
        parts.append(block)
    parts.append(bytes([0]) * HALF)
    return b''.join(parts)


def main(argv):
    parser = argparse.ArgumentParser(description='A long sigrok session of a busy SPI bus.')
    parser.add_argument('file')
    parser.add_argument('--samples', type=int, default=10**9)
    parser.add_argument('--busy', type=float, default=None, help='seconds of traffic (default: all)')
    parser.add_argument('--chunk', type=int, default=4 << 20)
    args = parser.parse_args(argv)
    busy = args.samples if args.busy is None else min(args.samples, int(args.busy * SAMPLE_HZ))
    metadata = ('[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=4\n'
                'samplerate=100 MHz\nprobe1=CS#\nprobe2=SCLK\nprobe3=MOSI\nprobe4=MISO\nunitsize=1\n')
    idle = bytes([CS]) * GAP
    answers, blocks = Answers(), {}
    command = [0xaa] + [0] * 32
    read = [0] * 32
    selections = written = chunks = 0
    pending = bytearray()
    with zipfile.ZipFile(args.file, 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        z.writestr(zipfile.ZipInfo('version'), b'2')
        z.writestr('metadata', metadata)

        def flush(final=False):
            nonlocal pending, chunks
            while len(pending) >= args.chunk or (final and pending):
                chunks += 1
                z.writestr('logic-1-%d' % chunks, bytes(pending[:args.chunk]))
                del pending[:args.chunk]

        while written + len(pending) < args.samples:
            if written + len(pending) < busy:
                piece = idle + selection(command if selections % 2 == 0 else read, answers, blocks)
                selections += 1
            else:
                piece = idle * 1000
            piece = piece[:args.samples - written - len(pending)]
            pending += piece
            if len(pending) >= args.chunk:
                size = len(pending) - len(pending) % args.chunk
                written += size
                flush()
        written += len(pending)
        flush(final=True)
    print('%d samples, %d selections, %d chunks' % (written, selections, chunks))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The floor of reading a sigrok session: inflate its sample chunks
(logic-1-1, logic-1-2, ... in order) with zlib into a 256 KiB buffer and
throw the samples away, as a reader must do at the least.

    inflate_samples.py FILE.sr

Prints the number of samples' bytes inflated. zlib does the work; the
Python around it costs one call per 256 KiB."""

import re
import struct
import sys
import zipfile
import zlib

BLOCK = 256 << 10
CHUNK = re.compile(r'logic-1-(\d+)$')


def inflate_entry(f, info):
    """The entry's inflated length, read from its local header on."""
    f.seek(info.header_offset)
    header = f.read(30)
    name_length, extra_length = struct.unpack('<HH', header[26:30])
    f.seek(info.header_offset + 30 + name_length + extra_length)
    left = info.compress_size
    d = zlib.decompressobj(-15)
    total = 0
    while left:
        data = f.read(min(left, BLOCK))
        left -= len(data)
        while data:
            out = d.decompress(data, BLOCK)
            total += len(out)
            data = d.unconsumed_tail
    while not d.eof:
        out = d.decompress(b'', BLOCK)
        if not out:
            break
        total += len(out)
    return total


def main(argv):
    if len(argv) != 1:
        sys.stderr.write('usage: inflate_samples.py FILE.sr\n')
        return 2
    with zipfile.ZipFile(argv[0]) as z:
        chunks = sorted((int(m.group(1)), info) for info in z.infolist() for m in [CHUNK.match(info.filename)] if m)
    total = 0
    with open(argv[0], 'rb') as f:
        for _, info in chunks:
            total += inflate_entry(f, info)
    print(total)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

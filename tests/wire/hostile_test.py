"""spidiag-wire on bad input: truncated, corrupt and hostile files of each
format it reads, and files that are no capture at all. Each run has a
time limit and a memory limit (RLIMIT_AS, and its peak RSS from wait4),
and must end with status 2 and one line on stderr (`assertFails`), or,
where a reader may fairly take the file for a shorter or odd capture,
at least end by itself with status 0, 1 or 2 (`assertBounded`).

The hostile files are made here: a zip whose directory claims huge sizes,
deflate data that expands far beyond what its entry claims, entries that
all point at the same data (a small file that inflates without end), a
VCD declaring millions of signals, lines of megabytes, timestamps that go
backwards or overflow, CSV with absurd column counts."""

import dataclasses
import random
import struct
import zlib

import capture_gen
from capture_gen import Run
import wirerun

RUN = Run(cpol=1, response=bytes([0x16, 0xc0, 0x00, 0x00]))
MB = 1 << 20


def deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def deflate_zeros(total, level=9):
    """Raw deflate of `total` zero bytes, made a block at a time."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    block, parts = bytes(MB), []
    while total > 0:
        parts.append(c.compress(block[:min(total, MB)]))
        total -= MB
    parts.append(c.flush())
    return b''.join(parts)


@dataclasses.dataclass
class Entry:
    """One zip member, with every field a hostile file may lie in."""
    name: str
    data: bytes                 # as stored (compressed when method is 8)
    size: int                   # uncompressed size claimed
    crc: int
    method: int = 8
    flags: int = 0
    compressed: int = None      # claimed; None: len(data)
    offset: int = None          # claimed in the directory; None: where it is
    zip64: tuple = None         # (uncompressed, compressed) in a zip64 extra field


def entry(name, content, method=8):
    data = deflate(content) if method == 8 else content
    return Entry(name, data, len(content), zlib.crc32(content), method)


def session_entries(run=RUN, metadata=None, version=b'2', samples=None, chunk=4096):
    samples = capture_gen.sr_samples(run) if samples is None else samples
    out = [entry('version', version, 0), entry('metadata', metadata or capture_gen.sr_metadata(run))]
    out += [entry('logic-1-%d' % (n + 1), samples[i:i + chunk])
            for n, i in enumerate(range(0, len(samples), chunk))]
    return out


def build_zip(entries, directory=None, eocd_count=None, eocd_offset=None):
    """The zip's bytes; `directory`: the entries the central directory
    lists (by default the same ones), each pointing at a local header by
    its own offset, or at the claimed one."""
    body, offsets = b'', {}
    for e in entries:
        offsets[id(e)] = len(body)
        comp = len(e.data) if e.compressed is None else e.compressed
        extra = b''
        size32, comp32 = e.size, comp
        if e.zip64:
            extra = struct.pack('<HHQQ', 1, 16, *e.zip64)
            size32 = comp32 = 0xffffffff
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45 if e.zip64 else 20, e.flags, e.method, 0, 0x5a21,
                            e.crc, comp32 & 0xffffffff, size32 & 0xffffffff, len(e.name), len(extra))
        body += e.name.encode() + extra + e.data
    central = b''
    listed = entries if directory is None else directory
    for e in listed:
        comp = len(e.data) if e.compressed is None else e.compressed
        offset = offsets.get(id(e), 0) if e.offset is None else e.offset
        extra, size32, comp32 = b'', e.size, comp
        if e.zip64:
            extra = struct.pack('<HHQQ', 1, 16, *e.zip64)
            size32 = comp32 = 0xffffffff
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 45 if e.zip64 else 20, e.flags,
                               e.method, 0, 0x5a21, e.crc, comp32 & 0xffffffff, size32 & 0xffffffff,
                               len(e.name), len(extra), 0, 0, 0, 0, offset & 0xffffffff)
        central += e.name.encode() + extra
    count = len(listed) if eocd_count is None else eocd_count
    start = len(body) if eocd_offset is None else eocd_offset
    eocd = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count & 0xffff, count & 0xffff, len(central),
                       start & 0xffffffff, 0)
    return body + central + eocd


def vcd_header(names=('CS#', 'SCLK', 'MOSI', 'MISO'), scale='1 ns'):
    out = '$timescale %s $end\n$scope module x $end\n' % scale
    out += ''.join('$var wire 1 %s %s $end\n' % (chr(33 + i), n) for i, n in enumerate(names))
    return (out + '$upscope $end\n$enddefinitions $end\n#0 1! 0" 0# 0$\n').encode()


def vcd_id(n):
    """The n-th VCD identifier code (printable ASCII 33 to 126)."""
    out = ''
    while True:
        out += chr(33 + n % 94)
        n //= 94
        if not n:
            return out


def backwards_once(vcd):
    """A good VCD with one time line halfway moved back before the one
    ahead of it (the file is otherwise whole, and decodes)."""
    lines = vcd.split(b'\n')
    times = [n for n, line in enumerate(lines) if line.startswith(b'#')]
    n = times[len(times) // 2]
    earlier = int(lines[times[len(times) // 2 - 1]][1:].split()[0])
    lines[n] = b'#%d' % (earlier - 1)
    return b'\n'.join(lines)


class Hostile(wirerun.WireCase):
    seconds = 60

    def fails(self, name, data, args=()):
        path = wirerun.write(name, data)
        result = wirerun.run(list(args) + [path.name], seconds=self.seconds)
        self.assertFails(result, name)
        return result

    def bounded(self, name, data, args=()):
        path = wirerun.write(name, data)
        result = wirerun.run(list(args) + [path.name], seconds=self.seconds)
        self.assertBounded(result, name)
        return result


class Truncated(Hostile):
    def test_vcd_cut_in_its_header(self):
        data = capture_gen.vcd(RUN)
        end = data.index(b'$enddefinitions')
        for cut in (0, 1, 10, end // 2, end - 1, end + 5):
            with self.subTest(cut=cut):
                self.fails('cut-header.vcd', data[:cut])

    def test_vcd_cut_in_its_changes(self):
        data = capture_gen.vcd(RUN)
        start = data.index(b'$enddefinitions') + 20
        for cut in range(start, len(data), max(1, (len(data) - start) // 37)):
            with self.subTest(cut=cut):
                self.bounded('cut-body.vcd', data[:cut])

    def test_session_cut_anywhere(self):
        data = capture_gen.sr(RUN)
        for cut in sorted({0, 1, 4, 30, len(data) // 3, len(data) // 2, len(data) - 23, len(data) - 22,
                           len(data) - 1} | set(range(0, len(data), max(1, len(data) // 29)))):
            with self.subTest(cut=cut):
                self.fails('cut.sr', data[:cut])

    def test_csv_cut_inside_a_row(self):
        for fmt in ('csv', 'csv-names', 'csv-time', 'saleae'):
            data = capture_gen.FORMATS[fmt](RUN)
            rows = [i for i in range(len(data)) if data[i:i + 1] == b',']
            for cut in (rows[len(rows) // 2] + 1, rows[-1] + 1):
                with self.subTest(fmt=fmt, cut=cut):
                    self.fails('cut-row.csv', data[:cut])

    def test_csv_cut_in_its_header(self):
        for fmt in ('csv', 'csv-names', 'saleae'):
            data = capture_gen.FORMATS[fmt](RUN)
            header_end = data.index(b'\n', data.rindex(b';') if b';' in data else 0) + 1
            for cut in (0, 3, header_end - 5):
                with self.subTest(fmt=fmt, cut=cut):
                    self.fails('cut-head.csv', data[:cut])


class Vcd(Hostile):
    def test_corrupt(self):
        head = vcd_header()
        cases = {
            'undeclared id': head + b'#10\n1~\n#20\n',
            'time not a number': head + b'#1x0\n0!\n',
            'backwards': head + b'#50\n0!\n#40\n1!\n',
            'backwards by one in a long run': head + b''.join(b'#%d\n%d"\n' % (t, t & 1) for t in range(1, 2000))
            + b'#1998\n1!\n',
            'backwards inside a good capture': backwards_once(capture_gen.vcd(RUN)),
            'beyond 2^64': head + b'#18446744073709551616\n0!\n',
            'far beyond 2^64': head + b'#' + b'9' * 40 + b'\n0!\n',
            'negative time': head + b'#-5\n0!\n',
            'value not 0 1 x z': head + b'#10\n7!\n',
            'binary garbage': head + bytes(random.Random(5).randrange(256) for _ in range(4000)),
            'no definitions end': b'$timescale 1 ns $end\n$var wire 1 ! a $end\n#0\n1!\n',
            'var without end': b'$timescale 1 ns $end\n$var wire 1 ! CS# \n$enddefinitions $end\n',
            'nothing': b'',
            'only a timescale': b'$timescale 1 ns $end\n',
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.fails('corrupt.vcd', data)

    def test_odd_but_readable(self):
        # Readers may take these or refuse them; none may crash or hang.
        head = vcd_header()
        cases = {
            'timescale of parsecs': vcd_header(scale='7 parsecs') + b'#10\n0!\n',
            'time times scale overflows': vcd_header(scale='100 s') + b'#18446744073709551615\n0!\n',
            'the largest time': head + b'#18446744073709551615\n0!\n',
            'bus of 10^8 bits': head.replace(b'$upscope', b'$var wire 100000000 % bus $end\n$upscope')
            + b'#10\nb1010 %\n',
            'x and z values': head + b'#10\nx!\n#20\nz"\n#30\n1!\n',
            'same time twice': head + b'#10\n0!\n#10\n1!\n',
            'real values': head.replace(b'$upscope', b'$var real 64 % r $end\n$upscope') + b'#10\nr1.5e300 %\n',
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.bounded('odd.vcd', data)

    def test_millions_of_signals(self):
        lines = (b'$var wire 1 %s s%d $end\n' % (vcd_id(n).encode(), n) for n in range(2_500_000))
        data = b'$timescale 1 ns $end\n$scope module x $end\n' + b''.join(lines)
        self.fails('signals.vcd', data + b'$upscope $end\n$enddefinitions $end\n#0\n')

    def test_a_line_of_megabytes(self):
        head = vcd_header()
        for what, data in {
            'header': b'$timescale 1 ns $end\n$comment ' + b'x' * (24 * MB),
            'time': head + b'#' + b'1' * (16 * MB) + b'\n',
            'name': b'$timescale 1 ns $end\n$var wire 1 ! ' + b'n' * (16 * MB) + b' $end\n',
            'identifier': head.replace(b'$upscope', b'$var wire 1 ' + b'i' * (16 * MB) + b' w $end\n$upscope'),
        }.items():
            with self.subTest(what=what):
                self.fails('long.vcd', data)


class Session(Hostile):
    def test_corrupt(self):
        good = session_entries()
        meta = capture_gen.sr_metadata(RUN)

        def with_entry(n, **changes):
            entries = session_entries()
            entries[n] = dataclasses.replace(entries[n], **changes)
            return build_zip(entries)

        flipped = bytearray(good[2].data)
        flipped[len(flipped) // 2] ^= 0x55
        cases = {
            'version 3': build_zip(session_entries(version=b'3')),
            'no version': build_zip(good[1:]),
            'no metadata': build_zip(good[:1] + good[2:]),
            'no samples': build_zip(good[:2]),
            'unknown method': with_entry(2, method=99),
            'encrypted': with_entry(2, flags=1),
            'crc wrong': with_entry(2, crc=good[2].crc ^ 1),
            'deflate corrupt': with_entry(2, data=bytes(flipped)),
            'deflate garbage': with_entry(2, data=bytes(random.Random(3).randrange(256) for _ in range(3000))),
            'size claims more than it holds': with_entry(2, size=0xfffffff0),
            'size claims less than it holds': with_entry(2, size=10),
            'compressed size beyond the file': with_entry(2, compressed=0x7fffffff),
            'zip64 sizes of 2^63': with_entry(2, zip64=(1 << 63, 1 << 63)),
            'offset beyond the file': with_entry(2, offset=0x7ffffff0),
            'directory count wrong': build_zip(good, eocd_count=65535),
            'directory offset wrong': build_zip(good, eocd_offset=0xfffffff0),
            'local headers only': build_zip(good)[:sum(30 + len(e.name) + len(e.data) for e in good)],
            'zip of nothing': build_zip([]),
            'zip magic then garbage': b'PK\x03\x04' + bytes(random.Random(4).randrange(256) for _ in range(2000)),
            'metadata not ini': build_zip(session_entries(metadata=bytes(range(256)) * 4)),
            'probes claimed 10^6': build_zip(session_entries(metadata=meta.replace(b'total probes=4',
                                                                                   b'total probes=1000000'))),
            'unitsize 0': build_zip(session_entries(metadata=meta.replace(b'unitsize=1', b'unitsize=0'))),
            'unitsize 10^6': build_zip(session_entries(metadata=meta.replace(b'unitsize=1', b'unitsize=1000000'))),
            'unitsize 2^64': build_zip(session_entries(
                metadata=meta.replace(b'unitsize=1', b'unitsize=18446744073709551617'))),
            'more probes than the unit holds': build_zip(session_entries(metadata=meta.replace(
                b'total probes=4', b'total probes=12') + b''.join(b'probe%d=E%d\n' % (n, n) for n in range(5, 13)))),
            'sample rate not a number': build_zip(session_entries(metadata=meta.replace(b'20 MHz', b'fast'))),
            'sample rate beyond 2^64': build_zip(session_entries(metadata=meta.replace(
                b'20 MHz', b'99999999999999999999999 GHz'))),
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.fails('corrupt.sr', data)

    def test_odd_but_readable(self):
        meta = capture_gen.sr_metadata(RUN)
        samples = capture_gen.sr_samples(RUN)
        cases = {
            'samples not a whole unit': build_zip(session_entries(
                metadata=meta.replace(b'unitsize=1', b'unitsize=2'), samples=samples + b'\x00')),
            'sample rate 0 Hz': build_zip(session_entries(metadata=meta.replace(b'20 MHz', b'0 Hz'))),
            'no sample rate': build_zip(session_entries(metadata=meta.replace(b'samplerate=20 MHz\n', b''))),
            'probes named twice': build_zip(session_entries(metadata=meta.replace(b'probe2=SCLK', b'probe2=CS#'))),
            'chunks out of order': build_zip(session_entries()[:2] + session_entries()[2:][::-1]),
            'stored samples': build_zip(session_entries()[:2] + [entry('logic-1-1', samples, 0)]),
            'empty chunks': build_zip(session_entries() + [entry('logic-1-%d' % n, b'') for n in range(10, 200)]),
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.bounded('odd.sr', data)

    def test_samples_that_expand_far_beyond_their_claim(self):
        # 1 GiB of zeros in about a megabyte, the entry claiming 4 KiB.
        zeros = deflate_zeros(1 << 30)
        entries = session_entries()[:2] + [Entry('logic-1-1', zeros, 4096, zlib.crc32(bytes(4096)))]
        self.fails('bomb.sr', build_zip(entries))

    def test_metadata_that_expands_without_bound(self):
        data = deflate_zeros(1 << 30)
        for size in (1 << 30, 200):
            with self.subTest(claimed=size):
                entries = session_entries()
                entries[1] = Entry('metadata', data, size, 0)
                self.fails('metabomb.sr', build_zip(entries))

    def test_metadata_line_of_megabytes(self):
        meta = capture_gen.sr_metadata(RUN).replace(b'probe1=CS#', b'probe1=' + b'c' * (32 * MB))
        self.fails('metaline.sr', build_zip(session_entries(metadata=meta)))

    def test_entries_that_share_their_data(self):
        # A directory of 4000 chunks, each pointing at the one local
        # header of 64 MiB of samples: 256 GiB from a file of 70 KiB.
        content_size = 64 * MB
        zeros = deflate_zeros(content_size)
        crc = zlib.crc32(bytes(content_size))
        head = session_entries()[:2]
        shared = Entry('logic-1-1', zeros, content_size, crc)
        offset = sum(30 + len(e.name) + len(e.data) for e in head)
        directory = head + [dataclasses.replace(shared, name='logic-1-%d' % n, offset=offset)
                            for n in range(1, 4001)]
        self.fails('overlap.sr', build_zip(head + [shared], directory=directory))


class Csv(Hostile):
    def test_corrupt(self):
        good = capture_gen.csv(RUN, label='channel')
        head, _, body = good.partition(b'CS#,SCLK,MOSI,MISO\n')
        head += b'CS#,SCLK,MOSI,MISO\n'
        rows = body.splitlines(keepends=True)
        saleae = capture_gen.saleae(RUN).splitlines(keepends=True)
        cases = {
            'a row of too few columns': head + b''.join(rows[:50]) + b'1,0\n' + b''.join(rows[50:]),
            'a row of too many columns': head + b''.join(rows[:50]) + b'1,0,0,0,1\n' + b''.join(rows[50:]),
            'a level of 2': head + b''.join(rows[:50]) + b'1,2,0,0\n' + b''.join(rows[50:]),
            'a level of x': head + b''.join(rows[:50]) + b'1,x,0,0\n' + b''.join(rows[50:]),
            'binary garbage': head + bytes(random.Random(6).randrange(256) for _ in range(4000)),
            'columns of 10^6': b'Time [s],' + b','.join(b'Channel %d' % n for n in range(1_000_000)) + b'\n'
            + b'0.0,' + b','.join([b'0'] * 1_000_000) + b'\n',
            'rows of 10^6 columns': head + b','.join([b'0'] * 1_000_000) + b'\n',
            'saleae time backwards': b''.join(saleae[:40]) + b'0.000000001,1,0,0,0\n' + b''.join(saleae[40:]),
            'saleae time 1e400': b''.join(saleae[:40]) + b'1e400,1,0,0,0\n',
            'saleae time beyond 2^64 s': b''.join(saleae[:40]) + b'99999999999999999999999.5,1,0,0,0\n',
            'saleae time nan': b''.join(saleae[:40]) + b'nan,1,0,0,0\n',
            'saleae time inf': b''.join(saleae[:40]) + b'inf,1,0,0,0\n',
            'saleae time not a number': b''.join(saleae[:40]) + b'0.0x,1,0,0,0\n',
            'sigrok time backwards': capture_gen.csv(RUN, time=True).replace(b'\n1000,', b'\n10,', 1),
            'sigrok time beyond 2^64': capture_gen.csv(RUN, time=True).replace(
                b'\n1000,', b'\n184467440737095516160000,', 1),
            'header only': head,
            'nul bytes': head + b'\0' * 5000,
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.fails('corrupt.csv', data)

    def test_a_line_of_megabytes(self):
        good = capture_gen.csv(RUN, label='channel')
        for what, data in {
            'comment': b'; ' + b'c' * (24 * MB) + b'\n' + good,
            'header': b'Time [s],' + b'n' * (24 * MB) + b'\n0.0,1\n',
            'row': good + b'1' * (24 * MB) + b'\n',
            'no newline at all': b'0' * (24 * MB),
        }.items():
            with self.subTest(what=what):
                self.fails('long.csv', data)

    def test_odd_but_readable(self):
        saleae = capture_gen.saleae(RUN).splitlines(keepends=True)
        cases = {
            'sample rate 0': capture_gen.csv(RUN).replace(b'20 MHz', b'0 Hz'),
            'sample rate of 10^30 Hz': capture_gen.csv(RUN).replace(b'20 MHz', b'1000000000000000000000 THz'),
            'saleae time with 40 decimals': b''.join(saleae[:40]) + b'0.%s,1,0,0,0\n' % (b'0' * 39 + b'1'),
            'saleae the same time twice': b''.join(saleae[:40]) + saleae[39] + b''.join(saleae[40:]),
            'crlf rows': capture_gen.saleae(RUN).replace(b'\n', b'\r\n'),
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.bounded('odd.csv', data)


class Unknown(Hostile):
    def test_no_capture_at_all(self):
        rng = random.Random(7)
        cases = {
            'empty': b'',
            'random bytes': bytes(rng.randrange(256) for _ in range(10000)),
            'an ELF header': b'\x7fELF\x02\x01\x01' + bytes(57) + bytes(rng.randrange(256) for _ in range(1000)),
            'gzip': b'\x1f\x8b\x08\x00' + bytes(rng.randrange(256) for _ in range(1000)),
            'text': b'hello, world\n' * 100,
            'one newline': b'\n',
            'zeros': bytes(1 << 20),
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.fails('unknown.bin', data)


if __name__ == '__main__':
    wirerun.main()

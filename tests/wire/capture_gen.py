"""Synthetic logic-analyser captures of a spidiag run, for spidiag-wire's
tests, and what spidiag printed on the same run.

A run is `spidiag -m N -r M NODE` on a device with the given settings:

    selection 1: MOSI 0xaa then N zero bytes; MISO the byte the device
                 answers to the command, then its N response bytes
    selection 2: MOSI M zero bytes; MISO the M bytes the device sends

(with 16-bit words the controller refuses spidiag's one-byte command, so
the run is the read alone). The bus is drawn sample by sample: every
change of every line falls on a sample, the same samples in each format
written (VCD, sigrok session, sigrok-cli's CSV, Saleae Logic 2's
transitions-only CSV), so the formats must give the same answer. Every
expected value comes from the Run's own fields.

    python3 -B tests/wire/capture_gen.py FORMAT FILE [FIELD=VALUE ...]

writes one capture (FORMAT: vcd, vcd-inline, vcd-ticks, sr, csv,
csv-names, csv-time, saleae), e.g. `sr run.sr cpol=1 cpha=1`.
"""

import dataclasses
import io
import random
import statistics
import sys
import zipfile

ROLES = ('cs', 'clk', 'mosi', 'miso')


@dataclasses.dataclass(frozen=True)
class Run:
    """One spidiag run on the wire, and how it was captured."""
    cpol: int = 0
    cpha: int = 0
    lsb_first: bool = False
    cs_high: bool = False
    bits: int = 8
    sample_hz: int = 20_000_000
    half: int = 10                  # samples per half clock period
    response: bytes = bytes([0x16, 0xc0, 0x00, 0x00])   # the device's answer to 0xaa
    command_reply: int = 0x00       # MISO while 0xaa goes out (spidiag discards it)
    read: bytes = bytes([0x01, 0x02, 0x03, 0x04])
    command: bool = True            # the -m selection is on the wire
    split_command: bool = False     # (a fault) chip select let go between 0xaa and the response
    jitter: int = 0                 # each half period is half + a whole number in [-jitter, jitter]
    word_gap: int = 0               # idle half periods between words (0: back to back)
    selection_gap: int = 60         # samples between two selections
    data_delay: int = 1             # samples from the clock edge that shifts to the data change
    late_idle: bool = False         # spi-gpio: the clock moves to idle only after CS is asserted
    glitches: bool = False          # one-sample spikes mid-bit on the data, and on CLK between selections
    bounce: bool = False            # the clock bounces back for one sample after some of its edges
    miso: bool = True               # MISO wired to the analyser
    miso_idle: int = 0              # MISO's level while no device drives it
    start: int = 0                  # first sample captured (cuts into the run when > 0)
    end: int = 0                    # samples captured after `start` (0: the whole run and a tail)
    seed: int = 1
    names: tuple = ('CS#', 'SCLK', 'MOSI', 'MISO')   # in ROLES order
    order: tuple = ROLES            # the roles in the capture's channel order
    extra: int = 0                  # further channels that never change, named D<n>
    node: str = '/dev/spidev0.0'

    @property
    def clock_hz(self):
        return self.sample_hz // (2 * self.half)

    @property
    def mode(self):
        """spidev's mode bits for the device (LSB_FIRST included)."""
        return self.cpha | self.cpol << 1 | self.cs_high << 2 | self.lsb_first << 3

    def selections(self):
        """[(mosi words, miso words)] of each selection, in order."""
        out = []
        if self.command and self.bits == 8:
            mosi, miso = [0xaa] + [0] * len(self.response), [self.command_reply] + list(self.response)
            if self.split_command:
                out += [(mosi[:1], miso[:1]), (mosi[1:], miso[1:])]
            else:
                out.append((mosi, miso))
        words = buffer_words(self.read, self.bits)
        out.append(([0] * len(words), words))
        return out


def buffer_words(data, bits):
    """The words of a buffer as spidev sends them: for words wider than 8
    bits each word is two bytes of the buffer, low byte first."""
    if bits <= 8:
        return list(data)
    return [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]


def word_bytes(words, bits):
    """The buffer that holds the words (the inverse of buffer_words)."""
    if bits <= 8:
        return bytes(words)
    return b''.join(bytes([w & 0xff, w >> 8]) for w in words)


def word_bits(word, run):
    """The word's bits in the order they go on the wire."""
    order = range(run.bits) if run.lsb_first else reversed(range(run.bits))
    return [word >> i & 1 for i in order]


class Wave:
    """The lines' levels at sample 0 and their changes, {role: [(sample,
    level)]}, appended in time order per line."""

    def __init__(self, levels):
        self.start = dict(levels)
        self.level = dict(levels)
        self.changes = {role: [] for role in levels}

    def set(self, role, sample, level):
        if self.level[role] != level:
            self.changes[role].append((sample, level))
            self.level[role] = level

    def spike(self, role, sample):
        """A one-sample pulse away from the line's level."""
        self.changes[role] += [(sample, 1 - self.level[role]), (sample + 1, self.level[role])]


def draw(run):
    """The Wave of the whole run and its last sample (before any cut)."""
    rng = random.Random(run.seed)
    active = 1 if run.cs_high else 0
    idle_clk = run.cpol
    wave = Wave({'cs': 1 - active, 'clk': 1 - idle_clk if run.late_idle else idle_clk,
                 'mosi': 0, 'miso': run.miso_idle})
    t = run.selection_gap

    def half():
        return run.half + (rng.randint(-run.jitter, run.jitter) if run.jitter else 0)

    for number, (mosi_words, miso_words) in enumerate(run.selections()):
        if number and run.glitches:
            wave.spike('clk', t - run.selection_gap // 2)
        wave.set('cs', t, active)
        lead = run.half
        if wave.level['clk'] != idle_clk:       # spi-gpio: to idle once selected
            wave.set('clk', t + run.half, idle_clk)
            lead = 2 * run.half
        bits = [(m, s) for mw, sw in zip(mosi_words, miso_words)
                for m, s in zip(word_bits(mw, run), word_bits(sw, run))]
        if run.cpha == 0:                       # the first bit stands before the first edge
            wave.set('mosi', t + run.data_delay, bits[0][0])
            wave.set('miso', t + run.data_delay, bits[0][1])
        edge = t + lead
        for i, (m, s) in enumerate(bits):
            leading, trailing = edge, edge + half()
            glitch = run.glitches and i % 3 == 1     # mid-bit, never on a sampling edge
            bounce = run.bounce and i % 5 == 2
            if run.cpha:                            # data change on the leading edge
                wave.set('clk', leading, 1 - idle_clk)
                if bounce:
                    wave.spike('clk', leading + 1)
                wave.set('mosi', leading + run.data_delay, m)
                wave.set('miso', leading + run.data_delay, s)
                if glitch:
                    wave.spike('mosi', leading + run.data_delay + 1)
                    wave.spike('miso', leading + run.data_delay + 1)
                wave.set('clk', trailing, idle_clk)
                if run.bounce and i % 5 == 4:
                    wave.spike('clk', trailing + 1)
            else:                                   # on the trailing edge
                if glitch:
                    wave.spike('mosi', leading - 2)
                    wave.spike('miso', leading - 2)
                wave.set('clk', leading, 1 - idle_clk)
                if bounce:
                    wave.spike('clk', leading + 1)
                wave.set('clk', trailing, idle_clk)
                if run.bounce and i % 5 == 4:
                    wave.spike('clk', trailing + 1)
                if i + 1 < len(bits):
                    wave.set('mosi', trailing + run.data_delay, bits[i + 1][0])
                    wave.set('miso', trailing + run.data_delay, bits[i + 1][1])
            edge = trailing + half()
            if (i + 1) % run.bits == 0:
                edge += run.word_gap * run.half
        end = trailing + run.half
        wave.set('cs', end, 1 - active)
        wave.set('miso', end + run.data_delay, run.miso_idle)
        t = end + run.selection_gap
    return wave, t


def spans(run):
    """[(first, last sample)] of each selection in the whole run (no cut):
    where to cut to start or end a capture inside one."""
    wave, _ = draw(run)
    cs = [sample for sample, _ in wave.changes['cs']]
    return list(zip(cs[0::2], cs[1::2]))


def rate_range(run):
    """(lowest, highest) clock rate in Hz, rounded, that the median of the
    clock's full periods inside the selections gives: periods from rise
    to rise or from fall to fall or both, the median of an even count
    taken low, high or between. Without jitter both are clock_hz."""
    wave, _ = draw(run)
    inside = spans(run)

    def within(a, b):
        return any(first <= a and b <= last for first, last in inside)
    rates = []
    edges = wave.changes['clk']
    for kinds in ((0,), (1,), (0, 1)):
        periods = []
        for kind in kinds:
            times = [s for s, level in edges if level == kind]
            periods += [b - a for a, b in zip(times, times[1:]) if within(a, b) and b - a < 4 * run.half * 2]
        for median in (statistics.median_low, statistics.median_high, statistics.median):
            rates.append(round(run.sample_hz / median(periods)))
    return min(rates), max(rates)


def samples(run):
    """(initial levels, [(sample, role, level)] in time order, length) of
    the capture: the run cut at `start` and `end`."""
    wave, last = draw(run)
    length = run.end or last - run.start
    levels = dict(wave.start)
    changes = []
    wired = {role for role in run.order if run.miso or role != 'miso'}
    for role, seq in wave.changes.items():
        if role not in wired:
            continue
        for sample, level in seq:
            if sample <= run.start:
                levels[role] = level
            elif sample < run.start + length:
                changes.append((sample - run.start, role, level))
    order = {role: n for n, role in enumerate(ROLES)}
    changes.sort(key=lambda c: (c[0], order[c[1]]))
    return levels, changes, length


def channels(run):
    """[(name, role or None)] in the capture's channel order."""
    named = dict(zip(ROLES, run.names))
    out = [(named[role], role) for role in run.order if run.miso or role != 'miso']
    taken = {name for name, _ in out}
    n = 0
    while len(out) < len([r for r in run.order if run.miso or r != 'miso']) + run.extra:
        if 'D%d' % n not in taken:
            out.append(('D%d' % n, None))
        n += 1
    return out


def sample_rows(run):
    """Each sample's levels in channel order, as one list per sample."""
    levels, changes, length = samples(run)
    chans = channels(run)
    current = [levels[role] if role else 0 for _, role in chans]
    index = {role: i for i, (_, role) in enumerate(chans) if role}
    rows, c = [], 0
    for s in range(length):
        while c < len(changes) and changes[c][0] == s:
            current[index[changes[c][1]]] = changes[c][2]
            c += 1
        rows.append(list(current))
    return rows


def rate_text(hz):
    """A sample rate as sigrok writes it: 200 kHz, 100 MHz, 12.5 MHz."""
    for unit, scale in (('GHz', 10**9), ('MHz', 10**6), ('kHz', 10**3)):
        if hz >= scale:
            whole, part = divmod(hz, scale)
            text = str(whole) if not part else ('%d.%s' % (whole, ('%0*d' % (len(str(scale)) - 1, part)).rstrip('0')))
            return '%s %s' % (text, unit)
    return '%d Hz' % hz


# ------------------------------------------------------------------ writers

def sample_time(sample, sample_hz, unit):
    """The sample's time in 1/unit seconds, rounded to the nearest (where
    the period is no whole number of units, as at 16 MHz in ns; a whole
    clock period still is)."""
    return (2 * sample * unit + sample_hz) // (2 * sample_hz)


def vcd(run, inline=False):
    """sigrok-cli -O vcd's form (inline: the changes on the time line, as
    sigrok writes them; otherwise one change a line, as GTKWave does)."""
    levels, changes, length = samples(run)
    chans = channels(run)
    if 10**9 % run.sample_hz == 0:
        scale, unit = '1 ns', 10**9
    else:
        scale, unit = '1 ps', 10**12
    ids = {role or name: chr(ord('!') + i) for i, (name, role) in enumerate(chans)}
    out = ['$date Sun Jan  3 18:40:20 2027 $end\n', '$version libsigrok 0.5.2 $end\n',
           '$comment\n  Acquisition with %d/%d channels at %s\n$end\n' % (len(chans), len(chans),
                                                                        rate_text(run.sample_hz)),
           '$timescale %s $end\n' % scale, '$scope module libsigrok $end\n']
    out += ['$var wire 1 %s %s $end\n' % (ids[role or name], name) for name, role in chans]
    out.append('$upscope $end\n$enddefinitions $end\n')
    first = ['%d%s' % (levels[role] if role else 0, ids[role or name]) for name, role in chans]
    sep = ' ' if inline else '\n'
    out.append('#0' + sep + sep.join(first) + '\n')
    i = 0
    while i < len(changes):
        s = changes[i][0]
        group = []
        while i < len(changes) and changes[i][0] == s:
            group.append('%d%s' % (changes[i][2], ids[changes[i][1]]))
            i += 1
        out.append('#%d' % sample_time(s, run.sample_hz, unit) + sep + sep.join(group) + '\n')
    out.append('#%d\n' % sample_time(length, run.sample_hz, unit))
    return ''.join(out).encode()


def vcd_ticks(run):
    """The rig's form (rig/vcd.py): the levels at tick 0, change n at tick
    n, not to scale in time."""
    levels, changes, _ = samples(run)
    chans = channels(run)
    ids = {name: chr(ord('!') + i) for i, (name, _) in enumerate(chans)}
    role_name = {role: name for name, role in chans if role}
    out = ['$version spidiag rig/vcd.py $end\n',
           '$comment arm64 board command 1: spidiag; one tick per level change, not to scale in time $end\n',
           '$timescale 1 us $end\n', '$scope module spi $end\n']
    out += ['$var wire 1 %s %s $end\n' % (ids[name], name) for name, _ in chans]
    out.append('$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n')
    out += ['%d%s\n' % (levels[role] if role else 0, ids[name]) for name, role in chans]
    out.append('$end\n')
    for tick, (_, role, level) in enumerate(changes, start=1):
        out.append('#%d\n%d%s\n' % (tick, level, ids[role_name[role]]))
    out.append('#%d\n' % (len(changes) + 1))
    return ''.join(out).encode()


def sr_metadata(run, names=None, rate=None, unitsize=None, extra_lines=''):
    names = names or [name for name, _ in channels(run)]
    unitsize = unitsize or (len(names) + 7) // 8
    text = ('[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n'
            'total probes=%d\nsamplerate=%s\n' % (len(names), rate or rate_text(run.sample_hz)))
    text += ''.join('probe%d=%s\n' % (n, name) for n, name in enumerate(names, start=1))
    return (text + extra_lines + 'unitsize=%d\n' % unitsize).encode()


def sr_samples(run):
    """The samples as a session stores them: unitsize bytes each, little
    endian, bit k-1 for probe k."""
    chans = channels(run)
    unitsize = (len(chans) + 7) // 8
    out = bytearray()
    for row in sample_rows(run):
        value = sum(level << k for k, level in enumerate(row))
        out += value.to_bytes(unitsize, 'little')
    return bytes(out)


def sr(run, chunk=4096, entries=None):
    """A sigrok session (.sr): a zip of version, metadata and logic-1-N
    chunks of `chunk` bytes. `entries` ([(name, bytes)]) replaces them."""
    if entries is None:
        data = sr_samples(run)
        entries = [('version', b'2'), ('metadata', sr_metadata(run))]
        entries += [('logic-1-%d' % (n + 1), data[i:i + chunk])
                    for n, i in enumerate(range(0, len(data), chunk))]
    return zip_bytes(entries)


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2027, 1, 3, 18, 40, 0))
            info.compress_type = zipfile.ZIP_STORED if name == 'version' else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def csv(run, label='units', time=False):
    """sigrok-cli -O csv's form: label 'units' (a header of `logic`, the
    names only in the comment), 'channel' (the names in the header); time:
    a first column of each sample's time, in nanoseconds."""
    chans = channels(run)
    names = [name for name, _ in chans]
    out = ['; CSV generated by libsigrok 0.5.2\n',
           '; from Demo driver and pattern generator on Sun Jan  3 18:40:16 2027\n',
           '; Channels (%d/%d): %s\n' % (len(names), len(names), ', '.join(names)),
           '; Samplerate: %s\n' % rate_text(run.sample_hz)]
    header = names if label == 'channel' else ['logic'] * len(names)
    if time:
        header = ['nanoseconds' if label == 'units' else 'Time'] + header
    out.append(','.join(header) + '\n')
    for s, row in enumerate(sample_rows(run)):
        cells = ([str(sample_time(s + 1, run.sample_hz, 10**9))] if time else []) + [str(v) for v in row]
        out.append(','.join(cells) + '\n')
    return ''.join(out).encode()


def saleae(run, offset_ns=0):
    """Saleae Logic 2's export: `Time [s],NAME,...`, a row at time 0 and
    one per sample where a line changes, times in seconds (from the
    trigger: offset_ns < 0 puts the start before it)."""
    chans = channels(run)
    rows = sample_rows(run)
    out = ['Time [s],' + ','.join(name for name, _ in chans) + '\n']
    previous = None
    for s, row in enumerate(rows):
        if row != previous:
            ns = sample_time(s, run.sample_hz, 10**9) + offset_ns
            sign, ns = ('-', -ns) if ns < 0 else ('', ns)
            out.append(sign + '%d.%09d,' % divmod(ns, 10**9) + ','.join(str(v) for v in row) + '\n')
            previous = row
    return ''.join(out).encode()


FORMATS = {
    'vcd': vcd,
    'vcd-inline': lambda run: vcd(run, inline=True),
    'vcd-ticks': vcd_ticks,
    'sr': sr,
    'csv': csv,
    'csv-names': lambda run: csv(run, label='channel'),
    'csv-time': lambda run: csv(run, time=True),
    'saleae': saleae,
    'saleae-trigger': lambda run: saleae(run, offset_ns=-123_450),
}


# ------------------------------------------------- what the program must say

def bit_order_shown(run):
    """Whether the capture shows 0xaa at the start of its first whole
    selection (only then can the bit order be told)."""
    return bool(run.command and run.bits == 8 and run.start == 0)


def settings_line(run, capture, rate=True):
    known = bit_order_shown(run)
    mode = run.cpha | run.cpol << 1 | run.cs_high << 2 | (run.lsb_first << 3 if known else 0)
    order = '(lsb first) ' if known and run.lsb_first else ''
    hz = '%d Hz' % run.clock_hz if rate else 'rate unknown (the capture has no real times)'
    return '%s: spi mode 0x%x, %d bits %sper word, %s' % (capture, mode, run.bits, order, hz)


def selection_lines(run):
    """The selection lines of a whole capture (no cut)."""
    out = []
    for n, (mosi, miso) in enumerate(run.selections(), start=1):
        line = 'selection %d: mosi %s' % (n, word_bytes(mosi, run.bits).hex(' '))
        if run.miso:
            line += ', miso %s' % word_bytes(miso, run.bits).hex(' ')
        out.append(line)
    return out


def spidiag_output(run, mode=None, bits=None, lsb=None, max_hz=None, response=None, read=None,
                   prompt=True):
    """What spidiag printed on the run (its stdout), each field from the run
    unless given: the settings line, the response line (when the run had
    -m) and the read line."""
    mode = run.mode if mode is None else mode
    bits = run.bits if bits is None else bits
    lsb = run.lsb_first if lsb is None else lsb
    max_hz = run.clock_hz if max_hz is None else max_hz
    response = run.response if response is None else response
    read = run.read if read is None else read
    lines = []
    if prompt:
        lines.append('$ spidiag -m %d -r %d %s' % (len(response), len(read), run.node))
    lines.append('%s: spi mode 0x%x, %d bits %sper word, %d Hz max'
                 % (run.node, mode, bits, '(lsb first) ' if lsb else '', max_hz))
    if run.command and run.bits == 8:
        lines.append('response(%2d, %2d): ' % (len(response), len(response) + 1)
                     + ''.join(' %02x' % b for b in response))
    else:
        lines.append('SPI_IOC_MESSAGE: Invalid argument')     # stderr, in the same file
    lines.append('read(%2d, %2d): %02x %02x,' % (len(read), len(read), read[0], read[1])
                 + ''.join(' %02x' % b for b in read[2:]))
    return ('\n'.join(lines) + '\n').encode()


def main(argv):
    if len(argv) < 2 or argv[0] not in FORMATS:
        sys.stderr.write('usage: capture_gen.py {%s} FILE [FIELD=VALUE ...]\n' % ','.join(FORMATS))
        return 2
    fields = {f.name: f for f in dataclasses.fields(Run)}
    values = {}
    for item in argv[2:]:
        key, _, text = item.partition('=')
        if key not in fields:
            sys.stderr.write('capture_gen.py: no field %r (fields: %s)\n' % (key, ', '.join(fields)))
            return 2
        default = getattr(Run(), key)
        if isinstance(default, bool):
            values[key] = text in ('1', 'true', 'yes')
        elif isinstance(default, int):
            values[key] = int(text, 0)
        elif isinstance(default, bytes):
            values[key] = bytes.fromhex(text)
        elif isinstance(default, tuple):
            values[key] = tuple(text.split(','))
        else:
            values[key] = text
    with open(argv[1], 'wb') as f:
        f.write(FORMATS[argv[0]](Run(**values)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

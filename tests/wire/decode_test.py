"""spidiag-wire on synthetic captures of a spidiag run (capture_gen.py):
each SPI mode, bit order and chip-select polarity, word sizes, clock and
sample rates, the sample-rate limit, a bit-banged clock's jitter,
glitches, captures cut inside a selection, the lines found by name, by
option and by behaviour, MISO not wired, and each capture in every format
the program reads giving the same answer.

What must come out is spidiag's own words for the generator's parameters:
the settings line `CAPTURE: spi mode 0xN, B bits per word, R Hz` (CPHA
0x1, CPOL 0x2, CS_HIGH 0x4, LSB_FIRST 0x8 where a 0xaa on MOSI shows the
bit order) and a line per selection with the bytes on MOSI and MISO."""

import dataclasses
import itertools
import re

import capture_gen
from capture_gen import Run
import wirerun

ALL = ('vcd', 'vcd-inline', 'sr', 'csv', 'csv-names', 'csv-time', 'saleae', 'saleae-trigger')
# The formats that keep the channels' names (sigrok-cli's default CSV
# header says `logic` for each).
NAMED = ('vcd', 'vcd-inline', 'sr', 'csv-names', 'saleae', 'saleae-trigger')
SAMPLED = ('sr', 'csv', 'csv-names')     # those that state the sample rate
SETTINGS = re.compile(r'(.*): spi mode 0x([0-9a-f]+), (\d+) bits (\(lsb first\) )?per word, (.*)$')
SUFFIX = {'vcd-inline': 'vcd', 'csv-names': 'csv', 'csv-time': 'csv', 'saleae': 'csv', 'saleae-trigger': 'csv'}
PALINDROMES = bytes([0x81, 0x3c, 0xff, 0x18])   # the same read in either bit order


@dataclasses.dataclass
class Want:
    """What the output must hold, beyond the roles' lines."""
    settings: str
    selections: list               # exact lines, or ('prefix', text) for a line that starts so
    bit_order_unknown: bool = False
    rate_range: tuple = None       # (low, high) Hz where jitter leaves the median to choose; None: exact
    roles: dict = None             # role -> channel name, or None for `ROLE is missing`


def want(run, capture, rate=True, jittered=False):
    roles = {role: name for role, name in zip(capture_gen.ROLES, run.names)}
    if not run.miso:
        roles['miso'] = None
    return Want(capture_gen.settings_line(run, capture, rate), capture_gen.selection_lines(run),
                not capture_gen.bit_order_shown(run), capture_gen.rate_range(run) if jittered else None, roles)


class Decode(wirerun.WireCase):

    def decode(self, run, fmt, wanted=None, args=(), name='run', rate=True, jittered=False):
        capture = '%s.%s' % (name, SUFFIX.get(fmt, fmt))
        wirerun.write(capture, capture_gen.FORMATS[fmt](run))
        result = wirerun.run(list(args) + [capture])
        what = '%s (%s) %r' % (capture, fmt, run)
        self.assertBounded(result, what)
        self.assertEqual(result.status, 0, '%s\n%r' % (what, result))
        self.check_output(result, wanted or want(run, capture, rate, jittered), what)
        return result

    def check_output(self, result, wanted, what):
        lines = result.lines
        context = '%s\n%r' % (what, result)
        for role, channel in (wanted.roles or {}).items():
            if channel is None:
                self.assertTrue(any(line.startswith('%s is missing' % role) for line in lines), context)
            else:
                self.assertIn('%s is "%s"' % (role, channel),
                              [line[:len(role) + len(channel) + 6] for line in lines], context)
        settings = [line for line in lines if SETTINGS.match(line)]
        self.assertEqual(len(settings), 1, context)
        self.check_settings(settings[0], wanted, context)
        self.assertEqual(any(line.startswith('bit order: cannot tell') for line in lines),
                         wanted.bit_order_unknown, context)
        selections = [line for line in lines if line.startswith('selection ')]
        self.assertEqual(len(selections), len(wanted.selections), context)
        for got, expected in zip(selections, wanted.selections):
            if isinstance(expected, tuple):
                self.assertTrue(got.startswith(expected[1]), '%r does not start %r\n%s' % (got, expected[1], context))
            else:
                self.assertEqual(got, expected, context)
        order = [n for n, line in enumerate(lines) if SETTINGS.match(line) or line.startswith('selection ')]
        self.assertEqual(order, sorted(order), context)

    def check_settings(self, line, wanted, context):
        if not wanted.rate_range:
            self.assertEqual(line, wanted.settings, context)
            return
        got, expected = SETTINGS.match(line), SETTINGS.match(wanted.settings)
        self.assertEqual(got.groups()[:4], expected.groups()[:4], context)
        rate = int(got.group(5).split()[0])
        low, high = wanted.rate_range
        self.assertTrue(low <= rate <= high, 'rate %d Hz, not in %d to %d Hz\n%s' % (rate, low, high, context))


MODES = [dict(cpol=cpol, cpha=cpha, lsb_first=lsb, cs_high=cs)
         for cpol, cpha, lsb, cs in itertools.product((0, 1), repeat=4)]


class Modes(Decode):
    def test_each_mode_bit_order_and_cs_polarity(self):
        for fields in MODES:
            run = Run(**fields, response=bytes([0x16, 0xc0, 0x5a, 0x01]), command_reply=0xff)
            for fmt in ALL:
                with self.subTest(fmt=fmt, **fields):
                    self.decode(run, fmt)

    def test_spi_gpio_moves_the_clock_to_idle_after_selecting(self):
        # Before the first selection the clock rests at the other level;
        # CPOL is where it rests between words and at the selection's end.
        for fields in MODES[::2]:
            for gap in (0, 3):
                run = Run(**fields, late_idle=True, word_gap=gap)
                for fmt in ('vcd', 'sr', 'saleae'):
                    with self.subTest(fmt=fmt, gap=gap, **fields):
                        self.decode(run, fmt)

    def test_rig_ticks_without_real_times(self):
        # One tick per change: the bytes and the mode, but no rate.
        for fields in MODES[::2]:
            run = Run(**fields)
            with self.subTest(**fields):
                self.decode(run, 'vcd-ticks', rate=False)


class Words(Decode):
    def test_sixteen_bit_words_low_byte_first(self):
        # spidev refuses the one-byte command with 16-bit words, so the
        # run is the read alone: no 0xaa, the bit order cannot be told.
        # The word size shows in the pauses between words (back to back,
        # 48 clocks are as much 6 bytes as 3 words).
        for cpol, cpha in itertools.product((0, 1), repeat=2):
            run = Run(bits=16, cpol=cpol, cpha=cpha, read=bytes([0x34, 0x12, 0xcd, 0xab, 0x01, 0x80]), word_gap=2)
            for fmt in ALL:
                with self.subTest(fmt=fmt, cpol=cpol, cpha=cpha):
                    self.decode(run, fmt)

    def test_pause_between_words_or_back_to_back(self):
        for gap in (0, 1, 2, 8):
            for fields in (MODES[0], MODES[15]):
                run = Run(**fields, word_gap=gap)
                for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                    with self.subTest(fmt=fmt, gap=gap, **fields):
                        self.decode(run, fmt)

    def test_lengths(self):
        for response, read in ((b'\x42', b'\x00\x01'), (bytes(range(32)), bytes(range(255, 223, -1))),
                               (b'\xaa\xaa', b'\xaa\x55\xaa')):
            run = Run(cpol=1, response=response, read=read, miso_idle=1)
            for fmt in ('vcd', 'sr', 'csv'):
                with self.subTest(fmt=fmt, response=response.hex(), read=read.hex()):
                    self.decode(run, fmt)


class Rates(Decode):
    # (sample rate, samples per half period): the clock rate is their
    # quotient by two.
    RATES = [(100_000_000, 50), (100_000_000, 4), (200_000_000, 5), (24_000_000, 12),
             (8_000_000, 4), (1_000_000, 5), (50_000_000, 25), (16_000_000, 8), (20_000_000, 100)]

    def test_clock_rates(self):
        for sample_hz, half in self.RATES:
            run = Run(sample_hz=sample_hz, half=half, cpha=1)
            for fmt in ALL:
                with self.subTest(fmt=fmt, sample_hz=sample_hz, half=half):
                    self.decode(run, fmt)

    def test_four_samples_per_half_period_is_enough(self):
        for sample_hz in (16_000_000, 100_000_000, 4_000_000):
            run = Run(sample_hz=sample_hz, half=4, cpol=1, cpha=1)
            for fmt in SAMPLED:
                with self.subTest(fmt=fmt, sample_hz=sample_hz):
                    self.decode(run, fmt)

    def test_three_samples_per_half_period_are_too_few(self):
        for sample_hz in (16_000_000, 100_000_000, 3_000_000):
            for cpol, cpha in ((0, 0), (1, 1)):
                run = Run(sample_hz=sample_hz, half=3, cpol=cpol, cpha=cpha)
                for fmt in SAMPLED:
                    with self.subTest(fmt=fmt, sample_hz=sample_hz, cpol=cpol, cpha=cpha):
                        capture = wirerun.write('slow.%s' % SUFFIX.get(fmt, fmt), capture_gen.FORMATS[fmt](run))
                        result = wirerun.run([capture.name])
                        self.assertFails(result, '%s %r' % (fmt, run))

    def test_bit_banged_jitter(self):
        # Each half period drawn anew; never under 4 samples. The rate is
        # the median full period's, of the periods drawn.
        for half, jitter, seed in ((10, 3, 1), (10, 6, 2), (20, 12, 3), (8, 4, 4)):
            for fields in (MODES[0], MODES[6], MODES[13]):
                run = Run(**fields, half=half, jitter=jitter, seed=seed)
                for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                    with self.subTest(fmt=fmt, half=half, jitter=jitter, **fields):
                        self.decode(run, fmt, jittered=True)


class Glitches(Decode):
    def test_glitches_shorter_than_a_sample(self):
        # One-sample spikes on MOSI and MISO in mid-bit and on the clock
        # between selections: no bit and no byte changes.
        for fields in MODES:
            run = Run(**fields, glitches=True)
            for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                with self.subTest(fmt=fmt, **fields):
                    self.decode(run, fmt)


    def test_clock_bounces_of_one_sample(self):
        # An edge that bounces back for one sample (ringing the analyser
        # sees): shorter than the 4 samples a half period has at least,
        # so no clock edge; the bytes, the mode and the rate stay.
        for fields in MODES:
            for half in (4, 10):
                run = Run(**fields, bounce=True, half=half, sample_hz=20_000_000)
                for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                    with self.subTest(fmt=fmt, half=half, **fields):
                        self.decode(run, fmt)


class Incomplete(Decode):
    def test_capture_starts_inside_the_first_selection(self):
        base = Run(read=PALINDROMES)
        first, _ = capture_gen.spans(base)[0]
        for into in (1, 23, 95):
            run = dataclasses.replace(base, start=first + into)
            for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                with self.subTest(fmt=fmt, into=into):
                    capture = 'start.%s' % SUFFIX.get(fmt, fmt)
                    wanted = want(run, capture)
                    wanted.selections = [('prefix', 'selection 1: incomplete'),
                                         'selection 2: mosi 00 00 00 00, miso 81 3c ff 18']
                    self.decode(run, fmt, wanted, name='start')

    def test_capture_ends_inside_the_read(self):
        base = Run()
        first, last = capture_gen.spans(base)[1]
        for into in (2, 50, last - first - 2):
            run = dataclasses.replace(base, end=first + into)
            for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                with self.subTest(fmt=fmt, into=into):
                    capture = 'end.%s' % SUFFIX.get(fmt, fmt)
                    wanted = want(run, capture)
                    wanted.selections = [wanted.selections[0], ('prefix', 'selection 2: incomplete')]
                    self.decode(run, fmt, wanted, name='end')


ORDERS = [('cs', 'clk', 'mosi', 'miso'), ('miso', 'cs', 'mosi', 'clk'), ('clk', 'miso', 'cs', 'mosi'),
          ('mosi', 'clk', 'miso', 'cs')]


class Lines(Decode):
    def test_by_conventional_names(self):
        for names in (('CS#', 'SCLK', 'MOSI', 'MISO'), ('cs', 'clk', 'mosi', 'miso'),
                      ('nCS', 'SCK', 'MOSI', 'MISO'), ('SS', 'SCK', 'MOSI', 'MISO'),
                      ('CSn', 'CLK', 'mosi', 'miso')):
            for order in ORDERS:
                run = Run(names=names, order=order, cpol=1)
                for fmt in NAMED:
                    with self.subTest(fmt=fmt, names=names, order=order):
                        self.decode(run, fmt)

    def test_by_option(self):
        for names in (('D3', 'D1', 'D0', 'D2'), ('Channel 2', 'Channel 0', 'Channel 3', 'Channel 1'),
                      ('CS#', 'D3', 'x', 'y')):
            for order in ORDERS[:2]:
                run = Run(names=names, order=order, cpha=1)
                args = []
                for role, name in zip(capture_gen.ROLES, names):
                    args += ['--' + role, name]
                for fmt in NAMED:
                    with self.subTest(fmt=fmt, names=names, order=order):
                        self.decode(run, fmt, args=args)

    def test_by_behaviour(self):
        # Names that say nothing: the clock toggles in bursts, chip select
        # changes around each, MOSI carries 0xaa first.
        for names in (('D0', 'D1', 'D2', 'D3'), ('Channel 0', 'Channel 1', 'Channel 2', 'Channel 3'),
                      ('a', 'b', 'c', 'd')):
            for order in ORDERS:
                for fields in (MODES[0], MODES[7], MODES[10], MODES[13]):
                    run = Run(names=names, order=order, **fields)
                    for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                        with self.subTest(fmt=fmt, names=names, order=order, **fields):
                            self.decode(run, fmt)

    def test_lines_that_never_change_beside_the_bus(self):
        for extra in (2, 4, 9):         # 9: sixteen lines, two bytes a sample
            run = Run(names=('D4', 'D5', 'D6', 'D7'), extra=extra, order=ORDERS[1])
            for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                with self.subTest(fmt=fmt, extra=extra):
                    self.decode(run, fmt)

    def test_miso_not_wired(self):
        for names in (('CS#', 'SCLK', 'MOSI', 'MISO'), ('D0', 'D1', 'D2', 'D3')):
            for fields in (MODES[0], MODES[15]):
                run = Run(names=names, miso=False, **fields)
                for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                    with self.subTest(fmt=fmt, names=names, **fields):
                        self.decode(run, fmt)

    def test_a_name_the_capture_has_not(self):
        capture = wirerun.write('names.sr', capture_gen.sr(Run()))
        for option in ('--cs', '--clk', '--mosi', '--miso'):
            with self.subTest(option=option):
                self.assertFails(wirerun.run([option, 'NOSUCH', capture.name]), option)


class NoBus(Decode):
    def test_no_selection_found(self):
        # Lines that never change, or too few to make a bus: status 2.
        still = dataclasses.replace(Run(), names=('D0', 'D1', 'D2', 'D3'))
        flat = capture_gen.sr(still, entries=[('version', b'2'), ('metadata', capture_gen.sr_metadata(still)),
                                              ('logic-1-1', bytes([0x01]) * 5000)])
        self.assertFails(wirerun.run([wirerun.write('flat.sr', flat).name]), 'lines that never change')
        for kept in (('clk',), ('clk', 'mosi'), ('cs',)):
            run = Run(order=kept, miso=False)
            for fmt in ('vcd', 'sr', 'csv'):
                with self.subTest(kept=kept, fmt=fmt):
                    capture = wirerun.write('few.%s' % fmt, capture_gen.FORMATS[fmt](run))
                    self.assertFails(wirerun.run([capture.name]), 'only %s' % (kept,))

    def test_the_capture_named_as_typed(self):
        run = Run(cpol=1)
        wirerun.write('a dir/run 1.sr', capture_gen.sr(run))
        for typed in ('a dir/run 1.sr', './a dir/run 1.sr', wirerun.WORK + '/a dir/run 1.sr'):
            with self.subTest(typed=typed):
                result = wirerun.run([typed])
                self.assertEqual(result.status, 0, repr(result))
                self.check_output(result, want(run, typed), typed)


class Formats(Decode):
    def test_every_format_gives_the_same_answer(self):
        # The same samples in each format: the same lines, bar the name.
        for fields in (MODES[3], MODES[12], dict(bits=16, command=False, word_gap=1)):
            run = Run(names=('D0', 'D1', 'D2', 'D3'), order=ORDERS[2], glitches=True, **fields)
            answers = {}
            for fmt in ALL:
                capture = 'same.%s' % SUFFIX.get(fmt, fmt)
                wirerun.write(capture, capture_gen.FORMATS[fmt](run))
                result = wirerun.run([capture])
                self.assertEqual(result.status, 0, '%s\n%r' % (fmt, result))
                answers[fmt] = [line.replace(capture, 'CAPTURE') for line in result.lines]
            for fmt in ALL:
                with self.subTest(fmt=fmt, **fields):
                    self.assertEqual(answers[fmt], answers['sr'])

    def test_sample_chunks_of_any_size(self):
        run = Run(cpol=1, cpha=1)
        for chunk in (1, 7, 64, 1 << 20):
            with self.subTest(chunk=chunk):
                capture = wirerun.write('chunks.sr', capture_gen.sr(run, chunk=chunk))
                result = wirerun.run([capture.name])
                self.assertEqual(result.status, 0, repr(result))
                self.check_output(result, want(run, 'chunks.sr'), 'chunk %d' % chunk)


if __name__ == '__main__':
    wirerun.main()

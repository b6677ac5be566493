"""spidiag-wire --expect: a capture checked against what spidiag printed on
the same run, field by field (same:, differs:, cannot tell:), and the
exit status (0 all the same, 1 something differs, 2 nothing could be
compared); `-` reads spidiag's output from standard input. Also the
command line's errors (status 2, one line) and -h.

The wire is the generator's; spidiag's output is written from the same
parameters (capture_gen.spidiag_output), with one field changed for each
kind of difference."""

import dataclasses

import capture_gen
from capture_gen import Run
import wirerun

RUN = Run(cpol=1, cpha=1, response=bytes([0x16, 0xc0, 0x00, 0x07]), read=bytes([0x01, 0x02, 0x03, 0x04]),
          command_reply=0x5a)

KEYWORDS = ('CPHA', 'CPOL', 'CS_HIGH', 'LSB_FIRST', 'bits per word', 'Hz', 'command', 'response', 'read')


def prefixed(lines, prefix):
    return [line for line in lines if line.startswith(prefix)]


class Expect(wirerun.WireCase):

    def check(self, run, expect, fmt='sr', stdin=False):
        capture = wirerun.write('run.%s' % ('vcd' if fmt.startswith('vcd') else fmt), capture_gen.FORMATS[fmt](run))
        if stdin:
            result = wirerun.run(['--expect', '-', capture.name], stdin=expect)
        else:
            wirerun.write('run.txt', expect)
            result = wirerun.run(['--expect', 'run.txt', capture.name])
        self.assertBounded(result, 'expect')
        return result

    def assertOnlySame(self, result, context, cannot=()):
        self.assertEqual(result.status, 0, '%s\n%r' % (context, result))
        self.assertEqual(prefixed(result.lines, 'differs:'), [], '%s\n%r' % (context, result))
        same = prefixed(result.lines, 'same:')
        for word in KEYWORDS:
            if word not in cannot:
                self.assertTrue(any(word in line for line in same), '%s: no same: line for %s\n%r'
                                % (context, word, result))

    def test_all_the_same(self):
        for fields in (dict(), dict(cpol=0, cpha=0), dict(lsb_first=True), dict(cs_high=True, cpha=0),
                       dict(lsb_first=True, cs_high=True, cpol=0)):
            run = dataclasses.replace(RUN, **fields)
            for fmt in ('vcd', 'sr', 'csv', 'saleae'):
                for prompt in (True, False):
                    with self.subTest(fmt=fmt, prompt=prompt, **fields):
                        result = self.check(run, capture_gen.spidiag_output(run, prompt=prompt), fmt)
                        self.assertOnlySame(result, '%s %r' % (fmt, fields))

    def test_from_standard_input(self):
        result = self.check(RUN, capture_gen.spidiag_output(RUN), stdin=True)
        self.assertOnlySame(result, 'stdin')
        result = self.check(RUN, capture_gen.spidiag_output(RUN, mode=RUN.mode ^ 2), stdin=True)
        self.assertEqual(result.status, 1, repr(result))

    def test_a_rate_at_or_under_the_maximum_is_the_same(self):
        for max_hz in (RUN.clock_hz, RUN.clock_hz + 1, 4 * RUN.clock_hz, 4294967295):
            with self.subTest(max_hz=max_hz):
                self.assertOnlySame(self.check(RUN, capture_gen.spidiag_output(RUN, max_hz=max_hz)), max_hz)

    def test_each_kind_of_difference(self):
        other = bytes([0x16, 0xc0, 0x00, 0x08])
        # (what spidiag printed, differently from the wire; the word the
        # one differs: line must hold)
        cases = [
            (dict(mode=RUN.mode ^ 0x1), 'CPHA'),
            (dict(mode=RUN.mode ^ 0x2), 'CPOL'),
            (dict(mode=RUN.mode ^ 0x4), 'CS_HIGH'),
            (dict(mode=RUN.mode ^ 0x8, lsb=True), 'LSB_FIRST'),
            (dict(bits=16), 'bits'),
            (dict(max_hz=RUN.clock_hz // 2), 'Hz'),
            (dict(max_hz=RUN.clock_hz - RUN.clock_hz // 10), 'Hz'),
            (dict(response=other), 'response'),
            (dict(response=RUN.response[:2]), 'response'),
            (dict(read=bytes([0x01, 0x02, 0x03, 0x05])), 'read'),
            (dict(read=bytes([0x01, 0x02])), 'read'),
            (dict(read=bytes([0xff, 0x02, 0x03, 0x04])), 'read'),
        ]
        for fields, word in cases:
            for fmt in ('vcd', 'sr', 'csv'):
                with self.subTest(fmt=fmt, **{k: v.hex() if isinstance(v, bytes) else v for k, v in fields.items()}):
                    result = self.check(RUN, capture_gen.spidiag_output(RUN, **fields), fmt)
                    self.assertEqual(result.status, 1, repr(result))
                    differs = prefixed(result.lines, 'differs:')
                    self.assertGreaterEqual(len(differs), 1, repr(result))
                    if 'mode' in fields:        # one bit: one field
                        self.assertEqual(len(differs), 1, repr(result))
                    for line in differs:
                        self.assertIn(word, line, repr(result))

    def test_cpol_differs_in_spidiag_words(self):
        result = self.check(RUN, capture_gen.spidiag_output(RUN, mode=RUN.mode & ~0x2))
        self.assertIn('differs: spidev says CPOL 0, the wire shows CPOL 1', result.lines, repr(result))

    def test_chip_select_let_go_between_command_and_response(self):
        # The wire's fault: 0xaa in one selection, the response in the
        # next; spidiag printed what the device sent all the same.
        run = dataclasses.replace(RUN, split_command=True)
        for fmt in ('vcd', 'sr', 'csv'):
            with self.subTest(fmt=fmt):
                result = self.check(run, capture_gen.spidiag_output(run), fmt)
                self.assertEqual(result.status, 1, repr(result))
                self.assertTrue(any('command' in line for line in prefixed(result.lines, 'differs:')),
                                repr(result))

    def test_miso_not_wired_cannot_tell_the_bytes(self):
        run = dataclasses.replace(RUN, miso=False)
        for fmt in ('vcd', 'sr', 'csv', 'saleae'):
            with self.subTest(fmt=fmt):
                result = self.check(run, capture_gen.spidiag_output(run), fmt)
                self.assertEqual(result.status, 0, repr(result))
                self.assertEqual(prefixed(result.lines, 'differs:'), [], repr(result))
                cannot = prefixed(result.lines, 'cannot tell:')
                self.assertTrue(any('response' in line for line in cannot), repr(result))
                self.assertTrue(any('read' in line for line in cannot), repr(result))

    def test_no_real_times_cannot_tell_the_rate(self):
        result = self.check(RUN, capture_gen.spidiag_output(RUN), 'vcd-ticks')
        self.assertEqual(result.status, 0, repr(result))
        self.assertEqual(prefixed(result.lines, 'differs:'), [], repr(result))
        self.assertTrue(any('rate' in line for line in prefixed(result.lines, 'cannot tell:')), repr(result))
        self.assertOnlySame(result, 'ticks', cannot=('Hz',))

    def test_sixteen_bit_run_without_the_command(self):
        # spidev refused -m; its error line stands in the file and is
        # ignored. No 0xaa: the bit order cannot be told.
        run = Run(bits=16, command=False, cpha=1, read=bytes([0x34, 0x12, 0xcd, 0xab]), word_gap=2)
        result = self.check(run, capture_gen.spidiag_output(run))
        self.assertEqual(result.status, 0, repr(result))
        self.assertEqual(prefixed(result.lines, 'differs:'), [], repr(result))
        self.assertTrue(any('bits per word' in line for line in prefixed(result.lines, 'same:')), repr(result))
        self.assertTrue(any('read' in line for line in prefixed(result.lines, 'same:')), repr(result))

    def test_nothing_to_compare(self):
        for text in (b'', b'$ spidiag /dev/spidev0.0\nopen: No such file or directory\n', b'\x00' * 100,
                     b'hello\n' * 1000):
            with self.subTest(text=text[:40]):
                self.assertFails(self.check(RUN, text), 'expect %r' % text[:40])

    def test_expect_file_unreadable(self):
        capture = wirerun.write('run.sr', capture_gen.sr(RUN))
        for path in ('no-such-file.txt', '.'):
            with self.subTest(path=path):
                self.assertFails(wirerun.run(['--expect', path, capture.name]), path)


class Usage(wirerun.WireCase):
    def setUp(self):
        self.capture = wirerun.write('run.sr', capture_gen.sr(RUN)).name

    def test_help(self):
        for option in ('-h', '--help'):
            with self.subTest(option=option):
                result = wirerun.run([option])
                self.assertEqual(result.status, 0, repr(result))
                self.assertEqual(result.stderr, b'', repr(result))
                for word in ('usage', '--cs', '--clk', '--mosi', '--miso', '--expect', 'CAPTURE'):
                    self.assertIn(word, result.stdout.decode(), repr(result))

    def test_bad_usage(self):
        for args in ([], [self.capture, self.capture], ['--nonsense', self.capture], ['-x', self.capture],
                     [self.capture, '--cs'], [self.capture, '--expect'], ['--clk'], ['--expect', 'run.txt'],
                     ['--mosi']):
            with self.subTest(args=args):
                result = wirerun.run(args)
                self.assertBounded(result, repr(args))
                self.assertEqual(result.status, 2, repr(result))
                self.assertEqual(result.stdout, b'', repr(result))
                self.assertEqual(len(result.err_lines), 1, repr(result))

    def test_capture_unreadable(self):
        for path in ('no-such.sr', '.', '/'):
            with self.subTest(path=path):
                self.assertFails(wirerun.run([path]), path)


if __name__ == '__main__':
    wirerun.main()

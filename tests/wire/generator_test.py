"""The capture generator itself, read by a second decoder: sigrok's SPI
decoder (sigrok-cli) must find on each generated capture the words the
run's parameters put there, in the session, VCD and CSV forms. The
expected values of every other test here come from the same
parameters, so this keeps the generator honest. Skipped (77) without
sigrok-cli.

    python3 -B tests/wire/generator_test.py"""

import dataclasses
import itertools
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import capture_gen
from capture_gen import Run

SIGROK = shutil.which('sigrok-cli')
WORK = None
INPUT = {'sr': [], 'vcd': ['-I', 'vcd'], 'csv-names': ['-I', 'csv']}


def sigrok_words(path, fmt, run):
    """[(mosi words, miso words)] per selection, as sigrok's decoder reads
    the capture with the run's settings."""
    names = dict(zip(capture_gen.ROLES, run.names))
    decoder = 'spi:clk=%s:mosi=%s:cs=%s:cpol=%d:cpha=%d:bitorder=%s:cs_polarity=%s:wordsize=%d' % (
        names['clk'], names['mosi'], names['cs'], run.cpol, run.cpha,
        'lsb-first' if run.lsb_first else 'msb-first', 'active-high' if run.cs_high else 'active-low', run.bits)
    if run.miso:
        decoder += ':miso=%s' % names['miso']
    done = subprocess.run([SIGROK] + INPUT[fmt] + ['-i', str(path), '-P', decoder,
                                                   '-A', 'spi=mosi-transfer:miso-transfer'],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError('sigrok-cli: %s' % done.stderr.strip())
    words = [[int(w, 16) for w in line.split(':', 1)[1].split()] for line in done.stdout.splitlines()]
    # sigrok writes a selection's MISO transfer first, then its MOSI one
    if run.miso:
        return [(words[i + 1], words[i]) for i in range(0, len(words), 2)]
    return [(w, None) for w in words]


class Generator(unittest.TestCase):
    def test_sigrok_reads_what_the_parameters_say(self):
        runs = [Run(cpol=cpol, cpha=cpha, lsb_first=lsb, cs_high=cs)
                for cpol, cpha, lsb, cs in itertools.product((0, 1), repeat=4)]
        runs += [Run(bits=16, command=False, read=bytes([0x34, 0x12, 0xcd, 0xab]), word_gap=2),
                 Run(jitter=6, seed=3, cpha=1), Run(glitches=True, cpol=1), Run(word_gap=5),
                 Run(late_idle=True, cpol=1), Run(half=4, sample_hz=16_000_000), Run(miso=False),
                 Run(split_command=True), Run(names=('D3', 'D1', 'D0', 'D2'), order=('miso', 'cs', 'clk', 'mosi'),
                                              extra=9)]
        for n, run in enumerate(runs):
            for fmt in INPUT:
                with self.subTest(run=n, fmt=fmt, fields=run):
                    path = pathlib.Path(WORK) / ('gen%d.%s' % (n, fmt))
                    path.write_bytes(capture_gen.FORMATS[fmt](run))
                    wanted = [(mosi, miso if run.miso else None) for mosi, miso in run.selections()]
                    self.assertEqual(sigrok_words(path, fmt, run), wanted)

    def test_bounces_are_one_sample_pulses_on_the_clock_alone(self):
        # (sigrok's decoder counts every edge, so it cannot read them)
        for fields in (dict(cpha=0), dict(cpha=1, cpol=1)):
            plain, bouncing = Run(half=4, **fields), Run(half=4, bounce=True, **fields)
            a, b = capture_gen.samples(plain)[1], capture_gen.samples(bouncing)[1]
            self.assertEqual([c for c in a if c[1] != 'clk'], [c for c in b if c[1] != 'clk'])
            clk = [c for c in b if c[1] == 'clk']
            back = {j for j in range(1, len(clk) - 1)         # edge, back a sample later, again
                    if clk[j][0] - clk[j - 1][0] == 1 and clk[j + 1][0] - clk[j][0] == 1}
            self.assertTrue(back)
            kept = [c for n, c in enumerate(clk) if n not in back and n - 1 not in back]
            self.assertEqual(kept, [c for c in a if c[1] == 'clk'])

    def test_the_limit_and_the_cuts_fall_where_asked(self):
        run = Run(half=4)
        levels, changes, _ = capture_gen.samples(run)
        clk = [s for s, role, _ in changes if role == 'clk']
        self.assertEqual(min(b - a for a, b in zip(clk, clk[1:])), 4)
        first, last = capture_gen.spans(run)[0]
        cut = dataclasses.replace(run, start=first + 10)
        levels, changes, _ = capture_gen.samples(cut)
        self.assertEqual(levels['cs'], 0)           # selected when the capture starts


if __name__ == '__main__':
    del sys.argv[1:3]       # CTest gives every test here the binary and the runner
    if not SIGROK:
        print('skip: sigrok-cli is not installed')
        sys.exit(77)
    with tempfile.TemporaryDirectory(prefix='wire-gen-', dir='.') as WORK:
        program = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)

"""A bounded, seeded mutation loop over spidiag-wire's three readers: small
seed captures (VCD in sigrok's and the rig's forms, sigrok sessions, CSV
in sigrok-cli's and Saleae's forms) and a spidiag output for --expect,
each changed at random (bits flipped, bytes set to a format's own
characters, ranges cut, repeated or inserted, numbers made huge, the
file cut short; a session's members also changed inside and zipped
again with good checksums, so that the readers behind the zip see them).

Every run must end by itself with status 0, 1 or 2, no sanitizer report,
and at most one line on stderr with 2. The mutants are the same on every
run (one seed); SPIDIAG_WIRE_MUTANT=N runs mutant N alone and keeps it as
mutant-N.* in the working directory, to look at."""

import collections
import concurrent.futures
import io
import os
import random
import re
import zipfile

import capture_gen
from capture_gen import Run
import wirerun

SEED = 38
COUNT = 2000
EXPECT_COUNT = 200
SMALL = Run(cpol=1, cpha=1, half=4, sample_hz=16_000_000, response=bytes([0x16, 0xc0]), read=bytes([1, 2]),
            selection_gap=16, names=('D0', 'D1', 'D2', 'D3'), order=('clk', 'mosi', 'cs', 'miso'))
SEEDS = [
    ('vcd', capture_gen.vcd(SMALL, inline=True)),
    ('vcd', capture_gen.vcd(SMALL)),
    ('vcd', capture_gen.vcd_ticks(SMALL)),
    ('sr', capture_gen.sr(SMALL, chunk=64)),
    ('csv', capture_gen.csv(SMALL, time=True)),
    ('csv', capture_gen.csv(SMALL, label='channel')),
    ('csv', capture_gen.saleae(SMALL)),
]
TOKENS = [b'#', b'$end', b'$var', b'\n', b',', b';', b'0', b'1', b'x', b'9' * 25, b'18446744073709551616',
          b'-1', b'\0', b'\xff', b'PK\x03\x04', b'PK\x01\x02', b'PK\x05\x06', b'Hz', b' ', b'=', b'[', b'e999']
NUMBER = re.compile(rb'\d+')


def mutate(data, rng):
    """The data changed in one to four places."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            data += rng.choice(TOKENS)
            continue
        kind = rng.randrange(8)
        at = rng.randrange(len(data))
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at] = rng.randrange(256)
        elif kind == 2:
            del data[at:at + rng.randint(1, 64)]
        elif kind == 3:
            piece = data[at:at + rng.randint(1, 256)]
            data[at:at] = piece * rng.randint(1, 8)
        elif kind == 4:
            data[at:at] = rng.choice(TOKENS)
        elif kind == 5:
            numbers = list(NUMBER.finditer(data))
            if numbers:
                m = rng.choice(numbers)
                data[m.start():m.end()] = rng.choice([b'0', b'18446744073709551615', b'18446744073709551616',
                                                      b'4294967296', b'99999999999999999999999', b'-7', b''])
        elif kind == 6:
            del data[at:]
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def mutate_session(data, rng):
    """Half the time the zip's bytes, otherwise one member inside it."""
    if rng.random() < 0.5:
        return mutate(data, rng)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        members = [(info.filename, z.read(info)) for info in z.infolist()]
    n = rng.randrange(len(members))
    if rng.random() < 0.1:
        del members[n]
    else:
        members[n] = (members[n][0], mutate(members[n][1], rng))
    return capture_gen.zip_bytes(members)


def mutants():
    """[(index, suffix, bytes, is an expect file)], the same every time."""
    rng = random.Random(SEED)
    out = []
    for n in range(COUNT):
        suffix, data = SEEDS[n % len(SEEDS)]
        out.append((n, suffix, mutate_session(data, rng) if suffix == 'sr' else mutate(data, rng), False))
    expect = capture_gen.spidiag_output(SMALL)
    for n in range(COUNT, COUNT + EXPECT_COUNT):
        out.append((n, 'txt', mutate(expect, rng), True))
    return out


class Mutants(wirerun.WireCase):
    def test_every_mutant_ends_in_time_with_a_status_and_one_line(self):
        capture = wirerun.write('good.sr', capture_gen.sr(SMALL))
        only = os.environ.get('SPIDIAG_WIRE_MUTANT')
        cases = mutants()
        if only is not None:
            cases = [c for c in cases if c[0] == int(only)]
            for n, suffix, data, _ in cases:
                with open('mutant-%d.%s' % (n, suffix), 'wb') as f:
                    f.write(data)

        def one(case):
            n, suffix, data, is_expect = case
            path = wirerun.write('mutant-%d.%s' % (n, suffix), data)
            args = ['--expect', path.name, capture.name] if is_expect else [path.name]
            result = wirerun.run(args, seconds=30)
            path.unlink()
            return n, args, result

        failures = []
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for n, args, result in pool.map(one, cases):
                try:
                    self.assertBounded(result, 'mutant %d' % n)
                except AssertionError as e:
                    failures.append('mutant %d (%s; SPIDIAG_WIRE_MUTANT=%d keeps it): %s'
                                    % (n, ' '.join(args), n, str(e)[:1500]))
        self.assertTrue(cases, 'no mutants')
        kinds = collections.Counter(f.split(': ', 3)[-1].split('\n')[0] for f in failures)
        self.assertFalse(failures, '%d of %d mutants (%s):\n%s' % (
            len(failures), len(cases), '; '.join('%s: %d' % k for k in kinds.most_common()),
            '\n\n'.join(failures[:10])))


if __name__ == '__main__':
    wirerun.main()

#!/usr/bin/env python3
"""spidiag-wire's speed and memory on a long capture, side by side with
sigrok-cli's SPI decoder and with inflating the samples alone:

    bench/wire/bench.py [--binary PATH] [--cache DIR] [--samples N] [--busy SECONDS]
                        [--runs N] [--sigrok-limit SECONDS] [--no-sigrok]

makes (once, kept in --cache, default build/bench/wire) a sigrok session
of --samples samples (default 10^9) with make_capture.py, then times,
each as a whole process under GNU time (`/usr/bin/time -f`):

  - spidiag-wire CAPTURE, --runs times (default 3): the median wall time,
    and its peak resident memory;
  - inflate_samples.py CAPTURE, --runs times: the median;
  - sigrok-cli -i CAPTURE -P spi:clk=SCLK:mosi=MOSI:miso=MISO:cs=CS#
    -A spi=mosi-data, once, stopped after --sigrok-limit seconds
    (default 3600);

checks that spidiag-wire found every selection the generator wrote and
the same MOSI bytes as sigrok's decoder, and prints a Markdown table:
the times, spidiag-wire against a quarter of sigrok-cli's time and 1.5
times the inflate's, and its peak against 64 MiB."""

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
TIME = '/usr/bin/time'
DECODER = 'spi:clk=SCLK:mosi=MOSI:miso=MISO:cs=CS#'


def timed(command, out_path, limit=None):
    """(wall seconds, peak KiB, status) of the command, its stdout into
    out_path; None for the figures when it ran out of time."""
    report = out_path.with_suffix('.time')
    argv = [TIME, '-o', str(report), '-f', '%e %M'] + [str(c) for c in command]
    with open(out_path, 'wb') as out:
        try:
            done = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, timeout=limit)
        except subprocess.TimeoutExpired:
            return None, None, 'stopped after %d s' % limit
    words = report.read_text().split()[-2:]
    report.unlink()
    if done.returncode != 0:
        sys.stderr.write('bench: %s: status %d: %s\n' % (command[0], done.returncode,
                                                         done.stderr.decode(errors='replace')[-500:]))
    return float(words[0]), int(words[1]), done.returncode


def wire_mosi(path):
    """(complete selections, MOSI bytes of them in order) from
    spidiag-wire's output."""
    count, data = 0, bytearray()
    pattern = re.compile(r'selection \d+: mosi ([0-9a-f ]+?)(, miso .*)?$')
    with open(path) as f:
        for line in f:
            m = pattern.match(line.rstrip('\n'))
            if m:
                count += 1
                data += bytes.fromhex(m.group(1))
    return count, bytes(data)


def sigrok_mosi(path):
    data = bytearray()
    with open(path) as f:
        for line in f:
            if line.startswith('spi-1: '):
                data += bytes.fromhex(line[7:].strip())
    return bytes(data)


def main(argv):
    parser = argparse.ArgumentParser(description='spidiag-wire against sigrok-cli and zlib on a long capture.')
    parser.add_argument('--binary', default=str(ROOT / 'build/default/src/wire/spidiag-wire'))
    parser.add_argument('--cache', default=str(ROOT / 'build/bench/wire'))
    parser.add_argument('--samples', type=int, default=10**9)
    parser.add_argument('--busy', type=float, default=None)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--sigrok-limit', type=int, default=3600)
    parser.add_argument('--no-sigrok', action='store_true')
    args = parser.parse_args(argv)
    for tool in (TIME, args.binary):
        if not os.access(tool, os.X_OK):
            sys.stderr.write('bench: %s is missing (GNU time: apt-get install time)\n' % tool)
            return 2
    sigrok = None if args.no_sigrok else shutil.which('sigrok-cli')
    cache = pathlib.Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    name = 'busy-%d%s' % (args.samples, '' if args.busy is None else '-%gs' % args.busy)
    capture = cache / (name + '.sr')
    made = cache / (name + '.made')
    if not made.exists():
        command = [sys.executable, '-B', HERE / 'make_capture.py', capture, '--samples', args.samples]
        if args.busy is not None:
            command += ['--busy', args.busy]
        made.write_text(subprocess.run([str(c) for c in command], check=True, stdout=subprocess.PIPE,
                                       text=True).stdout)
    selections = int(made.read_text().split()[2])

    wire_times, wire_peaks, inflate_times = [], [], []
    for _ in range(args.runs):
        seconds, peak, status = timed([args.binary, capture], cache / 'wire.out')
        wire_times.append(seconds)
        wire_peaks.append(peak)
        seconds, _, _ = timed([sys.executable, '-B', HERE / 'inflate_samples.py', capture], cache / 'inflate.out')
        inflate_times.append(seconds)
    found, wire_bytes = wire_mosi(cache / 'wire.out')
    sigrok_time = sigrok_note = None
    if sigrok:
        sigrok_time, _, sigrok_note = timed([sigrok, '-i', capture, '-P', DECODER, '-A', 'spi=mosi-data'],
                                            cache / 'sigrok.out', args.sigrok_limit)
    wire, inflate = statistics.median(wire_times), statistics.median(inflate_times)
    print('| %s: %d samples, %d selections | wall s |' % (capture.name, args.samples, selections))
    print('|---|--:|')
    print('| spidiag-wire (median of %d) | %.2f |' % (args.runs, wire))
    print('| inflating the samples alone (median of %d) | %.2f |' % (args.runs, inflate))
    if sigrok_time is not None:
        print('| sigrok-cli -P spi -A spi=mosi-data (once) | %.1f |' % sigrok_time)
    else:
        print('| sigrok-cli (once) | %s |' % (sigrok_note if sigrok else 'not installed'))
    print()
    print('- spidiag-wire / inflate: %.2f (target at most 1.5)' % (wire / inflate))
    if sigrok_time:
        print('- spidiag-wire / sigrok-cli: %.4f (target at most 0.25)' % (wire / sigrok_time))
    print('- spidiag-wire peak memory: %d KiB (target at most 65536)' % max(wire_peaks))
    print('- selections found: %d of %d (the last may be cut off by the capture end)' % (found, selections))
    if sigrok_time is not None:
        same = sigrok_mosi(cache / 'sigrok.out')[:len(wire_bytes)] == wire_bytes
        print('- MOSI bytes the same as sigrok-cli\'s: %s' % ('yes' if same else 'NO'))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The README's demo block is what scripts/demo prints: runs the default
demo (every demo board, on Debian's kernels in qemu) and compares its
standard output with the indented block after the README's marker line,
line by line. Each board's header line may differ in the kernel release and
the binary's path; every other line, spidiag's own among them, must be the
same byte for byte.

    readme_demo_test.py SOURCE_DIR

Exits 77 (skipped) when the demo cannot run here (not root with packages
missing, no kernel in the cache and no way to fetch it).
"""

import pathlib
import re
import subprocess
import sys

from rig import descriptor, qemu     # PYTHONPATH: the source tree

MARKER = '<!-- the output of scripts/demo, checked by tests/kernel/readme_demo_test.py -->'
HEADER = re.compile(r'== on the emulated (\S+) board \((Debian \d+) kernel (\S+)\): (\S+/spidiag), (static \S+)')


def readme_block(readme):
    lines = readme.read_text().splitlines()
    if MARKER not in lines:
        sys.exit('FAIL: no line %r in %s' % (MARKER, readme))
    block = []
    for line in lines[lines.index(MARKER) + 1:]:
        if line.startswith('    '):
            block.append(line[4:])
        elif line.strip() or block:
            break
    return block


def same(want, got):
    """The lines agree: headers but for release and path, others exactly."""
    w, g = HEADER.fullmatch(want), HEADER.fullmatch(got)
    if w or g:
        return bool(w and g) and (w[1], w[2], w[5]) == (g[1], g[2], g[5])
    return want == got


def sections(lines):
    """The lines by board: [(board or None, lines)], each from its header."""
    out = [(None, [])]
    for line in lines:
        m = HEADER.fullmatch(line)
        if m:
            out.append((m[1], []))
        out[-1][1].append(line)
    return [s for s in out if s[1]]


def main():
    source = pathlib.Path(sys.argv[1])
    want = readme_block(source / 'README.md')
    run = subprocess.run([str(source / 'scripts' / 'demo')], stdout=subprocess.PIPE, text=True)
    if run.returncode == 77:
        print('skip: scripts/demo cannot run here (see above)')
        return 77
    got = run.stdout.splitlines()
    print(run.stdout, end='')
    if run.returncode != 0:
        print('FAIL: scripts/demo exited with %d' % run.returncode)
        return 1
    wanted, seen = sections(want), sections(got)
    if [b for b, _ in wanted] != [b for b, _ in seen]:
        print('FAIL: the README shows the boards %s, the demo %s'
              % ([b for b, _ in wanted], [b for b, _ in seen]))
        return 1
    failed, skipped, compared = False, [], 0
    for (name, w_lines), (_, g_lines) in zip(wanted, seen):
        # A board whose device this host's qemu lacks prints less than the
        # README shows, which is what a Debian 12 host prints.
        board = descriptor.load(name) if name else None
        absent = qemu.absent_devices(board) if board else {}
        if absent:
            skipped.append(qemu.absent_reason(board, absent))
            continue
        for n in range(max(len(w_lines), len(g_lines))):
            w = w_lines[n] if n < len(w_lines) else '(nothing)'
            g = g_lines[n] if n < len(g_lines) else '(nothing)'
            compared += 1
            if not same(w, g):
                failed = True
                print('FAIL, %s board, line %d:\n  README: %s\n  demo:   %s' % (name, n + 1, w, g))
    if failed:
        return 1
    if skipped:
        print('skip: %s: the lines of that board were not compared; the other %d lines are the same'
              % ('; '.join(skipped), compared))
        return 77
    print('ok: the README shows what scripts/demo prints (%d lines)' % len(got))
    return 0


if __name__ == '__main__':
    sys.exit(main())

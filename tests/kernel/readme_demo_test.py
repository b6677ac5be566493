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
    failed = False
    for n in range(max(len(want), len(got))):
        w = want[n] if n < len(want) else '(nothing)'
        g = got[n] if n < len(got) else '(nothing)'
        if not same(w, g):
            failed = True
            print('FAIL line %d:\n  README: %s\n  demo:   %s' % (n + 1, w, g))
    if failed:
        return 1
    print('ok: the README shows what scripts/demo prints (%d lines)' % len(got))
    return 0


if __name__ == '__main__':
    sys.exit(main())

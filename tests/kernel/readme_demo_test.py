#!/usr/bin/env python3
"""The README's demo block is what scripts/demo prints: the default demo
runs every demo board's commands on its first kernel line with its first
build, and the kernel test of that board, kernel line and build runs the
same commands in its boot and writes what the demo shows of them
(WORK/kernel.BOARD.LINE/demo.txt, rig/demo.py's own rendering). This
compares those, board by board, with the indented block after the README's
marker line, line by line. Each board's header line may differ in the kernel
release and the binary's path; every other line, spidiag's own among them,
must be the same byte for byte.

    readme_demo_test.py SOURCE_DIR WORK_DIR

Exits 77 (skipped) when a demo board's kernel test wrote nothing here (it
was skipped), or when the qemu it ran on lacks a device the demo uses.
"""

import pathlib
import re
import sys

from rig import descriptor     # PYTHONPATH: the source tree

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


def test_name(board):
    """The kernel test that runs the board's demo commands."""
    return next(board.test_name(line, arch) for line in board.kernels for arch in board.spidiag
                if board.runs_demo(line, arch))


def main():
    source, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    want = readme_block(source / 'README.md')
    boards = [b for b in descriptor.all_boards() if b.demo]
    got = []
    for board in boards:
        path = work / test_name(board) / 'demo.txt'
        if not path.is_file():
            print('skip: %s wrote no %s: it did not run here' % (test_name(board), path))
            return 77
        got += path.read_text().splitlines()
    print('\n'.join(got))
    wanted, seen = sections(want), sections(got)
    if [b for b, _ in wanted] != [b for b, _ in seen]:
        print('FAIL: the README shows the boards %s, the demo %s'
              % ([b for b, _ in wanted], [b for b, _ in seen]))
        return 1
    failed, skipped, compared = False, [], 0
    for (name, w_lines), (_, g_lines) in zip(wanted, seen):
        # A board whose device the qemu here lacks shows less than the
        # README (the kernel test says why in demo.absent).
        absent = work / test_name(descriptor.load(name)) / 'demo.absent' if name else None
        if absent and absent.is_file():
            skipped.append(absent.read_text().strip())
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

#!/usr/bin/env python3
"""Try spidiag without hardware: build the static binaries, boot the
emulated boards (rig/board.py: Debian's own kernels in qemu) and run spidiag
there. scripts/demo installs what this needs, then runs it.

    demo.py                           every board with demo commands in its
                                      descriptor, on its first kernel line,
                                      side by side; then what the values mean
    demo.py [--board B] ARGS...       spidiag ARGS on one board (arm64 by
                                      default)
    demo.py --kernel LINE ...         on that kernel line (e.g. trixie)
    demo.py --build ARCH ...          with that build (e.g. armhf on arm64)
    demo.py --vcd DIR ...             also the wire of each command n on a
                                      GPIO board, as DIR/n.vcd (rig/wire.py)

The demo's options come first; the words after them are spidiag's.

Shows each command with what it printed on stdout and stderr, and its exit
status when not 0; exits with the status of the last command.
"""

import argparse
import concurrent.futures
import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import board as boards  # noqa: E402
import devices  # noqa: E402
import elf  # noqa: E402
import wire  # noqa: E402

REPO = boards.REPO
USAGE = 'usage: demo [--board B] [--kernel LINE] [--build ARCH] [--vcd DIR] [SPIDIAG ARGS]'


def build(arch):
    """Build the preset ARCH-static (incrementally: the board always gets
    the binary of the current sources); its binary's path."""
    preset = arch + '-static'
    steps = [['cmake', '--build', '--preset', preset, '-j', '2']]
    if not (REPO / 'build' / preset / 'CMakeCache.txt').is_file():
        steps.insert(0, ['cmake', '--preset', preset])
    for step in steps:
        run = subprocess.run(step, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            raise SystemExit('%sdemo: the %s build failed' % (run.stdout, preset))
    return boards.static_build(arch)


def quote(arg):
    """The argument for the guest's shell."""
    if arg and all(c.isalnum() or c in '_./=:,+-' for c in arg):
        return arg
    return "'" + arg.replace("'", "'\\''") + "'"


def mode_names(node):
    return ', '.join('%s 0x%x' % (flag.upper().replace('-', '_'), boards.MODE_FLAGS[flag][0])
                     for flag in sorted(node.mode, key=lambda f: boards.MODE_FLAGS[f][0]))


def meanings(board, commands):
    """One line for each thing worth saying about the nodes the commands
    use: a mode with flags set, decoded; what the bytes that came back
    mean."""
    lines = []
    absent = boards.absent_devices(board)
    for node in board.nodes:
        used = [c for c in commands if node.path in c.split() and node.path not in absent]
        if not used:
            continue
        if node.mode:
            lines.append('(mode 0x%x of %s: %s)' % (node.mode_value, node.path, mode_names(node)))
        if any(w in ('-m', '-r') or w.startswith(('-m', '-r')) for c in used for w in c.split()):
            lines.append('(%s)' % devices.model(node).explain(node))
    return lines


def runnable(board, commands):
    """The commands this host can run on the board: not those on a node
    whose device its qemu lacks."""
    absent = boards.absent_devices(board)
    return [c for c in commands if not any(path in c.split() for path in absent)], absent


def show(board, line, binary, commands, result):
    try:
        shown = binary.relative_to(REPO)
    except ValueError:
        shown = binary
    print('== on the emulated %s board (%s kernel %s): %s, %s'
          % (board.name, line.debian, result.release, shown, elf.summary(binary)), flush=True)
    status = 0
    ran, absent = runnable(board, commands)
    results = iter(result.results)
    for command in commands:
        print('$ ' + command, flush=True)
        if command not in ran:
            print('(not run: %s)' % boards.absent_reason(board, absent), flush=True)
            continue
        got = next(results)
        if got is None:
            print('(no result on the console)', flush=True)
            status = 1
            continue
        sys.stdout.buffer.write(got.stdout)
        sys.stdout.flush()
        sys.stderr.buffer.write(got.stderr)
        sys.stderr.flush()
        if got.status:
            print('(exit status %d)' % got.status, flush=True)
        status = got.status
    return status


def main():
    # The demo's own options come first; every word from the first other
    # one on is spidiag's, -h included.
    args = argparse.Namespace(board=None, kernel=None, build=None, vcd=None)
    words = sys.argv[1:]
    while words and words[0] in ('--board', '--kernel', '--build', '--vcd'):
        if len(words) < 2:
            sys.exit(USAGE)
        setattr(args, words[0][2:], words[1])
        words = words[2:]
    if words[:1] == ['--help']:
        print(__doc__)
        return 0
    spidiag_args = words
    args.vcd = pathlib.Path(args.vcd).resolve() if args.vcd else None
    if any('\n' in a for a in spidiag_args):
        sys.exit('demo: an argument with a newline cannot be passed to the board')

    if spidiag_args:
        chosen = [boards.load(args.board or 'arm64')]
    elif args.board:
        chosen = [boards.load(args.board)]
    else:
        chosen = [b for b in boards.all_boards() if b.demo]
    if args.vcd and not all(b.gpio for b in chosen):
        sys.exit('demo: --vcd works on a board with a GPIO bus (%s)'
                 % ', '.join(b.name for b in boards.all_boards() if b.gpio))

    jobs, shown = [], []
    archs = [args.build or board.spidiag[0] for board in chosen]
    # The builds side by side: mostly cmake finding them up to date.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(archs)) as pool:
        binaries = dict(zip(archs, pool.map(build, archs)))
    work = pathlib.Path(tempfile.mkdtemp(prefix='spidiag-demo.'))
    try:
        for board, arch in zip(chosen, archs):
            line = board.line(args.kernel) if args.kernel else board.kernels[0]
            binary = binaries[arch]
            commands = (['spidiag ' + ' '.join(quote(a) for a in spidiag_args)] if spidiag_args
                        else list(board.demo))
            jobs.append(dict(board=board, line=line, programs={'spidiag': binary},
                             commands=runnable(board, commands)[0], work=work / board.name, wire=bool(args.vcd)))
            shown.append((board, line, binary, commands))
        results = boards.boot_all(jobs)
        status = 0
        for (board, line, binary, commands), result in zip(shown, results):
            if isinstance(result, Exception):
                print('demo: %s' % result, file=sys.stderr)
                return 1
            if args.vcd:
                pieces = wire.split_commands(board, wire.read_changes(board, result.wire))
                for path in wire.write_vcds(board, pieces, args.vcd, commands):
                    print('== the wire: %s' % path)
            status = show(board, line, binary, commands, result)
            if not spidiag_args:
                for text in meanings(board, commands):
                    print(text)
        return status
    except boards.Unavailable as e:
        print('demo: %s' % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())

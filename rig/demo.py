"""Try spidiag without hardware: build the static binaries, boot the
emulated boards (Debian's own kernels in qemu) and run spidiag there.
scripts/demo installs what this needs, then runs it.

    demo                              every board with demo commands in its
                                      descriptor, on its first kernel line,
                                      side by side; then what the values mean
    demo [--board B] ARGS...          spidiag ARGS on one board (arm64 by
                                      default)
    demo --kernel LINE ...            on that kernel line (e.g. trixie)
    demo --build ARCH ...             with that build (e.g. armhf on arm64)
    demo --vcd DIR ...                also the wire of each command n on a
                                      GPIO board, as DIR/n.vcd (rig/vcd.py:
                                      the order of the level changes, no
                                      real times), and what spidiag printed
                                      as DIR/n.txt, with the spidiag-wire
                                      command that checks one against the
                                      other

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

from . import REPO, boot, builds, descriptor, devices, devicetree, elf, kernel, progress, qemu, vcd

USAGE = 'usage: demo [--board B] [--kernel LINE] [--build ARCH] [--vcd DIR] [SPIDIAG ARGS]'


def build(arch):
    """Build the preset ARCH-static with scripts/build (incrementally: the
    board always gets the binary of the current sources; one build of a
    directory at a time, whoever else builds it); its binary's path."""
    preset = builds.preset(arch)
    run = subprocess.run([str(REPO / 'scripts' / 'build'), '-j', '2', preset], cwd=REPO,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise SystemExit('%sdemo: the %s build failed' % (run.stdout, preset))
    return builds.static_build(arch)


def quote(arg):
    """The argument for the guest's shell."""
    if arg and all(c.isalnum() or c in '_./=:,+-' for c in arg):
        return arg
    return "'" + arg.replace("'", "'\\''") + "'"


def mode_names(node):
    return ', '.join('%s 0x%x' % (flag.upper().replace('-', '_'), descriptor.MODE_FLAGS[flag][0])
                     for flag in sorted(node.mode, key=lambda f: descriptor.MODE_FLAGS[f][0]))


def meanings(board, commands, absent):
    """One line for each thing worth saying about the nodes the commands
    use (but those whose device is absent): a mode with flags set,
    decoded; what the bytes that came back mean."""
    lines = []
    for node in board.nodes:
        used = [c for c in commands if node.used_by(c) and node.path not in absent]
        if not used:
            continue
        if node.mode:
            lines.append('(mode 0x%x of %s: %s)' % (node.mode_value, node.path, mode_names(node)))
        if any(w in ('-m', '-r') or w.startswith(('-m', '-r')) for c in used for w in c.split()):
            lines.append('(%s)' % devices.model(node).explain(node))
    return lines


def runnable(board, commands, absent):
    """The commands this host can run on the board: not those on a node
    whose device its qemu lacks (absent: qemu.absent_devices)."""
    return [c for c in commands if not any(board.node(path).used_by(c) for path in absent)]


def render(board, line, binary, commands, release, results, explain, absent=None, emu=None):
    """What the demo shows of the commands' results on a board, as
    (stream, bytes) in order (stream 1 stdout, 2 stderr), and the status
    of the last command. results: those of the commands that ran here, on
    the qemu emu, which lacks the devices of the nodes in absent. explain:
    end with what the values mean."""
    absent = absent or {}
    try:
        shown = binary.relative_to(REPO)
    except ValueError:
        shown = binary
    out = [(1, ('== on the emulated %s board (%s kernel %s): %s, %s\n'
                % (board.name, line.debian, release, shown, elf.summary(binary))).encode())]
    status = 0
    ran = runnable(board, commands, absent)
    results = iter(results)
    for command in commands:
        out.append((1, ('$ %s\n' % command).encode()))
        if command not in ran:
            out.append((1, ('(not run: %s)\n' % qemu.absent_reason(emu, absent)).encode()))
            continue
        got = next(results, None)
        if got is None:
            out.append((1, b'(no result on the console)\n'))
            status = 1
            continue
        out += [(1, got.stdout), (2, got.stderr)]
        if got.status:
            out.append((1, b'(exit status %d)\n' % got.status))
        status = got.status
    if explain:
        out += [(1, ('%s\n' % text).encode()) for text in meanings(board, commands, absent)]
    return out, status


def write_wires(board, commands, result, directory):
    """The wire of each command n as DIR/n.vcd, what spidiag printed as
    DIR/n.txt; say where, and how spidiag-wire checks the one against the
    other (the capture holds every chip select of the bus: --cs names the
    command's)."""
    pieces = vcd.split_commands(board, vcd.read_changes(board, result.wire))
    for n, (path, command, got) in enumerate(zip(vcd.write_vcds(board, pieces, directory, commands), commands,
                                                 result.results), start=1):
        print('== the wire: %s' % path)
        nodes = [node for node in board.nodes if node.used_by(command)]
        if got is None or got.status != 0 or len(nodes) != 1:
            continue
        printed = path.with_suffix('.txt')
        printed.write_bytes(got.stdout)
        print('== check it: spidiag-wire --cs cs%d --expect %s %s' % (nodes[0].chip_select, printed, path))


def show(chunks):
    for stream, data in chunks:
        f = sys.stdout if stream == 1 else sys.stderr
        f.buffer.write(data)
        f.flush()


def options(words):
    """The demo's own options, which come first, and spidiag's words: every
    word from the first other one on, -h included."""
    args = argparse.Namespace(board=None, kernel=None, build=None, vcd=None)
    while words and words[0] in ('--board', '--kernel', '--build', '--vcd'):
        if len(words) < 2:
            raise SystemExit(USAGE)
        setattr(args, words[0][2:], words[1])
        words = words[2:]
    return args, words


# Fetches at once: each is mostly waiting on the network.
FETCHES = 4


def fetch_all(boards, lines):
    """Each board's kernel files and qemu, [(files, emulator)], fetched
    side by side, a few at a time; a fetch that two boards need (their
    kernel) is made once (rig/kernel.py)."""
    def fetch(board, line):
        try:
            return kernel.fetch(board, line), qemu.emulator(board)
        finally:
            step.advance()

    title = 'fetching the kernels of %d boards' % len(boards) if len(boards) > 1 else \
        'fetching the kernel of the %s board' % boards[0].name
    with progress.step(title, len(boards)) as step, \
            concurrent.futures.ThreadPoolExecutor(max_workers=FETCHES) as pool:
        futures = [pool.submit(fetch, board, line) for board, line in zip(boards, lines)]
        return [f.result() for f in futures]


def main(argv):
    args, spidiag_args = options(argv)
    if spidiag_args[:1] == ['--help']:
        print(__doc__)
        return 0
    args.vcd = pathlib.Path(args.vcd).resolve() if args.vcd else None
    if any('\n' in a for a in spidiag_args):
        raise SystemExit('demo: an argument with a newline cannot be passed to the board')

    if spidiag_args or args.board:
        chosen = [descriptor.load(args.board or 'arm64')]
    else:
        chosen = [b for b in descriptor.all_boards() if b.demo]
    if args.vcd and not all(b.gpio for b in chosen):
        raise SystemExit('demo: --vcd works on a board with a GPIO bus (%s)'
                         % ', '.join(b.name for b in descriptor.all_boards() if b.gpio))
    lines = [board.kernel_line(args.kernel) if args.kernel else board.kernels[0] for board in chosen]
    archs = [args.build or board.spidiag[0] for board in chosen]
    for arch in archs:
        if arch not in descriptor.presets():
            raise SystemExit('demo: no build %s (the builds are: %s)' % (arch, ', '.join(descriptor.presets())))
    # The builds side by side, each once (two boards may run one build):
    # mostly cmake finding them up to date.
    wanted = sorted(set(archs))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(wanted)) as pool:
        binaries = dict(zip(wanted, pool.map(build, wanted)))
    work = pathlib.Path(tempfile.mkdtemp(prefix='spidiag-demo.'))
    try:
        launches, shown = [], []
        for board, line, arch, (files, emu) in zip(chosen, lines, archs, fetch_all(chosen, lines)):
            binary = binaries[arch]
            commands = (['spidiag ' + ' '.join(quote(a) for a in spidiag_args)] if spidiag_args
                        else list(board.demo))
            fault = qemu.lacks_machine(board, emu)
            if fault:
                raise SystemExit('demo: ' + fault)
            absent = qemu.absent_devices(board, emu)
            launches.append(boot.prepare(board, line, files, emu, {'spidiag': binary},
                                         runnable(board, commands, absent), work / board.name,
                                         wire=bool(args.vcd), absent=absent))
            shown.append((board, line, binary, commands, emu, absent))
        status = 0
        for (board, line, binary, commands, emu, absent), result in zip(shown, boot.boot_all(launches)):
            if isinstance(result, Exception):
                raise SystemExit('demo: the %s board did not run the commands: %s' % (board.name, result))
            if args.vcd:
                write_wires(board, runnable(board, commands, absent), result, args.vcd)
            chunks, status = render(board, line, binary, commands, result.release, result.results,
                                    not spidiag_args, absent, emu)
            show(chunks)
        return status
    except (kernel.Unavailable, kernel.BadPackage, devicetree.FragmentError) as e:
        raise SystemExit('demo: %s' % e) from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv[1:]))
    except descriptor.DescriptorError as e:
        sys.exit('demo: %s' % e)
    except KeyboardInterrupt:       # ^C: what it made is removed, nothing more to say
        sys.exit(130)

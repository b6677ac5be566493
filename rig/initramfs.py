"""A board's initramfs: busybox, the modules it loads, the programs it runs,
the commands, and rig/init.sh as /init with /board.conf beside it."""

import gzip
import pathlib
import shlex

INIT = pathlib.Path(__file__).resolve().parent / 'init.sh'


def cpio(entries):
    """A cpio archive in the kernel's "newc" format, of (name, mode, data)
    entries: data is bytes for a file, a str target for a symbolic link,
    None for a directory."""
    out = bytearray()

    def add(ino, name, mode, data):
        name_bytes = name.encode() + b'\0'
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0]
        out.extend(b'070701' + b''.join(b'%08x' % f for f in fields))
        out.extend(name_bytes)
        out.extend(b'\0' * (-len(out) % 4))
        out.extend(data)
        out.extend(b'\0' * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        if data is None:
            add(ino, name, 0o040755, b'')
        elif isinstance(data, str):
            add(ino, name, 0o120777, data.encode())
        else:
            add(ino, name, 0o100000 | mode, data)
    add(0, 'TRAILER!!!', 0, b'')
    return bytes(out)


def board_conf(board, files):
    """/board.conf: what rig/init.sh needs to know of the board."""
    settings = {
        'modules': ' '.join(files.modules),
        'nodes': ' '.join(n.path for n in board.nodes if n.bind == 'devicetree'),
        'power_off': board.power_off,
        'marker_gpio': '',
        'marker_node': board.marker_node,
    }
    if board.gpio:
        # The GPIO chip's label holds its device's name, ADDRESS.NAME.
        name, _, address = board.gpio.controller.rsplit('/', 1)[-1].partition('@')
        settings['marker_gpio'] = '%s.%s %d' % (address, name, board.gpio.marker)
    return ''.join('%s=%s\n' % (k, shlex.quote(v)) for k, v in settings.items())


def make(board, files, work, programs, commands, libraries=None):
    """The initramfs in work. programs: {name in /usr/bin: host path};
    commands: the lines /init runs; libraries: {path in the guest (a
    dynamic program's loader and libraries): host path}."""
    entries = [(d, 0, None) for d in ('bin', 'sbin', 'usr', 'usr/bin', 'usr/sbin', 'dev', 'proc', 'sys',
                                      'tmp', 'lib', 'lib/modules')]
    made = {e[0] for e in entries}
    for guest, path in sorted((libraries or {}).items()):
        parts = pathlib.PurePosixPath(guest.lstrip('/')).parts
        for n in range(1, len(parts)):
            directory = '/'.join(parts[:n])
            if directory not in made:
                made.add(directory)
                entries.append((directory, 0, None))
        entries.append(('/'.join(parts), 0o755, pathlib.Path(path).read_bytes()))
    entries += [('bin/busybox', 0o755, files.busybox.read_bytes()), ('bin/sh', 0, 'busybox')]
    entries += [('lib/modules/%s.ko' % m, 0o644, files.module(m).read_bytes()) for m in files.modules]
    entries += [('usr/bin/' + name, 0o755, pathlib.Path(path).read_bytes())
                for name, path in sorted(programs.items())]
    entries += [('commands', 0o644, ''.join(c + '\n' for c in commands).encode()),
                ('board.conf', 0o644, board_conf(board, files).encode()),
                ('init', 0o755, INIT.read_bytes())]
    path = pathlib.Path(work) / 'initramfs.cpio.gz'
    path.write_bytes(gzip.compress(cpio(entries), compresslevel=1, mtime=0))
    return path

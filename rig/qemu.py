"""The qemu a board runs on: the host's, when its release is one the board's
machine works on (qemu_from, qemu_before in the descriptor), or else one
fetched from Debian's archive into the cache and run from there, with its
own data and module directories and the libraries the host lacks beside it;
the host's qemu is left as it is. And which of the devices a board gives
qemu it has (qemu drops devices now and then: qemu 9.2 dropped the MAX1111
ADC).

A qemu of another release is looked for in the host release's backports
suite first, then in each Debian release, on the cache's lists, and
kept as CACHE/qemu/BINARY/PACKAGE_VERSION/ (the newest that will do; looked
up again when the last look is more than a day old, older ones removed).
"""

import dataclasses
import functools
import json
import os
import pathlib
import re
import shutil
import subprocess

from . import archive, builds, debian, elf, mirror
from .descriptor import RELEASES
from .cache import CACHE, Unavailable, looked_up, say


@dataclasses.dataclass(frozen=True)
class Emulator:
    """A qemu binary and how to run it."""
    binary: str
    version: tuple              # (10, 0, 2)
    args: tuple = ()            # more arguments: its data directory
    env: tuple = ()             # more environment: (name, value)

    def command(self, board):
        return [self.binary] + list(board.qemu[1:]) + list(self.args)

    def environ(self):
        return dict(os.environ, **dict(self.env))

    @property
    def release(self):
        """"10.0.2", or where the version was not asked for, what its
        QMP monitor says."""
        return '.'.join(map(str, self.version or probe(self).version))


@dataclasses.dataclass(frozen=True)
class Probe:
    """What a qemu's QMP monitor answers."""
    devices: frozenset          # of those asked for, the ones it has
    version: tuple              # (10, 0, 2), or () when it did not answer
    machines: frozenset         # its machines' names and aliases


@functools.cache
def probe(emulator, devices=()):
    """What the qemu's QMP monitor answers of itself and of the devices
    asked for (one it lacks gets an error)."""
    asks = [{'execute': 'qmp_capabilities'}, {'execute': 'query-version'},
            {'execute': 'query-machines', 'id': 'machines'}]
    asks += [{'execute': 'device-list-properties', 'arguments': {'typename': d}, 'id': d} for d in devices]
    asks.append({'execute': 'quit'})
    run = subprocess.run([emulator.binary, '-M', 'none', '-display', 'none', '-nodefaults', '-qmp', 'stdio']
                         + list(emulator.args), input=''.join(json.dumps(a) + '\n' for a in asks),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60,
                         env=emulator.environ())
    present, version, machines = set(), (), set()
    for text in run.stdout.splitlines():
        try:
            answer = json.loads(text)
        except ValueError:
            continue
        if not isinstance(answer, dict):
            continue
        if answer.get('id') == 'machines' and isinstance(answer.get('return'), list):
            machines = {m.get(key) for m in answer['return'] for key in ('name', 'alias') if m.get(key)}
        elif answer.get('id') in devices and 'return' in answer:
            present.add(answer['id'])
        elif isinstance(answer.get('return'), dict) and 'qemu' in answer['return']:
            v = answer['return']['qemu']
            version = (v['major'], v['minor'], v['micro'])
    return Probe(frozenset(present), version, frozenset(machines))


def lacks_machine(board, emulator):
    """Why the qemu cannot run the board, in one line, when it has not got
    the board's machine; else None (and None when it did not answer: the
    boot says what went wrong then)."""
    machines = probe(emulator).machines
    if not board.machine or not machines or board.machine in machines:
        return None
    return ("%s %s has no machine '%s' (boards/%s.toml; qemu_from names the first qemu release that has it)"
            % (emulator.binary, emulator.release, board.machine, board.name))


def fits(board, version):
    """Whether a qemu release does for the board's machine."""
    return (not board.qemu_from or version[:2] >= board.qemu_from) and \
        (not board.qemu_before or version[:2] < board.qemu_before)


def wanted_range(board):
    return '%s%s' % ('>= %s' % '.'.join(map(str, board.qemu_from)) if board.qemu_from else '',
                     ('%s< %s' % (', ' if board.qemu_from else '', '.'.join(map(str, board.qemu_before)))
                      if board.qemu_before else ''))


def package(board):
    """The Debian package of the board's qemu binary."""
    return next((p for p in board.host_packages if p.startswith('qemu-system')), 'qemu-system-' + board.arch)


def emulator(board):
    """The qemu to run the board on: the host's when it does, or one from
    the cache (fetched first when it has none)."""
    host = shutil.which(board.qemu[0])
    if not board.qemu_from and not board.qemu_before:
        if not host:
            raise Unavailable('%s is not installed (package %s)' % (board.qemu[0], package(board)))
        return Emulator(host, ())       # any release does: none asked (a qemu start saved)
    if host:
        version = probe(Emulator(host, ())).version
        if version and fits(board, version):
            return Emulator(host, version)
    return fetch(board)


def absent_devices(board, emu):
    """{node path: qemu device} for the nodes whose device the qemu does not
    have: their node is there, nothing answers on it."""
    wanted = {n.path: n.qemu_device.split(',')[0] for n in board.nodes if n.qemu_device}
    if not wanted:
        return {}
    present = probe(emu, tuple(sorted(set(wanted.values())))).devices
    return {path: device for path, device in wanted.items() if device not in present}


def absent_reason(emu, absent):
    """Why the commands on those nodes cannot run here, in one line."""
    return '%s %s has no %s device for %s' % (
        emu.binary, emu.release, ', '.join(sorted(set(absent.values()))), ', '.join(sorted(absent)))


def missing_tools():
    """The tools this host lacks to prepare a boot, or []."""
    return [t for t in ('dtc', 'dpkg-deb', 'apt-get') if shutil.which(t) is None]


# ------------------------------------------------- a qemu of its own

def _upstream(version):
    """qemu's release in a Debian version: 1:10.0.2+ds-2~bpo12+1 -> (10, 0, 2)."""
    m = re.match(r'(?:\d+:)?(\d+)\.(\d+)(?:\.(\d+))?', version)
    return (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)) if m else ()


def _entry(directory, board):
    try:
        m = json.loads((directory / 'manifest.json').read_text())
    except (OSError, ValueError):
        return None
    binary = directory / 'bin' / board.qemu[0]
    env = [('QEMU_MODULE_DIR', str(directory / 'modules'))]
    if m['libraries']:
        env.append(('LD_LIBRARY_PATH', str(directory / 'lib')))
    emu = Emulator(str(binary), tuple(m['version']), ('-L', str(directory / 'data')), tuple(env))
    return emu if binary.is_file() and fits(board, emu.version) else None


def fetch(board):
    """A qemu of a release that does for the board, from the cache, or
    fetched from Debian's archive into it."""
    wanted = wanted_range(board)
    home = CACHE / 'qemu' / board.qemu[0]

    def current():
        found = [e for e in (_entry(d, board) for d in sorted(home.iterdir()) if d.is_dir()) if e]
        return max(found, key=lambda e: e.version) if found else None

    return looked_up(home, 'looked-up ' + wanted, current, lambda scratch: _fetch_into(board, home, scratch),
                     '%s %s' % (board.qemu[0], wanted))


def _fetch_into(board, home, scratch):
    wanted, name = wanted_range(board), package(board)
    host = builds.host_arch()
    codename = mirror.host_codename()
    suites = ([codename + '-backports'] if codename else []) + list(RELEASES)
    try:
        m = mirror.mirror()
    except mirror.NoMirror as e:
        raise Unavailable(str(e)) from None
    tried = []
    for suite in suites:
        try:
            apt = archive.lists(suite, host, m=m)
        except debian.AptFailed as e:
            raise Unavailable('looking for %s %s: %s' % (name, wanted, e)) from None
        try:
            fields = archive.newest_served(apt, name)
        except archive.NoneServed as e:
            fields = None
            tried.append('%s: %s' % (suite, e))
        version = _upstream(fields['Version']) if fields else ()
        if fields:
            tried.append('%s %s' % (suite, fields['Version']))
        if version and fits(board, version):
            break
    else:
        raise Unavailable('no %s %s in Debian (%s)' % (name, wanted, '; '.join(tried)))
    # As in a .deb's name: no ':' (of an epoch), which would split
    # LD_LIBRARY_PATH.
    key = '%s_%s' % (name, fields['Version'].replace(':', '%3a'))
    if _entry(home / key, board) is None:
        say('taking %s %s from %s for the %s board' % (name, fields['Version'], suite, board.name))
        _unpack(board, apt, name, fields, scratch, home / key)
    for old in home.iterdir():
        if old.is_dir() and old.name != key:
            shutil.rmtree(old)
    return _entry(home / key, board)


def _host_has(soname):
    triplet = builds.triplet(builds.host_arch())
    return any(pathlib.Path(d, soname).exists() for d in (
        '/lib/' + triplet, '/usr/lib/' + triplet, '/lib', '/usr/lib', '/lib64', '/usr/lib64'))


def _unpack(board, apt, name, fields, scratch, target):
    """Only the binary, empty data and module directories (the machines
    need no firmware, and qemu loads no module with -nodefaults), and the
    libraries it needs that the host lacks, from the packages it depends on
    in the same suite."""
    root = scratch / 'root'
    try:
        archive.unpack(apt, [fields], root)
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    new = target.with_name(target.name + '.new')
    shutil.rmtree(new, ignore_errors=True)
    for d in ('bin', 'lib', 'data', 'modules'):
        (new / d).mkdir(parents=True)
    binary = next(root.glob('usr/bin/' + board.qemu[0]), None)
    if binary is None:
        raise Unavailable('%s has no %s' % (name, board.qemu[0]))
    shutil.copy(binary, new / 'bin')
    libraries = _libraries(apt, fields, new / 'bin' / board.qemu[0], scratch, new / 'lib')
    (new / 'manifest.json').write_text(json.dumps(
        {'package': name, 'version': list(_upstream(fields['Version'])), 'debian_version': fields['Version'],
         'libraries': libraries}, indent=1) + '\n')
    shutil.rmtree(target, ignore_errors=True)
    new.rename(target)


def _libraries(apt, fields, binary, scratch, lib):
    """Copy into lib the shared libraries the binary needs, and those they
    need, that the host does not have; the names copied."""
    missing = [s for s in elf.needed(binary) if not _host_has(s)]
    if not missing:
        return []
    depends = [d.split('|')[0].split()[0] for d in fields.get('Depends', '').split(',') if d.strip()]
    libs = scratch / 'libs'
    try:
        archive.unpacked(apt, [d for d in depends if d.startswith('lib') and d != 'libc6'], libs)
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None
    found = {p.name: p for p in libs.rglob('*.so*') if p.is_file() or p.is_symlink()}
    copied = []
    while missing:
        soname = missing.pop()
        if soname in copied:
            continue
        if soname not in found:
            raise Unavailable('%s needs %s, which neither this host nor %s has' % (
                binary.name, soname, ', '.join(depends)))
        shutil.copy(found[soname].resolve(), lib / soname)
        copied.append(soname)
        missing += [s for s in elf.needed(lib / soname) if not _host_has(s) and s not in copied]
    return sorted(copied)

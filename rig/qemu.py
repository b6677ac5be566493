"""The host's qemu, as a board needs it: whether it is there, and which of
the devices a board gives it it has (qemu drops devices now and then: Debian
13's qemu 10 has no MAX1111 ADC any more)."""

import functools
import json
import shutil
import subprocess


@functools.cache
def probe(qemu, devices):
    """(The devices of the tuple that the qemu binary has, its version), as
    its QMP monitor answers: a device it lacks gets an error."""
    asks = [{'execute': 'qmp_capabilities'}, {'execute': 'query-version'}]
    asks += [{'execute': 'device-list-properties', 'arguments': {'typename': d}, 'id': d} for d in devices]
    asks.append({'execute': 'quit'})
    run = subprocess.run([qemu, '-M', 'none', '-display', 'none', '-nodefaults', '-qmp', 'stdio'],
                         input=''.join(json.dumps(a) + '\n' for a in asks), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, timeout=60)
    present, version = set(), ''
    for text in run.stdout.splitlines():
        try:
            answer = json.loads(text)
        except ValueError:
            continue
        if not isinstance(answer, dict):
            continue
        if answer.get('id') in devices and 'return' in answer:
            present.add(answer['id'])
        elif isinstance(answer.get('return'), dict) and 'qemu' in answer['return']:
            v = answer['return']['qemu']
            version = '%d.%d.%d' % (v['major'], v['minor'], v['micro'])
    return present, version


def wanted_devices(board):
    """{node path: qemu device} for the nodes qemu must be given a device for."""
    return {n.path: n.qemu_device.split(',')[0] for n in board.nodes if n.qemu_device}


def absent_devices(board):
    """{node path: qemu device} for the nodes whose device this host's qemu
    does not have: their node is there, nothing answers on it."""
    wanted = wanted_devices(board)
    if not wanted:
        return {}
    present, _ = probe(board.qemu[0], tuple(sorted(set(wanted.values()))))
    return {path: device for path, device in wanted.items() if device not in present}


def absent_reason(board, absent):
    """Why the commands on those nodes cannot run here, in one line."""
    _, version = probe(board.qemu[0], tuple(sorted(set(wanted_devices(board).values()))))
    return '%s %s has no %s device for %s' % (
        board.qemu[0], version, ', '.join(sorted(set(absent.values()))), ', '.join(sorted(absent)))


def missing_tools(board):
    """The tools this host lacks to boot the board, or []."""
    return [t for t in (board.qemu[0], 'dtc', 'dpkg-deb', 'apt-get') if shutil.which(t) is None]

"""What a run of the tests left where the system lives: a record of every
file under the host's /dev, /etc, /usr, /var/lib, /root, /home, /opt and
/run (its type, size, modification time, mode and owner; a symbolic link's
target; no contents: /usr is too big to read in a few seconds), taken after
the installs, and compared with the same record at the end.

    python3 -B -m rig.hostfiles record FILE [SKIP...]
    python3 -B -m rig.hostfiles compare FILE [SKIP...]

Neither recorded nor compared: the checkout and the rig's cache
(rig/cache.py), wherever they are, what SKIPPED names, and the SKIP paths
given (each with all below it). compare names each path
created, removed or changed since the record and exits 1 when there is
one; files that a package installed or upgraded meanwhile owns (dpkg's
lists of them) are the package's, not the run's.
"""

import os
import pathlib
import stat
import sys

from . import REPO, cache

TOP = ('/dev', '/etc', '/usr', '/var/lib', '/root', '/home', '/opt', '/run')

# What changes on a running machine whatever the tests do, with why; the
# tests themselves never write there.
SKIPPED = {
    '/var/lib/dpkg': "dpkg's state (what is installed; the packages' files are checked against it)",
    '/var/lib/apt': "apt's state (its lists, refreshed by apt's daily timer)",
    '/var/lib/systemd': "the service manager's state: timers' last runs, timesyncd's clock, the random seed",
    '/var/lib/private': "the state of systemd's services with DynamicUser (timesyncd's clock)",
    '/var/lib/logrotate': "logrotate's daily timer's record of what it rotated",
    '/var/lib/dhcp': 'the DHCP client renewing its lease',
    '/var/lib/NetworkManager': "NetworkManager's leases and timestamps",
    '/var/lib/sudo': "sudo's timestamps of the users' own sudo",
    '/var/lib/upower': "the battery's history, on a laptop",
    '/etc/resolv.conf': 'rewritten by the DHCP client or the network manager when the network changes',
    '/dev/pts': 'the terminals of logins and tmux/screen windows, opened and closed',
    '/run/utmp': 'who is logged in (a login or logout while the tests run)',
    '/run/systemd': "the service manager's running state: units, sessions, timers, inhibitors",
    '/run/user': "each logged-in user's runtime directory",
    '/run/udev': "udev's database of the devices plugged in",
    '/run/NetworkManager': "NetworkManager's running state",
    '/run/sudo': "sudo's timestamps of the users' own sudo",
    '/run/motd.dynamic': 'the message of the day, made again at each login',
    '/run/sshd.pid': 'an sshd restarted (by its package or a reload)',
}


def entry(path):
    """What is compared of one file: (type, size, mtime, mode, owner,
    target). A directory's size and mtime change with its entries, which
    are compared themselves; a device node's mtime with each write to it
    (a terminal's), not with the node."""
    st = os.lstat(path)
    kind = stat.S_IFMT(st.st_mode)
    size, mtime, target = st.st_size, st.st_mtime_ns, ''
    if stat.S_ISDIR(st.st_mode):
        size = mtime = 0
    elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        size, mtime = st.st_rdev, 0
    elif stat.S_ISLNK(st.st_mode):
        target = os.readlink(path)
    return (kind, size, mtime, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, target)


def walk(top, skip):
    """{path: entry} of top and every file under it, less skip's paths
    (each with all below it); a file gone while walked is left out."""
    found = {}
    pending = [top]
    while pending:
        path = pending.pop()
        if path in skip:
            continue
        try:
            found[path] = entry(path)
        except OSError:
            continue
        if stat.S_ISDIR(found[path][0]):
            try:
                with os.scandir(path) as it:
                    pending.extend(e.path for e in it)
            except OSError:
                pass
    return found


def record(skip):
    """{path: entry} of every top directory there is."""
    files = {}
    for top in TOP:
        if os.path.lexists(top):
            files.update(walk(top, skip))
    return files


def packaged_since(when, info='/var/lib/dpkg/info'):
    """The paths the packages installed or upgraded since when (ns) own:
    those their dpkg lists (NAME.list, written at the install) name."""
    owned = set()
    try:
        lists = [e for e in os.scandir(info) if e.name.endswith('.list')]
    except OSError:
        return owned
    for e in lists:
        if e.stat().st_mtime_ns >= when:
            with open(e.path, errors='surrogateescape') as f:
                owned.update(line.rstrip('\n') for line in f)
    return owned


FIELDS = ('type', 'size', 'modification time', 'mode', 'owner', 'group', 'target')


def differences(before, after, owned=frozenset()):
    """'created PATH', 'removed PATH', 'changed PATH (what)' lines, by path."""
    out = []
    for path in sorted(set(before) | set(after)):
        if path in owned:
            continue
        if path not in before:
            out.append('created %s' % path)
        elif path not in after:
            out.append('removed %s' % path)
        elif before[path] != after[path]:
            what = [name for name, a, b in zip(FIELDS, before[path], after[path]) if a != b]
            out.append('changed %s (%s)' % (path, ', '.join(what)))
    return out


def save(files, where):
    """The record as lines PATH\\0FIELDS...; written whole or not at all."""
    tmp = pathlib.Path(str(where) + '.new')
    with open(tmp, 'w', errors='surrogateescape') as f:
        for path, e in files.items():
            f.write('\0'.join([path, *map(str, e[:6]), e[6]]) + '\n')
    tmp.replace(where)


def load(where):
    files = {}
    with open(where, errors='surrogateescape') as f:
        for line in f:
            path, *numbers, target = line.rstrip('\n').split('\0')
            files[path] = (*map(int, numbers), target)
    return files


def main(argv):
    if len(argv) < 2 or argv[0] not in ('record', 'compare'):
        sys.exit('usage: python3 -B -m rig.hostfiles record|compare FILE [SKIP...]')
    where = pathlib.Path(argv[1])
    skip = set(SKIPPED) | {str(REPO), os.path.abspath(cache.CACHE)} \
        | {os.path.abspath(p) for p in argv[2:]}
    if argv[0] == 'record':
        save(record(skip), where)
        return 0
    try:
        before, since = load(where), where.stat().st_mtime_ns
    except (OSError, ValueError) as e:
        sys.exit('hostfiles: no record to compare with: %s' % e)
    found = differences(before, record(skip), packaged_since(since))
    for line in found:
        print(line)
    if found:
        print('hostfiles: %d files created, changed or removed since %s, none by a package' % (len(found), where))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

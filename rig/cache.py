"""The cache of what the rig fetches from Debian's archive (kernels, qemus,
sysroots, user-mode emulators, what the archive serves): where it is, how
it is laid out, how long a look at the archive holds, and the one way an
entry is looked up again or fetched.

$SPIDIAG_BOARD_CACHE, default /var/cache/spidiag-test (SHARED); a board
build's sysroot, where this user may not write that one, goes to one of the
user's own instead (own(): ~/.cache/spidiag-test). An entry is looked
up again when its last look is more than a day old
($SPIDIAG_KERNEL_MAX_AGE hours), a look that found nothing served too.
Where $SPIDIAG_OFFLINE says why the archive cannot be reached (scripts/test
sets it when the archive does not answer), nothing is looked up or fetched
(rig/debian.py's fetches refuse, lists of any age serve): what the
cache holds serves, at any age, and what it lacks is Unavailable with that
reason.
Each thing is fetched once, for whatever board, line or process asks, and
kept once:

    layout                  this layout's number (LAYOUT)
    apt/SUITE-KEY/          the package lists of a suite (with its updates
        lists/              and security fixes) from one mirror (KEY: of
        fetched/ARCH        the sources), as apt keeps them; an
                            architecture's fetched again after a day
                            (rig/archive.py)
    archive/served/         which files the archive served, or not, for a
                            day (rig/archive.py)
    kernel-lines/LINE-FLAVOUR-ARCH/
                            a kernel line's look at the archive, for every
                            board of the flavour: looked-up, current (which
                            kernel and busybox it boots) (rig/kernel.py)
    kernels/PACKAGE_VERSION/
                            what the boards of its flavour boot of a kernel
                            package: the kernel, its config, the modules
                            they load, the device trees they name
    busybox/VERSION_ARCH/   busybox-static's busybox
    sysroot/SUITE-ARCH-gccN/  a board build's C library (rig/sysroot.py)
    qemu/BINARY/            a qemu of another release (rig/qemu.py)
    qemu-user/              the user-mode emulators (rig/usermode.py)
    debs/                   packages kept whole, while used within the
                            day: those the Debian roots are made of and
                            their apt installs, whoever makes them
                            (rig/pool.py, rig/mmdebstrap.py)
    debian-roots/           clean Debian roots (tests/debian/roots.py)
    user-roots/SUITE/       a user's minimal Debian root
                            (tests/debian/user_roots.py)
    npm/                    the SBOM check's schema library
                            (tests/dist/bom_check.py)
    .fetch-*/               a process's scratch space, gone when it ends

A board keeps nothing of its own: its device tree and initramfs are made
for each boot. The layout before this one kept a copy of its kernels per
board (BOARD/LINE/): a cache of that layout has those directories removed
the first time this one is used (check_layout), and is never read as this
one.
"""

import fcntl
import json
import os
import pathlib
import shutil
import tempfile
import time

from . import progress

SHARED = pathlib.Path('/var/cache/spidiag-test')
CACHE = pathlib.Path(os.environ.get('SPIDIAG_BOARD_CACHE', SHARED))
MAX_AGE = float(os.environ.get('SPIDIAG_KERNEL_MAX_AGE', '24')) * 3600
LAYOUT = 2
# What this layout keeps at the top of the cache.
NAMES = ('layout', 'apt', 'archive', 'kernel-lines', 'kernels', 'busybox', 'sysroot', 'qemu', 'qemu-user', 'debs',
         'debian-roots', 'user-roots', 'npm', 'dpkg', 'gtest')


class Unavailable(Exception):
    """What this host lacks to fetch something (the network, a mirror, the
    right to write the cache): a reason to skip, not a failure."""


class NotServed(Unavailable):
    """The archive was asked, and serves none of the versions its lists
    name (each download failed): remembered, and not asked again until the
    last look is MAX_AGE old."""


class BadPackage(Exception):
    """A package that is not in the archive, or lacks what the rig takes
    from it: a failure."""


def own():
    """A cache of the user's own, for a board build's sysroot where the
    shared one is not the user's to write (rig/sysroot.py):
    $XDG_CACHE_HOME/spidiag-test, by default ~/.cache/spidiag-test."""
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return pathlib.Path(base) / 'spidiag-test'


def writable(path):
    """Whether this user may write path, or make it (in the nearest
    directory above it that there is)."""
    path = pathlib.Path(path).absolute()
    while not path.exists() and path != path.parent:
        path = path.parent
    return path.is_dir() and os.access(path, os.W_OK | os.X_OK)


def say(text):
    progress.say('== board: ' + text)


def take(lock, what):
    """Take the lock (an open file) on a fetch of what; while another
    fetch (another run's, or another board's of the demo) holds it, say
    so, then wait for it (each fetch has its time limit)."""
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        say('waiting for another fetch of %s' % what)
        fcntl.flock(lock, fcntl.LOCK_EX)


_checked = []


def check_layout():
    """Make sure the cache is of this layout: a new one is marked so; in
    one of the layout before, the board directories it kept its kernels in
    (BOARD/LINE/looked-up) are removed first. Once in a process; nothing
    where the cache cannot be written (it is then only read, and this
    layout's files are where this layout has them)."""
    if _checked:
        return
    _checked.append(True)
    mark = CACHE / 'layout'
    try:
        if mark.is_file() and mark.read_text().strip() == str(LAYOUT):
            return
        CACHE.mkdir(parents=True, exist_ok=True)
        with open(CACHE / '.layout.lock', 'a') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if mark.is_file() and mark.read_text().strip() == str(LAYOUT):
                return
            for old in sorted(CACHE.iterdir()):
                if old.is_dir() and old.name not in NAMES and not old.name.startswith('.') \
                        and any(old.glob('*/looked-up')):
                    say('removing %s: a board directory of the cache\'s previous layout' % old)
                    shutil.rmtree(old, ignore_errors=True)
            mark.write_text('%d\n' % LAYOUT)
    except OSError:
        pass


def offline():
    """Why the archive cannot be reached, as scripts/test found it
    ($SPIDIAG_OFFLINE), or '' when it may be."""
    return os.environ.get('SPIDIAG_OFFLINE', '')


def looked_up(home, looked, current, fetch_into, what):
    """What the cache directory home holds: current(), the entry there or
    None, while the archive was asked within MAX_AGE (the file looked says
    when, and what it said when it served nothing: NotServed); else
    fetch_into(scratch), under home's lock (boots that need the same files
    may start together), in a scratch directory that goes afterwards. Where
    fetching cannot be done here (Unavailable), the entry there still
    serves. what: what is fetched, for the error."""
    check_layout()
    try:
        home.mkdir(parents=True, exist_ok=True)
        lock = open(home / '.lock', 'a')
    except OSError:
        found = current()
        if found:
            return found
        raise Unavailable('no %s in %s, and no right to fetch it there (run as root once)' % (what, home)) from None
    with lock:
        take(lock, what)
        found = current()
        looked = home / looked
        if looked.is_file() and time.time() - looked.stat().st_mtime < MAX_AGE:
            if found:
                return found
            said = looked.read_text().strip()
            if said:
                raise NotServed('%s (asked within %g hours)' % (said, MAX_AGE / 3600))
        if offline():
            if found:
                return found
            raise Unavailable('no %s in %s: %s' % (what, home, offline()))
        for old in CACHE.glob('.fetch-*'):      # what a killed fetch left a day ago or more
            if time.time() - old.stat().st_mtime > 86400:
                shutil.rmtree(old, ignore_errors=True)
        try:
            with tempfile.TemporaryDirectory(dir=CACHE, prefix='.fetch-') as scratch:
                entry = fetch_into(pathlib.Path(scratch))
        except Unavailable as e:
            if isinstance(e, NotServed):
                looked.write_text(str(e) + '\n')
            if not found:
                raise
            say('%s; using the cached %s' % (e, what))
            return found
        looked.write_text('')
        return entry


def entry(directory):
    """The manifest of an entry of the cache (directory/manifest.json), its
    'path' the directory; None when there is none, or it does not read."""
    try:
        return json.loads((directory / 'manifest.json').read_text()) | {'path': str(directory)}
    except (OSError, ValueError):
        return None


def keep_entry(home, key, fill, manifest):
    """home/key made by fill(new directory), with its manifest, where it is
    not there yet; the older entries removed; home/current names it."""
    if entry(home / key) is None:
        new = home / (key + '.new')
        shutil.rmtree(new, ignore_errors=True)
        new.mkdir(parents=True)
        fill(new)
        (new / 'manifest.json').write_text(json.dumps(manifest, indent=1) + '\n')
        shutil.rmtree(home / key, ignore_errors=True)
        new.rename(home / key)
    for old in home.iterdir():
        if old.is_dir() and old.name != key:
            shutil.rmtree(old)
    (home / 'current').write_text(key + '\n')
    return entry(home / key)

"""The cache of what the rig fetches from Debian's archive (kernels, qemus,
sysroots, user-mode emulators, what the archive serves): where it is, how
long a look at the archive holds, and the one way an entry is looked up
again or fetched.

$SPIDIAG_BOARD_CACHE, default /var/cache/spidiag-test. An entry is looked
up again when its last look is more than a day old
($SPIDIAG_KERNEL_MAX_AGE hours), a look that found nothing served too.
"""

import fcntl
import os
import pathlib
import shutil
import tempfile
import time

from . import progress

CACHE = pathlib.Path(os.environ.get('SPIDIAG_BOARD_CACHE', '/var/cache/spidiag-test'))
MAX_AGE = float(os.environ.get('SPIDIAG_KERNEL_MAX_AGE', '24')) * 3600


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


def say(text):
    progress.say('== board: ' + text)


def looked_up(home, looked, current, fetch_into, what):
    """What the cache directory home holds: current(), the entry there or
    None, while the archive was asked within MAX_AGE (the file looked says
    when, and what it said when it served nothing: NotServed); else
    fetch_into(scratch), under home's lock (boots that need the same files
    may start together), in a scratch directory that goes afterwards. Where
    fetching cannot be done here (Unavailable), the entry there still
    serves. what: what is fetched, for the error."""
    try:
        home.mkdir(parents=True, exist_ok=True)
        lock = open(home / '.lock', 'a')
    except OSError:
        found = current()
        if found:
            return found
        raise Unavailable('no %s in %s, and no right to fetch it there (run as root once)' % (what, home)) from None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = current()
        looked = home / looked
        if looked.is_file() and time.time() - looked.stat().st_mtime < MAX_AGE:
            if found:
                return found
            said = looked.read_text().strip()
            if said:
                raise NotServed('%s (asked within %g hours)' % (said, MAX_AGE / 3600))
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

"""Where the packages kept whole in the cache are (CACHE/debs/), and how
one is marked used: what both the pool, which lends them to the Debian
roots (rig/pool.py), and the archive's downloads, which keep some there
(rig/archive.py), take.
"""

import os
import shutil
import time

from .cache import CACHE, MAX_AGE

POOL = CACHE / 'debs'


def used(names):
    """Mark the packages of the pool named (file names) as used now, and
    remove those nothing used within MAX_AGE (best effort: a cache this
    user cannot write keeps what it has)."""
    for name in names:
        try:
            os.utime(POOL / name)
        except OSError:
            pass
    try:
        for old in POOL.iterdir():
            if time.time() - old.stat().st_mtime > MAX_AGE:
                shutil.rmtree(old) if old.is_dir() else old.unlink()
    except OSError:
        pass

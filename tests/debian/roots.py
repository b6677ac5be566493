"""Clean Debian roots for building and testing the source package, kept as
tarballs in the cache and made again when the archive's index changes:

    roots.py SUITE              (PYTHONPATH: the source tree; as root)

prints the path of SUITE's root tarball, CACHE/debian-roots/SUITE-KEY.tar.zst,
making it first when there is none for today's index. KEY is drawn from the
suite's signed indexes (InRelease) as the mirror serves them now: the
suite's, its updates' and its security fixes'; a new one of any makes a new
root, and the old goes. The cache's lists of the suite are brought up to
date for it (rig/archive.py: apt fetches only what changed, for every
process), and the root is made from them and from the packages the cache
keeps for every root (rig/mmdebstrap.py): only those it lacks are
downloaded. The root is mmdebstrap's "buildd" variant, as Debian's builders
use: the essential packages, apt and build-essential, with apt's package lists
kept (no apt-get update needed to install into it) and no documentation,
manual pages or translations. On Debian 13 (trixie) it also has the lists of
arm64 and armhf, for the cross builds; dpkg knows those architectures inside
the root only. The mirror: rig/mirror.py's rule.

Exit status 77 (with "skip: why") when the archive cannot be reached or the
root not made here, 1 (with "FAIL: why") when mmdebstrap fails, 2 on bad
arguments.
"""

import fcntl
import hashlib
import pathlib
import sys
import tempfile

from rig import archive, builds, cache, debian, mirror, mmdebstrap
from rig.cache import CACHE

HOME = CACHE / 'debian-roots'
NATIVE = builds.host_arch()
SUITES = {'bookworm': [], 'trixie': ['arm64', 'armhf']}
# Nothing a build or a test reads; dpkg leaves them out of every package
# installed into the root later too.
EXCLUDED = ['/usr/share/doc/*', '/usr/share/man/*', '/usr/share/info/*', '/usr/share/locale/*']


class Unavailable(cache.Unavailable):
    """The root cannot be had here."""


def index_key(apt):
    """A short digest of the suite's signed indexes (InRelease; Release, of
    an archive that has none), as the cache's lists have them."""
    digest = hashlib.sha256()
    for path in sorted([*apt.lists.glob('*_InRelease'), *apt.lists.glob('*_Release')]):
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()[:16]


def make(suite, target):
    """mmdebstrap the suite's root into the tarball target, from the
    cache's lists and packages (rig/mmdebstrap.py)."""
    options = ['--mode=root', '--variant=buildd', '--skip=cleanup/apt/lists']
    options += ['--dpkgopt=path-exclude=' + p for p in EXCLUDED]
    mmdebstrap.tarball(suite, target, options, [NATIVE] + SUITES[suite], 'the %s build root' % suite)


def root(suite):
    """The path of the suite's root tarball, made if need be."""
    try:
        key = index_key(archive.lists(suite, NATIVE, SUITES[suite], now=True))
    except (mirror.NoMirror, debian.AptFailed, cache.Unavailable) as e:
        raise Unavailable(str(e)) from None
    tarball = HOME / ('%s-%s.tar.zst' % (suite, key))
    try:
        HOME.mkdir(parents=True, exist_ok=True)
        lock = open(HOME / ('.lock-' + suite), 'a')
    except OSError:
        if tarball.is_file():
            return tarball
        raise Unavailable('no %s root in %s, and no right to make it there (run as root once)' % (suite, HOME)) from None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not tarball.is_file():
            with tempfile.TemporaryDirectory(dir=HOME, prefix='.make-') as scratch:
                new = pathlib.Path(scratch) / tarball.name
                make(suite, new)
                new.rename(tarball)
        for old in HOME.glob(suite + '-*.tar.zst'):
            if old != tarball:
                old.unlink()
    return tarball


def main(argv):
    return mmdebstrap.tarball_main(argv, SUITES, root, 'roots.py')


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

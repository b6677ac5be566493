"""A user's clean Debian root, for the tests of what users do with a release
(tests/debian/apt_test.sh), kept as a tarball in the cache:

    user_roots.py SUITE             (PYTHONPATH: the source tree; as root)

prints the path of SUITE's root tarball, CACHE/user-roots/SUITE/root.tar.zst,
making it first when there is none, or when the last look at the archive is
a day old (rig/cache.py's rule: where the archive cannot be reached then,
the tarball there still serves). The root is mmdebstrap's "minbase"
variant: the essential packages and apt, nothing else, as a minimal Debian
system has them; its apt sources name the mirror (rig/mirror.py's rule).
It is made from the cache's lists and packages (rig/mmdebstrap.py), which
the other roots share: only what the cache lacks is downloaded.

Exit status 77 (with "skip: why") when the archive cannot be reached and no
root is cached, or the root cannot be made here; 1 (with "FAIL: why") when
mmdebstrap fails; 2 on bad arguments.
"""

import sys

from rig import mmdebstrap
from rig.cache import CACHE, looked_up

SUITES = ('bookworm', 'trixie')
HOME = CACHE / 'user-roots'


def root(suite):
    """The path of the suite's root tarball, made if need be."""
    home = HOME / suite
    tarball = home / 'root.tar.zst'

    def current():
        return tarball if tarball.is_file() else None

    def fetch_into(scratch):
        new = scratch / tarball.name
        mmdebstrap.tarball(suite, new, ['--mode=root', '--variant=minbase'], what='the user\'s %s root' % suite)
        new.rename(tarball)
        return tarball

    return looked_up(home, 'looked-up', current, fetch_into, 'Debian %s root' % suite)


def main(argv):
    return mmdebstrap.tarball_main(argv, SUITES, root, 'user_roots.py')


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

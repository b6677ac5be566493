"""A user's clean Debian root, for the tests of what users do with a release
(tests/debian/apt_test.sh), kept as a tarball in the cache:

    user_roots.py SUITE             (PYTHONPATH: the source tree; as root)

prints the path of SUITE's root tarball, CACHE/user-roots/SUITE/root.tar.zst,
making it first when there is none, or when the last look at the archive is
a day old (rig/cache.py's rule: where the archive cannot be reached then,
the tarball there still serves). The root is mmdebstrap's "minbase"
variant: the essential packages and apt, nothing else, as a minimal Debian
system has them; its apt sources name the mirror (rig/debian.py's rule).

Exit status 77 (with "skip: why") when the archive cannot be reached and no
root is cached, or the root cannot be made here; 1 (with "FAIL: why") when
mmdebstrap does not finish within its time limit; 2 on bad arguments.
"""

import os
import shutil
import signal
import subprocess
import sys
import urllib.error
import urllib.request

from rig import debian
from rig.cache import CACHE, Unavailable, looked_up

SUITES = ('bookworm', 'trixie')
HOME = CACHE / 'user-roots'
# Sized for two cores: minbase is about 40 MB of packages to fetch and unpack.
MMDEBSTRAP_LIMIT = 900
PROBE_LIMIT = 20


class TooLong(Exception):
    """What was waited for, too long."""


def probe(mirror, suite):
    """The archive answers for the suite, quickly, or Unavailable."""
    url = '%s/dists/%s/InRelease' % (mirror.archive, suite)
    try:
        with urllib.request.urlopen(url, timeout=PROBE_LIMIT) as answer:
            answer.read(1)
    except (OSError, urllib.error.URLError) as e:
        raise Unavailable('cannot reach the archive (%s: %s)' % (url, getattr(e, 'reason', e))) from None


def stop(process):
    """The process and its group ended: asked first (mmdebstrap then
    removes what it made), killed if it will not."""
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def make(suite, mirror, target):
    """mmdebstrap the suite's minbase root into the tarball target."""
    command = ['mmdebstrap', '--quiet', '--mode=root', '--variant=minbase', '--format=tar', suite, '-']
    command += debian.source_lines(mirror, suite)
    print('user roots: making the %s root (mmdebstrap, minbase)' % suite, file=sys.stderr, flush=True)
    with open(target, 'wb') as out:
        # In a process group of its own: on a time-out, mmdebstrap goes with
        # the apt and dpkg it runs.
        tar = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        zstd = subprocess.Popen(['zstd', '-q', '-T0', '-10'], stdin=tar.stdout, stdout=out)
        tar.stdout.close()
        try:
            said = tar.communicate(timeout=MMDEBSTRAP_LIMIT)[1].decode(errors='replace')
            zstd.wait(timeout=60)
        except subprocess.TimeoutExpired:
            stop(tar)
            zstd.kill()
            zstd.wait()
            raise TooLong('mmdebstrap of the %s root: no root within %d s' % (suite, MMDEBSTRAP_LIMIT)) from None
        if tar.returncode != 0 or zstd.returncode != 0:
            raise Unavailable('mmdebstrap could not make the %s root: %s' % (suite, ' '.join(said.split())[-400:]))


def root(suite):
    """The path of the suite's root tarball, made if need be."""
    home = HOME / suite
    tarball = home / 'root.tar.zst'

    def current():
        return tarball if tarball.is_file() else None

    def fetch_into(scratch):
        try:
            mirror = debian.mirror()
        except debian.NoMirror as e:
            raise Unavailable(str(e)) from None
        probe(mirror, suite)
        new = scratch / tarball.name
        make(suite, mirror, new)
        new.rename(tarball)
        return tarball

    return looked_up(home, 'looked-up', current, fetch_into, 'Debian %s root' % suite)


def main(argv):
    if len(argv) != 1 or argv[0] not in SUITES:
        print('usage: user_roots.py %s' % '|'.join(SUITES), file=sys.stderr)
        return 2
    try:
        missing = [tool for tool in ('mmdebstrap', 'zstd') if not shutil.which(tool)]
        if missing:
            raise Unavailable('%s not installed' % ' and '.join(missing))
        print(root(argv[0]))
    except Unavailable as e:
        print('skip: %s' % e)
        return 77
    except TooLong as e:
        print('FAIL: %s' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

"""Clean Debian roots for building and testing the source package, kept as
tarballs in the cache and made again when the archive's index changes:

    roots.py SUITE              (PYTHONPATH: the source tree; as root)

prints the path of SUITE's root tarball, CACHE/debian-roots/SUITE-KEY.tar.zst,
making it first when there is none for today's index. KEY is drawn from the
suite's signed indexes (InRelease) as the mirror serves them now: the suite's,
its updates' and its security fixes'; a new one of any makes a new root, and
the old goes. The root is mmdebstrap's "buildd" variant, as Debian's builders
use: the essential packages, apt and build-essential, with apt's package lists
kept (no apt-get update needed to install into it) and no documentation,
manual pages or translations. On Debian 13 (trixie) it also has the lists of
arm64 and armhf, for the cross builds; dpkg knows those architectures inside
the root only. The mirror: rig/debian.py's rule.

Exit status 77 (with "skip: why") when the archive cannot be reached or the
root not made here, 2 on bad arguments.
"""

import fcntl
import hashlib
import pathlib
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

from rig import debian
from rig.kernel import CACHE

HOME = CACHE / 'debian-roots'
SUITES = {'bookworm': [], 'trixie': ['arm64', 'armhf']}
# Nothing a build or a test reads; dpkg leaves them out of every package
# installed into the root later too.
EXCLUDED = ['/usr/share/doc/*', '/usr/share/man/*', '/usr/share/info/*', '/usr/share/locale/*']


class Unavailable(Exception):
    """The root cannot be had here."""


def indexes(mirror, suite):
    """The URLs of the suite's InRelease files: its own, its updates' and,
    when the mirror names a security archive, its security fixes'."""
    urls = ['%s/dists/%s/InRelease' % (mirror.archive, suite), '%s/dists/%s-updates/InRelease' % (mirror.archive, suite)]
    if mirror.security:
        urls.append('%s/dists/%s-security/InRelease' % (mirror.security, suite))
    return urls


def index_key(urls):
    """A short digest of what the URLs serve now."""
    digest = hashlib.sha256()
    for url in urls:
        try:
            with urllib.request.urlopen(url, timeout=60) as answer:
                digest.update(hashlib.sha256(answer.read()).digest())
        except (OSError, urllib.error.URLError) as e:
            raise Unavailable('cannot read %s (%s)' % (url, getattr(e, 'reason', e))) from None
    return digest.hexdigest()[:16]


def make(suite, mirror, target):
    """mmdebstrap the suite's root into the tarball target."""
    native = subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True,
                            check=True).stdout.strip()
    command = ['mmdebstrap', '--quiet', '--mode=root', '--variant=buildd', '--format=tar',
               '--architectures=' + ','.join([native] + SUITES[suite]), '--skip=cleanup/apt/lists']
    command += ['--dpkgopt=path-exclude=' + p for p in EXCLUDED]
    command += [suite, '-'] + debian.source_lines(mirror, suite)
    print('roots: making the %s root (mmdebstrap)' % suite, file=sys.stderr)
    with open(target, 'wb') as out:
        tar = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        zstd = subprocess.run(['zstd', '-q', '-T0', '-10'], stdin=tar.stdout, stdout=out)
        tar.stdout.close()
        said = tar.stderr.read().decode(errors='replace')
        if tar.wait() != 0 or zstd.returncode != 0:
            raise Unavailable('mmdebstrap could not make the %s root: %s' % (suite, ' '.join(said.split())[-400:]))


def root(suite):
    """The path of the suite's root tarball, made if need be."""
    try:
        mirror = debian.mirror()
    except debian.NoMirror as e:
        raise Unavailable(str(e)) from None
    key = index_key(indexes(mirror, suite))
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
                make(suite, mirror, new)
                new.rename(tarball)
        for old in HOME.glob(suite + '-*.tar.zst'):
            if old != tarball:
                old.unlink()
    return tarball


def main(argv):
    if len(argv) != 1 or argv[0] not in SUITES:
        print('usage: roots.py %s' % '|'.join(SUITES), file=sys.stderr)
        return 2
    for tool in ('mmdebstrap', 'zstd'):
        if not shutil.which(tool):
            print('skip: %s not installed' % tool)
            return 77
    try:
        print(root(argv[0]))
    except Unavailable as e:
        print('skip: %s' % e)
        return 77
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

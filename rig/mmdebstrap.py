"""Debian roots made by mmdebstrap from what the cache keeps: the package
lists the rig fetches once a day for every process (rig/archive.py), and
the packages kept whole in CACHE/debs/ for every root (rig/pool.py). So a
package a root is made of is downloaded once, whichever roots need it (the
source package's build roots, tests/debian/roots.py; a user's minimal roots,
tests/debian/user_roots.py; a contributor's, scripts/contributor-check),
and a root made again when the archive's index changes downloads only what
changed. What the root holds, and what it downloaded, is marked used for
the pool's age rule.

    python3 -B -m rig mmdebstrap SUITE TARGET [OPTION...]
        mmdebstrap OPTION... SUITE TARGET, with the suite's sources from
        the rig's mirror (rig/mirror.py); --architectures=A,B names the
        architectures (the host's by default). Status 77, with
        "skip: why", when it cannot be made here.
"""

import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile

from . import archive, builds, debian, mirror, pool, progress
from .cache import CACHE, Unavailable

# Time limits (two slow cores): the packages of a root on the slowest link,
# and installing them.
PACKAGES = 250e6
INSTALL_SECONDS = 1800


class Failed(Exception):
    """mmdebstrap said no."""


def _lists(apt, arches, into):
    """Links to the lists of the architectures (and the suites' Release
    files) in the apt state's lists directory, in into: the lists the root
    starts with."""
    releases = ('_InRelease', '_Release', '_Release.gpg')
    _link([p for p in apt.lists.iterdir() if p.is_file() and (
        p.name.endswith(releases) or any('_binary-%s_' % a in p.name for a in arches))], into)


def _root_bytes(where, relative):
    """Bytes so far in a directory of the root mmdebstrap makes (its path
    is in the file where once it has made it)."""
    measure = []

    def size():
        if not measure:
            try:
                measure.append(progress.directory_bytes(pathlib.Path(where.read_text().strip()) / relative))
            except OSError:
                return 0
        return measure[0]()
    return size


def make(suite, target, options=(), arches=None, what=None, stdout=None, output=None):
    """mmdebstrap OPTIONS SUITE TARGET on the cache's lists of the suite
    for the architectures (the host's by default) and its packages; stdout:
    where its output goes (a tarball, for TARGET -), output: the file that
    grows as it is written, when not TARGET. Unavailable when it cannot be
    made here; Failed when mmdebstrap fails."""
    arches = arches or [builds.host_arch()]
    what = '%s (mmdebstrap; the packages the cache lacks)' % (what or 'a %s root' % suite)
    try:
        m = mirror.mirror()
        apt = archive.lists(suite, arches[0], arches[1:], m)
        listed = apt.files()
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    try:
        scratch = pathlib.Path(tempfile.mkdtemp(dir=CACHE, prefix='.fetch-'))
    except OSError as e:
        raise Unavailable('no right to write the cache %s (run as root): %s' % (CACHE, e)) from None
    # The packages the cache keeps of those the suite lists, lent to the
    # root's archive directory (rig/pool.py); those it downloaded linked
    # back, and what it holds listed, for the pool.
    try:
        debs = pool.lend(listed, into=scratch / 'debs')
    except Unavailable:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    lent = {p.name for p in debs.glob('*.deb')}
    where, q = scratch / 'root', shlex.quote
    grows, logged = pathlib.Path(output or target), _root_bytes(where, 'var/log')
    status = None
    try:
        _lists(apt, arches, scratch / 'lists')
        command = ['mmdebstrap', '--quiet', '--skip=update', '--skip=essential/unlink',
                   '--architectures=' + ','.join(arches),
                   '--setup-hook=echo "$1" >%s' % q(str(where)),
                   '--setup-hook=mkdir -p "$1/var/lib/apt/lists" "$1/var/cache/apt/archives"',
                   '--setup-hook=sync-in %s /var/lib/apt/lists/' % q(str(scratch / 'lists')),
                   '--setup-hook=cp -al %s/. "$1/var/cache/apt/archives/" 2>/dev/null || '
                   'cp -a %s/. "$1/var/cache/apt/archives/"' % (q(str(debs)), q(str(debs))),
                   *options,
                   '--customize-hook=for f in "$1"/var/cache/apt/archives/*.deb; do [ -e "$f" ] || continue; '
                   '[ -e %s/"${f##*/}" ] || ln "$f" %s/ 2>/dev/null || cp "$f" %s/ || exit 1; done'
                   % ((q(str(debs)),) * 3),
                   '--customize-hook=dpkg-query --admindir="$1/var/lib/dpkg" -W '
                   '-f \'${Package}\\t${Version}\\t${Architecture}\\n\' >%s' % q(str(debs / 'installed')),
                   suite, str(target)] + mirror.source_lines(m, suite)
        status, _, err = progress.run(
            command, what, m.where(),
            _root_bytes(where, 'var/cache/apt/archives/partial'), seconds=progress.limit(PACKAGES) + INSTALL_SECONDS,
            busy=lambda: (logged(), grows.stat().st_size if grows.is_file() else 0),
            total=lambda: sum(p.stat().st_size for p in debs.glob('*.deb') if p.name not in lent),
            prefix='== ', verbs=('making', 'made'), stdout=stdout)
    except progress.Stalled as e:
        raise Unavailable(str(e)) from None
    finally:
        pool.keep(debs, [debs / 'installed'] if status == 0 else [])
        shutil.rmtree(scratch, ignore_errors=True)
    if status != 0:
        raise Failed('mmdebstrap could not make the %s root: %s' % (suite, ' '.join(err.split())[-400:]))


def tarball(suite, target, options=(), arches=None, what=None):
    """make() a root as a tarball, compressed by zstd into the file target
    (as roots are kept in the cache: tests/debian/roots.py,
    user_roots.py). Unavailable, or Failed, as make() says, or when zstd
    fails."""
    with open(target, 'wb') as out:
        zstd = subprocess.Popen(['zstd', '-q', '-T0', '-10'], stdin=subprocess.PIPE, stdout=out,
                                stderr=subprocess.PIPE)
        try:
            make(suite, '-', ['--format=tar', *options], arches, what, stdout=zstd.stdin, output=target)
        finally:
            zstd.stdin.close()
            said = zstd.stderr.read().decode(errors='replace')
            zstd.wait()
    if zstd.returncode != 0:
        raise Failed('zstd could not compress the %s root: %s' % (suite, said.strip()))


def tarball_main(argv, suites, root, name):
    """The command line of a maker of root tarballs kept in the cache
    (tests/debian/roots.py, user_roots.py): NAME SUITE prints the path
    root(SUITE) gives. 77 with "skip: why" when the root cannot be had
    here, 1 with "FAIL: why" when mmdebstrap fails, 2 on bad arguments."""
    if len(argv) != 1 or argv[0] not in suites:
        print('usage: %s %s' % (name, '|'.join(suites)), file=sys.stderr)
        return 2
    try:
        missing = [tool for tool in ('mmdebstrap', 'zstd') if not shutil.which(tool)]
        if missing:
            raise Unavailable('%s not installed' % ' and '.join(missing))
        print(root(argv[0]))
    except Unavailable as e:
        print('skip: %s' % e)
        return 77
    except Failed as e:
        print('FAIL: %s' % e)
        return 1
    return 0


def _link(files, into):
    """Links to the files in the directory into (copies, where a link
    cannot be made)."""
    into.mkdir()
    for path in files:
        try:
            os.link(path, into / path.name)
        except OSError:
            shutil.copy2(path, into / path.name)


def main(argv):
    if len(argv) < 2:
        print('usage: python3 -B -m rig mmdebstrap SUITE TARGET [OPTION...]', file=sys.stderr)
        return 2
    suite, target, options = argv[0], argv[1], argv[2:]
    arches = next((o.split('=', 1)[1].split(',') for o in options if o.startswith('--architectures=')), None)
    options = [o for o in options if not o.startswith('--architectures=')]
    if not shutil.which('mmdebstrap'):
        print('skip: mmdebstrap is not installed')
        return 77
    try:
        make(suite, target, options, arches, 'the %s root %s' % (suite, target))
    except Unavailable as e:
        print('skip: %s' % e)
        return 77
    except Failed as e:
        print('mmdebstrap: %s' % e, file=sys.stderr)
        return 1
    return 0

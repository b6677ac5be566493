"""The packages kept whole in the cache (CACHE/debs/) for every Debian root
made here, whatever makes it and installs into it: mmdebstrap
(rig/mmdebstrap.py), apt in a clean root (tests/debian/root.sh), sbuild and
autopkgtest (tests/debian/package_test.sh). A package is downloaded by the
first root that needs it and taken from here by the others. It is kept
while something used it within MAX_AGE (a root held it after its apt ran,
or downloaded it; a sysroot took it: rig/sysroot.py), then removed.

A root's apt borrows the pool as its archive directory
(/var/cache/apt/archives): lend() makes a directory in the cache's scratch
space, on the pool's file system, with a link to each package kept there
(no copies), which the root is given as its own (a bind mount). apt takes
what it finds there and downloads the rest into it; keep() then puts what
it downloaded into the pool. Each apt run borrows a directory of its own,
so two at once (the package test's two lanes) never meet on apt's lock of
its archive directory. Debian's archive names each package's file
NAME_VERSION_ARCH.deb once for all its suites, so a file kept here is the
same whichever suite lists it; apt takes a file only if its size is the
index's, and downloads it again otherwise.

    python3 -B -m rig pool lend [UID:GID]
        a directory lent, its path; owned by UID:GID, the root of a user
        namespace (sbuild and autopkgtest map root to root's subordinate
        ids: /etc/subuid), whose apt then writes there
    python3 -B -m rig pool keep DIR [LIST...]
        what apt downloaded into the lent DIR kept, DIR removed; the
        packages LIST names (lines NAME<TAB>VERSION<TAB>ARCH, as dpkg-query
        -W writes them here, or NAME<TAB>VERSION, as autopkgtest's
        *-packages files have them: what the root held) marked used
    python3 -B -m rig pool used LIST...
        the packages LIST names marked used (a root that installed them
        from what it was made with)
    python3 -B -m rig pool get PACKAGE:ARCH DIR
        the newest PACKAGE of ARCH of this machine's release that the
        archive serves, kept whole here, copied into DIR
Status 77, with "skip: why", when the cache cannot be written (lend) or
the package cannot be had here (get).
"""

import os
import pathlib
import shutil
import sys
import tempfile
import urllib.parse

from . import archive, builds, debian, mirror
from .cache import CACHE, Unavailable
from .debs import POOL, used  # noqa: F401 (the pool's own, shared with rig/archive.py)


def files_of(listings):
    """The names of the pool's files of the packages the listings name:
    lines NAME<TAB>VERSION<TAB>ARCH, or NAME<TAB>VERSION for a package of
    whichever architecture (autopkgtest lists no architecture)."""
    wanted = set()
    for listing in listings:
        try:
            lines = pathlib.Path(listing).read_text(errors='replace').splitlines()
        except OSError:         # none written: the step ended before
            continue
        for line in lines:
            name, version, arch = (line.split('\t') + ['', ''])[:3]
            wanted.add((name.strip(), version.strip(), arch.strip() or None))
    found = []
    for path in POOL.glob('*.deb'):
        parts = [urllib.parse.unquote(p) for p in path.name[:-len('.deb')].split('_')]
        if len(parts) == 3 and ((*parts,) in wanted or (*parts[:2], None) in wanted):
            found.append(path.name)
    return found


def lend(names=None, owner=None, into=None):
    """A new directory for a root's apt archive (into, on the cache's file
    system, or one made in its scratch space), holding a link to each
    package kept (those named, when names is given) and apt's partial/;
    owned by owner (uid, gid) when given. Unavailable when the cache
    cannot be written."""
    try:
        POOL.mkdir(parents=True, exist_ok=True)
        lent = pathlib.Path(into or tempfile.mkdtemp(dir=CACHE, prefix='.fetch-'))
        lent.mkdir(exist_ok=True)
        lent.chmod(0o755)       # a user namespace's root passes through it to bind it
        (lent / 'partial').mkdir()
        if owner:
            for path in (lent, lent / 'partial'):
                os.chown(path, *owner)
    except OSError as e:
        raise Unavailable('no right to write the cache %s (run as root): %s' % (CACHE, e)) from None
    for path in POOL.glob('*.deb'):
        if names is None or path.name in names:
            try:
                os.link(path, lent / path.name)
            except FileNotFoundError:       # removed meanwhile, unused for a day
                pass
    return lent


def keep(lent, listings=()):
    """What apt downloaded into the lent directory, kept in the pool (as
    this user's: a user namespace's root downloaded it as one of its ids);
    those and the packages the listings name marked used (used()); the
    directory removed. Best effort: what cannot be kept is downloaded
    again next time."""
    lent, new = pathlib.Path(lent), []
    for deb in lent.glob('*.deb'):
        kept = POOL / deb.name
        link = POOL / ('.%s.%d' % (deb.name, os.getpid()))
        try:
            if kept.exists() and os.path.samefile(deb, kept):
                continue
            if deb.stat().st_uid != os.geteuid():
                os.chown(deb, os.geteuid(), os.getegid())
            deb.chmod(0o644)
            link.unlink(missing_ok=True)
            os.link(deb, link)
            link.replace(kept)
            new.append(deb.name)
        except OSError as e:
            print('pool: %s not kept: %s' % (deb.name, e), file=sys.stderr)
    used(new + files_of(listings))
    shutil.rmtree(lent, ignore_errors=True)


def get(spec, into):
    """The file of the newest PACKAGE:ARCH (ARCH: the host's by default) of
    this machine's release that the archive serves, kept whole in POOL
    (downloaded if need be), copied into the directory into; its path.
    Unavailable when it cannot be had here."""
    name, _, arch = spec.partition(':')
    suite = mirror.host_codename()
    if not suite:
        raise Unavailable('this machine runs no Debian release to take %s from' % spec)
    try:
        apt = archive.lists(suite, arch or builds.host_arch())
        deb = archive.download(apt, archive.newest_served(apt, name), keep=True)
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None
    target = pathlib.Path(into) / deb.name
    shutil.copy(deb, target)
    return target


def main(argv):
    try:
        if argv[:1] == ['lend'] and len(argv) <= 2:
            owner = tuple(int(n) for n in argv[1].split(':')) if argv[1:] else None
            print(lend(owner=owner))
            return 0
        if argv[:1] == ['keep'] and len(argv) >= 2:
            keep(argv[1], argv[2:])
            return 0
        if argv[:1] == ['used'] and len(argv) >= 2:
            used(files_of(argv[1:]))
            return 0
        if argv[:1] == ['get'] and len(argv) == 3:
            print(get(argv[1], argv[2]))
            return 0
    except Unavailable as e:
        print('skip: %s' % e)
        return 77
    except ValueError:
        pass
    print('usage: python3 -B -m rig pool lend [UID:GID] | keep DIR [LIST...] | used LIST... | get PACKAGE:ARCH DIR',
          file=sys.stderr)
    return 2

"""Debian's archive, as the rig and scripts/contributor-check reach it: apt
with a state of its own, on the mirror of rig/mirror.py, and the package
records and files it names.
"""

import functools
import os
import pathlib
import re
import subprocess

from . import cache, progress
from .mirror import source_lines

# A question to apt-cache on lists it has: its time limit (two slow
# cores). A suite's lists for one architecture, with its updates and
# security fixes: their size, some 25 MB, which sizes the fetch's limit
# (rig/progress.py).
QUERY_SECONDS = 300
LISTS_BYTES = 25e6


class AptFailed(Exception):
    """apt-get or apt-cache said no."""


class Stalled(AptFailed):
    """A fetch that was ended: nothing came for a while, or it ran past its
    time limit (rig/progress.py). Nothing is learnt from it about what the
    archive serves."""


def query(argv, what, cwd=None, check=True):
    """What a command that only reads the lists (apt-get, apt-cache,
    apt-helper) writes, within QUERY_SECONDS; what names it in a failure.
    Its failure is AptFailed, or '' when not check."""
    try:
        run = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=QUERY_SECONDS)
    except subprocess.TimeoutExpired:
        raise Stalled('%s: not done in %d s' % (what, QUERY_SECONDS)) from None
    if run.returncode == 0:
        return run.stdout
    if check:
        raise AptFailed('%s failed: %s' % (what, ' '.join(run.stderr.split())))
    return ''


class Apt:
    """apt-get and apt-cache with a state of their own in a scratch
    directory: one architecture (and others, whose packages are then named
    PACKAGE:ARCH), one suite, nothing of the host's packages or
    architectures (the host's dpkg is not told about either). lists: where
    the package lists are kept, when not in the scratch directory (the
    cache's, shared: rig/archive.py); apt names each file by its URI, and
    leaves the others there."""

    def __init__(self, work, arch, suite, m, others=(), lists=None):
        self.work = pathlib.Path(work)
        self.suite, self.arches, self.mirror = suite, [arch, *others], m
        self.lists = pathlib.Path(lists) if lists else self.work / 'lists'
        for d in (self.lists / 'partial', self.work / 'cache/archives/partial', self.work / 'parts'):
            d.mkdir(parents=True, exist_ok=True)
        (self.work / 'sources.list').write_text('\n'.join(source_lines(m, suite)) + '\n')
        # An empty dpkg status of its own, not /dev/null: apt takes dpkg's
        # locks in the directory of the status file, when it locks.
        (self.work / 'status').touch()
        self.options = ['-o', 'APT::Architecture=' + arch, '-o', 'APT::Architectures=' + ','.join(self.arches),
                        '-o', 'Dir::Etc::SourceList=%s/sources.list' % self.work,
                        '-o', 'Dir::Etc::SourceParts=%s/parts' % self.work,
                        '-o', 'Dir::Etc::Preferences=/dev/null',
                        '-o', 'Dir::Etc::PreferencesParts=%s/parts' % self.work,
                        '-o', 'Dir::State::Lists=%s' % self.lists,
                        '-o', 'Dir::Cache=%s/cache' % self.work,
                        '-o', 'Dir::State=%s' % self.work, '-o', 'Dir::State::status=%s/status' % self.work,
                        '-o', 'Debug::NoLocking=1', '-o', 'Acquire::Languages=none',
                        '-o', 'APT::Get::List-Cleanup=0', '-o', 'APT::Sandbox::User=root']

    def run(self, tool, *args, cwd=None):
        """apt-get or apt-cache on the lists as they are (nothing fetched:
        update() and download() fetch)."""
        return query([tool, '-q'] + self.options + list(args), '%s %s' % (tool, ' '.join(args)), cwd=cwd)

    def _fetch(self, what, measure, size, seconds, *args, cwd=None, total=None):
        """apt-get ARGS, a download shown as what (rig/progress.py)."""
        if cache.offline():
            raise Stalled('%s not fetched: %s' % (what, cache.offline()))
        try:
            status, _, err = progress.run(['apt-get', '-q'] + self.options + list(args), what, self.mirror.where(),
                                          measure, size, seconds, cwd=cwd, total=total)
        except progress.Stalled as e:
            raise Stalled(str(e)) from None
        if status != 0:
            raise AptFailed('apt-get %s failed: %s' % (' '.join(args), ' '.join(err.split())))

    def update(self, arches=None):
        """Fetch the suite's package lists (of arches, by default all the
        state's), whole (no diffs: what came is what the index says); an
        error even on a single list (apt-get update only warns) is a
        failure."""
        arches = arches or self.arches
        before = self._lists_now()
        # What comes shows in partial/ as the archive serves it; apt then
        # stores each list again, compressed its own way (lz4).
        self._fetch('the lists of %s for %s' % (self.suite, ', '.join(arches)),
                    progress.directory_bytes(self.lists / 'partial', skip='.lz4'), None,
                    progress.limit(LISTS_BYTES * len(arches)), '-o', 'APT::Architecture=' + arches[0],
                    '-o', 'APT::Architectures=' + ','.join(arches), '-o', 'APT::Update::Error-Mode=any',
                    '-o', 'Acquire::PDiffs=false', 'update', total=lambda: self._fetched(before))

    def _lists_now(self):
        """Each list file as it is: {name: (inode, mtime, size)}."""
        return {e.name: (e.inode(), e.stat().st_mtime_ns, e.stat().st_size)
                for e in os.scandir(self.lists) if e.is_file()}

    def _fetched(self, before):
        """The bytes the lists that changed since before came in: a
        Release file's own, and for a list the size its Release file gives
        the form it is served in."""
        now = self._lists_now()
        releases = {name[:-len('_InRelease')]: index_sizes((self.lists / name).read_text(errors='replace'))
                    for name in now if name.endswith('_InRelease')}
        total = 0
        for name, state in now.items():
            if before.get(name) == state:
                continue
            if name.endswith(('_InRelease', '_Release', '_Release.gpg')):
                total += state[2]
                continue
            top = max((t for t in releases if name.startswith(t + '_')), key=len, default=None)
            if top is not None:
                listed = {path.replace('/', '_'): path for path in releases[top]}
                path = listed.get(re.sub(r'\.(lz4|xz|gz|bz2|zst)$', '', name[len(top) + 1:]))
                total += served_size(releases[top], path) if path else state[2]
        return total

    def download(self, record, where):
        """The file of a record (control fields, as records() gives them)
        into the directory where; its size, from the index, sizes its time
        limit."""
        size = int(record.get('Size') or 0) or None
        self._fetch('%s %s (%s)' % (record['Package'], record['Version'], record.get('Architecture', 'all')),
                    progress.directory_bytes(where), size, None, 'download', spec(record), cwd=where)

    def uri(self, record):
        """Where the archive serves the record's file: the URI apt would
        fetch it from."""
        out = self.run('apt-get', '--print-uris', 'download', spec(record)).split()
        return out[0].strip("'") if out else ''

    def files(self):
        """The names apt gives the .deb files the lists name, as it keeps
        them in its archive directory: NAME_VERSION_ARCH.deb, an epoch's ':'
        as %3a (the pool's own names have no epoch)."""
        names = set()
        for path in self.run('apt-get', 'indextargets', '--format', '$(FILENAME)', 'Identifier: Packages').split():
            text = query(['/usr/lib/apt/apt-helper', 'cat-file', path], 'apt-helper cat-file %s' % path)
            for stanza in text.split('\n\n'):
                fields = dict(re.findall(r'(?m)^(Package|Version|Architecture): (\S+)$', stanza))
                if len(fields) == 3:
                    names.add(deb_name(fields))
        return names

    def names(self, prefix):
        """The names of the packages the lists have that begin with
        prefix."""
        return sorted(self.run('apt-cache', 'pkgnames', prefix).split())

    def records(self, package):
        """The control fields of every version of the package the lists
        have, one dict each ([] when none)."""
        return self._show(package)

    def fields(self, package):
        """The control fields of the package's candidate version, or None
        when the lists have no such package."""
        return next(iter(self._show('--no-all-versions', package)), None)

    def _show(self, *args):
        """The records apt-cache show prints, as dicts of control fields."""
        text = query(['apt-cache', '-q'] + self.options + ['show', *args], 'apt-cache show %s' % ' '.join(args),
                     check=False)
        out = []
        for stanza in re.split(r'\n\s*\n', text):
            fields, key = {}, None
            for text in stanza.splitlines():
                if text[:1] in (' ', '\t') and key:
                    fields[key] += '\n' + text.strip()
                elif ':' in text:
                    key, _, value = text.partition(':')
                    fields[key] = value.strip()
            if fields.get('Version'):
                out.append(fields)
        return out


def index_sizes(text):
    """{path: size} of the files a Release (or InRelease) file lists."""
    sizes, listing = {}, False
    for line in text.splitlines():
        if not line.startswith(' '):
            listing = line.startswith('SHA256:')
        elif listing and len(line.split()) == 3:
            sizes[line.split()[2]] = int(line.split()[1])
    return sizes


def served_size(sizes, path):
    """The size of a list (main/binary-arm64/Packages) as apt takes it from
    an archive whose Release file gives sizes: the first compressed form
    there is."""
    return next((sizes[path + c] for c in ('.xz', '.bz2', '.lzma', '.gz', '') if path + c in sizes), 0)


def deb_name(record):
    """The name apt gives a record's file: NAME_VERSION_ARCH.deb (an
    epoch's ':' as %3a)."""
    return '%s_%s_%s.deb' % (record['Package'], record['Version'].replace(':', '%3a'),
                             record.get('Architecture', 'all'))


def spec(record):
    """How apt-get download names the version of a record: NAME:ARCH=VERSION
    (NAME=VERSION for an arch-independent package)."""
    arch = record.get('Architecture', 'all')
    return '%s%s=%s' % (record['Package'], '' if arch == 'all' else ':' + arch, record['Version'])


def source_of(fields):
    """(source package, its version) of a package's control fields: Source
    is "NAME" or "NAME (VERSION)", or absent when it is the package's own."""
    name, _, version = fields.get('Source', fields['Package']).partition(' ')
    return name, version.strip('()') or fields['Version']


def newest_first(versions):
    """Debian versions, newest first, as dpkg compares them."""
    def compare(a, b):
        if a == b:
            return 0
        return -1 if subprocess.run(['dpkg', '--compare-versions', a, 'gt', b]).returncode == 0 else 1
    return sorted(set(versions), key=functools.cmp_to_key(compare))


def unpack(debs, root):
    """Unpack the .deb files into root (made if need be), in the order
    given. A file dpkg-deb cannot unpack (cut short, or no room left on the
    disk) is a failure (cache.BadPackage), said in one line."""
    pathlib.Path(root).mkdir(parents=True, exist_ok=True)
    for deb in debs:
        run = subprocess.run(['dpkg-deb', '-x', str(deb), str(root)], stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            said = run.stderr.strip().splitlines()
            raise cache.BadPackage('dpkg-deb cannot unpack %s into %s: %s' % (
                pathlib.Path(deb).name, root, said[0] if said else 'exit status %d' % run.returncode))

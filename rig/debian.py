"""Debian's archive, as the rig and scripts/contributor-check reach it: one
rule for the mirror, and apt with a state of its own.

The mirror: $SPIDIAG_DEBIAN_MIRROR when set (with
$SPIDIAG_DEBIAN_SECURITY_MIRROR for the security fixes); otherwise the
Debian mirror the host's own apt sources use for the host's release (any
suite of the host's release: the same archive serves every suite), and the
security archive they use for it. Where neither names one, the error says so
and how to set it.

    python3 -B -m rig mirror        the archive's and the security archive's
                                    URIs, one a line (the second may be
                                    empty: no security archive known)
"""

import dataclasses
import functools
import os
import pathlib
import re
import subprocess

KEYRING = '/usr/share/keyrings/debian-archive-keyring.gpg'


class NoMirror(Exception):
    """No Debian mirror is named for the rig: the host's sources name none
    and the environment neither."""


@dataclasses.dataclass(frozen=True)
class Mirror:
    archive: str
    security: str               # '' when none is known: no security fixes
    keyring: str = KEYRING      # what signs it; '' for an archive made by
                                # hand that nobody signed (the rig's tests)


@dataclasses.dataclass(frozen=True)
class Source:
    """One deb source of the host's apt: its URI and suite."""
    uri: str
    suite: str


def host_codename(os_release='/etc/os-release'):
    """The host's Debian release by name (bookworm), or ''."""
    try:
        text = pathlib.Path(os_release).read_text()
    except OSError:
        return ''
    m = re.search(r'^VERSION_CODENAME="?([a-z]*)"?$', text, re.M)
    return m.group(1) if m else ''


def host_sources(etc='/etc/apt'):
    """The deb sources of the host's apt, in both of apt's formats: one-line
    (sources.list, *.list) and deb822 (*.sources)."""
    etc = pathlib.Path(etc)
    out = []
    for path in [etc / 'sources.list'] + sorted((etc / 'sources.list.d').glob('*.list')):
        for text in path.read_text(errors='replace').splitlines() if path.is_file() else []:
            words = re.sub(r'\[[^]]*\]', ' ', text.split('#')[0]).split()
            if len(words) >= 3 and words[0] == 'deb':
                out.append(Source(words[1].rstrip('/'), words[2]))
    for path in sorted((etc / 'sources.list.d').glob('*.sources')):
        for stanza in re.split(r'\n\s*\n', path.read_text(errors='replace')):
            fields = {}
            for text in stanza.splitlines():
                if ':' in text and not text.startswith((' ', '\t', '#')):
                    key, _, value = text.partition(':')
                    fields[key.strip().lower()] = value.split()
            if 'deb' in fields.get('types', []) and fields.get('enabled', ['yes'])[0].lower() != 'no':
                out += [Source(uri.rstrip('/'), suite)
                        for uri in fields.get('uris', []) for suite in fields.get('suites', [])]
    return out


def mirror(environ=None, sources=None, codename=None):
    """Where Debian's packages come from, by the rule above. environ,
    sources and codename default to the host's."""
    environ = os.environ if environ is None else environ
    if environ.get('SPIDIAG_DEBIAN_MIRROR'):
        return Mirror(environ['SPIDIAG_DEBIAN_MIRROR'].rstrip('/'),
                      environ.get('SPIDIAG_DEBIAN_SECURITY_MIRROR', '').rstrip('/'))
    sources = host_sources() if sources is None else sources
    codename = host_codename() if codename is None else codename
    archive = next((s.uri for s in sources if codename and s.suite in (
        codename, codename + '-updates', codename + '-backports')), '')
    security = next((s.uri for s in sources if codename and s.suite in (
        codename + '-security', codename + '/updates')), '')
    if not archive:
        raise NoMirror("no Debian mirror to fetch from: the host's apt sources name none for its "
                       "release (%s); set SPIDIAG_DEBIAN_MIRROR to one (and "
                       "SPIDIAG_DEBIAN_SECURITY_MIRROR to its security archive)" % (codename or 'unknown'))
    return Mirror(archive, security)


def source_lines(m, suite):
    """The one-line apt sources for a suite, with its updates and security
    fixes (a backports suite has neither)."""
    signed = '[signed-by=%s]' % m.keyring if m.keyring else '[trusted=yes]'
    lines = ['deb %s %s %s main' % (signed, m.archive, suite)]
    if not suite.endswith('-backports'):
        lines.append('deb %s %s %s-updates main' % (signed, m.archive, suite))
        if m.security:
            lines.append('deb %s %s %s-security main' % (signed, m.security, suite))
    return lines


class AptFailed(Exception):
    """apt-get or apt-cache said no."""


class Apt:
    """apt-get and apt-cache with a state of their own in a scratch
    directory: one architecture (and others, whose packages are then named
    PACKAGE:ARCH), one suite, nothing of the host's packages or
    architectures (the host's dpkg is not told about either)."""

    def __init__(self, work, arch, suite, m, others=()):
        self.work = pathlib.Path(work)
        for d in ('lists/partial', 'cache/archives/partial', 'parts'):
            (self.work / d).mkdir(parents=True, exist_ok=True)
        (self.work / 'sources.list').write_text('\n'.join(source_lines(m, suite)) + '\n')
        self.options = ['-o', 'APT::Architecture=' + arch, '-o', 'APT::Architectures=' + ','.join([arch, *others]),
                        '-o', 'Dir::Etc::SourceList=%s/sources.list' % self.work,
                        '-o', 'Dir::Etc::SourceParts=%s/parts' % self.work,
                        '-o', 'Dir::Etc::Preferences=/dev/null',
                        '-o', 'Dir::Etc::PreferencesParts=%s/parts' % self.work,
                        '-o', 'Dir::State::Lists=%s/lists' % self.work,
                        '-o', 'Dir::Cache=%s/cache' % self.work,
                        '-o', 'Dir::State::status=/dev/null',
                        '-o', 'Debug::NoLocking=1', '-o', 'Acquire::Languages=none',
                        '-o', 'APT::Sandbox::User=root']

    def run(self, tool, *args, cwd=None):
        run = subprocess.run([tool, '-q'] + self.options + list(args), cwd=cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise AptFailed('%s %s failed: %s' % (tool, ' '.join(args), ' '.join(run.stderr.split())))
        return run.stdout

    def update(self):
        """Fetch the suite's package lists; an error even on a single list
        (apt-get update only warns) is a failure."""
        self.run('apt-get', '-o', 'APT::Update::Error-Mode=any', 'update')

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
        run = subprocess.run(['apt-cache', '-q'] + self.options + ['show', *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out = []
        for stanza in re.split(r'\n\s*\n', run.stdout if run.returncode == 0 else ''):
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
    given."""
    pathlib.Path(root).mkdir(parents=True, exist_ok=True)
    for deb in debs:
        subprocess.run(['dpkg-deb', '-x', str(deb), str(root)], check=True)

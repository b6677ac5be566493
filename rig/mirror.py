"""The one rule for the Debian mirror the rig and scripts/contributor-check
fetch from, and the apt sources made from it.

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
import os
import pathlib
import re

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

    def where(self):
        """What a fetch from it waits on, as a message says it: 'ARCHIVE
        and SECURITY'."""
        return ' and '.join(u for u in (self.archive, self.security) if u)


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
    fixes (a backports suite has neither, nor has sid, Debian's unstable
    release)."""
    signed = '[signed-by=%s]' % m.keyring if m.keyring else '[trusted=yes]'
    lines = ['deb %s %s %s main' % (signed, m.archive, suite)]
    if not suite.endswith('-backports') and suite != 'sid':
        lines.append('deb %s %s %s-updates main' % (signed, m.archive, suite))
        if m.security:
            lines.append('deb %s %s %s-security main' % (signed, m.security, suite))
    return lines

"""The one rule for the Debian mirror: $SPIDIAG_DEBIAN_MIRROR, else what the
host's apt sources (in either of apt's formats) use for the host's release;
else an error that says how to set one. And the apt sources made from it."""

import pathlib
import shutil
import tempfile
import unittest

from rig import mirror

ONE_LINE = '''\
# the host's mirror
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/mirror/debian/ bookworm main
deb-src file:/srv/source/debian bookworm main
deb file:/srv/security/debian-security bookworm-security main contrib
'''
DEB822 = '''\
Types: deb
URIs: file:/srv/disabled/debian
Suites: bookworm
Enabled: no

Types: deb deb-src
# a comment
URIs: file:/srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: file:/srv/security/debian-security
Suites: bookworm-security
Components: main
'''
THIRD_PARTY = 'deb file:/srv/vendor/apt nodistro main\n'
OTHER_RELEASE = 'deb file:/srv/mirror/debian trixie main\n'
UPDATES_ONLY = 'deb file:/srv/mirror/debian bookworm-updates main\n'

NO_MIRROR = ("no Debian mirror to fetch from: the host's apt sources name none for its release (bookworm); "
             "set SPIDIAG_DEBIAN_MIRROR to one (and SPIDIAG_DEBIAN_SECURITY_MIRROR to its security archive)")

# (name, environment, {file under /etc/apt: text}, archive and security, or the error)
CASES = [
    ('one-line sources', {}, {'sources.list': ONE_LINE},
     ('file:/srv/mirror/debian', 'file:/srv/security/debian-security')),
    ('deb822 sources', {}, {'sources.list.d/debian.sources': DEB822},
     ('file:/srv/mirror/debian', 'file:/srv/security/debian-security')),
    ('a vendor first, then Debian', {}, {'sources.list.d/a.list': THIRD_PARTY, 'sources.list.d/b.list': ONE_LINE},
     ('file:/srv/mirror/debian', 'file:/srv/security/debian-security')),
    ('updates only, no security', {}, {'sources.list': UPDATES_ONLY}, ('file:/srv/mirror/debian', '')),
    ('the environment first', {'SPIDIAG_DEBIAN_MIRROR': 'file:/srv/env/debian/'}, {'sources.list': ONE_LINE},
     ('file:/srv/env/debian', '')),
    ('the environment, with security', {'SPIDIAG_DEBIAN_MIRROR': 'file:/srv/env/debian',
                                        'SPIDIAG_DEBIAN_SECURITY_MIRROR': 'file:/srv/env/sec'}, {},
     ('file:/srv/env/debian', 'file:/srv/env/sec')),
    ('an empty variable is no mirror', {'SPIDIAG_DEBIAN_MIRROR': ''}, {'sources.list': ONE_LINE},
     ('file:/srv/mirror/debian', 'file:/srv/security/debian-security')),
    ('another release only', {}, {'sources.list': OTHER_RELEASE}, NO_MIRROR),
    ('a vendor only', {}, {'sources.list': THIRD_PARTY}, NO_MIRROR),
    ('a disabled stanza only', {}, {'sources.list.d/x.sources': DEB822.split('\n\n')[0] + '\n'}, NO_MIRROR),
    ('no sources', {}, {}, NO_MIRROR),
]


class Mirror(unittest.TestCase):
    def test_rule(self):
        for name, environ, files, want in CASES:
            with self.subTest(name):
                etc = pathlib.Path(tempfile.mkdtemp())
                self.addCleanup(shutil.rmtree, etc)
                (etc / 'sources.list.d').mkdir()
                for path, text in files.items():
                    (etc / path).write_text(text)
                sources = mirror.host_sources(etc)
                if isinstance(want, str):
                    with self.assertRaises(mirror.NoMirror) as caught:
                        mirror.mirror(environ, sources, 'bookworm')
                    self.assertEqual(str(caught.exception), want)
                else:
                    m = mirror.mirror(environ, sources, 'bookworm')
                    self.assertEqual((m.archive, m.security), want)

    def test_codename(self):
        etc = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, etc)
        for text, want in [('NAME="Debian GNU/Linux"\nVERSION_CODENAME=trixie\n', 'trixie'),
                           ('VERSION_CODENAME="bookworm"\n', 'bookworm'), ('NAME=x\n', '')]:
            (etc / 'os-release').write_text(text)
            self.assertEqual(mirror.host_codename(etc / 'os-release'), want)
        self.assertEqual(mirror.host_codename(etc / 'none'), '')

    def test_sources(self):
        keyring = '[signed-by=%s]' % mirror.KEYRING
        both = mirror.Mirror('file:/srv/mirror/debian', 'file:/srv/security/debian-security')
        self.assertEqual(mirror.source_lines(both, 'trixie'), [
            'deb %s file:/srv/mirror/debian trixie main' % keyring,
            'deb %s file:/srv/mirror/debian trixie-updates main' % keyring,
            'deb %s file:/srv/security/debian-security trixie-security main' % keyring])
        self.assertEqual(mirror.source_lines(mirror.Mirror('file:/srv/mirror/debian', ''), 'trixie'), [
            'deb %s file:/srv/mirror/debian trixie main' % keyring,
            'deb %s file:/srv/mirror/debian trixie-updates main' % keyring])
        self.assertEqual(mirror.source_lines(both, 'bookworm-backports'), [
            'deb %s file:/srv/mirror/debian bookworm-backports main' % keyring])
        # Debian's unstable release has no updates or security suites.
        self.assertEqual(mirror.source_lines(both, 'sid'), ['deb %s file:/srv/mirror/debian sid main' % keyring])


if __name__ == '__main__':
    unittest.main()

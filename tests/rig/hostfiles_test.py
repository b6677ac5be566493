"""rig/hostfiles.py, which scripts/test runs to find what the tests left
where the system lives: on a small tree in a scratch directory, each kind
of change is named by its path (and what changed), what a directory's
entries or a device node's writes change is not, a path skipped is not
looked at, and a file a package installed meanwhile (its dpkg list newer
than the record) is the package's. The command line: a fault is one line."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from rig import hostfiles

TREE = pathlib.Path(__file__).resolve().parents[2]


class Differences(unittest.TestCase):
    def setUp(self):
        self.top = pathlib.Path(tempfile.mkdtemp(prefix='hostfiles-test-'))
        self.addCleanup(shutil.rmtree, self.top)
        for name in ('etc/passwd', 'share/doc/x', 'share/mode', 'lock/held'):
            (self.top / name).parent.mkdir(parents=True, exist_ok=True)
            (self.top / name).write_text('text\n')
        (self.top / 'share/link').symlink_to('doc/x')
        (self.top / 'skipped').mkdir()

    def found(self, change, skip=()):
        before = hostfiles.walk(str(self.top), set(skip))
        change()
        return hostfiles.differences(before, hostfiles.walk(str(self.top), set(skip)))

    def test_changes(self):
        """Each kind of change (CHANGE on the tree at t), and what is named."""
        later = time.time() + 5

        def relink(t):
            (t / 'share/link').unlink()
            (t / 'share/link').symlink_to('doc/y')   # as long as doc/x: the same size
        cases = [
            ('a file made', lambda t: (t / 'etc/new').write_text(''), ['created {t}/etc/new']),
            ('a directory made', lambda t: (t / 'etc/d').mkdir(), ['created {t}/etc/d']),
            ('a file removed', lambda t: (t / 'lock/held').unlink(), ['removed {t}/lock/held']),
            ('its mode', lambda t: (t / 'share/mode').chmod(0o600), ['changed {t}/share/mode (mode)']),
            ('its content', lambda t: (t / 'share/doc/x').write_text('other text\n'),
             ['changed {t}/share/doc/x (size, modification time)']),
            ('its time', lambda t: os.utime(t / 'etc/passwd', (later, later)),
             ['changed {t}/etc/passwd (modification time)']),
            ('a link\'s target', relink, ['changed {t}/share/link (target)']),
            ('a file made in a path skipped', lambda t: (t / 'skipped/x').write_text(''), []),
            ('nothing', lambda t: None, []),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                self.setUp()
                t = self.top
                found = self.found(lambda: change(t), skip=[str(t / 'skipped')])
                # A link's time may or may not differ: its target does.
                found = [f.replace('modification time, target', 'target') for f in found]
                self.assertEqual(found, [e.format(t=t) for e in expected])

    def test_owner(self):
        if os.geteuid() != 0:
            self.skipTest('needs root to give a file away')
        found = self.found(lambda: os.chown(self.top / 'etc/passwd', 65534, -1))
        self.assertEqual(found, ['changed %s/etc/passwd (owner)' % self.top])

    def test_device_written(self):
        """A device node's time changes with each write to a terminal: not
        the node's change. /dev/null's node is recorded as it is."""
        before = hostfiles.walk('/dev/null', set())
        with open('/dev/null', 'w') as f:
            f.write('x')
        self.assertEqual(hostfiles.differences(before, hostfiles.walk('/dev/null', set())), [])
        self.assertEqual(before['/dev/null'][1], os.stat('/dev/null').st_rdev)

    def test_packaged(self):
        """A file a package installed after the record is its own; one
        whose list is older than the record is not."""
        info = self.top / 'info'
        info.mkdir()
        (info / 'old.list').write_text('%s/etc/old\n' % self.top)
        when = time.time_ns()
        (info / 'new.list').write_text('%s/etc/new\n' % self.top)
        os.utime(info / 'old.list', ns=(when - 10**9, when - 10**9))
        owned = hostfiles.packaged_since(when, str(info))
        self.assertEqual(owned, {'%s/etc/new' % self.top})

        def change():
            (self.top / 'etc/new').write_text('')
            (self.top / 'etc/old').write_text('')
        before = hostfiles.walk(str(self.top / 'etc'), set())
        change()
        found = hostfiles.differences(before, hostfiles.walk(str(self.top / 'etc'), set()), owned)
        self.assertEqual(found, ['created %s/etc/old' % self.top])

    def test_command_line(self):
        cases = [([], 'usage: python3 -B -m rig.hostfiles record|compare FILE [SKIP...]'),
                 (['compare', str(self.top / 'none')], 'hostfiles: no record to compare with: ')]
        for args, said in cases:
            with self.subTest(args=args):
                run = subprocess.run([sys.executable, '-B', '-m', 'rig.hostfiles', *args], cwd=TREE,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, '')
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertTrue(run.stderr.startswith(said), run.stderr)


if __name__ == '__main__':
    unittest.main()

"""The console parser: what rig/init.sh prints, with the kernel's own
messages and the serial line's carriage returns around it, back as each
command's status, stdout and stderr."""

import unittest

from rig import console

GOOD = '''[    0.000000] Booting Linux on physical CPU 0x0
@@board kernel 6.1.0-58-arm64
[    1.234567] spi_gpio spi: registered
@@board ready
@@case 1 status 0
@@case 1 stdout 2f6465760a
@@case 1 stderr 
@@case 2 status 1
@@case 2 stdout 
@@case 2 stderr 6f70656e3a204e6f20737563680a
@@board done
'''

# (name, console text, commands, release, [(status, stdout, stderr) or None], done, failure)
CASES = [
    ('two commands', GOOD, 2, '6.1.0-58-arm64',
     [(0, b'/dev\n', b''), (1, b'', b'open: No such\n')], True, ''),
    ('carriage returns', GOOD.replace('\n', '\r\n'), 2, '6.1.0-58-arm64',
     [(0, b'/dev\n', b''), (1, b'', b'open: No such\n')], True, ''),
    ('the trailing space of an empty output gone', GOOD.replace(' \n', '\n'), 2, '6.1.0-58-arm64',
     [(0, b'/dev\n', b''), (1, b'', b'open: No such\n')], True, ''),
    ('a kernel message cutting a line', GOOD.replace('2f6465760a', '2f64[    9.1] random: crng init done'), 2,
     '6.1.0-58-arm64', [None, (1, b'', b'open: No such\n')], True, ''),
    ('a command with no stderr line', GOOD.replace('@@case 2 stderr 6f70656e3a204e6f20737563680a\n', ''), 2,
     '6.1.0-58-arm64', [(0, b'/dev\n', b''), None], True, ''),
    ('fewer results than commands', GOOD, 3, '6.1.0-58-arm64',
     [(0, b'/dev\n', b''), (1, b'', b'open: No such\n'), None], True, ''),
    ('more results than commands', GOOD, 1, '6.1.0-58-arm64', [(0, b'/dev\n', b'')], True, ''),
    ('cut off before the end', GOOD[:GOOD.index('@@case 2')], 2, '6.1.0-58-arm64',
     [(0, b'/dev\n', b''), None], False, ''),
    ('the end marker only as part of a line', GOOD.replace('@@board done', 'x@@board done'), 2,
     '6.1.0-58-arm64', [(0, b'/dev\n', b''), (1, b'', b'open: No such\n')], False, ''),
    ('the guest failing', '@@board kernel 6.12.1\n@@board failed: insmod spi_gpio\n', 1, '6.12.1',
     [None], False, 'insmod spi_gpio'),
    ('nothing at all', '', 1, '', [None], False, ''),
]


class Console(unittest.TestCase):
    def test_cases(self):
        for name, text, count, release, results, done, failure in CASES:
            with self.subTest(name):
                said = console.parse(text, count)
                self.assertEqual(said.release, release)
                self.assertEqual([(r.status, r.stdout, r.stderr) if r else None for r in said.results], results)
                self.assertEqual(said.done, done)
                self.assertEqual(said.failure, failure)


if __name__ == '__main__':
    unittest.main()

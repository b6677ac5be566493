"""What the kernel tests take from spidiag's and spidiag-wire's output
(rig/wirecheck.py), offline: spidiag's lines as rig/cases.py writes them
(the table the kernel tests hold spidiag to), spidiag-wire's in the form
its interface gives, and which commands' wires are read at all."""

import unittest

from rig import cases, wirecheck
from rig.descriptor import Node
from rig.wirecheck import Answer, Printed

NODE = Node(path='/dev/spidev0.1', speed=1000000, answers='nothing', mode=('cpol', 'cpha', 'lsb-first'), cs_gpio=5)
SETTINGS = NODE.settings()

# (spidiag's stdout, mode, bits, response, read)
PRINTED_CASES = [
    (SETTINGS, 0xb, 8, None, None),
    (SETTINGS + cases.response(1, 2, b'\x00'), 0xb, 8, b'\x00', None),
    (SETTINGS + cases.response(4, 5, b'\x16\xc0\x00\x00') + cases.read_line(2, b'\x01\x02'),
     0xb, 8, b'\x16\xc0\x00\x00', b'\x01\x02'),
    (NODE.settings(16) + cases.read_line(5, b'\x00\x01\x02\x03\xff'), 0xb, 16, None, b'\x00\x01\x02\x03\xff'),
]

WIRE_OUT = '''cs is "cs1" (as asked)
clk is "sck" (by its name)
mosi is "mosi" (by its name)
miso is "miso" (by its name)
run/6.vcd: spi mode 0xb, 8 bits (lsb first) per word, rate unknown (the capture has no real times)
selection 1: mosi aa 00, miso 00 00
selection 2: mosi 00 00 00 00, miso 00 00 00 00
selection 3: incomplete (the capture ends inside it): mosi 00
same: CPHA 1
differs: spidev says CPOL 1, the wire shows CPOL 0
cannot tell: the clock rate (the capture has no real times)
'''


class Parsing(unittest.TestCase):
    def test_printed(self):
        for stdout, mode, bits, response, read in PRINTED_CASES:
            with self.subTest(stdout):
                p = Printed(stdout)
                self.assertEqual((p.mode, p.bits, p.response, p.read), (mode, bits, response, read))

    def test_answer(self):
        a = Answer(1, WIRE_OUT, '')
        self.assertEqual(a.settings, (0xb, 8, True, 'rate unknown (the capture has no real times)'))
        self.assertEqual(a.selections, [(b'\xaa\x00', b'\x00\x00'), (bytes(4), bytes(4)),
                                        'selection 3: incomplete (the capture ends inside it): mosi 00'])
        self.assertEqual(a.verdicts, [('same', 'CPHA 1'), ('differs', 'spidev says CPOL 1, the wire shows CPOL 0'),
                                      ('cannot tell', 'the clock rate (the capture has no real times)')])
        self.assertTrue(a.bit_order_told)
        # Another file's name, another role line: the same answer.
        other = Answer(1, WIRE_OUT.replace('run/6.vcd', 'run/6.sr').replace('(as asked)', '(by its name)'), '')
        self.assertEqual(a.unlike(other), [])
        told = Answer(1, WIRE_OUT.replace('selection 1:', 'bit order: cannot tell (no 0xaa on MOSI)\nselection 1:'), '')
        self.assertEqual(a.unlike(told), ['bit order told True, there False'])
        unlike = Answer(0, WIRE_OUT.replace('miso 00 00\n', 'miso 00 01\n', 1), '').unlike(a)
        self.assertEqual([u.split(' ')[0] for u in unlike], ['status', 'selections'])

    def test_inferred(self):
        for mode, want in [(0x0, (0, 0, 0, False)), (0x5, (1, 0, 1, False)), (0xb, (1, 1, 0, True))]:
            m = wirecheck.Inferred(mode)
            self.assertEqual((m.cpha, m.cpol, m.cs_active, m.lsb_first), want)


class Choosing(unittest.TestCase):
    """Which commands' wires spidiag-wire reads, and what it must find."""

    def test_checked(self):
        sent = b'\xaa\x00'
        good = cases.Case('spidiag -m 1 -r 2 ' + NODE.path, '', '', 0, ((NODE, sent), (NODE, bytes(2))))
        out = (SETTINGS + cases.response(1, 2, b'\x00') + cases.read_line(2, b'\x00\x00')).encode()
        result = type('Result', (), {'status': 0, 'stdout': out, 'stderr': b''})
        self.assertTrue(wirecheck.checked_case(good, result))
        self.assertEqual(wirecheck.expected_selections(NODE, good, Printed(out.decode())),
                         [(sent, b'\x00\x00'), (bytes(2), bytes(2))])
        for name, case, got in [
                ('no result', good, None),
                ('a failure', good, type('Result', (), {'status': 1, 'stdout': out, 'stderr': b''})),
                ('something on stderr', good, type('Result', (), {'status': 0, 'stdout': out, 'stderr': b'x'})),
                ('a read alone: no 0xAA', cases.Case('', '', '', 0, ((NODE, bytes(2)),)), result),
                ('nothing on the wire', cases.Case('', '', '', 0, ()), result),
                ('16 bits per word', good,
                 type('Result', (), {'status': 0, 'stdout': out.replace(b' 8 bits', b' 16 bits'), 'stderr': b''}))]:
            with self.subTest(name):
                self.assertFalse(wirecheck.checked_case(case, got))


if __name__ == '__main__':
    unittest.main()

"""The rig's modules import one another without a circle: each module's
imports of the rig's own (from . import X, from .X import Y), read from its
source, followed through; a circle found is named, module by module."""

import ast
import pathlib
import unittest

RIG = pathlib.Path(__file__).resolve().parents[2] / 'rig'


def rig_imports(path):
    """The rig's modules path's module imports, at any depth of its code."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split('.')[0])
            else:
                found.update(a.name for a in node.names)
    return found


def circle(graph):
    """One circle of the graph ({module: imports}) as a list of modules
    (its first again at the end), or None."""
    state = {}

    def visit(module, trail):
        state[module] = 'open'
        for other in sorted(graph.get(module, ())):
            if state.get(other) == 'open':
                return trail[trail.index(other):] + [other]
            if other not in state:
                found = visit(other, trail + [other])
                if found:
                    return found
        state[module] = 'done'
        return None

    for module in sorted(graph):
        if module not in state:
            found = visit(module, [module])
            if found:
                return found
    return None


class Imports(unittest.TestCase):
    def test_circle_found(self):
        """The search itself, on made-up graphs."""
        cases = [({'a': {'b'}, 'b': {'a'}}, ['a', 'b', 'a']),
                 ({'a': {'b'}, 'b': {'c'}, 'c': {'a'}}, ['a', 'b', 'c', 'a']),
                 ({'a': {'b', 'c'}, 'b': {'c'}, 'c': set()}, None),
                 ({'a': {'a'}}, ['a', 'a'])]
        for graph, expected in cases:
            with self.subTest(graph=graph):
                self.assertEqual(circle(graph), expected)

    def test_no_circle(self):
        graph = {p.stem: rig_imports(p) for p in RIG.glob('*.py')}
        self.assertIn('cache', graph['archive'])        # the reading sees imports
        self.assertEqual(circle(graph), None, 'the rig\'s modules import one another in a circle')


if __name__ == '__main__':
    unittest.main()

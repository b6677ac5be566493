"""Every file kept in tests/wire/cases/ (inputs that once crashed or hung a
reader, found by fuzzing; the README there says where each came from)
run as a capture: each must end by itself in time and memory with status
0, 1 or 2, no sanitizer report, and at most one line on stderr with 2.
Skipped (CTest status 77) while the directory holds no case."""

import pathlib
import sys

import wirerun

CASES = pathlib.Path(__file__).resolve().parent / 'cases'


def case_files():
    if not CASES.is_dir():
        return []
    return sorted(p for p in CASES.iterdir() if p.is_file() and not p.name.startswith('README'))


class Cases(wirerun.WireCase):
    def test_each_kept_case(self):
        files = case_files()
        self.assertTrue(files)
        for path in files:
            with self.subTest(case=path.name):
                self.assertBounded(wirerun.run([path], seconds=60), path.name)


if __name__ == '__main__':
    if not case_files():
        print('skip: no cases in %s yet' % CASES)
        sys.exit(77)
    wirerun.main()

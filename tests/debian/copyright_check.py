"""debian/copyright of an unpacked source package, read by python-debian's
parser of the machine-readable format (debian.copyright, strict):

    /usr/bin/python3 copyright_check.py SOURCE_DIR

  - it parses, and its Format is the format's 1.0 URL;
  - every file of the source tree has a Files paragraph (the last match
    counts, as the format says), and every Files pattern matches a file;
  - every licence a Files paragraph names has its text: in the paragraph,
    or in a stand-alone License paragraph; and every stand-alone one is
    named by a Files paragraph.

Prints "FAIL: ..." per fault and exits 1; exits 77 ("skip: ...") where
python-debian is not installed (Debian's python3-debian), 2 on bad input.
"""

import pathlib
import re
import sys

try:
    from debian import copyright as dep5
except ImportError:
    dep5 = None

FORMAT = 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'


def licence_names(synopsis):
    """The licence short names of a License field's first line ("A or B
    and C", "GPL-3+ with GCC-exception-3.1": one name)."""
    return [n.strip() for n in re.split(r'\s+(?:and|or)\s+', synopsis) if n.strip()]


def check(source):
    text = (source / 'debian/copyright').read_text()
    try:
        doc = dep5.Copyright(text.splitlines(True), strict=True)
    except (dep5.Error, ValueError) as e:
        return ['debian/copyright does not parse: %s' % e]
    fails = []
    if doc.header.format != FORMAT:
        fails.append('Format is %r, not %r' % (doc.header.format, FORMAT))
    files = sorted(str(p.relative_to(source)) for p in source.rglob('*')
                   if p.is_file() and '.pc' not in p.relative_to(source).parts)
    used = set()
    for name in files:
        paragraph = doc.find_files_paragraph(name)
        if paragraph is None:
            fails.append('no Files paragraph covers %s' % name)
        else:
            used.add(id(paragraph))
    stand_alone = {p.license.synopsis: p for p in doc.all_license_paragraphs()}
    named = set()
    for paragraph in doc.all_files_paragraphs():
        if id(paragraph) not in used:
            fails.append('Files: %s matches no file (or none that a later paragraph does not take)' % ' '.join(
                paragraph.files))
        licence = paragraph.license
        for name in licence_names(licence.synopsis):
            named.add(name)
            if not licence.text.strip() and name not in stand_alone:
                fails.append('the licence %s (Files: %s) has no text' % (name, ' '.join(paragraph.files)))
    for name in sorted(set(stand_alone) - named):
        fails.append('the License paragraph %s is named by no Files paragraph' % name)
    return fails


def main(argv):
    if len(argv) != 1 or not (pathlib.Path(argv[0]) / 'debian/copyright').is_file():
        print('usage: copyright_check.py SOURCE_DIR (an unpacked source package)', file=sys.stderr)
        return 2
    if dep5 is None:
        print('skip: python-debian is not installed for %s (package python3-debian)' % sys.executable)
        return 77
    fails = check(pathlib.Path(argv[0]))
    for line in fails:
        print('FAIL: ' + line)
    if fails:
        return 1
    print('ok: debian/copyright parses and covers every file, every licence with its text')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

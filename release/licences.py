"""spidiag-VERSION-licences.txt: the licences of what a release's static
binaries carry: spidiag's own (LICENSE, from the release's source tarball),
the C library's and GCC's runtime's, with their source packages and versions
and the Debian copyright files they come with (from each sysroot)."""

import pathlib
import tarfile
import textwrap

from .files import OWN_LICENCE, BadInput, linked_code, linked_into, linked_sources, tarball_name


def own_licence_text(dist, version):
    """LICENSE as the release's source tarball has it."""
    name = 'spidiag-%s/LICENSE' % version
    try:
        with tarfile.open(pathlib.Path(dist) / tarball_name(version)) as tar:
            member = tar.extractfile(name)
            if member is None:
                raise KeyError(name)
            return member.read().decode()
    except (OSError, tarfile.TarError, KeyError, UnicodeDecodeError) as e:
        raise BadInput('%s: no readable %s (%s)' % (tarball_name(version), name, e)) from None


def copyright_text(manifest, source):
    """The Debian copyright file a linked source package comes with: that
    of the first of its binary packages (by name) whose file the sysroot
    (or the package's own root) holds, under it (a link leading out of it
    does not count)."""
    for p in sorted(manifest['sysroot']['packages'], key=lambda p: p['package']):
        if p['source'] != source:
            continue
        root = pathlib.Path(p.get('root', manifest['sysroot']['path'])).resolve()
        path = (root / 'usr/share/doc' / p['package'] / 'copyright').resolve()
        if path.is_relative_to(root) and path.is_file():
            return p['package'], path.read_text(errors='replace')
    raise BadInput('%s: the sysroot holds no Debian copyright file of %s' % (manifest['arch'], source))


def licences_text(version, own_licence, manifests):
    """The text of spidiag-VERSION-licences.txt."""
    # (source, version) -> the release files that carry it, its copyright file.
    carried = {}
    for m in manifests:
        for source, source_version, _ in linked_sources(m):
            entry = carried.setdefault((source, source_version), {'files': set(), 'copyright': None})
            entry['files'].update(name for name in (m['file'], m['wire_file'], m['package'])
                                  if source in [s[0] for s in linked_into(m, name)])
            if entry['copyright'] is None:
                entry['copyright'] = copyright_text(m, source)
    out = ['spidiag %s: the licences of what its static binaries carry' % version, '',
           'Each binary of the release (spidiag-%s-linux-ARCH,' % version,
           'spidiag-wire-%s-linux-ARCH, and the same binaries in' % version,
           'spidiag_%s_ARCH.deb) is statically linked: besides spidiag\'s own code it' % version,
           'carries code of the source packages below, taken from Debian\'s archive. The',
           'corresponding source of each is in Debian\'s archive under that name and',
           'version: apt-get source PACKAGE=VERSION.', '']
    sections = [('spidiag %s' % version, OWN_LICENCE, 'spidiag-%s.tar.gz (this release)' % version, None)]
    for (source, source_version), entry in sorted(carried.items()):
        what, licence = linked_code(source)
        sections.append(('%s: source package %s %s' % (what, source, source_version), licence,
                         'apt-get source %s=%s' % (source, source_version), entry))
    for n, (title, licence, where, entry) in enumerate(sections, 1):
        out += ['%d. %s' % (n, title), '   Licence (SPDX): %s' % licence, '   Source: %s' % where]
        if entry is not None:
            out += textwrap.wrap('In: ' + ', '.join(sorted(entry['files'])), 76, initial_indent='   ',
                                 subsequent_indent='       ', break_on_hyphens=False, break_long_words=False)
        out.append('')
    out += ['spidiag-%s.tar.gz is the corresponding source of spidiag itself: with it' % version,
            'and the C library\'s source above, the binaries can be rebuilt and relinked',
            'with a changed C library (GNU LGPL 2.1, section 6).', '',
            '=' * 72, 'spidiag %s: %s (LICENSE)' % (version, OWN_LICENCE), '=' * 72, own_licence.rstrip('\n'), '']
    for (source, source_version), entry in sorted(carried.items()):
        package, text = entry['copyright']
        out += ['=' * 72, '%s %s: Debian\'s copyright file (usr/share/doc/%s/copyright)' % (
            source, source_version, package), '=' * 72, text.rstrip('\n'), '']
    return '\n'.join(out)

#!/usr/bin/env python3
"""The C library a release's static binaries carry is today's.

    built_using_check.py DIST      (PYTHONPATH: the source tree)

For each architecture whose code the release's binaries hold (armel for the
armhf ones: they are the armel build), today's C library is the newest
libc6-dev the archive serves for it in the build machine's release, with
its updates and security fixes (rig/archive.py: listed, and fetched). Where
the archive serves none (Debian 12 has no riscv64 port; a mirror may serve
none of Debian 13's armel builds), the binaries link the cross toolchain's
C library, and today's is the glibc the newest libc6-dev-ARCH-cross it
serves was built from. The host's own packages do not count: the archive
for that architecture is what the binaries are judged by.

Each binary and package must say it carries that glibc or a newer one, in
all three places that say it: the package's Built-Using, the SBOM (the
glibc nested in the file's component) and the build record (the libc6-dev,
or cross package, it names for the file's build). A file none of them
names is a failure too.

The lists are those the rig's cache keeps (rig/archive.py).

Prints a line per file, "ok" or "FAIL: why"; exits 1 on a failure, 77 (with
"skip: why") when the archive cannot be reached, 2 on bad arguments.
"""

import dataclasses
import json
import pathlib
import re
import subprocess
import sys
import tempfile

from rig import archive, debian, elf, mirror
from rig.cache import Unavailable


@dataclasses.dataclass(frozen=True)
class Today:
    """Today's C library for an architecture: the package it comes in (as
    the build record names it), that package's version, its glibc."""
    package: str
    version: str
    glibc: str
    where: str


def glibc_in(text):
    """The glibc version a Built-Using field names, or None."""
    m = re.search(r'(?:^|, )glibc \(= ([^)]+)\)', text or '')
    return m.group(1) if m else None


def today(apt, arch, suite):
    """Today's C library for arch, by the archive's rule; None when the
    archive serves neither libc6-dev nor the cross toolchain's."""
    try:
        fields = archive.newest_served(apt, 'libc6-dev:' + arch)
        return Today('libc6-dev:' + arch, fields['Version'], debian.source_of(fields)[1],
                     'the newest libc6-dev Debian %s serves for %s' % (suite, arch))
    except archive.NoneServed as e:
        own = str(e)
    try:
        fields = archive.newest_served(apt, 'libc6-dev-%s-cross' % arch)
    except archive.NoneServed:
        return None
    return Today(fields['Package'], fields['Version'], glibc_in(fields.get('Built-Using')),
                 "the cross toolchain's: Debian %s serves no libc6-dev of its own for %s (%s), and the newest "
                 "%s it serves was built from it" % (suite, arch, own, fields['Package']))


def control(deb, field):
    return subprocess.run(['dpkg-deb', '-f', str(deb), field], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def binary_arch(path, scratch):
    """The Debian architecture of a binary, or of /usr/bin/spidiag in a
    package."""
    if path.suffix == '.deb':
        target = scratch / ('%s.bin' % path.name)
        with open(target, 'wb') as out, subprocess.Popen(['dpkg-deb', '--fsys-tarfile', str(path)],
                                                          stdout=subprocess.PIPE) as tar:
            subprocess.run(['tar', '-xOf', '-', './usr/bin/spidiag'], stdin=tar.stdout, stdout=out, check=True)
        path = target
    return elf.describe(path)[0]


def sbom_glibc(dist):
    """{file name: the glibc versions the SBOM nests in its component}."""
    found = {}
    for path in dist.glob('spidiag-*.cdx.json'):
        for component in json.loads(path.read_text()).get('components', []):
            found[component.get('name')] = [c.get('version') for c in component.get('components', [])
                                            if c.get('name') == 'glibc']
    return found


def record_glibc(dist):
    """{file name: (package, version)} of the C library the build record
    names for the file's build: the sysroot's libc6-dev:ARCH, or the cross
    toolchain's libc6-dev-ARCH-cross."""
    found = {}
    for path in dist.glob('spidiag-*.buildinfo'):
        text = path.read_text()
        installed = dict(re.findall(r'^ (\S+) \(= ([^)]+)\),?$', text, re.M))
        for name, how in re.findall(r'^ (\S+): (.*)$', text, re.M):
            m = re.search(r'\bsysroot \S+ (\S+),', how)
            arch = m.group(1) if m else re.search(r'has none of its own for (\S+)\)', how)
            if m:
                package = 'libc6-dev:' + arch
            elif arch:
                package = 'libc6-dev-%s-cross' % arch.group(1)
            else:
                continue
            found[name] = (package, installed.get(package))
    return found


def older(a, b):
    return subprocess.run(['dpkg', '--compare-versions', a, 'lt', b]).returncode == 0


def verdict(name, want, built_using, sbom, record):
    """Why the file fails, or []. built_using: the package's glibc (None for
    a binary); sbom: the SBOM's glibc versions for it; record: the build
    record's (package, version) for it, or None."""
    why = []
    said = ([('Built-Using', built_using)] if name.endswith('.deb') else []) + [('the SBOM', v) for v in sbom]
    if not sbom:
        why.append('the SBOM nests no glibc in it')
    for where, version in said:
        if version is None:
            why.append('%s names no glibc' % where)
        elif older(version, want.glibc):
            why.append('%s has glibc %s, older than %s, %s' % (where, version, want.glibc, want.where))
    if record is None or record[1] is None:
        why.append('the build record names no C library package for it')
    elif record[0] != want.package:
        why.append('the build record names %s for it, not %s' % (record[0], want.package))
    elif older(record[1], want.version):
        why.append('the build record has %s %s, older than %s' % (record[0], record[1], want.version))
    return why


def main(argv):
    if len(argv) != 1 or not pathlib.Path(argv[0]).is_dir():
        print('usage: built_using_check.py DIST_DIR', file=sys.stderr)
        return 2
    dist = pathlib.Path(argv[0])
    files = sorted(list(dist.glob('spidiag_*.deb')) + list(dist.glob('spidiag-*-linux-*')))
    if not files:
        print('FAIL: no spidiag_*.deb or spidiag-*-linux-* in %s' % dist)
        return 1
    suite = mirror.host_codename()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        inside = {path: binary_arch(path, scratch) for path in files}
        arches = sorted(set(inside.values()))
        try:
            apt = archive.lists(suite, arches[0], arches[1:])
            wanted = {arch: today(apt, arch, suite) for arch in arches}
        except (mirror.NoMirror, debian.AptFailed, Unavailable) as e:
            print('skip: the archive cannot be asked here: %s' % e)
            return 77
    sboms, records = sbom_glibc(dist), record_glibc(dist)
    failed = False
    for path in files:
        want = wanted[inside[path]]
        if want is None:
            why = ['Debian %s serves no C library for %s, of its own or cross' % (suite, inside[path])]
        else:
            why = verdict(path.name, want, glibc_in(control(path, 'Built-Using')) if path.suffix == '.deb' else None,
                          sboms.get(path.name, []), records.get(path.name))
        failed = failed or bool(why)
        print('%s: %s' % (path.name, 'FAIL: ' + '; '.join(why) if why else 'ok (glibc %s or newer, %s)' % (
            want.glibc, want.where)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

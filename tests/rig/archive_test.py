"""What the archive serves, and the check of the C library a release
carries, on the recorded index (tests/rig/archive/index.txt) served by a
local archive through real apt: no network.

The rule: the newest version of a package for an architecture and release
is the newest its lists name whose file the pool serves. Four situations a
mirror shows: its index lists what its pool lacks; this machine's own
architecture is newer than another's (Debian 12's amd64 glibc has a
security update that armel has not); the release has no such architecture
(Debian 12 and riscv64); a security suite serves a newer version."""

import contextlib
import io
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix='archive-test-'))
os.environ['SPIDIAG_BOARD_CACHE'] = str(SCRATCH / 'cache')
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / 'dist'))

import built_using_check  # noqa: E402 (the cache is read at import)
import localarchive  # noqa: E402
from localarchive import LocalArchive, recorded  # noqa: E402
from rig import archive, builds, cache, debian, mirror, usermode  # noqa: E402

INDEX = recorded()


def apt(local, arch, suite, others=()):
    a = debian.Apt(SCRATCH / 'apt' / ('%s-%s' % (suite, arch)), arch, suite, local.mirror(), others)
    shutil.rmtree(a.work / 'lists', ignore_errors=True)
    (a.work / 'lists' / 'partial').mkdir(parents=True)
    a.update()
    return a


def forget():
    shutil.rmtree(SCRATCH / 'cache', ignore_errors=True)
    archive._downloads.clear()


def record(package, version, arch):
    return next(r for r in INDEX if (r['Package'], r['Version'], r['Architecture']) == (package, version, arch))


class NewestServed(unittest.TestCase):
    def setUp(self):
        forget()
        self.local = LocalArchive(SCRATCH / 'archive', INDEX)

    def newest(self, arch, suite, package, missing=()):
        for r in missing:
            self.local.lose(record(*r))
        try:
            others = [package.split(':')[1]] if ':' in package else []
            return archive.newest_served(apt(self.local, arch, suite, others), package)['Version']
        except archive.NoneServed as e:
            return 'none listed' if not e.listed else 'none served'

    def test_cases(self):
        # (what, architecture, suite, package, files the pool loses, what is taken)
        for what, arch, suite, package, missing, taken in [
            ('a security suite serves a newer version', 'amd64', 'bookworm', 'libc6-dev', (), '2.36-9+deb12u15'),
            ('the index lists what the pool lacks: the next one down', 'amd64', 'bookworm', 'libc6-dev',
             [('libc6-dev', '2.36-9+deb12u15', 'amd64')], '2.36-9+deb12u14'),
            ("another architecture's own: not the newer one of this machine's", 'amd64', 'bookworm',
             'libc6-dev:armel', (), '2.36-9+deb12u14'),
            ('no such architecture in the release', 'amd64', 'bookworm', 'libc6-dev:riscv64', (), 'none listed'),
            ('listed, none served', 'armel', 'trixie', 'libc6-dev', (), 'none served'),
            ('an architecture-independent package', 'amd64', 'bookworm', 'libc6-dev-riscv64-cross', (),
             '2.36-8cross1'),
        ]:
            with self.subTest(what):
                self.setUp()
                self.assertEqual(self.newest(arch, suite, package, missing), taken)

    def test_asked_once(self):
        """What a download taught is remembered, served or not: the pool
        changed afterwards, the answer stands until the look is MAX_AGE
        old."""
        a = apt(self.local, 'amd64', 'bookworm')
        u15 = record('libc6-dev', '2.36-9+deb12u15', 'amd64')
        self.assertEqual(archive.newest_served(a, 'libc6-dev')['Version'], '2.36-9+deb12u15')
        self.local.lose(u15)
        self.assertEqual(archive.newest_served(a, 'libc6-dev')['Version'], '2.36-9+deb12u15')
        saved = archive.MAX_AGE
        try:
            archive.MAX_AGE = 0
            archive._downloads.clear()      # as another process: the pool asked again
            self.assertEqual(archive.newest_served(a, 'libc6-dev')['Version'], '2.36-9+deb12u14')
        finally:
            archive.MAX_AGE = saved
        self.local.restore(u15)
        self.assertEqual(archive.newest_served(a, 'libc6-dev')['Version'], '2.36-9+deb12u14')


class UserModeEmulators(unittest.TestCase):
    """qemu's user-mode emulators come by the rule too: the newest package
    served, unpacked, its static emulators kept."""

    def test_fetched(self):
        emulators = {'usr/bin/%s-static' % b: elf_header('amd64') for b in set(usermode.BINARIES.values())}
        for lost, taken in ((None, '1:7.2+dfsg-7+deb12u18+b3'),
                            ('1:7.2+dfsg-7+deb12u18+b3', '1:7.2+dfsg-7+deb12u15')):
            with self.subTest(lost=lost):
                forget()    # each case as a new machine: nothing remembered, nothing downloaded
                local = LocalArchive(SCRATCH / 'archive', INDEX, files={
                    ('qemu-user-static', v): emulators for v in ('1:7.2+dfsg-7+deb12u18+b3', '1:7.2+dfsg-7+deb12u15')})
                if lost:
                    local.lose(record('qemu-user-static', lost, 'amd64'))
                saved = mirror.mirror, mirror.host_codename, builds.host_arch
                mirror.mirror, mirror.host_codename, builds.host_arch = local.mirror, lambda: 'bookworm', lambda: 'amd64'
                try:
                    with contextlib.redirect_stderr(io.StringIO()):
                        found = usermode.emulators()
                finally:
                    mirror.mirror, mirror.host_codename, builds.host_arch = saved
                self.assertEqual(found.version, taken)
                self.assertEqual(found.binary('arm64').read_bytes(), elf_header('amd64'))


# ------------------------------------------------- the C library check

ELF = {'amd64': (62, 64), 'arm64': (183, 64), 'armel': (40, 32), 'riscv64': (243, 64), 'i386': (3, 32)}


def elf_header(arch):
    """The header of a static little-endian ELF program for arch."""
    machine, bits = ELF[arch]
    ident = b'\x7fELF' + bytes([1 if bits == 32 else 2, 1, 1]) + bytes(9)
    if bits == 32:
        return ident + struct.pack('<HHIIIIIHHHHHH', 2, machine, 1, 0, 52, 0, 0, 52, 32, 0, 40, 0, 0)
    return ident + struct.pack('<HHIQQQIHHHHHH', 2, machine, 1, 0, 64, 0, 0, 64, 56, 0, 64, 0, 0)


def make_release(dist, suite, builds):
    """A release's binaries and packages, SBOM and build record in dist.
    builds: (arch, the arch of the code inside, glibc in Built-Using and the
    SBOM, the C library package the build record names, its version)."""
    shutil.rmtree(dist, ignore_errors=True)
    dist.mkdir(parents=True)
    components, built_with, installed = [], [], []
    for arch, inside, glibc, package, version in builds:
        binary, deb = 'spidiag-0.1.0-linux-' + arch, 'spidiag_0.1.0_%s.deb' % arch
        (dist / binary).write_bytes(elf_header(inside))
        root = dist / ('.root-' + arch)
        (root / 'usr/bin').mkdir(parents=True)
        (root / 'usr/bin/spidiag').write_bytes(elf_header(inside))
        (root / 'DEBIAN').mkdir()
        (root / 'DEBIAN/control').write_text(
            'Package: spidiag\nVersion: 0.1.0\nArchitecture: %s\nMaintainer: nobody <nobody@invalid>\n'
            'Built-Using: glibc (= %s), gcc-12 (= 12.2.0-14+deb12u1)\nDescription: a stand-in\n' % (arch, glibc))
        subprocess.run(['dpkg-deb', '--root-owner-group', '-b', str(root), str(dist / deb)], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(root)
        linked = 'sysroot %s %s' % (suite, inside) if package.startswith('libc6-dev:') else \
            "the cross toolchain's C library (%s has none of its own for %s)" % (suite, inside)
        for name in (binary, deb):
            components.append({'name': name, 'components': [{'name': 'glibc', 'version': glibc}]})
            built_with.append(' %s: g++, g++-x (= 1), %s, preset %s-static' % (name, linked, arch))
        installed.append(' %s (= %s),' % (package, version))
    (dist / 'spidiag-0.1.0.cdx.json').write_text(json.dumps({'components': components}))
    (dist / 'spidiag-0.1.0.buildinfo').write_text('Format: 1.0\nBuilt-With:\n%s\nInstalled-Build-Depends:\n%s\n' % (
        '\n'.join(built_with), '\n'.join(sorted(set(installed))).rstrip(',')))


# Debian 12's release today, as the recorded index has it: amd64's glibc
# from the security suite, armel's (for the armel and armhf files) from the
# release (no security update served for armel), riscv64's the cross
# toolchain's (no riscv64 port).
BOOKWORM = [('amd64', 'amd64', '2.36-9+deb12u15', 'libc6-dev:amd64', '2.36-9+deb12u15'),
            ('armel', 'armel', '2.36-9+deb12u14', 'libc6-dev:armel', '2.36-9+deb12u14'),
            ('armhf', 'armel', '2.36-9+deb12u14', 'libc6-dev:armel', '2.36-9+deb12u14'),
            ('riscv64', 'riscv64', '2.36-8', 'libc6-dev-riscv64-cross', '2.36-8cross1')]
# Debian 13's: the index lists armel's glibc, the pool serves none of it.
TRIXIE = [('amd64', 'amd64', '2.41-12+deb13u6', 'libc6-dev:amd64', '2.41-12+deb13u6'),
          ('armhf', 'armel', '2.41-11', 'libc6-dev-armel-cross', '2.41-11cross1')]


def changed(builds, arch, **change):
    keys = ('arch', 'inside', 'glibc', 'package', 'version')
    return [tuple(change.get(k, v) for k, v in zip(keys, b)) if b[0] == arch else b for b in builds]


class CLibraryCheck(unittest.TestCase):
    def check(self, suite, builds, edit=None):
        """(status, {file: its line}) of the check on such a release."""
        forget()
        local = self.local = LocalArchive(SCRATCH / 'archive', INDEX)
        dist = SCRATCH / 'dist'
        make_release(dist, suite, builds)
        if edit:
            edit(dist)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            saved = mirror.mirror, mirror.host_codename
            mirror.mirror, mirror.host_codename = local.mirror, lambda: suite
            try:
                status = built_using_check.main([str(dist)])
            finally:
                mirror.mirror, mirror.host_codename = saved
        return status, dict(row.split(': ', 1) for row in out.getvalue().splitlines())

    def test_todays(self):
        for suite, builds in (('bookworm', BOOKWORM), ('trixie', TRIXIE)):
            with self.subTest(suite):
                status, lines = self.check(suite, builds)
                self.assertEqual(status, 0, lines)
                self.assertEqual(len(lines), 2 * len(builds))
                self.assertTrue(all(v.startswith('ok (glibc ') for v in lines.values()), lines)
        # A release newer than what the pool serves today (the file it was
        # built with has gone since): newer is fine.
        lost = record('libc6-dev', '2.36-9+deb12u15', 'amd64')
        status, lines = self.check('bookworm', BOOKWORM, edit=lambda dist: self.local.lose(lost))
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines['spidiag_0.1.0_amd64.deb'], 'ok (glibc 2.36-9+deb12u14 or newer, the newest libc6-dev '
                         'Debian bookworm serves for amd64)')
        status, lines = self.check('trixie', TRIXIE)
        self.assertIn("the cross toolchain's: Debian trixie serves no libc6-dev of its own for armel",
                      lines['spidiag_0.1.0_armhf.deb'])
        self.assertIn('the newest libc6-dev-armel-cross it serves was built from it', lines['spidiag_0.1.0_armhf.deb'])

    def test_faults(self):
        older = 'glibc 2.36-9+deb12u14, older than 2.36-9+deb12u15, the newest libc6-dev Debian bookworm serves ' \
                'for amd64'
        sbom = pathlib.Path(SCRATCH / 'dist' / 'spidiag-0.1.0.cdx.json')

        def no_sbom_glibc(dist):
            doc = json.loads(sbom.read_text())
            doc['components'] = [c for c in doc['components'] if c['name'] != 'spidiag_0.1.0_amd64.deb'] + [
                {'name': 'spidiag_0.1.0_amd64.deb', 'components': []}]
            sbom.write_text(json.dumps(doc))

        # (what, builds, an edit of the files, the file, what its line says,
        #  how many files fail)
        for what, builds, edit, name, says, failing in [
            ("a security update missed: the package's and SBOM's glibc", changed(
                BOOKWORM, 'amd64', glibc='2.36-9+deb12u14'), None, 'spidiag_0.1.0_amd64.deb',
             'FAIL: Built-Using has %s; the SBOM has %s' % (older, older), 2),
            ('the build record has the older libc6-dev', changed(BOOKWORM, 'amd64', version='2.36-9+deb12u14'),
             None, 'spidiag-0.1.0-linux-amd64',
             'FAIL: the build record has libc6-dev:amd64 2.36-9+deb12u14, older than 2.36-9+deb12u15', 2),
            ('the cross toolchain where the release has its own', changed(
                BOOKWORM, 'armhf', package='libc6-dev-armel-cross', version='2.36-8cross1', glibc='2.36-8'), None,
             'spidiag-0.1.0-linux-armhf',
             'FAIL: the SBOM has glibc 2.36-8, older than 2.36-9+deb12u14, the newest libc6-dev Debian bookworm '
             'serves for armel; the build record names libc6-dev-armel-cross for it, not libc6-dev:armel', 2),
            ('no glibc in the SBOM', BOOKWORM, no_sbom_glibc, 'spidiag_0.1.0_amd64.deb',
             'FAIL: the SBOM nests no glibc in it', 1),
        ]:
            with self.subTest(what):
                status, lines = self.check('bookworm', builds, edit)
                self.assertEqual((status, lines[name]), (1, says))
                self.assertEqual(sum(v.startswith('FAIL') for v in lines.values()), failing, lines)


class Unpack(unittest.TestCase):
    """A .deb that dpkg-deb cannot unpack (cut short in the download, or no
    room on the disk) is a failure said in one line, never a traceback."""

    @unittest.skipUnless(shutil.which('dpkg-deb'), 'dpkg-deb is not installed')
    def test_a_package_cut_short(self):
        with tempfile.TemporaryDirectory(dir=SCRATCH) as d:
            d = pathlib.Path(d)
            good = d / 'good.deb'
            localarchive.make_deb(good, {'Package': 'p', 'Version': '1', 'Architecture': 'all'},
                                  {'usr/share/p/file': b'x' * 4096})
            debian.unpack([good], d / 'root')
            self.assertEqual((d / 'root/usr/share/p/file').read_bytes(), b'x' * 4096)
            cut = d / 'cut.deb'
            cut.write_bytes(good.read_bytes()[:300])
            with self.assertRaises(cache.BadPackage) as said:
                debian.unpack([cut], d / 'root2')
            self.assertIn('dpkg-deb cannot unpack cut.deb', str(said.exception))
            self.assertNotIn('\n', str(said.exception))


if __name__ == '__main__':
    localarchive.main(SCRATCH)

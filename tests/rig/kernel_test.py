"""Which kernel package a kernel line takes: the newest version of its
metapackage (in dpkg's order) whose kernel package the archive serves. A
suite's lists may name a version whose .deb the pool no longer serves; the
next one is taken then, and the rig says which. Run on a stand-in for the
private apt state that serves small .deb files made here with dpkg-deb, and
a cache in a scratch directory: no network. A look that found none
served is remembered for a day, as a look that found one is."""

import contextlib
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix='kernel-test-'))
os.environ['SPIDIAG_BOARD_CACHE'] = str(SCRATCH / 'cache')

from rig import debian, kernel  # noqa: E402 (the cache is read at import)
from rig.model import Board, parse_kernel_line  # noqa: E402

LINE = parse_kernel_line('trixie')
BOARD = Board(name='pi', arch='armel', flavour='rpi', kernels=(LINE,), spidiag=('armel',), qemu=('qemu',),
              console='ttyAMA0', power_off='reboot -f', modules=('spi-bcm2835',), device_tree='pi.dtb')
BUSYBOX = '1:1.37.0-6'


def image(upstream):
    """The kernel package of an upstream release, as Debian 13 names it."""
    return 'linux-image-%s+deb13-rpi' % upstream


def make_deb(directory, package, version, files):
    """A .deb of the package with files {path: bytes}, as apt-get download
    would leave it."""
    root = SCRATCH / 'src' / package / version
    for path, data in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(data)
    (root / 'DEBIAN').mkdir(parents=True, exist_ok=True)
    (root / 'DEBIAN' / 'control').write_text(
        'Package: %s\nVersion: %s\nArchitecture: armel\nMaintainer: nobody <nobody@invalid>\n'
        'Description: a stand-in\n' % (package, version))
    subprocess.run(['dpkg-deb', '--root-owner-group', '-Zgzip', '-b', str(root),
                    str(pathlib.Path(directory) / ('%s_%s_armel.deb' % (package, version.replace(':', '%3a'))))],
                   check=True, stdout=subprocess.DEVNULL)


class Archive:
    """What the stand-in apt state sees: the metapackage's versions in the
    lists (upstream releases) and those whose kernel package the pool
    serves; what it was asked to download."""

    def __init__(self, listed, served):
        self.listed, self.served, self.downloads = listed, served, []


ARCHIVE = Archive([], [])


class StandInApt:
    """rig.debian.Apt's interface, answering from ARCHIVE."""

    def __init__(self, work, arch, suite, mirror):
        pass

    def update(self):
        pass

    def fields(self, package):
        return {'Package': package, 'Version': BUSYBOX} if package == 'busybox-static' else None

    def records(self, package):
        out = []
        for upstream in ARCHIVE.listed:
            version = upstream + '-1'
            if package == 'linux-image-rpi':
                out.append({'Package': package, 'Version': version,
                            'Depends': '%s (= %s)' % (image(upstream), version)})
            elif package == image(upstream):
                out.append({'Package': package, 'Version': version})
        return out

    def run(self, tool, *args, cwd=None):
        assert (tool, args[0]) == ('apt-get', 'download'), (tool, args)
        package, _, version = args[1].partition('=')
        ARCHIVE.downloads.append(args[1])
        if package == 'busybox-static':
            make_deb(cwd, package, version, {'bin/busybox': b'busybox'})
            return ''
        upstream = version[:-len('-1')]
        if upstream not in ARCHIVE.served:
            raise debian.AptFailed('apt-get download %s failed: E: Failed to fetch %s 404 Not Found'
                                   % (args[1], package))
        release = upstream + '+deb13-rpi'
        make_deb(cwd, package, version, {
            'boot/vmlinuz-' + release: b'kernel ' + upstream.encode(),
            'usr/lib/linux-image-%s/pi.dtb' % release: b'dtb',
            'lib/modules/%s/modules.builtin' % release: b'kernel/drivers/spi/spi-bcm2835.ko\n'})
        return ''


kernel.debian.Apt = StandInApt
kernel.debian.mirror = lambda: debian.Mirror('file:/nowhere', '')
kernel.MAX_AGE = 0          # every fetch asks the archive again


def cached():
    """The kernel package versions the cache holds for the line."""
    line_dir = kernel.CACHE / BOARD.name / LINE.label
    return sorted(p.name for p in line_dir.iterdir() if p.is_dir()) if line_dir.is_dir() else []


def fetch():
    """(the version taken or the exception's class, what the rig said)."""
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        try:
            files = kernel.fetch(BOARD, LINE)
            taken = files.version
            if files.image.read_bytes() != b'kernel ' + taken[:-len('-1')].encode():
                taken = 'wrong kernel file'
        except (kernel.Unavailable, kernel.BadPackage) as e:
            taken = type(e).__name__
    return taken, said.getvalue()


# (name, releases cached first (served then), listed, served, taken,
#  downloads, what the rig says)
CASES = [
    ('the newest is served', [], ['6.12.117', '6.12.121'], ['6.12.117', '6.12.121'], '6.12.121-1',
     [image('6.12.121') + '=6.12.121-1'], []),
    ("dpkg's order, not the text's", [], ['6.12.9', '6.12.10'], ['6.12.9', '6.12.10'], '6.12.10-1',
     [image('6.12.10') + '=6.12.10-1'], []),
    ('the newest listed, not served', [], ['6.12.117', '6.12.121'], ['6.12.117'], '6.12.117-1',
     [image('6.12.121') + '=6.12.121-1', image('6.12.117') + '=6.12.117-1'],
     [image('6.12.121') + ' 6.12.121-1 cannot be had',
      'took %s 6.12.117-1, the newest of linux-image-rpi that can be had' % image('6.12.117')]),
    ('none served', [], ['6.12.117', '6.12.121'], [], 'NotServed',
     [image('6.12.121') + '=6.12.121-1', image('6.12.117') + '=6.12.117-1'], ['cannot be had']),
    ('a newer one served replaces the cached', ['6.12.117'], ['6.12.117', '6.12.121'], ['6.12.117', '6.12.121'],
     '6.12.121-1', [image('6.12.121') + '=6.12.121-1'], []),
    ('a newer one listed, not served: the cached stays', ['6.12.117'], ['6.12.117', '6.12.121'], ['6.12.117'],
     '6.12.117-1', [image('6.12.121') + '=6.12.121-1'], ['took %s 6.12.117-1' % image('6.12.117')]),
    ('no metapackage', [], [], [], 'BadPackage', [], []),
]


class KernelChoice(unittest.TestCase):
    def test_cases(self):
        for name, first, listed, served, taken, downloads, says in CASES:
            with self.subTest(name):
                shutil.rmtree(kernel.CACHE, ignore_errors=True)
                if first:
                    ARCHIVE.listed = ARCHIVE.served = first
                    self.assertEqual(fetch()[0], first[-1] + '-1')
                ARCHIVE.listed, ARCHIVE.served, ARCHIVE.downloads = listed, served, []
                got, said = fetch()
                self.assertEqual(got, taken)
                self.assertEqual([d for d in ARCHIVE.downloads if not d.startswith('busybox-static')], downloads)
                for text in says:
                    self.assertIn(text, said)
                if not says:
                    self.assertNotIn('cannot be had', said)
                kept = [image(taken[:-len('-1')]) + '_' + taken] if taken.endswith('-1') else []
                self.assertEqual(cached(), kept)

    def test_none_served_is_remembered(self):
        """A look that found nothing served is not made again within
        MAX_AGE: the same skip, without asking; after it, asked again."""
        shutil.rmtree(kernel.CACHE, ignore_errors=True)
        ARCHIVE.listed, ARCHIVE.served, ARCHIVE.downloads = ['6.12.121'], [], []
        try:
            kernel.MAX_AGE = 3600
            self.assertEqual(fetch()[0], 'NotServed')
            self.assertEqual(ARCHIVE.downloads, [image('6.12.121') + '=6.12.121-1'])
            ARCHIVE.served = ['6.12.121']
            taken, said = fetch()
            self.assertEqual((taken, ARCHIVE.downloads), ('NotServed', [image('6.12.121') + '=6.12.121-1']))
            self.assertNotIn('looking up', said)
        finally:
            kernel.MAX_AGE = 0
        self.assertEqual(fetch()[0], '6.12.121-1')


if __name__ == '__main__':
    try:
        if shutil.which('dpkg-deb') is None:
            print('skip: dpkg-deb is not installed')
            sys.exit(77)
        unittest.main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)

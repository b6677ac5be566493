"""A Debian archive made in a scratch directory, for the rig's offline
tests: the records of tests/rig/archive/index.txt (the index as a mirror
listed it), with a pool that serves small .deb files made here with
dpkg-deb, except those the test says it lacks. Real apt reads it through
file: URIs, as it reads a mirror: a release's suite, its -updates and its
-security (under a security archive of its own), and backports.

An index record's Size and SHA256 are those of the file made for it; a file
the pool lacks keeps a made-up one, as a mirror's index names files its
pool has not got.

serve() serves it over HTTP on the loopback instead, as a mirror does,
noting each request: so a test sees what was fetched, and how often; it can
slow a file down, or stop sending it halfway, as a stalled link does.
"""

import functools
import hashlib
import http.server
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

from rig import mirror

INDEX = pathlib.Path(__file__).resolve().parent / 'archive' / 'index.txt'


def recorded():
    """The recorded index: a dict of fields per record, in file order."""
    text = re.sub(r'(?m)^#.*\n', '', INDEX.read_text())
    out = []
    for stanza in re.split(r'\n\s*\n', text.strip()):
        out.append(dict(row.split(': ', 1) for row in stanza.splitlines()))
    return out


def make_deb(path, record, files):
    """A .deb of the record's package and version holding files
    {path: bytes}."""
    root = path.parent / ('.root-' + path.name)
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    (root / 'DEBIAN').mkdir(parents=True, exist_ok=True)
    (root / 'DEBIAN' / 'control').write_text(
        'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: nobody <nobody@invalid>\n'
        'Description: a stand-in\n' % (record['Package'], record['Version'], record['Architecture']))
    path.parent.mkdir(parents=True, exist_ok=True)
    # The same bytes every time, as a mirror serves one file for a version
    # (a case that passed only because a file made a second later differed
    # would be a case of nothing); dated as the Release files are.
    subprocess.run(['dpkg-deb', '--root-owner-group', '-Zgzip', '-b', str(root), str(path)], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH='1797379200'))
    shutil.rmtree(root)


def key(record):
    return record['Package'], record['Version'], record['Architecture']


class LocalArchive:
    """records: index records (recorded(), or some of them, or more);
    missing: (package, version, architecture) whose files the pool lacks, by default
    those the recording marks "Pool: missing"; files: {(package, version):
    {path: bytes}}, what a package holds (nothing by default)."""

    def __init__(self, scratch, records, missing=None, files=None):
        self.top = pathlib.Path(scratch)
        shutil.rmtree(self.top, ignore_errors=True)
        if missing is None:
            missing = {key(r) for r in records if r.get('Pool') == 'missing'}
        suites = {}
        for r in records:
            record = {k: v for k, v in r.items() if k not in ('Suite', 'Pool')}
            base = self.root(r['Suite'])
            if key(r) in missing:
                record['Size'], record['SHA256'] = '1000', hashlib.sha256(record['Filename'].encode()).hexdigest()
            else:
                deb = base / record['Filename']
                if not deb.is_file():
                    make_deb(deb, record, (files or {}).get((r['Package'], r['Version']), {}))
                data = deb.read_bytes()
                record['Size'], record['SHA256'] = str(len(data)), hashlib.sha256(data).hexdigest()
            suites.setdefault(r['Suite'], []).append(record)
        releases = {s.split('-')[0] for s in suites}
        for release in releases:
            for suite in (release, release + '-updates', release + '-security'):
                suites.setdefault(suite, [])
        for suite, stanzas in suites.items():
            arches = sorted({s['Architecture'] for s in stanzas if s['Architecture'] != 'all'} or {'amd64'})
            self._write_suite(suite, arches, stanzas)

    def root(self, suite):
        return self.top / ('debian-security' if suite.endswith('-security') else 'debian')

    def _write_suite(self, suite, arches, stanzas):
        dists = self.root(suite) / 'dists' / suite
        sums = []
        for arch in arches:
            text = ''.join(''.join('%s: %s\n' % kv for kv in s.items()) + '\n'
                           for s in stanzas if s['Architecture'] in (arch, 'all'))
            path = dists / 'main' / ('binary-' + arch) / 'Packages'
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            sums.append(' %s %d main/binary-%s/Packages' % (hashlib.sha256(text.encode()).hexdigest(),
                                                             len(text.encode()), arch))
        (dists / 'Release').write_text(
            'Suite: %s\nCodename: %s\nDate: Wed, 16 Dec 2026 00:00:00 UTC\nArchitectures: %s\nComponents: main\n'
            'SHA256:\n%s\n' % (suite, suite, ' '.join(arches), '\n'.join(sums)))

    def mirror(self):
        """The archive as the rig names a mirror; nobody signed it."""
        return mirror.Mirror('file:' + str(self.root('x')), 'file:' + str(self.root('x-security')), keyring='')

    def lose(self, record):
        """The pool stops serving a record's file (for now: restore())."""
        path = self.root(record['Suite']) / record['Filename']
        path.rename(path.with_name(path.name + '.lost'))

    def serve(self, slow=(), stall=()):
        """Serve the archive over HTTP on the loopback, until stop(); the
        mirror to name. Each request is noted in asked, as (method, path);
        a file whose path ends with one of slow comes after a second, one
        that ends with one of stall comes in part, then nothing more."""
        self.asked = []
        self.stopping = threading.Event()
        archive = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                archive.asked.append(('GET', self.path))
                if self.path.endswith(tuple(stall)):
                    data = (archive.top / self.path.lstrip('/')).read_bytes()
                    self.send_response(200)
                    self.send_header('Content-Length', str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[:len(data) // 2])
                    self.wfile.flush()
                    archive.stopping.wait()
                    return
                if self.path.endswith(tuple(slow)):
                    time.sleep(1)
                super().do_GET()

            def do_HEAD(self):
                archive.asked.append(('HEAD', self.path))
                super().do_HEAD()

        handler = functools.partial(Handler, directory=str(self.top))
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        url = 'http://127.0.0.1:%d/' % self.server.server_address[1]
        return mirror.Mirror(url + 'debian', url + 'debian-security', keyring='')

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def fetched(self, ending):
        """How many times a file whose path ends so was fetched."""
        return sum(1 for method, path in self.asked if method == 'GET' and urllib.parse.unquote(path).endswith(ending))

    def restore(self, record):
        path = self.root(record['Suite']) / record['Filename']
        path.with_name(path.name + '.lost').rename(path)


def main(scratch):
    """Run the test module's cases, with the scratch directory removed
    afterwards; a skip where dpkg-deb or apt-get is missing."""
    try:
        if shutil.which('dpkg-deb') is None or shutil.which('apt-get') is None:
            print('skip: dpkg-deb and apt-get are not installed')
            sys.exit(77)
        unittest.main(module='__main__')
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

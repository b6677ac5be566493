"""What a release's static binaries carry, said three ways, written into the
release directory beside them (`python3 -B -m release bom`):

  spidiag-VERSION-licences.txt  the licences (licences.py);
  spidiag-VERSION.cdx.json      the bill of materials, CycloneDX (sbom.py);
  spidiag-VERSION.buildinfo     the record of the build (buildinfo.py).

DIST holds the release files (binaries, .deb packages, manual, source
tarball, Debian source package; when signed, the signatures, the key's
public part and the apt repository under apt/); the three are about those,
not about SHA256SUMS or its signature, nor about each other. MANIFEST_DIR holds one ARCH.json per
release architecture (files.py says what). The same inputs give the same
bytes: the one time is SOURCE_DATE_EPOCH's (required), keys and lists are
sorted, and nothing names the build machine or a path on it.
"""

import json
import pathlib
import re

from . import buildinfo
from .files import BadInput, own_outputs, read_manifests, release_files, sha256
from .licences import licences_text, own_licence_text
from .sbom import sbom


def write(dist, name, text):
    path = pathlib.Path(dist) / name
    path.write_text(text)
    path.chmod(0o644)
    return path


def make(dist, manifest_dir, version, commit, environ):
    """Write the three files into dist; their paths."""
    epoch = environ.get('SOURCE_DATE_EPOCH', '')
    if not re.fullmatch(r'\d+', epoch):
        raise BadInput('SOURCE_DATE_EPOCH is %s: the release\'s time, in seconds, is needed' % (
            repr(epoch) if epoch else 'not set'))
    if not re.fullmatch(r'[0-9a-f]{40}|[0-9a-f]{64}', commit):
        raise BadInput('%r is not a commit id' % commit)
    manifests = read_manifests(manifest_dir)
    names = release_files(dist, version, manifests)
    files = {name: sha256(pathlib.Path(dist) / name) for name in names}
    licences, document, record = own_outputs(version)
    written = [write(dist, licences, licences_text(version, own_licence_text(dist, version), manifests))]
    written.append(write(dist, document, json.dumps(sbom(version, commit, int(epoch), files, manifests),
                                                    indent=2, sort_keys=True, ensure_ascii=False) + '\n'))
    written.append(write(dist, record, buildinfo.buildinfo_text(
        version, commit, dist, files, manifests, environ, buildinfo.current_umask(), buildinfo.host_arch(),
        buildinfo.os_release(), buildinfo.installed_packages())))
    return written

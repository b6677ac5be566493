"""The release's commands, run from the source tree by scripts/release:

    python3 -B -m release linked ARCH BUILD_DIR
        what the board build of ARCH in BUILD_DIR was made with, as JSON (the
        manifest ARCH.json): its compiler and sysroot (linked.py)
    python3 -B -m release bom DIST MANIFEST_DIR VERSION COMMIT
        the licence file, the SBOM and the build record of the release files
        in DIST, from the manifests in MANIFEST_DIR (bom.py); COMMIT is the
        commit released

Bad input is one line on stderr: status 2 for bom, 1 for linked.
"""

import json
import os
import sys

from rig.kernel import BadPackage, Unavailable

from . import bom, linked
from .files import BadInput

USAGE = 'usage: python3 -B -m release linked ARCH BUILD_DIR | bom DIST MANIFEST_DIR VERSION COMMIT'


def main(argv):
    if argv[:1] == ['linked'] and len(argv) == 3:
        try:
            print(json.dumps(linked.linked(argv[1], argv[2]), indent=1, sort_keys=True))
        except (OSError, BadPackage, Unavailable) as e:
            print('linked: %s' % e, file=sys.stderr)
            return 1
        return 0
    if argv[:1] == ['bom'] and len(argv) == 5:
        try:
            bom.make(*argv[1:], os.environ)
        except (BadInput, OSError) as e:
            print('bom: %s' % e, file=sys.stderr)
            return 2
        return 0
    print(USAGE, file=sys.stderr)
    return 2


sys.exit(main(sys.argv[1:]))

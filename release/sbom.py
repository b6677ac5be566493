"""spidiag-VERSION.cdx.json: the bill of materials of a release, CycloneDX
1.6 JSON: one component per release file with its SHA-256, and nested in
each binary and package what is linked into it.

Why CycloneDX and not SPDX: a component nests the components it contains,
which says "linked into this file" directly (SPDX 2.3 needs a relationship
per pair); package URLs are first-class (purl); and it has a well-kept
validator with the format's schemas on npm (@cyclonedx/cyclonedx-library,
used by tests/dist/bom_check.py; Debian 13 packages its Python sibling,
python3-cyclonedx-lib).

The serial number is derived from the commit and version, and the one time
is SOURCE_DATE_EPOCH's: the same inputs give the same bytes.
"""

import datetime
import uuid

from .files import OWN_LICENCE, built_names, linked_code, linked_into, purl

SBOM_FORMAT = '1.6'
NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, 'spidiag release')


def sbom(version, commit, epoch, files, manifests):
    """The CycloneDX document, as a dict. files: {name: sha256}."""
    linked = {}
    for m in manifests:
        for name in built_names(m):
            linked[name] = linked_into(m, name)
    components, dependencies = [], []
    for name, digest in sorted(files.items()):
        component = {'type': 'file', 'bom-ref': name, 'name': name, 'version': version,
                     'hashes': [{'alg': 'SHA-256', 'content': digest}]}
        refs = []
        for source, source_version, packages in linked.get(name, []):
            ref = '%s/%s' % (name, source)
            refs.append(ref)
            what, licence = linked_code(source)
            licences = ([{'expression': licence}] if ' ' in licence else [{'license': {'id': licence}}])
            component.setdefault('components', []).append({
                'type': 'library', 'bom-ref': ref, 'name': source, 'version': source_version,
                'description': '%s, linked in; from %s' % (what, ', '.join(
                    '%s:%s %s' % (p['package'], p['arch'], p['version']) for p in packages)),
                'licenses': licences, 'purl': purl(source, source_version, 'source')})
            dependencies.append({'ref': ref})
        dependencies.append({'ref': name, 'dependsOn': refs} if refs else {'ref': name})
        components.append(component)
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
    return {
        'bomFormat': 'CycloneDX', 'specVersion': SBOM_FORMAT, 'version': 1,
        'serialNumber': uuid.uuid5(NAMESPACE, '%s %s' % (commit, version)).urn,
        'metadata': {'timestamp': timestamp, 'component': {
            'type': 'application', 'bom-ref': 'spidiag', 'name': 'spidiag', 'version': version,
            'description': 'the files of the spidiag %s release, commit %s' % (version, commit),
            'licenses': [{'license': {'id': OWN_LICENCE}}]}},
        'components': components,
        'dependencies': sorted(dependencies, key=lambda d: d['ref']),
    }

"""The release's own tooling, run by scripts/release: what each board build
was made with, and what the release's binaries carry, said as a licence
file, a bill of materials and a build record. One way in, from the source
tree: `python3 -B -m release` (release/__main__.py).

    files      the release's files and the builds' manifests
    linked     a build's manifest: its compiler and the sysroot it linked
    licences   spidiag-VERSION-licences.txt
    sbom       spidiag-VERSION.cdx.json (CycloneDX)
    buildinfo  spidiag-VERSION.buildinfo
    bom        the three written into the release directory
"""

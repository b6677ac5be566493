"""The signatures of a release signed with the releaser's key, and its apt
repository (scripts/release with SPIDIAG_SIGNING_KEY):

    signed_check.py DIST VERSION FINGERPRINT EPOCH SECRET_KEY [LOG...]
                                            (PYTHONPATH: the source tree)

  - spidiag-archive-keyring.pgp is the public key FINGERPRINT and nothing
    else (no secret part, no other key; gpg's colon listing), and
    spidiag-archive-keyring.asc is the same, armoured;
  - gpgv, with that keyring alone, verifies SHA256SUMS.asc (whose signed
    text is SHA256SUMS), spidiag-VERSION.tar.gz.asc (of the tarball), the
    .dsc, the .changes, InRelease (whose signed text is Release) and
    Release.gpg (of Release): each a good signature of FINGERPRINT made at
    EPOCH (the release's time), by gpg's status lines;
  - dscverify (devscripts), with that keyring alone, takes the .changes:
    its signature and the .dsc's, and each file's size and checksums;
  - apt, with a state of its own for each architecture of the release and
    that keyring, takes the repository (a copy: source) and downloads the
    package: the release's spidiag_VERSION_ARCH.deb, byte for byte;
  - no file of DIST, and no LOG, holds a line of the armoured secret key
    SECRET_KEY that its public key lacks.

Prints "FAIL: ..." for each fault and exits 1; exits 77 with "skip: why"
when gpg, gpgv, dscverify or apt-get is not installed; 2 on bad input.
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

from rig import debian, mirror

KEYRING = 'spidiag-archive-keyring'
LIMIT = 120   # seconds any one gpg, gpgv or apt run may take


class Failed(Exception):
    pass


def run(args, **kwargs):
    try:
        return subprocess.run([str(a) for a in args], capture_output=True, timeout=LIMIT, **kwargs)
    except subprocess.TimeoutExpired:
        raise Failed('%s: no answer within %d s' % (args[0], LIMIT)) from None


def colon_records(home, keyring):
    """gpg's colon listing of a keyring file: [fields] per record."""
    out = run(['gpg', '--homedir', home, '--batch', '--with-colons', '--show-keys', keyring])
    if out.returncode != 0:
        raise Failed('gpg cannot read %s: %s' % (keyring.name, out.stderr.decode(errors='replace').strip()))
    return [line.split(':') for line in out.stdout.decode().splitlines()]


def check_keyring(home, dist, fingerprint):
    fails = []
    binary, armoured = dist / (KEYRING + '.pgp'), dist / (KEYRING + '.asc')
    records = colon_records(home, binary)
    kinds = sorted({r[0] for r in records})
    if not set(kinds) <= {'pub', 'sub', 'fpr', 'grp', 'uid'}:
        fails.append('%s holds %s: more than a public key' % (binary.name, ', '.join(kinds)))
    primaries = [records[i + 1][9] for i, r in enumerate(records[:-1]) if r[0] == 'pub' and records[i + 1][0] == 'fpr']
    if primaries != [fingerprint]:
        fails.append('%s holds the keys %s, not %s alone' % (binary.name, primaries or 'none', fingerprint))
    dearmoured = run(['gpg', '--homedir', home, '--batch', '--dearmor'], input=armoured.read_bytes()).stdout
    if dearmoured != binary.read_bytes():
        fails.append('%s is not %s armoured' % (armoured.name, binary.name))
    return fails


def verified(home, keyring, signature, data=None):
    """gpgv's VALIDSIG fields (primary key's fingerprint, signature time)
    and the signed text, or Failed."""
    with tempfile.TemporaryDirectory() as scratch:
        text = pathlib.Path(scratch) / 'signed'
        args = ['gpgv', '--homedir', home, '--keyring', keyring, '--status-fd', '1']
        args += [signature, data] if data else ['--output', text, signature]
        out = run(args)
        status = [line.split() for line in out.stdout.decode(errors='replace').splitlines()]
        valid = [s for s in status if s[:2] == ['[GNUPG:]', 'VALIDSIG']]
        if out.returncode != 0 or len(valid) != 1:
            said = out.stderr.decode(errors='replace').strip().splitlines()
            raise Failed('gpgv does not verify %s (exit status %d): %s' % (
                signature.name, out.returncode, said[-1] if said else 'nothing said'))
        return valid[0][-1], int(valid[0][4]), text.read_bytes() if text.exists() else b''


def check_signatures(home, dist, version, fingerprint, epoch):
    fails = []
    keyring = dist / (KEYRING + '.pgp')
    suite = dist / 'apt/dists/stable'
    dsc = 'spidiag_%s-1.dsc' % version
    tarball = 'spidiag-%s.tar.gz' % version
    #        signature                               what it signs (detached)      its text must be
    cases = [(dist / 'SHA256SUMS.asc', None, dist / 'SHA256SUMS'),
             (dist / (tarball + '.asc'), dist / tarball, None),
             (dist / dsc, None, None),
             (dist / ('spidiag_%s-1_source.changes' % version), None, None),
             (suite / 'InRelease', None, suite / 'Release'),
             (suite / 'Release.gpg', suite / 'Release', None)]
    for signature, data, text in cases:
        try:
            primary, when, signed = verified(home, keyring, signature, data)
        except Failed as e:
            fails.append(str(e))
            continue
        if primary != fingerprint:
            fails.append('%s is signed by %s, not %s' % (signature.name, primary, fingerprint))
        if when != epoch:
            fails.append('%s was signed at %d, not at the release\'s time %d' % (signature.name, when, epoch))
        if text and signed != text.read_bytes():
            fails.append('the text %s signs is not %s' % (signature.name, text.name))
    out = run(['dscverify', '--no-default-keyrings', '--keyring', keyring, 'spidiag_%s-1_source.changes' % version],
              cwd=dist, env={'PATH': '/usr/bin:/bin', 'HOME': home, 'GNUPGHOME': home})
    if out.returncode != 0:
        said = (out.stdout + out.stderr).decode(errors='replace').split()
        fails.append('dscverify does not take the .changes: %s' % ' '.join(said))
    return fails


def check_repository(scratch, dist, version):
    """apt, for each architecture, takes the repository and its package."""
    fails = []
    keyring = dist / (KEYRING + '.pgp')
    arches = sorted(p.name[len('spidiag_%s_' % version):-len('.deb')] for p in dist.glob('spidiag_%s_*.deb' % version))
    for arch in arches:
        work = scratch / ('apt-' + arch)
        apt = debian.Apt(work, arch, 'stable', mirror.Mirror('copy://%s/apt' % dist, '', str(keyring)))
        # The one suite the repository has (Apt's sources would add its
        # updates' and security fixes').
        (work / 'sources.list').write_text('deb [signed-by=%s] copy://%s/apt stable main\n' % (keyring, dist))
        (work / 'download').mkdir()
        try:
            apt.update()
            apt.run('apt-get', 'download', 'spidiag', cwd=work / 'download')
        except debian.AptFailed as e:
            fails.append('apt for %s: %s' % (arch, e))
            continue
        name = 'spidiag_%s_%s.deb' % (version, arch)
        got = work / 'download' / name
        if not got.is_file() or got.read_bytes() != (dist / name).read_bytes():
            fails.append('apt for %s downloads %s, not the release\'s %s' % (
                arch, ', '.join(p.name for p in (work / 'download').iterdir()) or 'nothing', name))
    if not arches:
        fails.append('%s holds no spidiag_%s_ARCH.deb' % (dist, version))
    return fails


def secret_lines(home, secret):
    """The lines of the armoured secret key that its public key lacks."""
    if run(['gpg', '--homedir', home, '--batch', '--import', secret]).returncode != 0:
        raise Failed('gpg cannot import %s' % secret)
    public = run(['gpg', '--homedir', home, '--batch', '--armor', '--export']).stdout.decode().splitlines()
    lines = [line for line in secret.read_text(errors='replace').splitlines() if len(line) >= 20 and not line.startswith('-----')]
    secret_only = [line.encode() for line in lines if line not in public]
    if not secret_only:     # nothing to look for: every file would pass
        raise Failed('%s holds no armoured secret key lines to look for' % secret)
    return secret_only


def check_secret(home, dist, secret, logs):
    lines = secret_lines(home, secret)
    fails = []
    for path in sorted(p for p in dist.rglob('*') if p.is_file()) + logs:
        data = path.read_bytes()
        if any(line in data for line in lines):
            fails.append('%s holds the secret key' % path)
    return fails


def main(argv):
    if len(argv) < 5:
        print('usage: signed_check.py DIST VERSION FINGERPRINT EPOCH SECRET_KEY [LOG...]')
        return 2
    dist, version, fingerprint, epoch, secret = pathlib.Path(argv[0]), argv[1], argv[2], argv[3], pathlib.Path(argv[4])
    logs = [pathlib.Path(p) for p in argv[5:]]
    for tool in ('gpg', 'gpgv', 'dscverify', 'apt-get'):
        if not shutil.which(tool):
            print('skip: %s not installed' % tool)
            return 77
    if not dist.is_dir() or not epoch.isdigit() or not secret.is_file() or not all(p.is_file() for p in logs):
        print('signed_check: bad arguments: %s' % ' '.join(argv))
        return 2
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        homes = [scratch / name for name in ('keyring', 'verify', 'secret')]
        for home in homes:
            home.mkdir(mode=0o700)
        try:
            fails = check_keyring(homes[0], dist, fingerprint)
            fails += check_signatures(homes[1], dist, version, fingerprint, int(epoch))
            fails += check_repository(scratch, dist, version)
            fails += check_secret(homes[2], dist, secret, logs)
        except (Failed, OSError) as e:
            fails = [str(e)]
        finally:
            for home in homes:
                if shutil.which('gpgconf'):
                    run(['gpgconf', '--homedir', home, '--kill', 'all'])
    for line in fails:
        print('FAIL: ' + line)
    if fails:
        return 1
    print('ok: the key, every signature (by %s, at %s), the apt repository of each architecture; no secret' % (
        fingerprint, epoch))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

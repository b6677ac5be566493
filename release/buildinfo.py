"""spidiag-VERSION.buildinfo: the record of a release's build, in the form
of Debian's .buildinfo (deb822): the build machine, each file's compiler and
sysroot, and every Debian package and version that took part (a rebuild
needs them: the record names the host packages' versions, and the
environment scripts/release fixes)."""

import os
import pathlib
import subprocess

from .files import KEYRING, BadInput, built_names

# The host packages a release is built with besides the compilers
# (scripts/release), whose dependencies are recorded with them.
HOST_TOOLS = ['bash', 'binutils', 'cmake', 'coreutils', 'dpkg', 'dpkg-dev', 'g++', 'git', 'gzip', 'make', 'tar']
# And those that sign a release and make its apt repository, when it is
# signed (it then has the key's public part).
SIGNING_TOOLS = ['apt-utils', 'devscripts', 'gpg', 'gpg-agent']
# The environment scripts/release fixes, as the build record gives it.
ENVIRONMENT = ['LANG', 'LC_ALL', 'SOURCE_DATE_EPOCH', 'TZ']


def installed_packages():
    """{(name, arch): (version, [dependency alternatives], [provided names])}
    of the packages dpkg has installed, read from their control fields."""
    fields = ['db:Status-Status', 'Package', 'Architecture', 'Version', 'Depends', 'Pre-Depends', 'Provides']
    try:
        out = subprocess.run(['dpkg-query', '-W', '-f=' + '\t'.join('${%s}' % f for f in fields) + '\n'],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise BadInput('cannot read the installed packages with dpkg-query (%s)' % e) from None
    packages = {}
    for line in out.splitlines():
        status, name, arch, version, depends, pre_depends, provides = line.split('\t')
        if status != 'installed':
            continue
        relations = [[alt.split()[0] for alt in group.split('|')]
                     for group in (depends + ',' + pre_depends).split(',') if group.strip()]
        provided = [p.split()[0] for p in provides.split(',') if p.strip()]
        packages[(name, arch)] = (version, relations, provided)
    return packages


def host_closure(wanted, packages, host_arch):
    """The installed packages named in wanted and, through Depends and
    Pre-Depends (every alternative installed; a virtual package by what
    provides it), what they need: {(name, arch): version}."""
    by_name = {}
    for (name, arch), (_, _, provided) in packages.items():
        for n in [name] + provided:
            by_name.setdefault(n, []).append((name, arch))

    def installed(relation):
        name, _, qualifier = relation.partition(':')
        found = by_name.get(name, [])
        if qualifier not in ('', 'any', 'native'):
            found = [k for k in found if k[1] in (qualifier, 'all')]
        elif qualifier != 'any':
            found = [k for k in found if k[1] in (host_arch, 'all')] or found
        return found

    closure, todo = {}, []
    for name in wanted:
        found = installed(name)
        if not found:
            raise BadInput('%s is not installed' % name)
        todo += found
    while todo:
        key = todo.pop()
        if key in closure:
            continue
        version, relations, _ = packages[key]
        closure[key] = version
        for group in relations:
            for alternative in group:
                todo += installed(alternative)
    return closure


def host_arch():
    try:
        return subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        raise BadInput('cannot ask dpkg the build architecture (%s)' % e) from None


def os_release(path='/etc/os-release'):
    """The build machine's release: 'ID VERSION_ID CODENAME', from os-release."""
    fields = {}
    try:
        text = pathlib.Path(path).read_text()
    except OSError as e:
        raise BadInput('cannot read %s (%s)' % (path, e)) from None
    for line in text.splitlines():
        key, sep, value = line.partition('=')
        if sep:
            fields[key.strip()] = value.strip().strip('"\'')
    return ' '.join(fields.get(k, '') or '-' for k in ('ID', 'VERSION_ID', 'VERSION_CODENAME'))


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def buildinfo_text(version, commit, dist, files, manifests, environ, umask, arch, release, packages):
    """The text of spidiag-VERSION.buildinfo. packages: installed_packages()."""
    built_with = []
    for m in manifests:
        c, s = m['compiler'], m['sysroot']
        # A sysroot at / is the cross toolchain's own C library, where the
        # release has none of the architecture's own (rig/sysroot.py).
        linked = 'sysroot %s %s' % (s['suite'], s['arch']) if s['path'] != '/' else \
            "the cross toolchain's C library (%s has none of its own for %s)" % (s['suite'], s['arch'])
        for name in (n for n in built_names(m) if n in files):
            built_with.append('%s: %s, %s (= %s), %s, preset %s' % (
                name, c['command'], c['package'], c['version'], linked, m['preset']))
    tools = HOST_TOOLS + (SIGNING_TOOLS if KEYRING[0] in files else [])
    closure = host_closure(tools + sorted({m['compiler']['package'] for m in manifests}), packages, arch)
    depends = {'%s (= %s)' % (name if a in (arch, 'all') else '%s:%s' % (name, a), v)
               for (name, a), v in closure.items()}
    for m in manifests:
        depends.update('%s (= %s)' % (p['package'] if p['arch'] == 'all' else '%s:%s' % (p['package'], p['arch']),
                                      p['version']) for p in m['sysroot']['packages'])
    fields = [
        ('Format', '1.0'), ('Source', 'spidiag'), ('Binary', 'spidiag'),
        ('Architecture', ' '.join(m['arch'] for m in manifests)), ('Version', version), ('Commit', commit),
        ('Checksums-Sha256', [' '.join((digest, str((pathlib.Path(dist) / name).stat().st_size), name))
                              for name, digest in sorted(files.items())]),
        ('Build-Origin', 'Debian'), ('Build-Architecture', arch), ('Build-Release', release),
        ('Built-With', built_with),
        ('Environment', ['%s="%s"' % (k, environ[k]) for k in ENVIRONMENT if k in environ]),
        ('Umask', '%04o' % umask),
        ('Installed-Build-Depends', [d + ',' for d in sorted(depends)]),
    ]
    fields[-1][1][-1] = fields[-1][1][-1].rstrip(',')
    out = []
    for key, value in fields:
        out += ['%s: %s' % (key, value)] if isinstance(value, str) else ['%s:' % key] + [' ' + v for v in value]
    return '\n'.join(out) + '\n'

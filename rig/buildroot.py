"""A clean build root of an architecture, as Debian's build daemons build
in (rig/buildd.py): mmdebstrap's buildd variant with the build
dependencies, from the cache's lists and packages (rig/mmdebstrap.py), of
the first release whose archive serves what it needs; on a host of
another architecture only unpacked (the extract variant: nothing of it
runs here), the files kept in its apt cache, for the machine that boots on
it to install (rig/buildd-run.sh); and the source package and the build's
script and settings put in as /buildd.
"""

import pathlib
import re
import shutil

from . import archive, debian, mmdebstrap
from .cache import BadPackage, Unavailable

RUN = pathlib.Path(__file__).resolve().parent / 'buildd-run.sh'
# In order of preference: a release whose archive does not serve a package
# the root needs (for that architecture) gives way to the next.
RELEASES = ('trixie', 'bookworm', 'sid')
# Nothing a build reads; dpkg leaves them out (as tests/debian/roots.py).
EXCLUDED = ['/usr/share/doc/*', '/usr/share/man/*', '/usr/share/info/*', '/usr/share/locale/*']
# Debian 12's base-files has /bin, /lib and /sbin as directories; 13's
# ships the links of the merged /usr itself.
UNMERGED = ('bookworm',)
MERGED_USR = '/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh'


def build_depends(dsc):
    """The package names of a .dsc's Build-Depends (and -Arch, -Indep):
    of each alternative the first, without version, architecture or
    profile restrictions."""
    fields, key = {}, None
    for line in pathlib.Path(dsc).read_text().splitlines():
        if line.startswith((' ', '\t')) and key:
            fields[key] += ' ' + line.strip()
        elif ':' in line:
            key, _, value = line.partition(':')
            fields[key] = value.strip()
    names = []
    for field in ('Build-Depends', 'Build-Depends-Arch', 'Build-Depends-Indep'):
        for relation in filter(None, (r.strip() for r in fields.get(field, '').split(','))):
            name = re.match(r'[a-z0-9][a-z0-9+.-]*', relation.split('|')[0].strip())
            if name and name.group(0) not in names:
                names.append(name.group(0))
    return names


def dsc_files(dsc):
    """The .dsc and the files it names (Files:), which dpkg-source -x reads."""
    dsc = pathlib.Path(dsc)
    files, listing = [dsc], False
    for line in dsc.read_text().splitlines():
        if re.match(r'^[A-Za-z-]+:', line):
            listing = line.startswith('Files:')
        elif listing and line.strip():
            files.append(dsc.parent / line.split()[-1])
    missing = [str(f) for f in files if not f.is_file()]
    if missing:
        raise BadPackage('the source package lacks %s' % ', '.join(missing))
    return files


def make_root(arch, target, packages, foreign, log):
    """A clean root of the architecture in the directory target, of the
    first release in RELEASES whose archive serves what it needs: on the
    host's architectures the buildd variant with packages installed, on
    the others only unpacked (installed by the machine). Its release;
    Unavailable, saying why for each, when none is served."""
    why = []
    for release in RELEASES:
        # No recommended packages, as sbuild installs build dependencies.
        options = ['--mode=root', '--skip=cleanup/apt/lists', '--aptopt=Apt::Install-Recommends "false"']
        options += ['--dpkgopt=path-exclude=' + p for p in EXCLUDED]
        if foreign:
            options += ['--variant=extract', '--include=?essential',
                        '--include=' + ','.join(foreign_packages(release, packages)), '--skip=cleanup/apt/cache']
            if release in UNMERGED:
                options.append('--setup-hook=%s "$1"' % MERGED_USR)
        else:
            options += ['--variant=buildd', '--include=' + ','.join(packages)]
        shutil.rmtree(target, ignore_errors=True)
        try:
            mmdebstrap.make(release, target, options, [arch], 'the %s %s build root' % (release, arch))
            return release
        except (Unavailable, mmdebstrap.Failed) as e:
            why.append('%s: %s' % (release, ' '.join(str(e).split())[:160]))
            log_line(log, '== no %s root of %s: %s' % (release, arch, e))
    raise Unavailable('no release serves a %s root (%s)' % (arch, '; '.join(why)))


def foreign_packages(release, packages):
    """What a foreign root of the release holds besides the essential
    packages: apt, build-essential, packages; on a release whose /usr is
    merged by the usrmerge package, usr-is-merged instead (its links made
    by mmdebstrap's hook): usrmerge's conversion needs a configured system,
    which the machine has not got yet."""
    return ['apt', 'build-essential'] + packages + (['usr-is-merged'] if release in UNMERGED else [])


def root_debs(release, arch, packages):
    """The file names of the packages a root of the extract variant is
    made of (what mmdebstrap's apt chose: the essential packages and
    packages, with what they depend on, no recommended ones), as apt
    chooses them on the cache's lists with nothing installed."""
    apt = archive.lists(release, arch)
    return chosen(apt.run('apt-get', '-s', '-o', 'APT::Install-Recommends=false', 'install', '?essential', *packages))


def chosen(said):
    """The file names of the packages apt-get -s install says it would
    install: "Inst NAME (VERSION SUITES [ARCH])", then what it breaks, if
    anything."""
    names = set()
    for line in said.splitlines():
        m = re.match(r'Inst (\S+?)(?::\S+)? (?:\[\S+\] )?\((\S+) [^\[]*\[(\S+)\]\)', line)
        if m:
            names.add(debian.deb_name({'Package': m.group(1), 'Version': m.group(2), 'Architecture': m.group(3)}))
    return names


def keep_only(root, names):
    """Remove from the root's apt cache the packages not named: those the
    rig's pool lent it (rig/mmdebstrap.py) that the root is not made of.
    Those named that it lacks: a failure."""
    archives = root / 'var/cache/apt/archives'
    for deb in archives.glob('*.deb'):
        if deb.name not in names:
            deb.unlink()
    missing = sorted(n for n in names if not (archives / n).is_file())
    if missing:
        raise BadPackage('the root lacks %s' % ', '.join(missing))


def add_build(root, dsc, stage, packages, jobs):
    """/buildd in the root: the build's script, its settings, the source
    package."""
    home = root / 'buildd'
    (home / 'src').mkdir(parents=True)
    for f in dsc_files(dsc):
        shutil.copy(f, home / 'src' / f.name)
        (home / 'src' / f.name).chmod(0o644)
    shutil.copy(RUN, home / 'run')
    (home / 'conf').write_text('stage=%s\npackages="%s"\njobs=%d\n' % (stage, ' '.join(packages), jobs))


def log_line(log, text):
    with open(log, 'a') as out:
        out.write(text + '\n')

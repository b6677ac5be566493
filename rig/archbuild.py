"""The build-time suite of a Debian architecture, cross-built as Debian
builds the package there: the architecture's own cross compiler
(TRIPLET-g++, with its C library, libc6-dev-ARCH-cross, as a cross build of
the package has it), the flags dpkg-buildflags gives for that architecture
and release (DEB_HOST_ARCH, with the package's hardening=+all), and
GoogleTest of that architecture. Only what runs is built:

    spidiag        dynamic, as the package ships it (its dependency check
                   runs on it)
    spidiag_test   the fake node's end-to-end cases, static (a board's
                   guest has no C++ library), run on /usr/bin/spidiag

A release's dpkg-buildflags comes from its own dpkg-dev (the host's when
the host runs that release): Debian 13's gives armhf and armel 64-bit
time_t and file offsets, Debian 12's does not. GoogleTest is the host
release's libgtest-dev of the architecture, static libraries and headers
unpacked privately (the host's dpkg is told nothing); where that release
has no port of the architecture (Debian 12: riscv64), its static libraries
cannot be had for the cross compiler's C library, and GoogleTest is built
from the same release's sources (googletest) with the same compiler and
flags. The cache keeps them:

    CACHE/dpkg/RELEASE/VERSION/     dpkg-buildflags and its modules
    CACHE/gtest/SUITE-ARCH/VERSION/ include/, lib/ (libgtest-dev), or
                                    googletest/ (the sources)

The build itself is kept in the test's work directory under a key of
everything it is made from (sources, flags, compiler, GoogleTest): a warm
run builds nothing.
"""

import concurrent.futures
import hashlib
import json
import os
import pathlib
import shutil
import subprocess

from . import REPO, archive, builds, debian, mirror
from .cache import CACHE, Unavailable, keep_entry, looked_up, say
from .cache import entry as _entry

# The package's own hardening, as packaging/debian/rules asks for it.
MAINT_OPTIONS = 'hardening=+all'
FLAGS = ('CPPFLAGS', 'CXXFLAGS', 'LDFLAGS')
DPKG = CACHE / 'dpkg'
GTEST = CACHE / 'gtest'
SPIDIAG_SOURCES = ('src/main.cpp', 'src/spi_ops.cpp')
DRIVER_SOURCES = ('tests/spidiag_test.cpp', 'tests/fake_spidev.cpp', 'tests/syscall_numbers_i386.cpp')
# What the builds read besides: a change to any of these builds again.
INPUTS = ('src/*.cpp', 'src/*.hpp', 'tests/*.cpp', 'tests/*.hpp')


class NoPort(Exception):
    """The release has no package of the architecture to take."""


def _current(home):
    def current():
        try:
            return _entry(home / (home / 'current').read_text().strip())
        except OSError:
            return None
    return current


def _apt(suite, arch):
    try:
        return archive.lists(suite, arch)
    except (mirror.NoMirror, debian.AptFailed) as e:
        raise Unavailable(str(e)) from None


def _newest(apt, name, arch, suite):
    try:
        return archive.newest_served(apt, name)
    except archive.NoneServed as e:
        if not e.listed:
            raise NoPort('%s has no %s for %s' % (suite, name, arch)) from None
        raise Unavailable(str(e)) from None


# ------------------------------------------------------------ the flags

def dpkg_buildflags(release):
    """The command that runs dpkg-buildflags of a Debian release, and the
    environment it needs: the host's when the host runs that release, else
    the release's own, from its dpkg-dev, libdpkg-perl and dpkg (its data
    tables), unpacked into the cache."""
    if mirror.host_codename() == release and shutil.which('dpkg-buildflags'):
        return ['dpkg-buildflags'], {}
    home = DPKG / release

    def fetch_into(scratch):
        apt = _apt(release, builds.host_arch())
        records = [_newest(apt, name, builds.host_arch(), release) for name in ('dpkg-dev', 'libdpkg-perl', 'dpkg')]
        version = records[0]['Version']
        say('taking dpkg-buildflags of %s (dpkg-dev %s)' % (release, version))
        try:
            archive.unpack(apt, records, scratch / 'root')
        except debian.AptFailed as e:
            raise Unavailable(str(e)) from None

        def fill(new):
            root = scratch / 'root'
            shutil.copytree(root / 'usr/share/perl5', new / 'perl5')
            shutil.copytree(root / 'usr/share/dpkg', new / 'data')
            shutil.copy(root / 'usr/bin/dpkg-buildflags', new / 'dpkg-buildflags')
        return keep_entry(home, version, fill, {'release': release, 'dpkg-dev': version})

    entry = looked_up(home, 'looked-up', _current(home), fetch_into, "%s's dpkg-buildflags" % release)
    path = pathlib.Path(entry['path'])
    return ['perl', '-I', str(path / 'perl5'), str(path / 'dpkg-buildflags')], {'DPKG_DATADIR': str(path / 'data')}


def buildflags(release, arch):
    """{CPPFLAGS, CXXFLAGS, LDFLAGS: [flag...]} as dpkg-buildflags of the
    release gives them for a build of the package on arch. Nothing of the
    caller's environment (DEB_*FLAGS*, DEB_BUILD_OPTIONS) changes them."""
    command, extra = dpkg_buildflags(release)
    env = {k: v for k, v in os.environ.items() if not k.startswith(('DEB_', 'DPKG_'))}
    env.update(extra, DEB_HOST_ARCH=arch, DEB_BUILD_MAINT_OPTIONS=MAINT_OPTIONS)
    out = {}
    for name in FLAGS:
        run = subprocess.run(command + ['--get', name], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, cwd=REPO)
        if run.returncode != 0:
            raise RuntimeError('dpkg-buildflags of %s (%s) failed: %s' % (release, arch, ' '.join(run.stderr.split())))
        out[name] = run.stdout.split()
    return out


# ------------------------------------------------------------ GoogleTest

def gtest(arch):
    """GoogleTest for the cross compiler of arch, from the host release:
    the manifest of its cache entry ('path'; 'kind' 'static': include/ and
    lib/ of libgtest-dev:ARCH, 'sources': googletest/ to build)."""
    suite = mirror.host_codename()
    if not suite:
        raise Unavailable('this machine runs no Debian release to take GoogleTest from')
    home = GTEST / ('%s-%s' % (suite, arch))

    def fetch_into(scratch):
        apt = _apt(suite, arch)
        try:
            record = _newest(apt, 'libgtest-dev', arch, suite)
        except NoPort as e:
            say('%s: GoogleTest built from the sources of %s instead' % (e, suite))
            return _sources(home, scratch, suite)
        multiarch = builds.multiarch(arch)
        try:
            archive.unpack(apt, [record], scratch / 'root')
        except debian.AptFailed as e:
            raise Unavailable(str(e)) from None

        def fill(new):
            root = scratch / 'root'
            shutil.copytree(root / 'usr/include', new / 'include')
            (new / 'lib').mkdir()
            for name in ('libgtest.a', 'libgtest_main.a'):
                shutil.copy(root / 'usr/lib' / multiarch / name, new / 'lib' / name)
        return keep_entry(home, record['Version'], fill, {'kind': 'static', 'package': 'libgtest-dev', 'arch': arch,
                                                     'suite': suite, 'version': record['Version']})

    return looked_up(home, 'looked-up', _current(home), fetch_into, 'GoogleTest of %s for %s' % (suite, arch))


def _sources(home, scratch, suite):
    apt = _apt(suite, builds.host_arch())
    record = _newest(apt, 'googletest', builds.host_arch(), suite)
    try:
        archive.unpack(apt, [record], scratch / 'src')
    except debian.AptFailed as e:
        raise Unavailable(str(e)) from None

    def fill(new):
        shutil.copytree(scratch / 'src/usr/src/googletest/googletest', new / 'googletest')
    return keep_entry(home, 'src-' + record['Version'], fill, {'kind': 'sources', 'package': 'googletest', 'suite': suite,
                                                          'version': record['Version']})


# ------------------------------------------------------------ the build

def compiler(arch):
    """Debian's cross compiler of arch (aarch64-linux-gnu-g++); Unavailable
    when it is not installed."""
    triplet = builds.triplet(arch)
    command = triplet + '-g++'
    if not triplet:
        raise Unavailable('dpkg-architecture knows no GNU type of %s' % arch)
    if not shutil.which(command):
        raise Unavailable('%s is not installed (package g++-%s)' % (command, triplet.replace('_', '-')))
    return command


def _compiler_identity(command, arch):
    """What names the compiler and its C library: versions, from the
    compiler and from dpkg (the cross C library's packages)."""
    version = subprocess.run([command, '-dumpfullversion'], stdout=subprocess.PIPE, text=True).stdout.strip()
    packages = subprocess.run(['dpkg-query', '-W', 'libc6-dev-%s-cross' % arch, 'linux-libc-dev-%s-cross' % arch],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return [command, version, shutil.which(command), packages]


def _key(parts, gtest_entry):
    """The build's key: of parts, GoogleTest's entry and every source."""
    h = hashlib.sha256(json.dumps(parts, sort_keys=True).encode())
    h.update(json.dumps({k: v for k, v in gtest_entry.items() if k != 'path'}, sort_keys=True).encode())
    for pattern in INPUTS:
        for path in sorted(REPO.glob(pattern)):
            h.update(path.name.encode() + b'\0' + path.read_bytes())
    return h.hexdigest()[:16]


class Built:
    """The binaries of one cross build, and how they were made."""

    def __init__(self, directory, description):
        self.directory = pathlib.Path(directory)
        self.description = description
        self.spidiag = self.directory / 'spidiag'
        self.driver = self.directory / 'spidiag_test'


def _gtest_parts(gt):
    """(include directory, static libraries, sources to compile with their
    options) of a GoogleTest entry."""
    path = pathlib.Path(gt['path'])
    if gt['kind'] == 'static':
        return path / 'include', [path / 'lib/libgtest_main.a', path / 'lib/libgtest.a'], []
    root = path / 'googletest'
    options = ['-std=c++17', '-I%s' % (root / 'include'), '-I%s' % root]
    return root / 'include', [], [(root / 'src' / name, options) for name in ('gtest-all.cc', 'gtest_main.cc')]


def _run(argv, what):
    """A compiler run; its warnings shown, its failure a RuntimeError with
    what it said."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError('%s: %s failed:\n%s' % (what, argv[0], done.stdout.rstrip()))
    if done.stdout.strip():
        print(done.stdout.rstrip())


def _compile(compile_command, jobs, directory):
    """The object files of jobs ((source, options)), two compilers at a
    time (beside the other architectures' tests)."""
    def one(job):
        source, options = job
        target = directory / (source.name + '.o')
        _run(compile_command + options + ['-c', str(source), '-o', str(target)], 'compiling %s' % source.name)
        return target

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(one, jobs))


def build(arch, release, work, tool_options=()):
    """The suite of arch, built with release's flags in work/KEY (kept: a
    build with the same key is not made again), spidiag with the tool's own
    compiler options too (tool_options: CMakeLists.txt's); a Built.
    Unavailable when the compiler or GoogleTest cannot be had here;
    RuntimeError (with the compiler's words) when the build fails."""
    command = compiler(arch)
    flags = buildflags(release, arch)
    gt = gtest(arch)
    identity = _compiler_identity(command, arch)
    description = '%s (%s), %s dpkg-buildflags for %s: CPPFLAGS %s; CXXFLAGS %s; LDFLAGS %s; GoogleTest %s %s' % (
        command, identity[1], release, arch, ' '.join(flags['CPPFLAGS']), ' '.join(flags['CXXFLAGS']),
        ' '.join(flags['LDFLAGS']), gt['package'], gt['version'])
    out = pathlib.Path(work) / _key([identity, flags, arch, release, list(tool_options)], gt)
    if (out / 'done').is_file():
        return Built(out, description)
    shutil.rmtree(work, ignore_errors=True)         # an older build
    (out / 'obj').mkdir(parents=True)
    gt_include, gt_libs, gt_jobs = _gtest_parts(gt)
    tool = [(REPO / s, ['-std=c++17', '-Wall', '-Wextra', '-Wpedantic', *tool_options]) for s in SPIDIAG_SOURCES]
    driver = [(REPO / s, ['-std=c++20', '-Wall', '-Wextra', '-I%s' % (REPO / 'tests'), '-I%s' % gt_include,
                          '-DSPIDIAG_BINARY="/usr/bin/spidiag"']) for s in DRIVER_SOURCES]
    objects = _compile([command] + flags['CPPFLAGS'] + flags['CXXFLAGS'], tool + driver + gt_jobs, out / 'obj')
    link = [command] + flags['CXXFLAGS'] + flags['LDFLAGS']
    _run(link + ['-Wl,--as-needed'] + [str(o) for o in objects[:len(tool)]] + ['-o', str(out / 'spidiag')],
         'linking spidiag')
    _run(link + ['-static'] + [str(o) for o in objects[len(tool):]] + [str(p) for p in gt_libs]
         + ['-pthread', '-o', str(out / 'spidiag_test')], 'linking spidiag_test')
    shutil.rmtree(out / 'obj')
    (out / 'done').write_text(description + '\n')
    return Built(out, description)

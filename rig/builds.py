"""The builds of spidiag the boards run: the static binary of a Debian
architecture, made by the preset ARCH-static, and the cross compiler that
preset needs."""

import functools
import subprocess

from . import REPO


def preset(arch):
    return arch + '-static'


def static_build(arch):
    """build/ARCH-static/spidiag."""
    return REPO / 'build' / preset(arch) / 'spidiag'


@functools.cache
def host_arch():
    return subprocess.run(['dpkg', '--print-architecture'], stdout=subprocess.PIPE, text=True).stdout.strip()


@functools.cache
def triplet(arch):
    """The GNU triplet of a Debian architecture (aarch64-linux-gnu for
    arm64), as dpkg-architecture names it."""
    return subprocess.run(['dpkg-architecture', '-a', arch, '-qDEB_HOST_GNU_TYPE'], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout.strip()


def cross_compiler(arch):
    """The C++ cross compiler of a Debian architecture: its command and
    Debian package (aarch64-linux-gnu-g++, g++-aarch64-linux-gnu)."""
    return triplet(arch) + '-g++', 'g++-' + triplet(arch)

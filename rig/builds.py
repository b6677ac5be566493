"""The builds of spidiag the boards run: the static binary of a Debian
architecture, made by the preset ARCH-static, and the cross compiler that
preset names (SPIDIAG_CROSS, a GNU triplet).

A preset's compiler need not be its architecture's own: armhf-static is
built by armel's compiler (arm-linux-gnueabi), so that the file shipped as
armhf runs on the ARMv6 of a Raspberry Pi Zero, whose Raspberry Pi OS dpkg
also calls armhf. A static binary carries its own C library, so the float
calling convention of the system around it does not matter; its ELF header
says armel (no hard-float flag)."""

import functools
import json
import os
import re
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


def dpkg_architecture(*args):
    """What dpkg-architecture ARGS prints ('' when it fails). The variables
    it would take from the environment are left out of it: within a
    package build (dpkg-buildpackage exports DEB_HOST_GNU_TYPE and the
    rest) `-a armhf -qDEB_HOST_GNU_TYPE` would give the build's own."""
    env = {k: v for k, v in os.environ.items()
           if not re.match(r'DEB_(HOST|BUILD|TARGET)_|DEB_ARCH', k)}
    return subprocess.run(['dpkg-architecture', *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, env=env).stdout.strip()


@functools.cache
def triplet(arch):
    """The GNU triplet of a Debian architecture (aarch64-linux-gnu for
    arm64), as dpkg-architecture names it."""
    return dpkg_architecture('-a', arch, '-qDEB_HOST_GNU_TYPE')


@functools.cache
def multiarch(arch):
    """The multiarch name of a Debian architecture (aarch64-linux-gnu,
    i386-linux-gnu), where its libraries are kept."""
    return dpkg_architecture('-a', arch, '-qDEB_HOST_MULTIARCH')


@functools.cache
def _presets():
    data = json.loads((REPO / 'CMakePresets.json').read_text())
    return {p['name']: p for p in data['configurePresets']}


def preset_variable(name, key):
    """A cache variable of a configure preset, through what it inherits;
    None when none of them sets it."""
    p = _presets().get(name)
    while p is not None:
        value = p.get('cacheVariables', {}).get(key)
        if value is not None:
            return value
        p = _presets().get(p.get('inherits'))
    return None


def compiler_triplet(arch):
    """The GNU triplet of the compiler the preset of arch builds with."""
    return preset_variable(preset(arch), 'SPIDIAG_CROSS') or triplet(arch)


def cross_compiler(arch):
    """The C++ cross compiler of the build of a Debian architecture: its
    command and Debian package (aarch64-linux-gnu-g++, g++-aarch64-linux-gnu)."""
    t = compiler_triplet(arch)
    return t + '-g++', 'g++-' + t


@functools.cache
def arch_of(triplet):
    """The Debian architecture of a GNU triplet (arm-linux-gnueabi: armel),
    as dpkg-architecture names it; '' when it knows none."""
    return dpkg_architecture('-t', triplet, '-qDEB_HOST_ARCH')


def elf_arch(arch):
    """The Debian architecture the build's ELF header says (rig/elf.py):
    the architecture of its compiler, armel for armhf."""
    return arch_of(compiler_triplet(arch)) or arch

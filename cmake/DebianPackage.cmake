# Debian package of spidiag, built by CPack: `cpack -G DEB` in a build tree.
#
# The package architecture comes from the compiler's target, not from the
# machine doing the build, so a cross build (e.g. with an aarch64 toolchain
# file) yields an arm64 package. Depends is computed from a dynamic binary by
# dpkg-shlibdeps (see DebianPackageChecks.cmake.in); a static binary depends
# on nothing.

include_guard(GLOBAL)

set(SPIDIAG_MAINTAINER "spidiag developers <spidiag@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

include(${CMAKE_CURRENT_LIST_DIR}/DebianArch.cmake)

# The package's architecture: that of the compiler's target with the flags
# in use, named by dpkg-architecture. Without dpkg-architecture (dpkg-dev),
# or for a target it does not know, set CPACK_DEBIAN_PACKAGE_ARCHITECTURE.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(spidiag_target_flags ${CMAKE_CXX_FLAGS})
  separate_arguments(spidiag_target_flags)
  if(CMAKE_CXX_COMPILER_TARGET)
    list(APPEND spidiag_target_flags --target=${CMAKE_CXX_COMPILER_TARGET})
  endif()
  spidiag_target_triplet(${CMAKE_CXX_COMPILER} "${spidiag_target_flags}" spidiag_triplet)
  spidiag_debian_arch_of("${spidiag_triplet}" spidiag_arch)
  if(spidiag_arch STREQUAL "")
    if(NOT SPIDIAG_DPKG_ARCHITECTURE)
      set(spidiag_why "dpkg-architecture (package dpkg-dev) is not installed")
    else()
      set(spidiag_why "dpkg-architecture knows no architecture for '${spidiag_triplet}'")
    endif()
    message(STATUS "Debian package: ${spidiag_why}; to build one, "
                   "set -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=<Debian architecture>")
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${spidiag_arch})
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/DebianHardening.cmake)

# Files Debian policy wants in /usr/share/doc/spidiag: the copyright file
# (plain) and the changelog (gzip -9n), whose first entry carries the
# project's version. They are this package's own: a Debian packager's
# debhelper installs its own, and a plain `cmake --install` that put these
# there too would give that package two of each. So they are in the install
# component "debian" (see below), which only CPack installs.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
spidiag_install_compressed(${PROJECT_BINARY_DIR}/packaging/changelog ${CMAKE_INSTALL_DOCDIR}
                           COMPONENT debian EXCLUDE_FROM_ALL)

# A static build (-static, or -static-pie where the C library has its start
# file: the way spidiag is meant to go onto boards, one file, no run-time
# dependency) is intentional, so tell lintian, which otherwise calls
# a statically linked binary an error, and takes a static-pie one (ELF type
# ET_DYN, no program interpreter) for a shared library that does not say
# it needs the C library. The override means something only to
# lintian, so it goes into the package alone: like the changelog and the
# copyright file it is in the install component "debian", which a plain
# `cmake --install` leaves out and CPack adds.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static(-pie)?( |$)")
  set(SPIDIAG_STATIC_LINK ON)
else()
  set(SPIDIAG_STATIC_LINK OFF)
endif()
if(SPIDIAG_STATIC_LINK)
  if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static-pie( |$)")
    set(spidiag_tag shared-library-lacks-prerequisites)
  else()
    set(spidiag_tag statically-linked-binary)
  endif()
  set(spidiag_override ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides/spidiag)
  file(WRITE ${spidiag_override}
       "# Linked statically on purpose: a single file that runs on any board.\n"
       "spidiag: ${spidiag_tag} [usr/bin/spidiag]\n")
  install(FILES ${spidiag_override} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

# Checks CPack makes before and after building the package, see the file.
# (configured, then the binary's path filled in at generation)
configure_file(${CMAKE_CURRENT_LIST_DIR}/DebianPackageChecks.cmake.in
               ${PROJECT_BINARY_DIR}/DebianPackageChecks.cmake.configured @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/DebianPackageChecks.cmake
     INPUT ${PROJECT_BINARY_DIR}/DebianPackageChecks.cmake.configured)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/DebianPackageChecks.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/DebianPackageChecks.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME spidiag)
set(CPACK_PACKAGE_VENDOR "The spidiag developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SPIDIAG_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SPIDIAG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(SPIDIAG_STATIC_LINK)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "diagnostic for one SPI device behind the Linux spidev driver")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"spidiag opens one spidev node (/dev/spidevB.D), prints the device's SPI
mode, word size, bit order and maximum clock rate, and on request sends the
command byte 0xaa and clocks in a response of up to 32 bytes in one SPI
message, and reads up to 32 bytes with a plain read. The bytes are printed
in hexadecimal, one line per operation.
.
It is meant for bringing up boards. Linked statically, as the builds for
boards are, it is one file with no run-time dependencies, to copy onto a
board and run. Its exit status says only whether the command line was
right and the node opened; what each step found is in its output.")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git")

include(CPack)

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

# spidiag_linked_sources(GLIBC GCC_SOURCE GCC ZLIB): the versions of the
# source packages of the C library (glibc), of GCC's runtime (gcc-N) and of
# zlib (spidiag-wire's) a static build links: from its sysroot's manifest
# (cmake/debian-cross.cmake), from the Built-Using of a cross toolchain's
# own libc6-dev-ARCH-cross and libgcc-N-dev-ARCH-cross and its zlib root's
# manifest, or from the installed libc6-dev, libgcc-N-dev and zlib1g-dev
# of a host build. Empty when none says.
function(spidiag_linked_sources glibc_out gcc_source_out gcc_out zlib_out)
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  set(glibc "")
  set(gcc "")
  set(zlib "")
  if(SPIDIAG_ZLIB_ROOT)
    file(READ "${SPIDIAG_ZLIB_ROOT}/manifest.json" manifest)
    string(JSON version GET "${manifest}" packages 0 source_version)
    set(zlib "${version}")
  endif()
  if(SPIDIAG_SYSROOT)
    file(READ "${SPIDIAG_SYSROOT}/manifest.json" manifest)
    string(JSON count LENGTH "${manifest}" packages)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON source GET "${manifest}" packages ${i} source)
      string(JSON version GET "${manifest}" packages ${i} source_version)
      if(source STREQUAL "glibc")
        set(glibc "${version}")
      elseif(source STREQUAL "gcc-${major}")
        set(gcc "${version}")
      elseif(source STREQUAL "zlib")
        set(zlib "${version}")
      endif()
    endforeach()
  elseif(SPIDIAG_CROSS)
    # The cross toolchain's own C library and runtime (libc6-dev-ARCH-cross,
    # libgcc-N-dev-ARCH-cross) say in their Built-Using what they were
    # built from.
    spidiag_debian_arch_of(${SPIDIAG_CROSS} arch)
    find_program(SPIDIAG_DPKG_QUERY dpkg-query)
    foreach(package libc6-dev-${arch}-cross libgcc-${major}-dev-${arch}-cross)
      execute_process(COMMAND ${SPIDIAG_DPKG_QUERY} -W -f=\${Built-Using} ${package}
                      OUTPUT_VARIABLE built_using ERROR_QUIET)
      if(package MATCHES "^libc6" AND built_using MATCHES "glibc \\(= ([^)]+)\\)")
        set(glibc "${CMAKE_MATCH_1}")
      elseif(package MATCHES "^libgcc" AND built_using MATCHES "gcc-${major} \\(= ([^)]+)\\)")
        set(gcc "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  else()
    find_program(SPIDIAG_DPKG_QUERY dpkg-query)
    foreach(package libc6-dev libgcc-${major}-dev zlib1g-dev)
      execute_process(COMMAND ${SPIDIAG_DPKG_QUERY} -W -f=\${source:Version}
                              ${package}:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
                      OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND package STREQUAL "libc6-dev")
        set(glibc "${version}")
      elseif(rc EQUAL 0 AND package STREQUAL "zlib1g-dev")
        set(zlib "${version}")
      elseif(rc EQUAL 0)
        set(gcc "${version}")
      endif()
    endforeach()
  endif()
  set(${glibc_out} "${glibc}" PARENT_SCOPE)
  set(${gcc_source_out} "gcc-${major}" PARENT_SCOPE)
  set(${gcc_out} "${gcc}" PARENT_SCOPE)
  set(${zlib_out} "${zlib}" PARENT_SCOPE)
endfunction()

# Files Debian policy wants in /usr/share/doc/spidiag: the copyright file
# (plain) and the changelog (gzip -9n), whose first entry carries the
# project's version. They are this package's own: a Debian packager's
# debhelper installs its own, and a plain `cmake --install` that put these
# there too would give that package two of each. So they are in the install
# component "debian" (see below), which only CPack installs.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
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
       "spidiag: ${spidiag_tag} [usr/bin/spidiag]\n"
       "spidiag: ${spidiag_tag} [usr/bin/spidiag-wire]\n"
       "# zlib too, for the same reason (Built-Using names its source).\n"
       "spidiag: embedded-library zlib [usr/bin/spidiag-wire]\n")
  install(FILES ${spidiag_override} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# What a static binary carries besides spidiag's own code: the C library
# and GCC's runtime, and in spidiag-wire zlib. Debian policy asks such a
# package to name their source
# packages and versions in Built-Using (the C library's licence, the LGPL,
# wants its source at hand). GCC's runtime, whose licence exception does
# not, would go in Static-Built-Using, but Debian 12's lintian takes that
# field for an unknown one: both are in Built-Using. The copyright file
# names them with their licences. The versions: spidiag_linked_sources.
set(spidiag_copyright ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright)
if(SPIDIAG_STATIC_LINK)
  spidiag_linked_sources(SPIDIAG_GLIBC_VERSION SPIDIAG_GCC_SOURCE SPIDIAG_GCC_VERSION SPIDIAG_ZLIB_VERSION)
  if(SPIDIAG_GLIBC_VERSION AND SPIDIAG_GCC_VERSION AND SPIDIAG_ZLIB_VERSION)
    # CPack has no variable for this field; a field's value may hold more
    # lines, which it writes as they are: Source's carries the one after it.
    set(CPACK_DEBIAN_PACKAGE_SOURCE
        "spidiag\nBuilt-Using: glibc (= ${SPIDIAG_GLIBC_VERSION}), ${SPIDIAG_GCC_SOURCE} (= ${SPIDIAG_GCC_VERSION}), zlib (= ${SPIDIAG_ZLIB_VERSION})")
    file(READ ${spidiag_copyright} spidiag_text)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright-static.in spidiag_static_text)
    string(CONFIGURE "${spidiag_static_text}" spidiag_static_text @ONLY)
    set(spidiag_copyright ${PROJECT_BINARY_DIR}/packaging/copyright)
    file(WRITE ${spidiag_copyright} "${spidiag_text}${spidiag_static_text}")
  else()
    message(STATUS "The package will not say which C library is linked into spidiag: "
                   "no sysroot manifest, and no installed libc6-dev, libgcc-N-dev and zlib1g-dev to ask")
  endif()
endif()
install(FILES ${spidiag_copyright} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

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
right and the node opened; what each step found is in its output.
.
spidiag-wire reads a logic analyser's capture of a spidiag run (VCD, sigrok
session or CSV) and says what the wire shows in spidiag's own words: the
SPI mode, word size, bit order and clock rate, and the bytes on MOSI and
MISO; with the output of spidiag it compares them field by field.")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git")

include(CPack)

# Debian package of spidiag, built by CPack: `cpack -G DEB` in a build tree.
#
# The package architecture comes from the compiler's target, not from the
# machine doing the build, so a cross build (e.g. with an aarch64 toolchain
# file) yields an arm64 package. Depends is computed from the binary by
# dpkg-shlibdeps; a static binary depends on nothing.

include_guard(GLOBAL)

set(SPIDIAG_MAINTAINER "spidiag developers <spidiag@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

include(${CMAKE_CURRENT_LIST_DIR}/DebianArch.cmake)

# The target's triplet: the compiler's own (`-dumpmachine`), or the one set
# for clang, falling back to CMAKE_SYSTEM_PROCESSOR.
function(spidiag_debian_arch out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(CMAKE_CXX_COMPILER_TARGET)
    set(triplet ${CMAKE_CXX_COMPILER_TARGET})
  elseif(NOT rc EQUAL 0 OR triplet STREQUAL "")
    set(triplet ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  spidiag_debian_arch_of("${triplet}" "${CMAKE_SIZEOF_VOID_P}" arch)
  if(arch STREQUAL "")
    message(WARNING "No Debian architecture known for '${triplet}'; set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
    string(REGEX REPLACE "-.*" "" arch "${triplet}")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  spidiag_debian_arch(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
endif()

# Files Debian policy wants in /usr/share/doc/spidiag: the copyright file
# (plain) and the changelog (gzip -9n). Installed by every `cmake --install`;
# they cost a few hundred bytes.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
spidiag_install_compressed(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${CMAKE_INSTALL_DOCDIR})

# A static build (the way spidiag is meant to go onto boards: one file, no
# run-time dependency) is intentional, so tell lintian, which otherwise calls
# a statically linked binary an error.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  set(SPIDIAG_STATIC_LINK ON)
else()
  set(SPIDIAG_STATIC_LINK OFF)
endif()
if(SPIDIAG_STATIC_LINK)
  set(spidiag_override ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides/spidiag)
  file(WRITE ${spidiag_override}
       "# Linked statically on purpose: a single file that runs on any board.\n"
       "spidiag: statically-linked-binary [usr/bin/spidiag]\n")
  install(FILES ${spidiag_override} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
endif()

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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "diagnostic for one SPI device behind the Linux spidev driver")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"spidiag opens one spidev node (/dev/spidevB.D), prints the device's SPI
mode, word size, bit order and maximum clock rate, and on request sends the
command byte 0xaa and clocks in a response of up to 32 bytes in one SPI
message, and reads up to 32 bytes with a plain read. The bytes are printed
in hexadecimal, one line per operation.
.
It is meant for bringing up boards and for scripts that poll a device.")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git")

include(CPack)

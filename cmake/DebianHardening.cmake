# Debian's hardening for the spidiag and spidiag-wire binaries, with SPIDIAG_DEBIAN_HARDENING
# (ON in the presets whose builds are packaged: default, static, which
# inherits it from default, and the board presets; OFF in sanitize,
# whose sanitizer run-time is not what ships): the flags `dpkg-buildflags`
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all for the package's
# architecture (fortify, stack protector, format checks, relro, bindnow; PIE
# is the compiler's default), read at configure time. The optimisation and
# debug flags dpkg-buildflags also gives are left out: the build type
# chooses those. dpkg-buildflags of Debian 12 does not yet give stack clash
# protection nor CET (x86) / branch protection (arm64), which later ones do;
# they are added when the compiler takes them.
#
# Sets SPIDIAG_HARDENING_APPLIED and, for scripts/bench to build its floor
# the same way, the cache entries SPIDIAG_HARDENING_COMPILE_FLAGS and
# SPIDIAG_HARDENING_LINK_FLAGS.

option(SPIDIAG_DEBIAN_HARDENING "Build spidiag with Debian's hardening flags (dpkg-buildflags)" OFF)
set(SPIDIAG_HARDENING_APPLIED OFF)
set(spidiag_compile "")
set(spidiag_link "")

if(SPIDIAG_DEBIAN_HARDENING)
  find_program(SPIDIAG_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT SPIDIAG_DPKG_BUILDFLAGS)
    message(STATUS "SPIDIAG_DEBIAN_HARDENING: dpkg-buildflags (package dpkg-dev) is not "
                   "installed, building without Debian's hardening; cpack will refuse to "
                   "package this build")
  else()
    set(env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
    if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      list(APPEND env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
    endif()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${SPIDIAG_DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                      COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
      if(kind STREQUAL LDFLAGS)
        list(APPEND spidiag_link ${flags})
      else()
        list(APPEND spidiag_compile ${flags})
      endif()
    endforeach()

    include(CheckCXXCompilerFlag)
    set(extra -fstack-clash-protection)
    if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE MATCHES "^(amd64|i386|x32)$")
      list(APPEND extra -fcf-protection)
    elseif(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "arm64")
      list(APPEND extra -mbranch-protection=standard)
    endif()
    foreach(flag IN LISTS extra)
      string(MAKE_C_IDENTIFIER "SPIDIAG_CXX_HAS${flag}" have)
      check_cxx_compiler_flag(${flag} ${have})
      if(${have} AND NOT flag IN_LIST spidiag_compile)
        list(APPEND spidiag_compile ${flag})
      endif()
    endforeach()

    foreach(program spidiag spidiag-wire)
      target_compile_options(${program} PRIVATE ${spidiag_compile})
      target_link_options(${program} PRIVATE ${spidiag_link})
    endforeach()
    set(SPIDIAG_HARDENING_APPLIED ON)
    list(JOIN spidiag_compile " " compile_text)
    list(JOIN spidiag_link " " link_text)
    message(STATUS "Debian hardening: ${compile_text} ${link_text}")
  endif()
endif()

list(JOIN spidiag_compile " " spidiag_compile)
list(JOIN spidiag_link " " spidiag_link)
set(SPIDIAG_HARDENING_COMPILE_FLAGS "${spidiag_compile}" CACHE INTERNAL "")
set(SPIDIAG_HARDENING_LINK_FLAGS "${spidiag_link}" CACHE INTERNAL "")

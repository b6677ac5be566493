# Cross-compiling with one of Debian's cross toolchains, named by its GNU
# triplet: -DSPIDIAG_CROSS=aarch64-linux-gnu uses aarch64-linux-gnu-g++
# (package g++-aarch64-linux-gnu), and likewise arm-linux-gnueabihf,
# riscv64-linux-gnu, powerpc64le-linux-gnu, ... The board presets
# (arm64-static, armhf-static, riscv64-static, i386-static, amd64-static) use it.
if(NOT SPIDIAG_CROSS)
  message(FATAL_ERROR "Set SPIDIAG_CROSS to the target's triplet, e.g. -DSPIDIAG_CROSS=aarch64-linux-gnu")
endif()
# The compiler checks run in projects of their own: hand them the triplet.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPIDIAG_CROSS)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${SPIDIAG_CROSS}")

# A tool that is missing is named in one line, with its package (a leading
# space keeps CMake from wrapping the line).
find_program(SPIDIAG_CROSS_CXX ${SPIDIAG_CROSS}-g++)
if(NOT SPIDIAG_CROSS_CXX)
  message(FATAL_ERROR " ${SPIDIAG_CROSS}-g++ is not installed (package g++-${SPIDIAG_CROSS})")
endif()
if(CMAKE_GENERATOR MATCHES "Makefiles")
  find_program(SPIDIAG_MAKE make)
  if(NOT SPIDIAG_MAKE)
    message(FATAL_ERROR " make is not installed (package make)")
  endif()
endif()
set(CMAKE_C_COMPILER ${SPIDIAG_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${SPIDIAG_CROSS}-g++)

# Headers and libraries come from the target's sysroot only (this includes
# the kernel's user-space headers for the target); programs run during the
# build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SPIDIAG_CROSS})   # the sysroot below, when there is one
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C library, GCC's runtime and the kernel's headers come from a sysroot
# of the target architecture's own Debian packages, as the build machine's
# release has them today (rig/sysroot.py fetches it into the cache): the
# cross compiler's own C library (libc6-dev-ARCH-cross) is the one the
# release came out with, without the security fixes since, and a static
# binary carries it inside. -DSPIDIAG_SYSROOT=OFF links that one instead.
# A dynamic build carries no C library (the board's own is used at run
# time): it keeps the cross compiler's.
# A sysroot fetched by an earlier configure is gone once the cache has
# taken a newer one (the next day's C library, say): it is fetched again,
# and everything is built against the new one.
if(SPIDIAG_SYSROOT AND SPIDIAG_SYSROOT STREQUAL "${SPIDIAG_SYSROOT_FETCHED}"
   AND NOT EXISTS "${SPIDIAG_SYSROOT}/manifest.json")
  message(STATUS "The sysroot ${SPIDIAG_SYSROOT} is gone from the cache: fetching today's")
  unset(SPIDIAG_SYSROOT CACHE)
endif()
if(NOT DEFINED SPIDIAG_SYSROOT)
  set(spidiag_sysroot OFF)
  if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static(-pie)?( |$)")
    find_program(SPIDIAG_PYTHON3 python3)
    if(NOT SPIDIAG_PYTHON3)
      message(FATAL_ERROR " python3 is not installed (package python3): it fetches the target's C library "
                          "for the static build (or configure with -DSPIDIAG_SYSROOT=OFF)")
    endif()
    get_filename_component(spidiag_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${spidiag_root}
                            ${SPIDIAG_PYTHON3} -B -m rig sysroot ${SPIDIAG_CROSS}
                    OUTPUT_VARIABLE spidiag_sysroot OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_VARIABLE spidiag_why ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(rc EQUAL 3)
      # The release has no C library of the architecture's own: no port of
      # it (Debian 12 and riscv64), or none its archive serves. The cross
      # compiler's is the only one there is.
      message(STATUS "${spidiag_why}: linking the cross compiler's own C library")
      set(spidiag_sysroot OFF)
    elseif(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${spidiag_sysroot}")
      # What rig/sysroot.py said last: why (the lines before show progress).
      string(REGEX REPLACE ".*\n" "" spidiag_why "${spidiag_why}")
      message(FATAL_ERROR " No sysroot of today's C library for ${SPIDIAG_CROSS}: ${spidiag_why} "
                          "(or configure with -DSPIDIAG_SYSROOT=OFF to link the cross compiler's own)")
    endif()
  endif()
  set(SPIDIAG_SYSROOT "${spidiag_sysroot}" CACHE PATH
      "Sysroot of the target's own C library and GCC runtime (rig/sysroot.py), or OFF")
  set(SPIDIAG_SYSROOT_FETCHED "${spidiag_sysroot}" CACHE INTERNAL "The sysroot this configure fetched")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPIDIAG_SYSROOT)

# zlib (spidiag-wire) is in the sysroot. A build without one (the cross
# compiler's C library; a dynamic build) takes the target's zlib1g-dev and
# zlib1g from Debian's archive, unpacked into the cache
# (python3 -B -m rig sysroot --zlib TRIPLET): no cross package has it.
if(SPIDIAG_ZLIB_ROOT AND NOT EXISTS "${SPIDIAG_ZLIB_ROOT}/manifest.json")
  unset(SPIDIAG_ZLIB_ROOT CACHE)
endif()
if(NOT SPIDIAG_SYSROOT AND NOT SPIDIAG_ZLIB_ROOT)
  find_program(SPIDIAG_PYTHON3 python3)
  get_filename_component(spidiag_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${spidiag_root}
                          ${SPIDIAG_PYTHON3} -B -m rig sysroot --zlib ${SPIDIAG_CROSS}
                  OUTPUT_VARIABLE spidiag_zlib OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE spidiag_why ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${spidiag_zlib}")
    message(FATAL_ERROR "No zlib for ${SPIDIAG_CROSS}: ${spidiag_why}\n"
                        "Run once as root (it is fetched into the cache).")
  endif()
  set(SPIDIAG_ZLIB_ROOT "${spidiag_zlib}" CACHE PATH "The target's zlib where there is no sysroot (rig/sysroot.py)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPIDIAG_ZLIB_ROOT)
if(SPIDIAG_ZLIB_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH "${SPIDIAG_ZLIB_ROOT}")
endif()

if(SPIDIAG_SYSROOT)
  file(READ "${SPIDIAG_SYSROOT}/manifest.json" spidiag_manifest)
  string(JSON spidiag_multiarch GET "${spidiag_manifest}" multiarch)
  string(JSON spidiag_gnu_type GET "${spidiag_manifest}" gnu_type)
  string(JSON spidiag_gcc GET "${spidiag_manifest}" gcc)
  set(spidiag_gcc_dir "${SPIDIAG_SYSROOT}/usr/lib/gcc/${spidiag_gnu_type}/${spidiag_gcc}")
  set(spidiag_lib_dir "${SPIDIAG_SYSROOT}/usr/lib/${spidiag_multiarch}")
  # The sysroot's headers in the order GCC searches its own: C++'s, GCC's,
  # the C library's and the kernel's (a C++ header's #include_next finds
  # the C library's after it). Given with -isystem they come before the
  # cross compiler's own, which are not used.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
      "${SPIDIAG_SYSROOT}/usr/include/c++/${spidiag_gcc}"
      "${SPIDIAG_SYSROOT}/usr/include/${spidiag_multiarch}/c++/${spidiag_gcc}"
      "${SPIDIAG_SYSROOT}/usr/include/c++/${spidiag_gcc}/backward"
      "${spidiag_gcc_dir}/include"
      "${SPIDIAG_SYSROOT}/usr/include/${spidiag_multiarch}"
      "${SPIDIAG_SYSROOT}/usr/include")
  # Start files (-B) and libraries (-L) from the sysroot before the cross
  # compiler's: crt1.o, libc.a, crtbeginT.o, libgcc.a, libstdc++.a.
  set(CMAKE_CXX_STANDARD_LIBRARIES
      "-B${spidiag_gcc_dir}/ -B${spidiag_lib_dir}/ -L${spidiag_gcc_dir} -L${spidiag_lib_dir}")
  # The linker takes the absolute paths in the sysroot's linker scripts
  # (Debian 13's libm.a names libm-2.41.a and libmvec.a) as inside it.
  set(CMAKE_SYSROOT_LINK "${SPIDIAG_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${SPIDIAG_SYSROOT}")
endif()

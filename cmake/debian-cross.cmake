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

set(CMAKE_C_COMPILER ${SPIDIAG_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${SPIDIAG_CROSS}-g++)

# Headers and libraries come from the target's sysroot only (this includes
# the kernel's user-space headers for the target); programs run during the
# build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SPIDIAG_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

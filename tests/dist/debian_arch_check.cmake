# The Debian architecture the package gets for a compiler's target triplet.
# Run with: cmake -DMODULE=<cmake/DebianArch.cmake> -P debian_arch_check.cmake
cmake_minimum_required(VERSION 3.25)
include(${MODULE})

set(failed 0)
# triplet                    pointer size   expected
foreach(case
    "aarch64-linux-gnu;8;arm64"
    "aarch64-unknown-linux-musl;8;arm64"
    "x86_64-linux-gnu;8;amd64"
    "x86_64-linux-gnu;4;i386"
    "i686-linux-gnu;4;i386"
    "arm-linux-gnueabihf;4;armhf"
    "arm-linux-gnueabi;4;armel"
    "riscv64-linux-gnu;8;riscv64"
    "powerpc64le-linux-gnu;8;ppc64el"
    "s390x-linux-gnu;8;s390x"
    "aarch64;8;arm64"
    "sparc64-linux-gnu;8;")
  list(GET case 0 triplet)
  list(GET case 1 size)
  list(LENGTH case n)
  set(expected "")
  if(n EQUAL 3)
    list(GET case 2 expected)
  endif()
  spidiag_debian_arch_of("${triplet}" "${size}" got)
  if(NOT got STREQUAL expected)
    message("FAIL: ${triplet} (${size}-byte pointers) gives '${got}', expected '${expected}'")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "wrong Debian architectures")
endif()

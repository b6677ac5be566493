# The Debian architecture the package gets: for a GNU triplet, as
# dpkg-architecture names it, and for the compiler with the flags that
# choose its target's ABI (on x86_64: -m32 is i386, -mx32 is x32).
# Run with: cmake -DMODULE=<cmake/DebianArch.cmake> -DCOMPILER=<c++>
#                 -DCOMPILER_ID=<GNU|Clang> -P debian_arch_check.cmake
cmake_minimum_required(VERSION 3.22)
include(${MODULE})

set(failed 0)
# expect_arch(WHAT TRIPLET EXPECTED): WHAT (a triplet, or a compiler and its
# flags) targets TRIPLET, whose Debian architecture must be EXPECTED.
function(expect_arch what triplet expected)
  spidiag_debian_arch_of("${triplet}" got)
  if(NOT got STREQUAL expected)
    message("FAIL: ${what} targets '${triplet}', Debian architecture '${got}', "
            "expected '${expected}'")
    set(failed 1 PARENT_SCOPE)
  endif()
endfunction()

# triplet                    expected
foreach(case
    "aarch64-linux-gnu;arm64"
    "x86_64-linux-gnu;amd64"
    "x86_64-linux-gnux32;x32"
    "i386-linux-gnu;i386"
    "i686-linux-gnu;i386"
    "arm-linux-gnueabihf;armhf"
    "arm-linux-gnueabi;armel"
    "riscv64-linux-gnu;riscv64"
    "powerpc64le-linux-gnu;ppc64el"
    "mips64el-linux-gnuabi64;mips64el"
    "s390x-linux-gnu;s390x"
    "aarch64;"
    "sparc99-unknown-nothing;"
    ";")
  list(GET case 0 triplet)
  list(GET case 1 expected)
  expect_arch("the triplet" "${triplet}" "${expected}")
endforeach()

# The compiler's own target, when it is an x86_64 one that also builds for
# the two 32-bit ABIs (the flags only choose the target; nothing is linked).
spidiag_target_triplet(${COMPILER} "" native)
if(native MATCHES "^x86_64-")
  foreach(case "-m64;amd64" "-m32;i386" "-mx32;x32")
    list(GET case 0 flag)
    list(GET case 1 expected)
    spidiag_target_triplet(${COMPILER} "${flag}" triplet)
    expect_arch("${COMPILER} ${flag}" "${triplet}" "${expected}")
  endforeach()
else()
  message("note: ${COMPILER} targets '${native}', not x86_64: its ABI flags are not checked")
endif()
# Debian's cross compilers that are installed: the whole way from the
# compiler to the package's architecture.
foreach(case
    "aarch64-linux-gnu-g++;arm64"
    "arm-linux-gnueabihf-g++;armhf"
    "i686-linux-gnu-g++;i386"
    "powerpc64le-linux-gnu-g++;ppc64el"
    "mips64el-linux-gnuabi64-g++;mips64el"
    "s390x-linux-gnu-g++;s390x"
    "riscv64-linux-gnu-g++;riscv64")
  list(GET case 0 cross)
  list(GET case 1 expected)
  find_program(cross_path ${cross})
  if(NOT cross_path)
    message("note: ${cross} not installed")
  else()
    spidiag_target_triplet(${cross_path} "" triplet)
    expect_arch("${cross}" "${triplet}" "${expected}")
  endif()
  unset(cross_path CACHE)
  unset(cross_path)
endforeach()

if(failed)
  message(FATAL_ERROR "wrong Debian architectures")
endif()

# The Debian architecture of the compiler's target, as dpkg-architecture
# names it. No side effects, so that tests can load it in script mode.
#
# The GNU triplet alone does not say it: x86_64-linux-gnu with -m32 is i386
# and with -mx32 (4-byte pointers on a 64-bit CPU) x32. The compiler's
# multiarch name (-print-multiarch, with the flags in use) does, and
# dpkg-architecture maps it to Debian's name, so no table is kept here.

# spidiag_target_triplet(COMPILER FLAGS OUT): the multiarch triplet of what
# COMPILER builds with FLAGS (a list); its -dumpmachine when it has no
# multiarch name; empty when it answers neither.
function(spidiag_target_triplet compiler flags out)
  set(triplet "")
  foreach(query -print-multiarch -dumpmachine)
    execute_process(COMMAND ${compiler} ${flags} ${query}
                    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND triplet MATCHES "^[a-z0-9_]+-")
      break()
    endif()
    set(triplet "")
  endforeach()
  set(${out} "${triplet}" PARENT_SCOPE)
endfunction()

# spidiag_debian_arch_of(TRIPLET OUT): the Debian architecture of a GNU
# triplet (aarch64-linux-gnu -> arm64, x86_64-linux-gnux32 -> x32); empty
# when dpkg-architecture does not know the triplet or is not installed.
function(spidiag_debian_arch_of triplet out)
  set(arch "")
  find_program(SPIDIAG_DPKG_ARCHITECTURE dpkg-architecture)
  if(SPIDIAG_DPKG_ARCHITECTURE AND NOT triplet STREQUAL "")
    # It warns on stderr that $CC does not build for TRIPLET; the answer
    # does not depend on $CC. -f: a DEB_HOST_ARCH in the environment (as
    # dpkg-buildpackage exports it) would otherwise be the answer for any
    # triplet.
    execute_process(COMMAND ${SPIDIAG_DPKG_ARCHITECTURE} -f -t ${triplet} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(arch "")
    endif()
  endif()
  set(${out} "${arch}" PARENT_SCOPE)
endfunction()

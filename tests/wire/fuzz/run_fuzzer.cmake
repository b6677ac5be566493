# Runs a fuzzer for SECONDS from SEEDS and CASES, its corpus in WORK (made
# afresh, removed after): first every kept case once (each must pass), then
# the fuzzing itself. Called by CTest (CMakeLists.txt here).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB cases ${CASES}/*)
list(FILTER cases EXCLUDE REGEX "/README$")
if(cases)
  execute_process(COMMAND ${FUZZER} -runs=0 ${cases} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${WORK})
    message(FATAL_ERROR "a kept case fails again (status ${rc})")
  endif()
endif()
set(seed_dirs)
if(EXISTS ${SEEDS})
  set(seed_dirs ${SEEDS})
elseif(SEEDS MATCHES "/all$")
  get_filename_component(parent ${SEEDS} DIRECTORY)
  set(seed_dirs ${parent}/vcd ${parent}/sr ${parent}/csv)
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=65536 -rss_limit_mb=1024
                        -artifact_prefix=${WORK}/ ${WORK} ${seed_dirs}
                RESULT_VARIABLE rc)
file(GLOB found ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzzer found a fault (status ${rc}): ${found}")
endif()
file(REMOVE_RECURSE ${WORK})

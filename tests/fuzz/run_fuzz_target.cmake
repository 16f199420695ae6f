# Runs one libFuzzer target for a while over its seed corpus (the fuzz.run.*
# tests of the fuzz preset):
#
#   cmake -DFUZZER=PROGRAM -DCORPUS=DIR -DSCRATCH=DIR -DSECONDS=N -P run_fuzz_target.cmake
#
# The environment variable NTPSYNCD_FUZZ_SECONDS, when set, replaces SECONDS
# (the long runs: ctest --preset fuzz-long). The seed corpus is only read:
# new inputs go to SCRATCH, emptied first. Fails on a finding (the input
# that caused it is kept in SCRATCH and named), and when the target ran no
# input; prints the run's figures.
foreach(name FUZZER CORPUS SCRATCH SECONDS)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "run_fuzz_target.cmake: -D${name}=... is missing")
  endif()
endforeach()
if(DEFINED ENV{NTPSYNCD_FUZZ_SECONDS} AND NOT "$ENV{NTPSYNCD_FUZZ_SECONDS}" STREQUAL "")
  set(SECONDS $ENV{NTPSYNCD_FUZZ_SECONDS})
endif()
if(NOT SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "the fuzzing time must be a positive number of seconds, not '${SECONDS}'")
endif()
if(NOT IS_DIRECTORY ${CORPUS})
  message(FATAL_ERROR "no seed corpus at ${CORPUS}")
endif()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/inputs)
# A guard beyond libFuzzer's own end: a run that outlives it has hung.
math(EXPR guard "${SECONDS} + 120")
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix=${SCRATCH}/ ${SCRATCH}/inputs ${CORPUS}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT ${guard})
file(WRITE ${SCRATCH}/log ${output})

string(REGEX MATCH "stat::number_of_executed_units: *([0-9]+)" executed "${output}")
set(executed "${CMAKE_MATCH_1}")
string(REGEX MATCH "stat::peak_rss_mb: *([0-9]+)" peak "${output}")
set(peak "${CMAKE_MATCH_1}")

if(NOT status EQUAL 0)
  string(LENGTH "${output}" length)
  if(length GREATER 6000)
    math(EXPR from "${length} - 6000")
    string(SUBSTRING "${output}" ${from} -1 output)
  endif()
  message("${output}")
  message(FATAL_ERROR "${FUZZER} reported a finding (exit ${status}); input and log kept in ${SCRATCH}")
endif()
if(NOT executed OR executed EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ran no input; log kept in ${SCRATCH}/log")
endif()
message("${SECONDS} s: ${executed} inputs executed, peak RSS ${peak} MiB, no finding")
file(REMOVE_RECURSE ${SCRATCH})

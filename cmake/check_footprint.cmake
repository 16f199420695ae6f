# The device footprint of ntpsyncd and the settings client (run by the test
# that cmake/footprint.cmake adds):
#
#   cmake -DDAEMON=... -DLIBRARY=... -DOUTPUT_DIR=... -DSTRIP=... -DREADELF=...
#         -DSIZE=... -DDAEMON_LIMIT=BYTES -DVERSION=X.Y.Z [-DEMULATOR=WORD|WORD...]
#         -P check_footprint.cmake
#
# Strips both into OUTPUT_DIR as the firmware would carry them, prints their
# sizes and the daemon's run-time needs, and fails when the stripped daemon
# is larger than DAEMON_LIMIT or needs a shared library other than the C
# library (the C++ runtime, libgcc_s, ...), or when the stripped daemon does
# not carry the text "ntpsyncd VERSION" (what `strings` shows a firmware
# engineer) or, run with --version (through EMULATOR, its words joined with
# "|", when given), does not print that line and exit 0.
foreach(name DAEMON LIBRARY OUTPUT_DIR STRIP READELF SIZE DAEMON_LIMIT VERSION)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "check_footprint.cmake: -D${name}=... is missing")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(daemon ${OUTPUT_DIR}/ntpsyncd)
set(library ${OUTPUT_DIR}/libsettings_client.a)
run(${STRIP} -s -o ${daemon} ${DAEMON})
run(${STRIP} --strip-unneeded -o ${library} ${LIBRARY})

file(SIZE ${daemon} daemon_size)
file(SIZE ${library} library_size)
run(${SIZE} -t ${library})
string(REGEX MATCH "([0-9]+)[ \t]+[0-9a-f]+[ \t]+\\(TOTALS\\)" totals "${output}")
set(code_size ${CMAKE_MATCH_1})
run(${READELF} -d ${daemon})
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" needed_lines "${output}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library_name "${line}")
  list(APPEND needed ${library_name})
endforeach()
list(JOIN needed ", " needed_text)

message("ntpsyncd (stripped):                         ${daemon_size} bytes (limit ${DAEMON_LIMIT})")
message("libsettings_client.a (stripped archive):     ${library_size} bytes")
message("libsettings_client.a objects, text+data+bss: ${code_size} bytes")
message("ntpsyncd needs at run time:                  ${needed_text}")

set(faults "")
set(version_text "ntpsyncd ${VERSION}")
file(STRINGS ${daemon} version_strings REGEX "^ntpsyncd [0-9]")
list(FIND version_strings "${version_text}" version_found)
if(version_found EQUAL -1)
  list(APPEND faults "the stripped ntpsyncd does not carry the text \"${version_text}\"")
endif()
if(EMULATOR)
  # A daemon that took --version for no argument would start syncing: it
  # runs here in private IPC, network and mount namespaces, with empty /mnt,
  # /opt and /run and a PATH without hwclock, so that it could touch none of
  # this machine's settings server, files or clocks before the time limit
  # ends it.
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(user_namespace "")
  if(NOT uid STREQUAL "0")
    set(user_namespace --user --map-root-user)
  endif()
  execute_process(
    COMMAND unshare ${user_namespace} --ipc --net --mount sh -c
      "for dir in /mnt /opt /run; do mount -t tmpfs tmpfs $dir || exit 125; done; exec env -i PATH=/nonexistent \"$@\""
      sh ${emulator} ${daemon} --version
    RESULT_VARIABLE version_status OUTPUT_VARIABLE version_output ERROR_VARIABLE version_error
    TIMEOUT 10)
  string(STRIP "${version_output}" version_line)
  message("stripped ntpsyncd --version prints:          ${version_line}")
  if(NOT version_status EQUAL 0 OR NOT version_output STREQUAL "${version_text}\n")
    list(APPEND faults "the stripped ntpsyncd --version gave exit status ${version_status}, "
      "\"${version_output}\" on standard output and \"${version_error}\" on standard error, "
      "not \"${version_text}\" and 0")
  endif()
else()
  message("stripped ntpsyncd --version:                 not run (the build names no emulator)")
endif()
if(daemon_size GREATER DAEMON_LIMIT)
  list(APPEND faults "ntpsyncd is ${daemon_size} bytes, above its limit of ${DAEMON_LIMIT}")
endif()
if(NOT needed)
  list(APPEND faults "readelf shows no NEEDED entry of ntpsyncd (is it a dynamic program?)")
endif()
foreach(library_name IN LISTS needed)
  if(NOT library_name MATCHES "^libc\\.so\\.[0-9]+$")
    list(APPEND faults "ntpsyncd needs ${library_name}: it must need only the C library")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "${faults}")
endif()

# The footprint of the device firmware as a test (the firmware preset: ARM,
# MinSizeRel): cmake/check_footprint.cmake strips ntpsyncd and the library,
# prints their sizes and what ntpsyncd needs at run time, and fails when the
# stripped daemon is above 32 KiB or needs anything but the C library, or
# when the stripped daemon lacks its version text or, run through the
# emulator (when the build has one), does not print it for --version.
get_filename_component(binutils_prefix "${CMAKE_STRIP}" NAME)
string(REGEX REPLACE "strip$" "" binutils_prefix "${binutils_prefix}")
get_filename_component(binutils_dir "${CMAKE_STRIP}" DIRECTORY)
find_program(NTPSYNCD_SIZE_PROGRAM NAMES ${binutils_prefix}size HINTS ${binutils_dir} REQUIRED)
if(NOT CMAKE_READELF)
  message(FATAL_ERROR "the footprint check needs readelf for the target (CMAKE_READELF)")
endif()

# The emulator's words, joined with "|": a list would split the argument.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" emulator_words)
add_test(NAME footprint.daemon_needs_only_the_c_library_and_32_kib
  COMMAND ${CMAKE_COMMAND}
    -DDAEMON=$<TARGET_FILE:ntpsyncd>
    -DLIBRARY=$<TARGET_FILE:settings_client>
    -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/stripped
    -DSTRIP=${CMAKE_STRIP}
    -DREADELF=${CMAKE_READELF}
    -DSIZE=${NTPSYNCD_SIZE_PROGRAM}
    -DDAEMON_LIMIT=32768
    -DVERSION=${PROJECT_VERSION}
    "-DEMULATOR=${emulator_words}"
    -P ${CMAKE_CURRENT_LIST_DIR}/check_footprint.cmake)
set_tests_properties(footprint.daemon_needs_only_the_c_library_and_32_kib PROPERTIES
  LABELS footprint TIMEOUT 60)

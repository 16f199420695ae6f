# Compiler settings shared by every target of the project.
#
# project_warnings: the warnings our own code is held to. Our presets make
#   them errors (CMAKE_COMPILE_WARNING_AS_ERROR); a packager's build with a
#   newer compiler is not stopped by a new warning.
# project_product_code: what library and daemon code must honour on the
#   device: no exceptions, no RTTI, no thread-safe statics (they would pull in
#   the C++ runtime).
# project_static_checks(TARGET...): with NTPSYNCD_CLANG_TIDY on (the tidy
#   preset), every C++ source of the targets goes through clang-tidy as it
#   is compiled; a finding fails the build (.clang-tidy: WarningsAsErrors).
#
# Every 32-bit build (the device is one) uses glibc's 64-bit time_t and file
# offsets, for every target alike, so that clock arithmetic survives 2038 and
# test code and product code agree on the layout of time values.

# A toolchain file given by a relative path (cmake -DCMAKE_TOOLCHAIN_FILE=cmake/...) is
# recorded with its full path, so that tests which configure projects of
# their own can hand it on.
if(CMAKE_TOOLCHAIN_FILE AND NOT IS_ABSOLUTE "${CMAKE_TOOLCHAIN_FILE}")
  foreach(base ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
    if(EXISTS "${base}/${CMAKE_TOOLCHAIN_FILE}")
      get_filename_component(toolchain "${base}/${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE)
      set(CMAKE_TOOLCHAIN_FILE "${toolchain}" CACHE FILEPATH "The CMake toolchain file" FORCE)
      break()
    endif()
  endforeach()
endif()

# Cross builds run their tests under emulation; a settings-server program
# built for the build machine serves the tests that start the server as a
# process of its own (and is the peer of the cross-ABI test).
set(NTPSYNCD_NATIVE_SETTINGS_SERVER "" CACHE FILEPATH
  "Cross builds: settings-server built for the build machine, used by tests")
# The arm preset names the native preset's program; without it the tests
# could not run, so configuration stops here and says how to build it.
if(CMAKE_CROSSCOMPILING AND PROJECT_IS_TOP_LEVEL AND BUILD_TESTING
   AND NTPSYNCD_NATIVE_SETTINGS_SERVER AND NOT EXISTS "${NTPSYNCD_NATIVE_SETTINGS_SERVER}")
  message(FATAL_ERROR
    "The ARM tests need the stand-in settings server built for this machine, "
    "${NTPSYNCD_NATIVE_SETTINGS_SERVER}, which is missing. Build it first:\n"
    "  cmake --preset native && cmake --build --preset native --target settings-server\n"
    "then configure again.")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()

# GCC on ARM notes that the passing of some C++ library types changed in
# GCC 7.1; everything here is built by one compiler, so the note says nothing.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
endif()

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wformat=2
  -Wnull-dereference -Wdouble-promotion -Wimplicit-fallthrough)

add_library(project_product_code INTERFACE)
target_compile_options(project_product_code INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

if(NTPSYNCD_SANITIZE)
  add_compile_options(-fsanitize=${NTPSYNCD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${NTPSYNCD_SANITIZE})
endif()

option(NTPSYNCD_CLANG_TIDY "Run clang-tidy over the library's and the daemon's sources as they build" OFF)
if(NTPSYNCD_CLANG_TIDY)
  find_program(NTPSYNCD_CLANG_TIDY_PROGRAM NAMES clang-tidy REQUIRED)
endif()
function(project_static_checks)
  if(NTPSYNCD_CLANG_TIDY)
    set_target_properties(${ARGN} PROPERTIES
      CXX_CLANG_TIDY "${NTPSYNCD_CLANG_TIDY_PROGRAM};--quiet")
  endif()
endfunction()

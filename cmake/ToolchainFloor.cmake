# The oldest compilers that build this project, checked before anything is
# built so that an older cross compiler fails here with a plain message
# rather than deep in a source file.
#
# The C++20 the code uses sets the floor: `using enum` (the field table's
# rows; GCC 11, Clang 13), consteval functions (the field table's
# compile-time checks; GCC 10, Clang 11), designated initializers (GCC 8,
# Clang 10); the stand-in server used by tests adds std::stop_token and the
# tests std::latch (libstdc++ of GCC 11). GCC 12 and Clang 14 are the ones
# the test command exercises.
set(NTPSYNCD_MIN_GCC 11)
set(NTPSYNCD_MIN_CLANG 13)

foreach(language C CXX)
  set(id ${CMAKE_${language}_COMPILER_ID})
  set(version ${CMAKE_${language}_COMPILER_VERSION})
  if(id STREQUAL "GNU" AND version VERSION_LESS NTPSYNCD_MIN_GCC)
    message(FATAL_ERROR "${CMAKE_${language}_COMPILER} is GCC ${version}; "
                        "this project needs GCC ${NTPSYNCD_MIN_GCC} or newer")
  elseif(id STREQUAL "Clang" AND version VERSION_LESS NTPSYNCD_MIN_CLANG)
    message(FATAL_ERROR "${CMAKE_${language}_COMPILER} is Clang ${version}; "
                        "this project needs Clang ${NTPSYNCD_MIN_CLANG} or newer")
  endif()
endforeach()

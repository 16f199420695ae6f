# Configures the project with the shared library and its tests on (as a
# distribution that ships the shared library and runs our tests would),
# builds the C API tests and runs them: they use the shared library that
# ships, while the tests that reach into the library's state link its
# static copy.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -P check_shared_build.cmake
foreach(input SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER)
  if(NOT ${input})
    message(FATAL_ERROR "${input} not given")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${ARGN}\n${output}")
  endif()
  message(STATUS "${what}: done")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run("configuration with BUILD_SHARED_LIBS=ON and tests on" ${CMAKE_COMMAND}
    -S ${SOURCE_DIR} -B ${WORK_DIR} -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=ON
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run("build of the C API tests and of tests linking the static copy" ${CMAKE_COMMAND}
    --build ${WORK_DIR} -j2 --target c_api_test own_msg_init header_alone thread_tests
    settings-server)
run("C API tests against the shared library" ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}
    --output-on-failure -R "^(CApi\\.(CallsThroughThePublicHeader|ProgramsOwnMsgInit|HeaderCompiles)|ThreadEnd\\.)")

# The C API test program uses the shared library, not a copy of its own.
execute_process(COMMAND readelf -d ${WORK_DIR}/tests/c_api/c_api_test OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "NEEDED[^\n]*libsettings_client\\.so")
  message(FATAL_ERROR "c_api_test does not use the shared library:\n${dynamic}")
endif()

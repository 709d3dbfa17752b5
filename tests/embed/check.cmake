# Configures the embedding host and checks what it would build: the shared
# library, and none of our tests, benchmarks, test tools or -Werror.
# Arguments: -DSOURCE=<this repository> -DBINARY=<scratch build directory>.
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/embed -B ${BINARY} -G Ninja
          -DTROVANEL_SOURCE_DIR=${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the host does not configure:\n${output}")
endif()
file(READ ${BINARY}/build.ninja ninja)
if(NOT ninja MATCHES "libtrovanel_native\\.so")
  message(FATAL_ERROR "the host does not get the shared library")
endif()
foreach(unwanted -Werror gtest gmock benchmark fake_bridge _tests _bench)
  string(FIND "${ninja}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the host's build holds '${unwanted}'")
  endif()
endforeach()
file(REMOVE_RECURSE ${BINARY})

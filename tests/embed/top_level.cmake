# Configures this repository as a project of its own with parts missing:
# each configure that cannot go ahead says what is missing and which option
# does without it; with that option given, it goes ahead.
# Arguments: -DSOURCE=<this repository> -DBINARY=<scratch build directory>
function(configure expect)  # expect: "ok" or the texts the failure must hold
  file(REMOVE_RECURSE ${BINARY})
  cmake_parse_arguments(C "" "" "SAYS;WITH" ${ARGN})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja ${C_WITH}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  if(expect STREQUAL "ok")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "configuring with '${C_WITH}' fails:\n${output}")
    endif()
  else()
    if(status EQUAL 0)
      message(FATAL_ERROR "configuring with '${C_WITH}' went ahead")
    endif()
    foreach(text ${C_SAYS})
      string(FIND "${flat}" "${text}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "configuring with '${C_WITH}' fails without saying '${text}':\n${output}")
      endif()
    endforeach()
  endif()
endfunction()

configure(fail WITH -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  SAYS "GoogleTest and GoogleMock" "libgtest-dev" "-DTROVANEL_BUILD_TESTS=OFF")
configure(fail WITH -DCMAKE_DISABLE_FIND_PACKAGE_RapidJSON=ON
  SAYS "RapidJSON" "rapidjson-dev" "-DTROVANEL_BUILD_TESTS=OFF")
configure(ok WITH -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_RapidJSON=ON
  -DTROVANEL_BUILD_TESTS=OFF)
configure(fail WITH -DTROVANEL_BUILD_PROGRAMS=OFF -DTROVANEL_BUILD_TESTS=ON
  SAYS "-DTROVANEL_BUILD_TESTS=OFF")
# The library alone needs neither OpenSSL nor GoogleTest.
configure(ok WITH -DTROVANEL_BUILD_PROGRAMS=OFF -DTROVANEL_BUILD_TESTS=OFF
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
file(REMOVE_RECURSE ${BINARY})

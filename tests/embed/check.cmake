# Configures the embedding host and checks what it would build: the shared
# library and the two programs (TROVANEL_BRIDGE naming the bridge), none of
# our tests, benchmarks, test tools or -Werror; and with
# TROVANEL_BUILD_PROGRAMS off the library alone, configured on a machine
# where OpenSSL is not to be found.
# Arguments: -DSOURCE=<this repository> -DBINARY=<scratch build directory>
function(configure_host binary)
  file(REMOVE_RECURSE ${binary})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/embed -B ${binary} -G Ninja
            -DTROVANEL_SOURCE_DIR=${SOURCE} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the host does not configure with '${ARGN}':\n${output}")
  endif()
  file(READ ${binary}/build.ninja ninja)
  set(ninja "${ninja}" PARENT_SCOPE)
  file(READ ${binary}/bridge_path bridge)
  set(bridge "${bridge}" PARENT_SCOPE)
endfunction()

function(expect_absent what)
  foreach(unwanted ${ARGN})
    string(FIND "${ninja}" "${unwanted}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the host's build (${what}) holds '${unwanted}'")
    endif()
  endforeach()
endfunction()

configure_host(${BINARY})
if(NOT ninja MATCHES "libtrovanel_native\\.so")
  message(FATAL_ERROR "the host does not get the shared library")
endif()
foreach(program trovanel-bridge trovanel-helper)
  if(NOT ninja MATCHES "build trovanel/programs/${program}:")
    message(FATAL_ERROR "the host does not build ${program}")
  endif()
endforeach()
if(NOT bridge STREQUAL "${BINARY}/trovanel/programs/trovanel-bridge")
  message(FATAL_ERROR "TROVANEL_BRIDGE is '${bridge}'")
endif()
expect_absent("default" -Werror gtest gmock benchmark fake_bridge _tests _bench)

# The library alone: no programs, so neither OpenSSL nor a static zlib.
configure_host(${BINARY}-library -DTROVANEL_BUILD_PROGRAMS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
if(NOT ninja MATCHES "libtrovanel_native\\.so")
  message(FATAL_ERROR "the host without programs does not get the shared library")
endif()
expect_absent("without programs" trovanel-bridge trovanel-helper libcrypto libz.a -Werror gtest)
if(NOT bridge STREQUAL "")
  message(FATAL_ERROR "TROVANEL_BRIDGE is '${bridge}' without programs")
endif()

file(REMOVE_RECURSE ${BINARY} ${BINARY}-library)

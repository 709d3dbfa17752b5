# The SSH road of trovanel-bridge, added to trovanel_bridge_core: the
# connect code, the bootstrap script embedded as a string at build time, and
# libcrypto for the helper's SHA-256.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
set(TROVANEL_BOOTSTRAP_CPP ${CMAKE_CURRENT_BINARY_DIR}/bootstrap_script.cpp)
add_custom_command(
  OUTPUT ${TROVANEL_BOOTSTRAP_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/bootstrap.sh -DOUT=${TROVANEL_BOOTSTRAP_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_bootstrap.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bootstrap.sh ${CMAKE_CURRENT_SOURCE_DIR}/embed_bootstrap.cmake
  VERBATIM)
target_sources(trovanel_bridge_core PRIVATE ${TROVANEL_BOOTSTRAP_CPP})
target_link_libraries(trovanel_bridge_core PUBLIC OpenSSL::Crypto)

# The carried helper's digest, beside it: taken once per build instead of
# at every start of the bridge (describe_helper).
add_executable(trovanel-helper-digest ${CMAKE_CURRENT_SOURCE_DIR}/helper_digest/main.cpp)
target_link_libraries(trovanel-helper-digest PRIVATE trovanel_bridge_core)
set_target_properties(trovanel-helper-digest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(TROVANEL_HELPER_DIGEST ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/trovanel-helper.digest)
set(TROVANEL_HELPER_DIGEST ${TROVANEL_HELPER_DIGEST} PARENT_SCOPE)
add_custom_command(OUTPUT ${TROVANEL_HELPER_DIGEST}
  COMMAND trovanel-helper-digest $<TARGET_FILE:trovanel-helper> ${TROVANEL_HELPER_DIGEST}
  DEPENDS trovanel-helper trovanel-helper-digest VERBATIM)
add_custom_target(trovanel-helper-digest-file ALL DEPENDS ${TROVANEL_HELPER_DIGEST})
# Whatever builds the bridge to run it has the digest too.
add_dependencies(trovanel-bridge trovanel-helper-digest-file)

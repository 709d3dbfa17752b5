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

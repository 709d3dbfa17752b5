# What `cmake --install` and `cpack -G DEB` put where: the library with its
# SONAME links, the header, a pkg-config file, a CMake package, the Python
# binding and the documents (the bridge and the helper install from
# programs/).
include(CMakePackageConfigHelpers)

# The header carries the version: a changed header may mean a new version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/include/trovanel/trovanel.h)

install(TARGETS trovanel_native EXPORT trovanelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/trovanel/trovanel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trovanel)
file(GLOB TROVANEL_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(FILES ${TROVANEL_DOCS} CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Named as Debian names a package's licence, so the .deb carries it where
# its tools look (/usr/share/doc/trovanel/copyright).
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# Where Debian's python3 looks (/usr/lib/python3/dist-packages); under any
# other prefix, put PREFIX/lib/python3/dist-packages on PYTHONPATH.
option(TROVANEL_INSTALL_PYTHON "Install the Python binding" ON)
if(TROVANEL_INSTALL_PYTHON)
  install(DIRECTORY python/trovanel DESTINATION lib/python3/dist-packages
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
endif()

set(TROVANEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trovanel)
install(EXPORT trovanelTargets NAMESPACE trovanel:: DESTINATION ${TROVANEL_CMAKE_DIR})
configure_package_config_file(cmake/trovanelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/trovanelConfig.cmake INSTALL_DESTINATION ${TROVANEL_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/trovanelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trovanelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/trovanelConfigVersion.cmake
        DESTINATION ${TROVANEL_CMAKE_DIR})

# The prefix is found from the .pc file's own place, so the same file serves
# `cmake --install --prefix P` (P chosen after configuring), DESTDIR staging
# and the Debian package.
file(RELATIVE_PATH TROVANEL_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TROVANEL_PC_UP "${TROVANEL_PC_UP}")
set(TROVANEL_PC_PREFIX "\${pcfiledir}/${TROVANEL_PC_UP}")
configure_file(cmake/trovanel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/trovanel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trovanel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(CMAKE_SOURCE_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME trovanel)
  set(CPACK_PACKAGE_VENDOR "trovanel developers")
  set(CPACK_PACKAGE_CONTACT "trovanel developers <trovanel@example.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "native core of a remote-workspace tool: bridge sessions, remote files, mirror hydration")
  set(CPACK_PACKAGE_DESCRIPTION
      "A C library (50 exported functions) that launches bridge processes and multiplexes JSON-line requests over their pipes, reads remote files into a local mirror under guards, hydrates mirror placeholders in parallel, normalises settings documents and watches local directories.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # ssh is what the bridge runs for any session key but "local".
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client")
  # Depends from the ELF files themselves (libc6, libstdc++6, libgcc-s1, ...);
  # a shlibs file and the ldconfig trigger for the library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # Exports are only added within a major version: a host built against
  # 1.0 runs on any later 1.x.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endif()

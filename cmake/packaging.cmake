# What `cmake --install` puts where, and the release files `cpack` makes of
# it: a zip for Windows, a Debian package elsewhere. Both carry the one
# project version and the LICENSE.
include(GNUInstallDirs)
# The page's header carries the project version.
configure_file(${PROJECT_SOURCE_DIR}/doc/korvane.1.in ${PROJECT_BINARY_DIR}/korvane.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/korvane-patch.1.in ${PROJECT_BINARY_DIR}/korvane-patch.1 @ONLY)

if(WIN32)
  # Unpacked anywhere and run from there: the program and its documents side
  # by side, the manual page as plain text, since Windows has no man.
  install(TARGETS korvane korvane-patch RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  find_program(KORVANE_GROFF groff)
  if(KORVANE_GROFF)
    foreach(page korvane korvane-patch)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.txt
        COMMAND ${KORVANE_GROFF} -man -Tascii -P-c -P-b -P-o -P-u ${PROJECT_BINARY_DIR}/${page}.1
                > ${PROJECT_BINARY_DIR}/${page}.txt
        DEPENDS ${PROJECT_BINARY_DIR}/${page}.1
        COMMENT "Manual page ${page} as text")
      add_custom_target(${page}_manual_text ALL DEPENDS ${PROJECT_BINARY_DIR}/${page}.txt)
      install(FILES ${PROJECT_BINARY_DIR}/${page}.txt DESTINATION .)
    endforeach()
  else()
    message(WARNING "groff is missing (apt-get install groff): the Windows files go without the manual as text")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME korvane-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  install(TARGETS korvane korvane-patch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/korvane.1 ${PROJECT_BINARY_DIR}/korvane-patch.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The KORVANE developers")
  # dpkg-shlibdeps finds the libraries of a native build only.
  if(NOT CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  # Debian's names for the targets the toolchain files build.
  set(debian_architectures x86_64 amd64 aarch64 arm64 s390x s390x)
  list(FIND debian_architectures ${CMAKE_SYSTEM_PROCESSOR} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET debian_architectures ${at} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  endif()
endif()

set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Replaces one file inside a CD image (ISO 9660 or raw Mode 1)")
set(CPACK_PACKAGE_VENDOR "The KORVANE developers")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)

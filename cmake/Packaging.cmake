# The Debian package (make package): the program in /usr/bin, its desktop entry with the PIN
# link scheme, icons drawn by the window's own icon code, AppStream metadata, the manual page
# made from --help, and the copyright and changelog files. cpack -G DEB in a release tree.
if(NOT TARGET tovra-remote-access OR NOT TARGET tovra-window)
  return()
endif()

include(GNUInstallDirs)
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGE_DATA ${CMAKE_BINARY_DIR}/package-data)

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/icon_render ${CMAKE_BINARY_DIR}/tools/icon_render)

add_custom_command(
  OUTPUT ${PACKAGE_DATA}/icons.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PACKAGE_DATA}/icons
  COMMAND icon_render ${PACKAGE_DATA}/icons
  COMMAND ${CMAKE_COMMAND} -E touch ${PACKAGE_DATA}/icons.stamp
  DEPENDS icon_render
  COMMENT "Drawing the packaged icons"
  VERBATIM)
add_custom_command(
  OUTPUT ${PACKAGE_DATA}/tovra-remote-access.1.gz
  COMMAND ${CMAKE_COMMAND} -DAPP=$<TARGET_FILE:tovra-remote-access>
          -DOUT=${PACKAGE_DATA}/tovra-remote-access.1.gz -P ${PACKAGING_DIR}/make_manpage.cmake
  DEPENDS tovra-remote-access ${PACKAGING_DIR}/make_manpage.cmake
  COMMENT "Writing the manual page from --help"
  VERBATIM)
add_custom_command(
  OUTPUT ${PACKAGE_DATA}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PACKAGING_DIR}/changelog ${PACKAGE_DATA}/changelog
  COMMAND gzip -9 -n -f ${PACKAGE_DATA}/changelog
  DEPENDS ${PACKAGING_DIR}/changelog
  VERBATIM)
# Release trees build the package data with everything else; sanitizer trees never package.
if(TOVRA_SANITIZE STREQUAL "")
  set(PACKAGE_DATA_ALL ALL)
endif()
add_custom_target(package_data ${PACKAGE_DATA_ALL}
  DEPENDS ${PACKAGE_DATA}/icons.stamp ${PACKAGE_DATA}/tovra-remote-access.1.gz
          ${PACKAGE_DATA}/changelog.gz)

install(TARGETS tovra-remote-access RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window module, loaded from <bindir>/../<libdir>/tovra-remote-access when a window is shown.
install(TARGETS tovra-window LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tovra-remote-access)
install(FILES ${PACKAGING_DIR}/tovra-remote-access.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PACKAGING_DIR}/invalid.tovra.RemoteAccess.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PACKAGE_DATA}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${PACKAGE_DATA}/tovra-remote-access.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGING_DIR}/copyright ${PACKAGE_DATA}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tovra-remote-access)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovra-remote-access)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tovra)
set(CPACK_PACKAGE_CONTACT "Tovra Packaging <packaging@tovra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote access to KNX installations for engineering tools")
set(CPACK_PACKAGE_DESCRIPTION
    "Makes the KNXnet/IP interfaces of a remote KNX installation appear on\n"
    "127.0.0.1, so that ETS and other engineering tools find and use them as if\n"
    "they were local. The connection runs through a cloud relay after a PIN is\n"
    "exchanged for a token.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://docs.tovra.invalid/)
# Depends from the linked shared libraries of the program and of its window module (GTK 3,
# WebKitGTK 4.1, OpenSSL 3, fmt, libc...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)

# Where a player's desktop expects the launcher: the program in bin/, the page host module in
# <libdir>/quor/ (the launcher looks for it there, by the path from bin/ that the build config
# fixed from these same directories), the desktop entry in share/applications/ and the icon in
# the hicolor theme at its usual sizes.
include(GNUInstallDirs)

install(TARGETS Quor_Launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quor_page_host_gtk)
  install(TARGETS quor_page_host_gtk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quor)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/resources/quor-launcher.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/quor_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME quor-launcher.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/quor.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quor-launcher.svg)

# cpack -G DEB: the runtime libraries it links come in through dpkg-shlibdeps; Wine is what runs
# the Windows game, recommended rather than required.
set(CPACK_PACKAGE_NAME "quor-launcher")
set(CPACK_PACKAGE_VENDOR "OSMARIND")
set(CPACK_PACKAGE_CONTACT "OSMARIND realm operators <support@osmarind.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OSMARIND launcher and patcher for the Dravelin client")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)

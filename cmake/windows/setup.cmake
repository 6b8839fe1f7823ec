# OSMARIND-Setup.exe, the one file a Windows player downloads: NSIS packs the launcher, the
# WebView2 loader and its licence (packaging/windows/setup.nsi). Part of the default build when
# makensis is there; `cmake --build <dir> --target setup` builds it alone.
find_program(QUOR_MAKENSIS makensis)
if(NOT QUOR_MAKENSIS)
  message(WARNING "makensis not found (Debian package nsis): no target setup")
  return()
endif()
set(QUOR_SETUP_EXE ${CMAKE_BINARY_DIR}/OSMARIND-Setup.exe)
set(QUOR_SETUP_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/setup.nsi)
add_custom_command(
  OUTPUT ${QUOR_SETUP_EXE}
  COMMAND ${QUOR_MAKENSIS} -V2 -NOCD
          -DLAUNCHER_EXE=$<TARGET_FILE:Quor_Launcher>
          -DLOADER_DLL=${CMAKE_BINARY_DIR}/WebView2Loader.dll
          -DLOADER_LICENSE=${QUOR_WEBVIEW2_SDK_DIR}/LICENSE.txt
          -DICON=${PROJECT_SOURCE_DIR}/resources/windows/quor.ico
          -DSIDE_BITMAP=${PROJECT_SOURCE_DIR}/resources/windows/setup_side.bmp
          -DVERSION=${PROJECT_VERSION}
          -DOUTFILE=${QUOR_SETUP_EXE}
          ${QUOR_SETUP_SCRIPT}
  DEPENDS Quor_Launcher ${QUOR_SETUP_SCRIPT} ${CMAKE_BINARY_DIR}/WebView2Loader.dll
          ${PROJECT_SOURCE_DIR}/resources/windows/quor.ico
          ${PROJECT_SOURCE_DIR}/resources/windows/setup_side.bmp
  COMMENT "Packing OSMARIND-Setup.exe"
  VERBATIM)
add_custom_target(setup ALL DEPENDS ${QUOR_SETUP_EXE})

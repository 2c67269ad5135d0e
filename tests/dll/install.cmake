# The installed files: laid out into a folder under the build tree, then linked by a
# small C host for MSVC (against KestruneLumerin.lib) and for mingw-w64 (against the
# .dll.a), each run under Wine.
set(install_check ${CMAKE_CURRENT_SOURCE_DIR}/check-install)
set(install_prefix ${CMAKE_BINARY_DIR}/install-check)
add_test(NAME DllInstall.LaysOutTheShippedFiles
  COMMAND ${install_check} layout ${CMAKE_BINARY_DIR} ${install_prefix}
          ${PROJECT_SOURCE_DIR}/lesson/KestruneLumerin.def ${LUMERIN_VERSION_DOTS})
set_tests_properties(DllInstall.LaysOutTheShippedFiles
  PROPERTIES FIXTURES_SETUP lumerin_installed TIMEOUT 120)
add_test(NAME DllInstall.MsvcHostLinksTheLib
  COMMAND ${install_check} msvc ${install_prefix} ${CMAKE_BINARY_DIR}/install-check-hosts/msvc)
add_test(NAME DllInstall.MingwHostLinksTheDllA
  COMMAND ${install_check} mingw ${install_prefix} ${CMAKE_BINARY_DIR}/install-check-hosts/mingw
          ${CMAKE_C_COMPILER})
set_tests_properties(DllInstall.MsvcHostLinksTheLib DllInstall.MingwHostLinksTheDllA
  PROPERTIES FIXTURES_REQUIRED lumerin_installed TIMEOUT 120)

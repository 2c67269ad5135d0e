# The public header as C and C++ hosts, for MSVC and for mingw, build against it.
add_test(NAME DllHeader.BuildsForCAndCppHosts
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-header ${PROJECT_SOURCE_DIR}/include)
set_tests_properties(DllHeader.BuildsForCAndCppHosts PROPERTIES SKIP_RETURN_CODE 77)

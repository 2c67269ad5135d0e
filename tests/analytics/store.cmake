# Device and host data, and the SQLite event store.
enable_language(RC)

# One probe program, built with each version resource and without one.
foreach(variant 1234 Max None)
  set(probe HostDataProbe${variant})
  set(probe_sources ${CMAKE_CURRENT_SOURCE_DIR}/HostDataProbe.cpp)
  if(NOT variant STREQUAL "None")
    list(APPEND probe_sources ${CMAKE_CURRENT_SOURCE_DIR}/HostDataProbe${variant}.rc)
  endif()
  add_executable(${probe} ${probe_sources})
  target_link_libraries(${probe} PRIVATE analytics)
endforeach()

lumerin_add_gtest(DeviceInfoTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DeviceInfoTest.cpp
  LIBS analytics)
add_dependencies(DeviceInfoTest HostDataProbe1234 HostDataProbeMax HostDataProbeNone)

# The user locale under Wine comes from the Unix locale of the process, which only the
# environment that starts it can set; the probe prints what the library makes of it.
foreach(locale_case "sr_RS.UTF-8@latin:sr_Latn_RS" "de_DE.UTF-8:de_DE")
  string(REPLACE ":" ";" parts "${locale_case}")
  list(GET parts 0 unix_locale)
  list(GET parts 1 expected)
  add_test(NAME HostLocale.DashesBecomeUnderscores.${expected} COMMAND HostDataProbeNone)
  set_tests_properties(HostLocale.DashesBecomeUnderscores.${expected} PROPERTIES
    ENVIRONMENT "LC_ALL=${unix_locale}"
    PASS_REGULAR_EXPRESSION "locale=${expected}\r?\n"
    TIMEOUT 60)
endforeach()

lumerin_add_gtest(BiLogStoreLocationTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/BiLogStoreLocationTest.cpp
  LIBS analytics)

lumerin_add_gtest(BiLogStoreOpsTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/BiLogStoreOpsTest.cpp
  LIBS analytics)

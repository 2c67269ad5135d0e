# The logger front, the event record, the task workers and the server configuration record.
lumerin_add_gtest(BiEventRecordTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiEventRecordTest.cpp
  LIBS analytics)

lumerin_add_gtest(BiLoggerTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiLoggerTest.cpp
  LIBS analytics)

lumerin_add_gtest(BiTaskWorkerTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiTaskWorkerTest.cpp
  LIBS analytics)

# The unload test loads a library of its own that holds the analytics client alone.
add_library(BiTaskWorkerUnloadProbe SHARED ${CMAKE_CURRENT_LIST_DIR}/BiTaskWorkerUnloadTestDll.cpp)
set_target_properties(BiTaskWorkerUnloadProbe PROPERTIES PREFIX "")
target_link_libraries(BiTaskWorkerUnloadProbe PRIVATE analytics)
lumerin_add_gtest(BiTaskWorkerUnloadTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiTaskWorkerUnloadTest.cpp
  LIBS sqlite3 common)
add_dependencies(BiTaskWorkerUnloadTest BiTaskWorkerUnloadProbe)

lumerin_add_gtest(BiServerConfigTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiServerConfigTest.cpp
  LIBS analytics)
target_compile_definitions(BiServerConfigTest PRIVATE
  LUMERIN_PRODUCTION_HOST="${LUMERIN_PRODUCTION_HOST}"
  LUMERIN_STAGING_HOST="${LUMERIN_STAGING_HOST}")

# The record's own source again, built with host names that no build uses by default.
lumerin_add_gtest(BiServerConfigSettingsTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiServerConfigSettingsTest.cpp
          ${PROJECT_SOURCE_DIR}/analytics/BiServerConfig.cpp
  LIBS common)
target_compile_definitions(BiServerConfigSettingsTest PRIVATE
  LUMERIN_PRODUCTION_HOST="production.settings.invalid"
  LUMERIN_STAGING_HOST="staging.settings.invalid")

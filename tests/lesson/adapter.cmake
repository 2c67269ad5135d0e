# The analytics adapter inside the test process, with a logger whose init cannot succeed:
# every database name under c:\testbi is held open. It keeps away from the pipe tests too,
# whose host-side commands write under c:\testbi.
lumerin_add_gtest(AnalyticsAdapterTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AnalyticsAdapterTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/system/SystemTestSupport.cpp
  LIBS lesson
  LOCK lumerin_pipes lumerin_testbi)

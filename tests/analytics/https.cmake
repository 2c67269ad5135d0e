# HTTPS client, configuration refresh, flush and gzip body: tests against the local
# analytics service.
include(${PROJECT_SOURCE_DIR}/tests/service/HttpsService.cmake)

set(lumerin_test_service ${PROJECT_SOURCE_DIR}/tests/service/TestService.cpp)

lumerin_add_https_gtest(HttpsClientTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpsClientTest.cpp ${lumerin_test_service}
  LIBS analytics)

lumerin_add_gtest(GzipBodyTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GzipBodyTest.cpp
  LIBS analytics)

lumerin_add_https_gtest(BiServerConfigRefreshTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiServerConfigRefreshTest.cpp ${lumerin_test_service}
  LIBS analytics)

lumerin_add_https_gtest(FlushTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FlushTest.cpp ${lumerin_test_service}
  LIBS analytics)

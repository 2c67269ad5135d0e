# Unloading the DLL at any moment: each case of UnloadTest runs UnloadCase in a process
# of its own, beside a local analytics service for the cases that flush. They use the
# fixed pipe names and c:\testbi.
include(${PROJECT_SOURCE_DIR}/tests/service/HttpsService.cmake)

add_executable(UnloadCase ${CMAKE_CURRENT_LIST_DIR}/UnloadCase.cpp
  ${PROJECT_SOURCE_DIR}/tests/service/TestService.cpp)
target_include_directories(UnloadCase PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(UnloadCase PRIVATE jsoncpp)

lumerin_add_https_gtest(UnloadTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UnloadTest.cpp ${PROJECT_SOURCE_DIR}/tests/peers/ContentPeerProcess.cpp
  LOCK lumerin_pipes lumerin_testbi)
add_dependencies(UnloadTest UnloadCase KestruneLumerin)

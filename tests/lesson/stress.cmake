# The lesson link under load, between this test process as the host and a ContentPeer.
# The relink rounds take a while: each connect pauses 500 ms.
lumerin_add_gtest(LinkStressTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkStressTest.cpp ${PROJECT_SOURCE_DIR}/tests/peers/ContentPeerProcess.cpp
  LIBS KestruneLumerin
  LOCK lumerin_pipes lumerin_testbi
  PROPERTIES TIMEOUT 900)
add_dependencies(LinkStressTest ContentPeer)

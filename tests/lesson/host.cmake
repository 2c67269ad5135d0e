# The host side of the lesson link: protocol tests against the raw content peer, the
# host pipe's access control, and the unload of the DLL while the server runs. They use
# the fixed pipe names.
lumerin_add_gtest(HostProtocolTest
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/HostProtocolTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/HostObjectTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/HostTransportTest.cpp
  LIBS lesson
  LOCK lumerin_pipes lumerin_testbi)
add_dependencies(HostProtocolTest RawContentPeer)

# Loads the built DLL itself, to unload it while the server runs.
lumerin_add_gtest(HostUnloadTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HostUnloadTest.cpp
  LOCK lumerin_pipes lumerin_testbi)
add_dependencies(HostUnloadTest KestruneLumerin RawContentPeer)

lumerin_add_gtest(PipeSecurityTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PipeSecurityTest.cpp
  LIBS lesson
  LOCK lumerin_pipes lumerin_testbi)

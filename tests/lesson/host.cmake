# The host side of the lesson link: protocol tests against the raw content peer and the
# host pipe's access control. They use the fixed pipe names.
lumerin_add_gtest(HostProtocolTest
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/HostProtocolTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/HostObjectTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/HostTransportTest.cpp
  LIBS lesson
  LOCK lumerin_pipes lumerin_testbi)
add_dependencies(HostProtocolTest RawContentPeer)

lumerin_add_gtest(PipeSecurityTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PipeSecurityTest.cpp
  LIBS lesson
  LOCK lumerin_pipes lumerin_testbi)

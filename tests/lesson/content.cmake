# The content side's exports and the whole lesson road, each case between this test
# process and a peer program (tests/peers) that uses the DLL on the other side. They use
# the fixed pipe names, and the host side writes its usage events under c:\testbi.
foreach(test ContentApiTest EndToEndTest)
  lumerin_add_gtest(${test}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp ${PROJECT_SOURCE_DIR}/tests/peers/ContentPeerProcess.cpp
    LIBS KestruneLumerin
    LOCK lumerin_pipes lumerin_testbi)
  add_dependencies(${test} HostPeer ContentPeer)
endforeach()

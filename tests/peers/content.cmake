# Peer programs of the lesson link's two-process tests: a host and a content
# application, each driven line by line on its standard input, using the DLL.
foreach(peer HostPeer ContentPeer)
  add_executable(${peer} ${CMAKE_CURRENT_SOURCE_DIR}/${peer}.cpp)
  target_link_libraries(${peer} PRIVATE KestruneLumerin)
  target_include_directories(${peer} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
endforeach()

# The demo: a host program and a content application that run one lesson between them,
# written as a user of the library would: the public header and the import library.
foreach(demo DemoHost DemoContent)
  add_executable(${demo} ${CMAKE_CURRENT_SOURCE_DIR}/${demo}.cpp)
  target_link_libraries(${demo} PRIVATE KestruneLumerin)
endforeach()

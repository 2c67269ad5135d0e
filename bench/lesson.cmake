# Round trip of one host command through the library between two processes, next to a
# bare named-pipe ping-pong of the same byte counts. Run by hand; prints its figures.
add_executable(LessonBench
  ${CMAKE_CURRENT_SOURCE_DIR}/LessonBench.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LessonBenchBare.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LessonBenchLink.cpp)
target_include_directories(LessonBench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(LessonBench PRIVATE KestruneLumerin)

# The logger front: commit cost on the caller's thread, free and with the database locked,
# events stored per second end to end next to plain SQLite inserts, and memory per queued
# event. Run by hand under Wine; prints its figures.
add_executable(LoggerBench ${CMAKE_CURRENT_SOURCE_DIR}/LoggerBench.cpp)
target_include_directories(LoggerBench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(LoggerBench PRIVATE analytics)

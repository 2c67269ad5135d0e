# The event store's inserts next to plain SQLite inserts, and the cost of one batch read.
# Run by hand under Wine; prints its figures.
add_executable(StoreBench ${CMAKE_CURRENT_SOURCE_DIR}/StoreBench.cpp)
target_include_directories(StoreBench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(StoreBench PRIVATE analytics psapi)

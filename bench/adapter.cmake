# What usage logging adds to one host command: the round trip of OnCheckPoint with the
# logger initialised next to one whose init failed (and one whose database is held
# locked), in alternating host processes. Run by hand under Wine, alone (fixed pipe names,
# c:\testbi); prints its figures.
add_executable(AdapterBench ${CMAKE_CURRENT_SOURCE_DIR}/AdapterBench.cpp)
target_link_libraries(AdapterBench PRIVATE KestruneLumerin sqlite3)
target_link_options(AdapterBench PRIVATE -municode)

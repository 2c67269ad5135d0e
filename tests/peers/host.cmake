# A content application played over raw pipes, without the library, for the host's
# protocol tests.
add_executable(RawContentPeer ${CMAKE_CURRENT_SOURCE_DIR}/RawContentPeer.cpp)

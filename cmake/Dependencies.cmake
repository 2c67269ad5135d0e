# Third-party libraries, all from Debian: sources fetched by scripts/setup into .deps/,
# zlib from the mingw-w64 package, GoogleTest from /usr/src/googletest.
set(LUMERIN_DEPS_DIR ${PROJECT_SOURCE_DIR}/.deps CACHE PATH "Dependency sources fetched by scripts/setup")

if(NOT EXISTS ${LUMERIN_DEPS_DIR}/sqlite3/sqlite3.c OR NOT EXISTS ${LUMERIN_DEPS_DIR}/jsoncpp/src/lib_json)
  message(FATAL_ERROR "Dependency sources missing in ${LUMERIN_DEPS_DIR}: run scripts/setup first")
endif()

# SQLite from its amalgamation. Thread-safe, and with SQLite's default acceptance of
# double-quoted text literals, which the store's schema script relies on.
add_library(sqlite3 STATIC ${LUMERIN_DEPS_DIR}/sqlite3/sqlite3.c)
target_include_directories(sqlite3 SYSTEM PUBLIC ${LUMERIN_DEPS_DIR}/sqlite3)
target_compile_definitions(sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(sqlite3 PRIVATE -w)

file(GLOB jsoncpp_sources ${LUMERIN_DEPS_DIR}/jsoncpp/src/lib_json/*.cpp)
add_library(jsoncpp STATIC ${jsoncpp_sources})
target_include_directories(jsoncpp SYSTEM PUBLIC ${LUMERIN_DEPS_DIR}/jsoncpp/include)
target_compile_options(jsoncpp PRIVATE -w)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(LUMERIN_BUILD_TESTS)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

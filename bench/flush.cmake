# The flush against the local analytics service next to a bare WinHTTP loop, and the gzip
# builder next to zlib's gzip. Prints its figures: cmake --build <dir> --target flush-bench
include(${PROJECT_SOURCE_DIR}/tests/service/HttpsService.cmake)

add_executable(FlushBench ${CMAKE_CURRENT_SOURCE_DIR}/FlushBench.cpp
  ${PROJECT_SOURCE_DIR}/tests/service/TestService.cpp)
target_include_directories(FlushBench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(FlushBench PRIVATE analytics)

add_custom_target(flush-bench
  COMMAND ${PROJECT_SOURCE_DIR}/tests/service/make-test-ca ${LUMERIN_HTTPS_CA_DIR}
          ${LUMERIN_HTTPS_UNTRUSTED_HOST} ${LUMERIN_PRODUCTION_HOST} ${LUMERIN_STAGING_HOST}
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:InstallTestCa> Z:${LUMERIN_HTTPS_CA_DIR}/ca.pem
  COMMAND ${LUMERIN_HTTPS_SERVICE_DIR}/with-service --ca ${LUMERIN_HTTPS_CA_DIR}
          --state ${LUMERIN_HTTPS_STATE_DIR} --names ${LUMERIN_PRODUCTION_HOST},${LUMERIN_STAGING_HOST}
          --untrusted ${LUMERIN_HTTPS_UNTRUSTED_HOST} --unreachable ${LUMERIN_HTTPS_UNREACHABLE_HOST}
          -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:FlushBench>
  DEPENDS FlushBench InstallTestCa
  USES_TERMINAL)

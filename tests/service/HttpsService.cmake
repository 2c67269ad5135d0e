# lumerin_add_https_gtest(<name> SOURCES <files...> [LIBS <libs...>] [LOCK <resource>...])
# Like lumerin_add_gtest, but every test runs beside its own local analytics service on a
# loopback address of its own (tests/service/with-service), after the test CA has been made
# and installed into the Wine prefix (fixture lumerin_https_ca).
set(LUMERIN_HTTPS_SERVICE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LUMERIN_HTTPS_CA_DIR ${CMAKE_BINARY_DIR}/https-ca)
set(LUMERIN_HTTPS_STATE_DIR ${CMAKE_BINARY_DIR}/https-service)
# Names that only the tests' private hosts file knows.
set(LUMERIN_HTTPS_UNTRUSTED_HOST "untrusted.lumerin.invalid")
set(LUMERIN_HTTPS_UNREACHABLE_HOST "unreachable.lumerin.invalid")

# The settings above are per folder; the function below is defined once for all.
include_guard(GLOBAL)
function(lumerin_add_https_gtest name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LOCK" ${ARGN})
  lumerin_add_gtest(${name} SOURCES ${arg_SOURCES} LIBS ${arg_LIBS} LOCK ${arg_LOCK}
    PROPERTIES FIXTURES_REQUIRED lumerin_https_ca
    EMULATOR ${LUMERIN_HTTPS_SERVICE_DIR}/with-service --ca ${LUMERIN_HTTPS_CA_DIR}
             --state ${LUMERIN_HTTPS_STATE_DIR}
             --names ${LUMERIN_PRODUCTION_HOST},${LUMERIN_STAGING_HOST}
             --untrusted ${LUMERIN_HTTPS_UNTRUSTED_HOST}
             --unreachable ${LUMERIN_HTTPS_UNREACHABLE_HOST} -- ${CMAKE_CROSSCOMPILING_EMULATOR})
  target_compile_definitions(${name} PRIVATE
    LUMERIN_TEST_PRODUCTION_HOST="${LUMERIN_PRODUCTION_HOST}"
    LUMERIN_TEST_STAGING_HOST="${LUMERIN_STAGING_HOST}"
    LUMERIN_TEST_UNTRUSTED_HOST="${LUMERIN_HTTPS_UNTRUSTED_HOST}"
    LUMERIN_TEST_UNREACHABLE_HOST="${LUMERIN_HTTPS_UNREACHABLE_HOST}")
endfunction()

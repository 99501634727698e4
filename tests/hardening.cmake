# Fault and secret-hygiene tests. Included from tests/CMakeLists.txt.

# Registers a test binary whose "*Slow*" cases are labelled slow (CI runs them; skip them with
# ctest -LE slow).
function(tamrix_hardening_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tamrix_test_support GTest::gtest GTest::gmock
    tamrix_test_main)
  tamrix_warnings(${name})
  add_dependencies(${name} tamrix)
  # One variable per property: discovery splits a list value into separate arguments.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Slow*"
    PROPERTIES ENVIRONMENT "TAMRIX_BINARY_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "TAMRIX_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Slow*"
    PROPERTIES ENVIRONMENT "TAMRIX_BINARY_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "TAMRIX_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
               LABELS slow TIMEOUT 300)
endfunction()

tamrix_hardening_test(faults_test SOURCES faults_test.cpp
  DEPS tamrix_api tamrix_display tamrix_scripted_service nlohmann_json::nlohmann_json)

tamrix_hardening_test(hygiene_test SOURCES hygiene_test.cpp
  DEPS tamrix_get tamrix_crypto tamrix_scripted_service)

tamrix_hardening_test(memcheck_test SOURCES memcheck_test.cpp DEPS tamrix_scripted_service)
target_compile_definitions(memcheck_test PRIVATE TAMRIX_SANITIZED=$<BOOL:${TAMRIX_SANITIZE}>)

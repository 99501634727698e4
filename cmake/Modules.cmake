# tamrix_module(NAME SOURCES ... DEPS ...): one static library per module.
function(tamrix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tamrix_${name} STATIC ${M_SOURCES})
  target_link_libraries(tamrix_${name} PUBLIC tamrix_base PRIVATE ${M_DEPS})
  tamrix_warnings(tamrix_${name})
endfunction()

# tamrix_test(NAME SOURCES ... DEPS ... [LABEL label] [ONE_PROCESS]): a GoogleTest binary
# registered with CTest, its tests carrying the label when given. ONE_PROCESS registers the
# binary as one CTest test, for cases that share an expensive fixture (a database server).
function(tamrix_test name)
  cmake_parse_arguments(T "ONE_PROCESS" "LABEL" "SOURCES;DEPS" ${ARGN})
  set(label_property)
  if(T_LABEL)
    set(label_property LABELS ${T_LABEL})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tamrix_test_support GTest::gtest GTest::gmock tamrix_test_main)
  tamrix_warnings(${name})
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "TAMRIX_BINARY_DIR=${PROJECT_BINARY_DIR};TAMRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ${label_property})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    # One variable per property: discovery splits a list value into separate arguments.
    PROPERTIES ENVIRONMENT "TAMRIX_BINARY_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "TAMRIX_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
               ${label_property})
endfunction()

# quil_module(NAME SOURCES ... DEPS ...): one static library per core module.
# Headers sit beside their sources; includes are written "module/header.hpp".
function(quil_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quil_${name} STATIC ${M_SOURCES})
  target_include_directories(quil_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/quil-core/src)
  target_link_libraries(quil_${name} PUBLIC ${M_DEPS})
endfunction()

# quil_test(NAME LABEL label SOURCES ... DEPS ...): one GoogleTest binary, its cases
# registered with CTest under the component label so a part of the suite can run alone
# (ctest -L quic). Each binary is also listed with its label in quil_test_targets.txt of the
# build directory, so that a partial build (scripts/sanitize) can build the binaries of some
# labels only: the cases themselves are known to CTest only once their binary is built.
file(WRITE ${CMAKE_BINARY_DIR}/quil_test_targets.txt "")
function(quil_test name)
  if(NOT QUIL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quil_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  file(APPEND ${CMAKE_BINARY_DIR}/quil_test_targets.txt "${name} ${T_LABEL}\n")
endfunction()

# kelo_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2] [ENV K=V ...])
# One GoogleTest executable, registered with CTest case by case.
function(kelo_test name)
  if(NOT KELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One label naming them all ("base+concurrency"): ctest -L matches by regex,
  # and a list does not survive gtest_discover_tests.
  string(REPLACE ";" "+" labels "${T_LABELS}")
  set(props LABELS "${labels}")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

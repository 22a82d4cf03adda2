# The ThreadSanitizer pass runs only the tests labelled concurrency; the
# target kelo_concurrency_tests builds just those (and what they run).
function(kelo_note_concurrency name labels)
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY KELO_CONCURRENCY_TESTS ${name})
  endif()
endfunction()

# A test's own code is compiled without optimisation: about a third of the
# time to compile it, and what it tests keeps the build's level.
function(kelo_test_code name)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# Sets the environment each case of test target name runs in. Not through
# CTest's ENVIRONMENT: gtest_discover_tests flattens its properties, so only
# the first variable of a list would arrive. `env` runs before the test
# instead (and before its listing).
function(kelo_test_env name)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${ARGN}")
endfunction()

# kelo_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2] [ENV K=V ...])
# One GoogleTest executable, registered with CTest case by case.
function(kelo_test name)
  if(NOT KELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kelo_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One label naming them all ("base+concurrency"): ctest -L matches by regex,
  # and a list does not survive gtest_discover_tests.
  string(REPLACE ";" "+" labels "${T_LABELS}")
  kelo_note_concurrency(${name} "${T_LABELS}")
  # Tests that point HOME at a private folder must not reach the user's own
  # settings or history through XDG_CONFIG_HOME and XDG_DATA_HOME.
  kelo_test_env(${name} XDG_CONFIG_HOME= XDG_DATA_HOME= ${T_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()

# kelo_fixture_test(NAME FIXTURE START_COMMAND SOURCES ... LIBS ... [SERIAL] [LABELS ...] [ENV ...])
# One GoogleTest executable whose cases run on one shared headless desktop
# that a CTest fixture named FIXTURE starts (`headless-desktop.sh
# START_COMMAND`) before them and stops after them. They never run at the same
# time as each other: they share the keyboard focus.
function(kelo_fixture_test name fixture start)
  if(NOT KELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/${fixture})
  get_property(defined GLOBAL PROPERTY KELO_FIXTURE_${fixture})
  if(NOT defined)
    set_property(GLOBAL PROPERTY KELO_FIXTURE_${fixture} ON)
    add_test(NAME ${fixture}_start
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/headless-desktop.sh ${start} ${dir}
                     --watch parent)
    set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture} LABELS ${fixture}
                                                     TIMEOUT 180)
    add_test(NAME ${fixture}_stop
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/headless-desktop.sh stop ${dir})
    set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS ${fixture})
  endif()
  add_executable(${name} ${T_SOURCES})
  kelo_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelo_desktop_main GTest::gtest GTest::gmock)
  string(REPLACE ";" "+" labels "${T_LABELS}")
  kelo_note_concurrency(${name} "${T_LABELS}")
  # SERIAL: speech played in real time must reach a recogniser that is not
  # starved by other tests (under the sanitizers it lost words or timed out).
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  kelo_test_env(${name} KELO_DESKTOP_ENV=${dir}/env XDG_CONFIG_HOME= ${T_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" FIXTURES_REQUIRED ${fixture} RESOURCE_LOCK ${fixture}
               RUN_SERIAL ${serial})
endfunction()

# kelo_desktop_test(NAME [SERIAL] SOURCES ... LIBS ... [LABELS ...])
# On the headless X11 desktop (Xvfb, openbox, D-Bus, AT-SPI, PulseAudio).
function(kelo_desktop_test name)
  kelo_fixture_test(${name} desktop start ${ARGN})
endfunction()

# kelo_fuzz(NAME SOURCES a_fuzz.cpp LIBS x y CORPUS dir)
# A libFuzzer target (clang, KELO_FUZZ=ON only). CORPUS is the seed folder in
# the tree; scripts/fuzz.sh reads the list this writes and runs each target.
function(kelo_fuzz name)
  if(NOT KELO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kelo_fuzz_all ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
       "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}\n")
endfunction()

# kelo_wayland_test(NAME [SERIAL] SOURCES ... LIBS ... [LABELS ...])
# On a headless sway desktop (Wayland, no X server). DISPLAY is emptied:
# nothing in these tests may fall back to an X server.
function(kelo_wayland_test name)
  kelo_fixture_test(${name} wayland start-wayland ${ARGN} ENV DISPLAY=)
endfunction()

# kelo_gnome_test(NAME SOURCES ... LIBS ... [LABELS ...])
# On a headless GNOME desktop (mutter, Wayland only, with AT-SPI).
function(kelo_gnome_test name)
  kelo_fixture_test(${name} gnome start-gnome ${ARGN} ENV DISPLAY=)
endfunction()

# Helpers that give every module the same shape of test, benchmark and fuzz targets.

if(VT_FUZZ)
  add_custom_target(fuzzers)  # every fuzz target, so a fuzz build compiles only what it runs
endif()

# vt_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#             [RESOURCE_LOCK <name>] [ENVIRONMENT <VAR=value>] [OWN_MAIN])
# A GoogleTest program registered with CTest test by test. Each CTest name starts with the
# program's module, its name less "norvik_" and "_test" (norvik_tcpx_test: `tcpx.Open.Card`), so
# suites of the same name in several modules stay apart under `ctest -R`. Programs that share a
# fixed resource (a well-known port) name the same lock, so a parallel CTest run never starts
# them together.
# OWN_MAIN: the program brings its own main (e.g. to create one QApplication for all tests).
function(vt_add_test name)
  if(NOT VT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT;RESOURCE_LOCK;ENVIRONMENT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  include(GoogleTest)
  # gtest_discover_tests flattens PROPERTIES, so a list value needs escaped separators.
  set(labels unit ${T_LABELS})
  string(REPLACE ";" "\\;" labels "${labels}")
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(env)
  if(T_ENVIRONMENT)
    set(env ENVIRONMENT ${T_ENVIRONMENT})
  endif()
  string(REGEX REPLACE "^norvik_" "" module "${name}")
  string(REGEX REPLACE "_test$" "" module "${module}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${module}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ${lock} ${env}
    DISCOVERY_TIMEOUT 60)
endfunction()

# vt_add_qt_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# A Qt widget test program: vt_add_test with the shared main of tools/qt_test (one QApplication
# for all tests) and every test on the offscreen platform.
function(vt_add_qt_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(extra)
  if(Q_TIMEOUT)
    list(APPEND extra TIMEOUT ${Q_TIMEOUT})
  endif()
  if(Q_LABELS)
    list(APPEND extra LABELS ${Q_LABELS})
  endif()
  vt_add_test(${name} OWN_MAIN ENVIRONMENT QT_QPA_PLATFORM=offscreen SOURCES ${Q_SOURCES}
    LIBS ${Q_LIBS} vt_qt_test_main ${extra})
endfunction()

# vt_add_x11_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>])
# A Qt test program (with its own main) run as one CTest test on a virtual X server, with the
# xcb platform: for what only a real window system shows (input focus, what is on the screen).
# Label "x11"; left out when xvfb-run is missing. The programs take turns, so display numbers
# are never raced for.
function(vt_add_x11_test name)
  if(NOT VT_TESTS)
    return()
  endif()
  cmake_parse_arguments(X "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  find_program(VT_XVFB_RUN xvfb-run)
  if(NOT VT_XVFB_RUN)
    message(STATUS "xvfb-run not found: ${name} is not registered (scripts/deps.sh installs it)")
    return()
  endif()
  if(NOT X_TIMEOUT)
    set(X_TIMEOUT 300)
  endif()
  add_executable(${name} ${X_SOURCES})
  target_link_libraries(${name} PRIVATE ${X_LIBS} GTest::gtest GTest::gmock)
  add_test(NAME ${name}
    COMMAND ${VT_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # No session bus: Qt's platform theme would try to start one on the virtual display, and
  # libdbus leaks what it read when that fails.
  # The sanitizer options are the test run's own plus one suppression for the X keyboard library.
  set_tests_properties(${name} PROPERTIES LABELS x11 TIMEOUT ${X_TIMEOUT} RESOURCE_LOCK xvfb
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/asan_x11.supp")
endfunction()

# vt_add_py_test(<name> MODULE <module> DIR <folder> [LABELS <labels...>] [TIMEOUT <s>]
#                [SERVICE <program>] [PROGRAMS <VAR=target>...] [ENVIRONMENT <VAR=value>...]
#                [RESOURCE_LOCK <name>] [QT_RUNTIME_DIR])
# A Python unittest module run from <folder> as one CTest test (label "system" by default).
# SERVICE names the program the test runs as the service (VANTREL_HEADLESS) and passes what the
# service's system tests share: the POS client's folder and the fake payment server. PROGRAMS
# passes built programs' paths in environment variables. QT_RUNTIME_DIR gives the test a runtime
# folder of its own, made and removed around it (Qt warns on stderr without one).
function(vt_add_py_test name)
  if(NOT VT_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "QT_RUNTIME_DIR" "MODULE;DIR;TIMEOUT;SERVICE;RESOURCE_LOCK"
    "LABELS;PROGRAMS;ENVIRONMENT" ${ARGN})
  if(NOT P_LABELS)
    set(P_LABELS system)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  set(env "PYTHONDONTWRITEBYTECODE=1" "VT_TEST_NAME=${name}" "VT_TEST_TIMEOUT=${P_TIMEOUT}")
  if(P_SERVICE)
    list(APPEND env "VANTREL_HEADLESS=$<TARGET_FILE:${P_SERVICE}>"
      "POS_CLIENT_DIR=${PROJECT_SOURCE_DIR}/tools/pos_client"
      "FAKE_TREVALA=${PROJECT_SOURCE_DIR}/tools/fake_trevala/fake_trevala.py")
  endif()
  foreach(program IN LISTS P_PROGRAMS)
    string(REPLACE "=" ";" pair "${program}")
    list(GET pair 0 var)
    list(GET pair 1 target)
    list(APPEND env "${var}=$<TARGET_FILE:${target}>")
  endforeach()
  list(APPEND env ${P_ENVIRONMENT})
  if(P_QT_RUNTIME_DIR)
    add_test(NAME ${name}
      COMMAND sh -c "d=$(mktemp -d) && XDG_RUNTIME_DIR=$d python3 -m unittest -v \"$0\"; rc=$?; rm -rf \"$d\"; exit $rc"
              ${P_MODULE}
      WORKING_DIRECTORY ${P_DIR})
  else()
    add_test(NAME ${name} COMMAND python3 -m unittest -v ${P_MODULE} WORKING_DIRECTORY ${P_DIR})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}" TIMEOUT ${P_TIMEOUT} ENVIRONMENT "${env}")
  if(P_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${P_RESOURCE_LOCK})
  endif()
endfunction()

# vt_add_bench(<name> SOURCES <files...> LIBS <targets...>)
# A Google Benchmark program; CTest knows it under the label "bench", which the default
# test run excludes (ctest -L bench runs them).
function(vt_add_bench name)
  if(NOT VT_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  if(VT_TESTS)
    # Skipped (exit 77) unless VT_RUN_BENCH=1, so a plain ctest run leaves benchmarks out.
    add_test(NAME ${name}
      COMMAND sh -c "[ \"$VT_RUN_BENCH\" = 1 ] || exit 77; exec \"$0\" \"$@\"" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS bench SKIP_RETURN_CODE 77 TIMEOUT 600)
  endif()
endfunction()

# vt_add_fuzz(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
# A libFuzzer target, built only with VT_FUZZ; CTest runs it briefly on its seed corpus.
function(vt_add_fuzz name)
  if(NOT VT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(VT_TESTS)
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${VT_FUZZ_SECONDS} -timeout=5 -rss_limit_mb=2048
              ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  endif()
endfunction()

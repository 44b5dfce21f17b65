# Test rigs of the device library: the scripted driver of the service's flow tests, and the
# completion recorder of the driver tests and benchmarks (kd_done.h, a header only). Not part of
# the shared library.
function(norvik_testing_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  add_library(norvik_scripted STATIC ${dir}/kd_scripted.cpp)
  target_link_libraries(norvik_scripted PUBLIC norvik fake_terminal_lib)
  vt_add_test(norvik_scripted_test SOURCES ${dir}/tests/kd_scripted_test.cpp LIBS norvik_scripted)
endfunction()

# The core vocabulary: result codes and enumerations, the message table, EMV load data, ICC
# helpers and device logging.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_icc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_log.cpp
)

function(norvik_core_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests)
  vt_add_test(norvik_core_test
    SOURCES ${dir}/kd_types_test.cpp ${dir}/kd_msg_test.cpp ${dir}/kd_load_test.cpp ${dir}/kd_icc_test.cpp
            ${dir}/kd_log_test.cpp
    LIBS norvik)
  vt_add_bench(norvik_core_bench SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench/kd_core_bench.cpp LIBS norvik)
endfunction()

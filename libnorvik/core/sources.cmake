# The core vocabulary: result codes and enumerations, the message table, EMV load data, ICC
# helpers and device logging.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_icc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_log.cpp
)
# The device record and its life cycle, the operation engine with reboot and reconnect, device
# messaging, the exported operations and the driver registry.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_messaging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_dispatch.cpp
)
# The device-type list and the attached USB HID terminals.
list(APPEND NORVIK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/kd_enumerate.cpp)

function(norvik_core_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests)
  vt_add_test(norvik_core_test
    SOURCES ${dir}/kd_types_test.cpp ${dir}/kd_msg_test.cpp ${dir}/kd_load_test.cpp ${dir}/kd_icc_test.cpp
            ${dir}/kd_log_test.cpp ${dir}/kd_enumerate_test.cpp
    LIBS norvik)
  vt_add_bench(norvik_core_bench SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench/kd_core_bench.cpp LIBS norvik)
  # The device, engine and messaging against the fake terminal (tools/fake_terminal).
  vt_add_test(norvik_device_test
    SOURCES ${dir}/kd_test_driver.cpp ${dir}/kd_lifecycle_test.cpp ${dir}/kd_engine_test.cpp
            ${dir}/kd_reboot_test.cpp ${dir}/kd_dispatch_test.cpp ${dir}/kd_messaging_test.cpp
    LIBS norvik fake_terminal_lib)
  vt_add_bench(norvik_engine_bench SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench/kd_engine_bench.cpp
    LIBS norvik fake_terminal_lib)
endfunction()

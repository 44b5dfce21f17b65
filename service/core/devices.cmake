# The device registry (kept terminals, in-use marks, reap times, idle messages), the terminals'
# load state, the glue of the flows' device steps, and the device lists.
list(APPEND SERVICE_CORE_SOURCES
  core/devices.cpp
  core/devices_load.cpp
  core/devices_steps.cpp
  core/device_lists.cpp)

function(service_core_devices_targets)
  vt_add_test(service_devices_test
    SOURCES core/tests/devices_test.cpp core/tests/devices_load_test.cpp core/tests/devices_steps_test.cpp
            core/tests/device_lists_test.cpp ${PROJECT_SOURCE_DIR}/libnorvik/core/tests/kd_test_driver.cpp
    LIBS vantrel_core vantrel_gui_none fake_terminal_lib)
  # Real devices of the device library's own test driver.
  if(TARGET service_devices_test)
    target_include_directories(service_devices_test PRIVATE ${PROJECT_SOURCE_DIR}/libnorvik/core/tests)
  endif()
  vt_add_fuzz(report_row_fuzz SOURCES core/fuzz/report_row_fuzz.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/report_row)
endfunction()

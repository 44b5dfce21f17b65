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
  vt_add_bench(service_device_lists_bench SOURCES core/bench/device_lists_bench.cpp
    LIBS vantrel_core vantrel_gui_none OpenSSL::SSL OpenSSL::Crypto)
  if(TARGET service_device_lists_bench AND TARGET VantrelHeadless)
    add_dependencies(service_device_lists_bench VantrelHeadless)
    target_compile_definitions(service_device_lists_bench PRIVATE VANTREL_HEADLESS_PATH="$<TARGET_FILE:VantrelHeadless>")
  endif()

  # The real VantrelHeadless, driven by the Python POS client.
  if(VT_TESTS AND TARGET VantrelHeadless)
    vt_add_py_test(service_device_lists_system_test MODULE device_lists_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 300 SERVICE VantrelHeadless)
    # The device servers: listeners for terminals that dial in.
    vt_add_py_test(service_device_server_system_test MODULE device_server_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 300 SERVICE VantrelHeadless)
  endif()

  vt_add_fuzz(report_row_fuzz SOURCES core/fuzz/report_row_fuzz.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/report_row)
endfunction()

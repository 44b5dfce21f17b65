# The device flows: device and dialog verification, the device actions, the device's end of a
# request (close, destroy, transaction done), loading a terminal and its EMV load data, the small
# terminal steps and the stand-alone prompts.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/verify_device.cpp
  flows/verify_gui.cpp
  flows/device_done.cpp
  flows/device_actions.cpp
  flows/txndone.cpp
  flows/device_load_check.cpp
  flows/device_load.cpp
  flows/device_load_data.cpp
  flows/prompts.cpp
  flows/removecard.cpp
  flows/stand_alone.cpp)

function(service_flows_device_flows_targets)
  set(tests flows/tests)
  # In-process on the request path, with the scripted driver and the fake dialog.
  vt_add_test(service_device_flows_test
    SOURCES ${tests}/verify_device_test.cpp ${tests}/device_actions_test.cpp ${tests}/device_load_test.cpp
            ${tests}/load_data_test.cpp ${tests}/stand_alone_test.cpp
    LIBS vantrel_core vantrel_gui_fake fake_trevala_harness norvik_scripted
    TIMEOUT 300)
  # The same with the headless dialog stubs of VantrelHeadless.
  vt_add_test(service_device_flows_headless_test
    SOURCES ${tests}/headless_flows_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted
    TIMEOUT 300)
  # The RBA driver against its simulator, in process.
  vt_add_test(service_device_flows_rba_test
    SOURCES ${tests}/rba_device_flows_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted rba_sim_lib
    TIMEOUT 300)
  # The real VantrelHeadless with the RBA simulator (tools/rba_sim, made after this folder) and the
  # fake payment server.
  if(VT_TESTS AND TARGET VantrelHeadless)
    vt_add_py_test(service_device_flows_system_test MODULE device_flows_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      SERVICE VantrelHeadless
      PROGRAMS RBA_SIM=rba_sim)
    # Loading an XPI terminal: xpi_sim on a pseudo-terminal.
    vt_add_py_test(service_xpi_load_system_test MODULE xpi_load_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      SERVICE VantrelHeadless
      PROGRAMS XPI_SIM=xpi_sim)
  endif()
  # The real VantrelHeadless with the ID TECH Spectrum Pro simulator (tools/idtech_sim).
  if(VT_TESTS AND TARGET VantrelHeadless)
    vt_add_py_test(service_spectrum_pro_system_test MODULE spectrum_pro_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      SERVICE VantrelHeadless
      PROGRAMS IDTECH_SIM=idtech_sim)
  endif()
  vt_add_bench(service_device_flows_bench SOURCES flows/bench/device_flows_bench.cpp
    LIBS vantrel_core vantrel_gui_none norvik_scripted)
  vt_add_fuzz(fuzz_load_data SOURCES flows/fuzz/fuzz_load_data.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/flows/fuzz/corpus/load_data)
  vt_add_fuzz(fuzz_device_address SOURCES flows/fuzz/fuzz_device_address.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/flows/fuzz/corpus/device_address)
endfunction()

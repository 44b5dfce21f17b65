# The record path of POS requests: the dispatcher (comm_process_action and the runners) and the
# service's transaction registry with its hooks. Both call into the flows (verification,
# configuration change, shutdown, send time-out), so whatever links the core links the flows
# too (see flows/merchinfo.cmake).
list(APPEND SERVICE_CORE_SOURCES core/comm_dispatch.cpp core/comm_service.cpp core/txn_service.cpp core/txn_live.cpp)

function(service_core_comm_dispatch_targets)
  vt_add_test(service_dispatch_test SOURCES core/tests/comm_dispatch_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness TIMEOUT 300)

  # The real VantrelHeadless with the fake payment server, driven by the Python POS client.
  if(VT_TESTS AND TARGET VantrelHeadless)
    add_test(NAME service_dispatch_system_test
      COMMAND python3 -m unittest -v dispatch_system_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/core/tests)
    set_tests_properties(service_dispatch_system_test PROPERTIES LABELS "system" TIMEOUT 900
      ENVIRONMENT "VANTREL_HEADLESS=$<TARGET_FILE:VantrelHeadless>;POS_CLIENT_DIR=${PROJECT_SOURCE_DIR}/tools/pos_client;FAKE_TREVALA=${PROJECT_SOURCE_DIR}/tools/fake_trevala/fake_trevala.py;PYTHONDONTWRITEBYTECODE=1")
  endif()
endfunction()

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
    vt_add_py_test(service_dispatch_system_test MODULE dispatch_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 900 SERVICE VantrelHeadless)
  endif()
endfunction()

# The request verification machine and the configuration-change and shutdown machines.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/verify.cpp
  flows/modifyconfig.cpp
  flows/shutdown.cpp)

function(service_flows_verify_targets)
  vt_add_test(service_verify_test
    SOURCES flows/tests/verify_test.cpp flows/tests/modify_shutdown_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness
    TIMEOUT 300)
endfunction()

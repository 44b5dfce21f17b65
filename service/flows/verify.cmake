# The request verification machine, the configuration-change and shutdown machines, and the
# stand-ins for the machines that later modules bring (the sale, the card request and
# pass-through with a MAC).
list(APPEND SERVICE_FLOWS_SOURCES
  flows/verify.cpp
  flows/modifyconfig.cpp
  flows/shutdown.cpp
  flows/flow_seams.cpp)

function(service_flows_verify_targets)
  vt_add_test(service_verify_test
    SOURCES flows/tests/verify_test.cpp flows/tests/modify_shutdown_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness
    TIMEOUT 300)
endfunction()

# The payment-server send machines and the first machines over them: password check, card type
# by ttid, pass-through. Tested against the fake payment server.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/trevala_send.cpp
  flows/trevala_late.cpp
  flows/chkpwd.cpp
  flows/cardtype_ttid.cpp
  flows/passthrough.cpp)
list(APPEND SERVICE_FLOWS_LIBS trevala)

function(service_flows_trevala_send_targets)
  vt_add_test(service_trevala_send_test
    SOURCES flows/tests/trevala_send_test.cpp flows/tests/trevala_flows_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness
    TIMEOUT 180)
endfunction()

# The merchant-information cache and its machine (three administrative requests per user,
# cached for a day). Tested against the fake payment server.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/merchinfo.cpp
  flows/merchinfo_machine.cpp)

function(service_flows_merchinfo_targets)
  vt_add_test(service_merchinfo_test
    SOURCES flows/tests/merchinfo_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness
    TIMEOUT 180)
endfunction()

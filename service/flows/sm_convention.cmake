# The convention of the flow machines and the helpers their steps share.
list(APPEND SERVICE_FLOWS_SOURCES flows/sm_convention.cpp)

function(service_flows_sm_convention_targets)
  vt_add_test(service_sm_convention_test
    SOURCES flows/tests/sm_convention_test.cpp
    LIBS vantrel_core vantrel_gui_none)
endfunction()

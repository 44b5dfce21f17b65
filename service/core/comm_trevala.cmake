# The payment-server link: the one connection to the payment server, its TLS settings, and
# the payment action classes.
list(APPEND SERVICE_CORE_SOURCES core/comm_trevala.cpp)
list(APPEND SERVICE_CORE_LIBS trevala)

function(service_core_comm_trevala_targets)
  vt_add_test(service_comm_trevala_test
    SOURCES core/tests/comm_trevala_test.cpp
    LIBS vantrel_core vantrel_gui_none)
endfunction()

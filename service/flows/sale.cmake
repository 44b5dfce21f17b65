# The sale: the transaction machines and the cardholder prompts they put on the terminal.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/sale.cpp
  flows/sale_prompts.cpp)

function(service_flows_sale_targets)
  set(tests flows/tests)
  vt_add_test(service_sale_test
    SOURCES ${tests}/sale_prompts_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted
    TIMEOUT 300)
endfunction()

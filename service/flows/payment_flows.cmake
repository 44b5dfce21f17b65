# The payment's own flows: the card send and its retry classes, the MAC machines, the reversal,
# the EMV completion, the signature, the cancel machine and pass-through with a MAC. Tested with
# terminals of the scripted driver and the fake payment server.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/cardsend.cpp
  flows/mac.cpp
  flows/reversal.cpp
  flows/emv_complete.cpp
  flows/signature.cpp
  flows/canceled.cpp
  flows/passthrough_mac.cpp)

function(service_flows_payment_flows_targets)
  set(tests flows/tests)
  vt_add_test(service_payment_flows_test
    SOURCES ${tests}/cardsend_test.cpp ${tests}/payment_safety_test.cpp ${tests}/emv_signature_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted
    TIMEOUT 300)
  vt_add_bench(service_payment_flows_bench SOURCES flows/bench/payment_flows_bench.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness)
  vt_add_fuzz(fuzz_payment_answer SOURCES flows/fuzz/fuzz_payment_answer.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/flows/fuzz/corpus/payment_answer)
endfunction()

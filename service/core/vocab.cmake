# The vocabulary tables: actions, flags, result and status codes, card classes, INI word lists.
list(APPEND SERVICE_CORE_SOURCES core/vocab.cpp)

function(service_core_vocab_targets)
  vt_add_test(service_vocab_test SOURCES core/tests/vocab_test.cpp LIBS vantrel_core vantrel_gui_none)
endfunction()

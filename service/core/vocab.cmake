# The vocabulary tables: actions, flags, result and status codes, card classes, INI word lists.
list(APPEND SERVICE_CORE_SOURCES core/vocab.cpp)

function(service_core_vocab_targets)
  vt_add_test(service_vocab_test SOURCES core/tests/vocab_test.cpp LIBS vantrel_core vantrel_gui_none)
  # The integrator's document against these tables, the device types, the INI keys, the lists and
  # the example replies (the latter through the request path, with the fake payment server).
  vt_add_test(service_pos_doc_test SOURCES core/tests/pos_doc_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness TIMEOUT 300)
  if(TARGET service_pos_doc_test)
    target_compile_definitions(service_pos_doc_test PRIVATE
      POS_DOC_PATH="${PROJECT_SOURCE_DIR}/docs/pos-integration.md" README_PATH="${PROJECT_SOURCE_DIR}/README.md")
  endif()
endfunction()

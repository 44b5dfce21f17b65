# The card flows: card entry on the terminal and in the dialog (payment, EMV continue, swipe,
# keyed entry), the card request, card type and card class, PIN, security code and zip.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/card_entry.cpp
  flows/fallback_message.cpp
  flows/swipe.cpp
  flows/keyed_entry.cpp
  flows/card_request.cpp
  flows/card_type.cpp
  flows/card_class.cpp
  flows/pin_entry.cpp
  flows/zip_entry.cpp)

function(service_flows_card_flows_targets)
  set(tests flows/tests)
  # In process: terminals of the scripted driver, the fake dialog, the fake payment server.
  vt_add_test(service_card_flows_test
    SOURCES ${tests}/card_entry_test.cpp ${tests}/card_type_test.cpp
    LIBS vantrel_core vantrel_gui_fake fake_trevala_harness norvik_scripted
    TIMEOUT 300)
  # The RBA driver against its simulator, in process.
  vt_add_test(service_card_flows_rba_test
    SOURCES ${tests}/card_rba_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted rba_sim_lib
    TIMEOUT 300)
  vt_add_bench(service_card_flows_bench SOURCES flows/bench/card_flows_bench.cpp
    LIBS vantrel_core vantrel_gui_none norvik_scripted)
  vt_add_fuzz(fuzz_card_result SOURCES flows/fuzz/fuzz_card_result.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/flows/fuzz/corpus/card_result)
  # The real VantrelHeadless with the RBA simulator and the fake payment server.
  if(VT_TESTS AND TARGET VantrelHeadless)
    vt_add_py_test(service_card_flows_system_test MODULE card_flows_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      SERVICE VantrelHeadless
      PROGRAMS RBA_SIM=rba_sim)
  endif()
endfunction()

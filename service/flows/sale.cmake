# The sale: the transaction machines and the cardholder prompts they put on the terminal.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/sale.cpp
  flows/sale_prompts.cpp)

function(service_flows_sale_targets)
  set(tests flows/tests)
  vt_add_test(service_sale_test
    SOURCES ${tests}/sale_prompts_test.cpp ${tests}/sale_test.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted
    TIMEOUT 300)
  # Whole sales through the real VantrelHeadless with the RBA simulator and the fake payment server.
  if(VT_TESTS AND TARGET VantrelHeadless)
    vt_add_py_test(service_sale_system_test MODULE sale_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      TIMEOUT 900 SERVICE VantrelHeadless
      PROGRAMS RBA_SIM=rba_sim)
    # Card data and secrets in clear anywhere the running system leaves a trace.
    vt_add_py_test(service_card_data_audit_system_test MODULE card_data_audit_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      TIMEOUT 900 SERVICE VantrelHeadless
      PROGRAMS RBA_SIM=rba_sim)
    # The same through the XPI and TCPX drivers, their simulators on pseudo-terminals.
    vt_add_py_test(service_xpi_sale_system_test MODULE xpi_sale_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      TIMEOUT 900 SERVICE VantrelHeadless
      PROGRAMS XPI_SIM=xpi_sim)
    vt_add_py_test(service_tcpx_sale_system_test MODULE tcpx_sale_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      TIMEOUT 900 SERVICE VantrelHeadless
      PROGRAMS TCPX_SIM=tcpx_sim)
    # Sales on an RBA terminal that dials in to the service's device servers (TCP and TLS).
    vt_add_py_test(service_dialin_sale_system_test MODULE dialin_sale_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      TIMEOUT 600 SERVICE VantrelHeadless
      PROGRAMS RBA_SIM=rba_sim)
    # The same through the ID TECH readers (tools/idtech_sim): the Augusta and the Spectrum Pro.
    vt_add_py_test(service_idtech_sale_system_test MODULE idtech_sale_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
      TIMEOUT 900 SERVICE VantrelHeadless
      PROGRAMS IDTECH_SIM=idtech_sim)
  endif()
  vt_add_bench(service_sale_bench SOURCES flows/bench/sale_bench.cpp
    LIBS vantrel_core vantrel_gui_none fake_trevala_harness norvik_scripted)
  # A whole sale through the system, timed from the POS side; skipped unless VT_RUN_BENCH=1.
  if(VT_TESTS AND VT_BENCH AND TARGET VantrelHeadless)
    add_test(NAME service_sale_system_bench
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/flows/bench/sale_system_bench.py)
    set_tests_properties(service_sale_system_bench PROPERTIES LABELS bench SKIP_RETURN_CODE 77 TIMEOUT 600
      ENVIRONMENT "VANTREL_HEADLESS=$<TARGET_FILE:VantrelHeadless>;RBA_SIM=$<TARGET_FILE:rba_sim>;POS_CLIENT_DIR=${PROJECT_SOURCE_DIR}/tools/pos_client;FAKE_TREVALA=${PROJECT_SOURCE_DIR}/tools/fake_trevala/fake_trevala.py;PYTHONDONTWRITEBYTECODE=1")
  endif()
  vt_add_fuzz(fuzz_sale_prompts SOURCES flows/fuzz/fuzz_sale_prompts.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/flows/fuzz/corpus/sale_prompts)
endfunction()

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
  # Whole sales through the real VantrelHeadless and the fake payment server, a row each: test,
  # module, time-out in seconds, the simulator it starts.
  if(VT_TESTS AND TARGET VantrelHeadless)
    set(sale_system_tests
      # The RBA simulator.
      "service_sale_system_test sale_system_test 900 RBA_SIM=rba_sim"
      # Card data and secrets in clear anywhere the running system leaves a trace.
      "service_card_data_audit_system_test card_data_audit_system_test 900 RBA_SIM=rba_sim"
      # Secrets in clear in the service's memory once their requests are over.
      "service_memory_audit_system_test memory_audit_system_test 600 RBA_SIM=rba_sim"
      # The XPI and TCPX drivers, their simulators on pseudo-terminals.
      "service_xpi_sale_system_test xpi_sale_system_test 900 XPI_SIM=xpi_sim"
      "service_tcpx_sale_system_test tcpx_sale_system_test 900 TCPX_SIM=tcpx_sim"
      # An RBA terminal that dials in to the service's device servers (TCP and TLS).
      "service_dialin_sale_system_test dialin_sale_system_test 600 RBA_SIM=rba_sim"
      # The ID TECH readers (tools/idtech_sim): the Augusta and the Spectrum Pro.
      "service_idtech_sale_system_test idtech_sale_system_test 900 IDTECH_SIM=idtech_sim"
      # A terminal that does not come back from its reboot: the service's own answer ends the sale.
      "service_lost_terminal_system_test lost_terminal_system_test 600 RBA_SIM=rba_sim"
      # What a failing system test shows of its programs (program_output), with the RBA simulator.
      "service_program_output_test program_output_test 300 RBA_SIM=rba_sim")
    foreach(row IN LISTS sale_system_tests)
      separate_arguments(row)
      list(GET row 0 name)
      list(GET row 1 module)
      list(GET row 2 timeout)
      list(GET row 3 program)
      vt_add_py_test(${name} MODULE ${module} DIR ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests
        TIMEOUT ${timeout} SERVICE VantrelHeadless PROGRAMS ${program})
    endforeach()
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

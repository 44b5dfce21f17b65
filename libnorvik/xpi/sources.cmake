# The Verifone XPI driver: record and entry points, message layer, reply codes, models and
# versions, device information, and one file per flow.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/xpi_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_open_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_reset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_deviceinfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_display_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_clear_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_remove_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_cleanup_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_cleanup_emv_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_payment_begin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_payment_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_payment_continue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_swipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_keyed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_emv_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_emv_continue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_emv_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_enc_card_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_pin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_request_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_confirm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_select_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_select_amount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_emv_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_e2e_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_flow_e2e_reboot.cpp
)

function(norvik_xpi_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # The message layer, reply codes, models and replies in memory: no terminal needed.
  vt_add_test(norvik_xpi_test
    SOURCES ${dir}/tests/xpi_message_test.cpp ${dir}/tests/xpi_codes_test.cpp ${dir}/tests/xpi_models_test.cpp
            ${dir}/tests/xpi_entry_test.cpp ${dir}/tests/xpi_emv_records_test.cpp
            ${dir}/tests/xpi_download_test.cpp
    LIBS norvik)
  # Devices against the XPI simulator (tools/xpi_sim) over a pseudo-terminal.
  vt_add_test(norvik_xpi_device_test
    SOURCES ${dir}/tests/xpi_rig.cpp ${dir}/tests/xpi_open_test.cpp ${dir}/tests/xpi_flows_test.cpp
            ${dir}/tests/xpi_cleanup_test.cpp ${dir}/tests/xpi_payment_test.cpp
            ${dir}/tests/xpi_prompts_test.cpp ${dir}/tests/xpi_encrypted_test.cpp ${dir}/tests/xpi_load_test.cpp
            ${dir}/tests/xpi_e2e_test.cpp
    LIBS norvik xpi_sim_lib)
  vt_add_bench(norvik_xpi_bench SOURCES ${dir}/bench/xpi_bench.cpp LIBS norvik xpi_sim_lib)
  vt_add_fuzz(xpi_unwrapper_fuzz SOURCES ${dir}/fuzz/xpi_unwrapper_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/unwrapper)
  vt_add_fuzz(xpi_reply_fuzz SOURCES ${dir}/fuzz/xpi_reply_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/replies)
  vt_add_fuzz(xpi_info_fuzz SOURCES ${dir}/fuzz/xpi_info_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/info)
  vt_add_fuzz(xpi_download_fuzz SOURCES ${dir}/fuzz/xpi_download_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/download)
endfunction()

# The Ingenico TCPX driver: glue and entry points, the message layer, the VEGA EMV transport and
# the flows (one file each).
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_close.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_loadid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_init_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_pin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_cardclass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_confirm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_datetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_remove_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_emv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_payment_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_emv_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_emv_continue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_emv_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_emv_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_p16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tcpx_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_vega.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_vega_tlv.cpp
)

function(norvik_tcpx_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # The driver against the simulated terminal (tools/tcpx_sim) over a pseudo-terminal.
  vt_add_test(norvik_tcpx_test
    SOURCES ${dir}/tests/tcpx_test.cpp ${dir}/tests/kd_tcpx_glue_test.cpp ${dir}/tests/kd_tcpx_msg_test.cpp
            ${dir}/tests/kd_vega_test.cpp ${dir}/tests/kd_vega_tlv_test.cpp ${dir}/tests/kd_tcpx_open_test.cpp
            ${dir}/tests/kd_tcpx_prompt_test.cpp ${dir}/tests/kd_tcpx_housekeeping_test.cpp
            ${dir}/tests/kd_tcpx_load_test.cpp ${dir}/tests/kd_tcpx_sale_test.cpp ${dir}/tests/kd_tcpx_card_test.cpp
    LIBS norvik tcpx_sim_lib)
  vt_add_bench(norvik_tcpx_bench SOURCES ${dir}/bench/kd_tcpx_bench.cpp LIBS norvik tcpx_sim_lib)
  vt_add_fuzz(tcpx_message_fuzz SOURCES ${dir}/fuzz/tcpx_message_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/message)
  vt_add_fuzz(vega_tlv_fuzz SOURCES ${dir}/fuzz/vega_tlv_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/tlv)
  vt_add_fuzz(tcpx_card_fuzz SOURCES ${dir}/fuzz/tcpx_card_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/card)
  vt_add_fuzz(tcpx_reply_fuzz SOURCES ${dir}/fuzz/tcpx_reply_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/reply)
endfunction()

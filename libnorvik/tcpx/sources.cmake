# The Ingenico TCPX driver: glue and entry points, the message layer, the VEGA EMV transport and
# the flows (one file each).
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_entry_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_close.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_loadid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_init_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_pin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_cardclass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_confirm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_datetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_remove_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_replies_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_emv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_payment_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_emv_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_emv_continue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_emv_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_flow_emv_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_p16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_message_classify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_vega.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_vega_tlv.cpp
)

function(norvik_tcpx_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # The driver against the simulated terminal (tools/tcpx_sim) over a pseudo-terminal.
  vt_add_test(norvik_tcpx_test
    SOURCES ${dir}/tests/tcpx_test.cpp ${dir}/tests/tcpx_glue_test.cpp ${dir}/tests/tcpx_message_test.cpp
            ${dir}/tests/kd_vega_test.cpp ${dir}/tests/kd_vega_tlv_test.cpp ${dir}/tests/tcpx_open_test.cpp
            ${dir}/tests/tcpx_prompt_test.cpp ${dir}/tests/tcpx_housekeeping_test.cpp
            ${dir}/tests/tcpx_load_test.cpp ${dir}/tests/tcpx_sale_test.cpp ${dir}/tests/tcpx_card_test.cpp
    LIBS norvik tcpx_sim_lib)
  vt_add_bench(norvik_tcpx_bench SOURCES ${dir}/bench/tcpx_bench.cpp LIBS norvik tcpx_sim_lib)
  vt_add_fuzz(tcpx_message_fuzz SOURCES ${dir}/fuzz/tcpx_message_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/message)
  vt_add_fuzz(vega_tlv_fuzz SOURCES ${dir}/fuzz/vega_tlv_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/tlv)
  vt_add_fuzz(tcpx_card_fuzz SOURCES ${dir}/fuzz/tcpx_card_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/card)
  vt_add_fuzz(tcpx_reply_fuzz SOURCES ${dir}/fuzz/tcpx_reply_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/reply)
endfunction()

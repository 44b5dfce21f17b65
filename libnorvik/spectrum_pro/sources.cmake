# The ID TECH Spectrum Pro driver, on the ID TECH protocol layer (libnorvik/idtech).
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_passthrough.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_beeper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_stop_listening.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_pinpad_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_emv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_pin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_confirm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_prompt_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pro_flow_firmware.cpp
)

function(norvik_spectrum_pro_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # The driver against the simulated reader (tools/idtech_sim) on the fake HID backend.
  vt_add_test(norvik_spectrum_pro_test
    SOURCES ${dir}/tests/spectrum_pro_rig.cpp ${dir}/tests/spectrum_pro_glue_test.cpp
            ${dir}/tests/spectrum_pro_session_test.cpp ${dir}/tests/spectrum_pro_card_test.cpp
            ${dir}/tests/spectrum_pro_emv_test.cpp ${dir}/tests/spectrum_pro_load_test.cpp
            ${dir}/tests/spectrum_pro_prompt_test.cpp ${dir}/tests/spectrum_pro_firmware_test.cpp
    LIBS norvik idtech_sim_lib norvik_idtech_rig)
  vt_add_bench(norvik_spectrum_pro_bench SOURCES ${dir}/bench/spectrum_pro_bench.cpp LIBS norvik idtech_sim_lib norvik_idtech_rig)
  vt_add_fuzz(spectrum_pro_reply_fuzz SOURCES ${dir}/fuzz/spectrum_pro_reply_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus)
  vt_add_fuzz(spectrum_pro_emv_fuzz SOURCES ${dir}/fuzz/spectrum_pro_emv_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/emv_corpus)
endfunction()

# The Ingenico RBA driver: record and entry points, message layer, USB HID layer, models and
# versions, and the table of its flows.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rba_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_tags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_payment_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_emv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_check_swapped.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_cleanup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_close.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_deviceinfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_display_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_emv_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_emv_continue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_emv_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_emv_start_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_loadid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_pole_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_remove_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_reset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_set_amount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_set_datetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_set_emv_cless_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_set_lang.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_trantype.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_replies_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_config_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_forms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_print.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_emv_contact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_emv_cless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_e2e.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_replies_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_keyed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_keyed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_cardclass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_select_amount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flow_signature.cpp
)

# The files the driver puts on terminals (rba_resources.h), compiled in.
include(${CMAKE_SOURCE_DIR}/cmake/Embed.cmake)
set(rba_res ${CMAKE_CURRENT_LIST_DIR}/resources)
foreach(family ipp320 ipp350 isc250 isc350 isc480 icm122 imp657 iup250 iuc285)
  foreach(form VNCSEL VNASEL VNCCOD VNAD)
    if(EXISTS ${rba_res}/forms/${family}/${form}.K3Z)
      string(TOLOWER ${form} symbol)
      vt_embed(NORVIK_SOURCES rba_res_form_${family}_${symbol} ${rba_res}/forms/${family}/${form}.K3Z)
    endif()
  endforeach()
endforeach()
foreach(file vnad_128x64.png vnad_128x64.bmp vnad_320x240.png vnad_640x480.png vnad_800x480.png)
  string(REGEX REPLACE "^vnad_(.*)\\.(png|bmp)$" "\\1_\\2" symbol ${file})
  vt_embed(NORVIK_SOURCES rba_res_logo_${symbol} ${rba_res}/logos/${file})
endforeach()
vt_embed(NORVIK_SOURCES rba_res_hwcnf ${rba_res}/HWCNF.PAR)
vt_embed(NORVIK_SOURCES rba_res_vnmsdcless ${rba_res}/VNMSDCLESS.XML)

function(norvik_rba_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # Models, versions, the message layer's pure parts, reply readers and the HID layer: no
  # device needed.
  vt_add_test(norvik_rba_test
    SOURCES ${dir}/tests/rba_models_test.cpp ${dir}/tests/rba_hid_test.cpp ${dir}/tests/rba_text_test.cpp
            ${dir}/tests/rba_replies_test.cpp ${dir}/tests/rba_tags_test.cpp ${dir}/tests/rba_config_xml_test.cpp
    LIBS norvik)
  # Devices against the RBA simulator (tools/rba_sim).
  vt_add_test(norvik_rba_device_test
    SOURCES ${dir}/tests/rba_rig.cpp ${dir}/tests/rba_transport_test.cpp ${dir}/tests/rba_message_test.cpp
            ${dir}/tests/rba_entry_test.cpp ${dir}/tests/rba_driver_test.cpp ${dir}/tests/rba_open_test.cpp
            ${dir}/tests/rba_housekeeping_test.cpp ${dir}/tests/rba_settings_test.cpp
            ${dir}/tests/rba_payment_test.cpp ${dir}/tests/rba_files_test.cpp ${dir}/tests/rba_prompts_test.cpp
            ${dir}/tests/rba_signature_test.cpp ${dir}/tests/rba_dialin_test.cpp
    LIBS norvik rba_sim_lib)
  # One sale against the rba_sim program in its own process, over its pseudo-terminal.
  vt_add_test(norvik_rba_program_test SOURCES ${dir}/tests/rba_program_test.cpp LIBS norvik)
  if(TARGET norvik_rba_program_test)
    target_compile_definitions(norvik_rba_program_test PRIVATE RBA_SIM_PATH="$<TARGET_FILE:rba_sim>")
    add_dependencies(norvik_rba_program_test rba_sim)
  endif()
  vt_add_bench(norvik_rba_bench SOURCES ${dir}/bench/rba_bench.cpp LIBS norvik rba_sim_lib)
  vt_add_fuzz(rba_hid_fuzz SOURCES ${dir}/fuzz/rba_hid_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/hid)
  vt_add_fuzz(rba_message_fuzz SOURCES ${dir}/fuzz/rba_message_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/message)
  vt_add_fuzz(rba_reply_fuzz SOURCES ${dir}/fuzz/rba_reply_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/reply)
  vt_add_fuzz(rba_tags_fuzz SOURCES ${dir}/fuzz/rba_tags_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/tags)
  vt_add_fuzz(rba_card_fuzz SOURCES ${dir}/fuzz/rba_card_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/card)
  vt_add_fuzz(rba_entry_fuzz SOURCES ${dir}/fuzz/rba_entry_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus/entry)
  vt_add_fuzz(rba_config_xml_fuzz SOURCES ${dir}/fuzz/rba_config_xml_fuzz.cpp LIBS norvik
              CORPUS ${dir}/fuzz/corpus/config_xml)
endfunction()

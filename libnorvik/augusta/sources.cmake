# The ID TECH Augusta driver, on the ID TECH protocol layer (libnorvik/idtech).
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/augusta_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_datetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_leds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_swipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_emv_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_emv_continue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_emv_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_emv_cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_remove_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_firmware.cpp
)

function(norvik_augusta_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # The driver against the simulated reader (tools/idtech_sim) on the fake HID backend.
  vt_add_test(norvik_augusta_test
    SOURCES ${dir}/tests/augusta_rig.cpp ${dir}/tests/augusta_glue_test.cpp ${dir}/tests/augusta_session_test.cpp
            ${dir}/tests/augusta_swipe_test.cpp ${dir}/tests/augusta_emv_test.cpp ${dir}/tests/augusta_load_test.cpp
            ${dir}/tests/augusta_firmware_test.cpp
    LIBS norvik idtech_sim_lib norvik_idtech_rig)
  vt_add_bench(norvik_augusta_bench SOURCES ${dir}/bench/augusta_bench.cpp LIBS norvik idtech_sim_lib norvik_idtech_rig)
  vt_add_fuzz(augusta_reply_fuzz SOURCES ${dir}/fuzz/augusta_reply_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/corpus)
endfunction()

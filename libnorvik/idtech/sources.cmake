# The ID TECH protocol layer: frames and io layers, the messenger and its code tables, EMV and
# load-data bodies, swipe records, TLV and display helpers. The Spectrum Pro and Augusta drivers
# build on it.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/idtech_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_messenger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_tlv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_msr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_emv.cpp
)

function(norvik_idtech_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # The simulated reader and a device for it on a manual clock, shared by the Augusta and
  # Spectrum Pro tests and benchmarks.
  add_library(norvik_idtech_rig STATIC ${dir}/testing/idtech_rig.cpp)
  target_link_libraries(norvik_idtech_rig PUBLIC norvik idtech_sim_lib)
  vt_add_test(norvik_idtech_test
    SOURCES ${dir}/tests/idtech_frame_test.cpp ${dir}/tests/idtech_test_driver.cpp
            ${dir}/tests/idtech_messenger_test.cpp ${dir}/tests/idtech_emv_test.cpp ${dir}/tests/idtech_msr_test.cpp
    LIBS norvik idtech_sim_lib)
  vt_add_bench(norvik_idtech_bench SOURCES ${dir}/bench/idtech_bench.cpp LIBS norvik idtech_sim_lib)
  vt_add_fuzz(idtech_frame_fuzz SOURCES ${dir}/fuzz/idtech_frame_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/frame_corpus)
  vt_add_fuzz(idtech_record_fuzz SOURCES ${dir}/fuzz/idtech_record_fuzz.cpp LIBS norvik CORPUS ${dir}/fuzz/record_corpus)
endfunction()

# The core vocabulary: result codes and enumerations, the message table, EMV load data, ICC
# helpers and device logging.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_icc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_log_redact.cpp
)
# The device record and its life cycle, the operation engine with reboot and reconnect, device
# messaging, the exported operations and the driver registry.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_messaging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_dispatch.cpp
)
# The IP server for terminals that dial in, and the share of its waiting places by address.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_bounds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_identify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_lend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_ipserver_waiting.cpp
)
# The device-type list and the attached USB HID terminals.
list(APPEND NORVIK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/kd_enumerate.cpp)

# Signature images: the point-stream decoder and strokes, the TIFF model and the Group 4 codec.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kd_fax4.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_tiff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_sigcap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_bitmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kd_sigimage.cpp
)
find_package(ZLIB REQUIRED)
list(APPEND NORVIK_LIBS ZLIB::ZLIB)

function(norvik_core_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests)
  vt_add_test(norvik_core_test
    SOURCES ${dir}/kd_types_test.cpp ${dir}/kd_msg_test.cpp ${dir}/kd_load_test.cpp ${dir}/kd_icc_test.cpp
            ${dir}/kd_log_test.cpp ${dir}/kd_log_redact_test.cpp ${dir}/kd_enumerate_test.cpp
            ${dir}/kd_entry_test.cpp
    LIBS norvik)
  vt_add_bench(norvik_core_bench SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench/kd_core_bench.cpp LIBS norvik)
  # The device, engine and messaging against the fake terminal (tools/fake_terminal).
  vt_add_test(norvik_device_test
    SOURCES ${dir}/kd_test_driver.cpp ${dir}/kd_lifecycle_test.cpp ${dir}/kd_engine_test.cpp
            ${dir}/kd_reboot_test.cpp ${dir}/kd_dispatch_test.cpp ${dir}/kd_messaging_test.cpp
    LIBS norvik fake_terminal_lib)
  # The IP server for dial-in terminals, on real TCP and TLS sockets.
  vt_add_test(norvik_ipserver_test
    SOURCES ${dir}/kd_test_driver.cpp ${dir}/kd_ipserver_test.cpp ${dir}/kd_ipserver_waiting_test.cpp
    LIBS norvik fake_terminal_lib)
  # The TLS device server as seen from the network: its suites and its client certificates.
  vt_add_test(norvik_ipserver_tls_test SOURCES ${dir}/kd_test_driver.cpp ${dir}/kd_ipserver_tls_test.cpp
    LIBS norvik fake_terminal_lib)
  vt_add_bench(norvik_ipserver_bench SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench/kd_ipserver_bench.cpp
    LIBS norvik fake_terminal_lib)
  vt_add_bench(norvik_engine_bench SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench/kd_engine_bench.cpp
    LIBS norvik fake_terminal_lib)
  norvik_sigimage_targets()
endfunction()

# libtiff is the reference the signature image tests and benchmarks compare against; the
# library itself never links it.
function(norvik_sigimage_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  find_package(TIFF REQUIRED)
  find_program(TIFFINFO_PROGRAM tiffinfo)
  find_program(TIFF2PDF_PROGRAM tiff2pdf)
  vt_add_test(norvik_sigimage_test
    SOURCES ${dir}/tests/kd_fax4_test.cpp ${dir}/tests/kd_tiff_test.cpp ${dir}/tests/kd_sigcap_test.cpp
            ${dir}/tests/kd_sigimage_test.cpp ${dir}/tests/sigimage_fixtures.cpp
    LIBS norvik TIFF::TIFF)
  if(TARGET norvik_sigimage_test)
    # An empty path tells the test that the tool is missing.
    set(tiffinfo "")
    set(tiff2pdf "")
    if(TIFFINFO_PROGRAM)
      set(tiffinfo ${TIFFINFO_PROGRAM})
    endif()
    if(TIFF2PDF_PROGRAM)
      set(tiff2pdf ${TIFF2PDF_PROGRAM})
    endif()
    target_compile_definitions(norvik_sigimage_test PRIVATE TIFFINFO_PROGRAM="${tiffinfo}" TIFF2PDF_PROGRAM="${tiff2pdf}")
  endif()
  vt_add_bench(norvik_sigimage_bench SOURCES ${dir}/bench/kd_sigimage_bench.cpp ${dir}/tests/sigimage_fixtures.cpp
    LIBS norvik TIFF::TIFF)
  vt_add_fuzz(fax4_decode_fuzz SOURCES ${dir}/fuzz/fax4_decode_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/fax4)
  vt_add_fuzz(tiff_parse_fuzz SOURCES ${dir}/fuzz/tiff_parse_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/tiff)
  vt_add_fuzz(sigcap_fuzz SOURCES ${dir}/fuzz/sigcap_fuzz.cpp LIBS norvik
    CORPUS ${dir}/fuzz/corpus/sigcap)
endfunction()

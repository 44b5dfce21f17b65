# Containers, codecs, money and text helpers.
list(APPEND BASE_SOURCES
  dict.cpp
  codec.cpp
  money.cpp
  text.cpp
  buffer.cpp
  cursor.cpp
  store.cpp
  frame.cpp
  crc16.cpp
)
find_package(ZLIB REQUIRED)
list(APPEND BASE_LIBS ZLIB::ZLIB)

function(base_data_targets)
  vt_add_test(base_dict_test SOURCES tests/dict_test.cpp LIBS vbase)
  # Its own program: it replaces the global allocator to search every freed block.
  vt_add_test(base_dict_freed_test SOURCES tests/dict_freed_test.cpp testing/freed_scan.cpp LIBS vbase)
  vt_add_test(base_codec_test SOURCES tests/codec_test.cpp tests/money_test.cpp tests/text_test.cpp LIBS vbase)
  vt_add_bench(base_dict_bench SOURCES bench/dict_bench.cpp LIBS vbase)
  vt_add_test(base_buffer_test SOURCES tests/buffer_test.cpp tests/cursor_test.cpp LIBS vbase)
  vt_add_test(base_store_test SOURCES tests/store_test.cpp LIBS vbase)
  vt_add_test(base_frame_test SOURCES tests/frame_test.cpp LIBS vbase)
  vt_add_bench(base_frame_bench SOURCES bench/frame_bench.cpp LIBS vbase)
  vt_add_fuzz(base_frame_fuzz SOURCES fuzz/frame_fuzz.cpp LIBS vbase CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/frame)
endfunction()

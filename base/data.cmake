# Containers, codecs, money and text helpers.
list(APPEND BASE_SOURCES
  dict.cpp
  codec.cpp
  money.cpp
  text.cpp
)
find_package(ZLIB REQUIRED)
list(APPEND BASE_LIBS ZLIB::ZLIB)

function(base_data_targets)
  vt_add_test(base_dict_test SOURCES tests/dict_test.cpp LIBS vbase)
  vt_add_test(base_codec_test SOURCES tests/codec_test.cpp tests/money_test.cpp tests/text_test.cpp LIBS vbase)
  vt_add_bench(base_dict_bench SOURCES bench/dict_bench.cpp LIBS vbase)
endfunction()

# The POS side's XML-over-HTTP framing and the small HTTP message parser under it.
list(APPEND SERVICE_CORE_SOURCES core/http_message.cpp core/xml_framing.cpp)

function(service_core_http_targets)
  vt_add_test(service_http_test
    SOURCES core/tests/http_message_test.cpp core/tests/xml_framing_test.cpp
    LIBS vantrel_core vantrel_gui_none)
  vt_add_bench(service_http_bench SOURCES core/bench/http_message_bench.cpp LIBS vantrel_core vantrel_gui_none)
  vt_add_fuzz(service_http_fuzz SOURCES core/fuzz/http_message_fuzz.cpp LIBS vantrel_core vantrel_gui_none
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/http)
endfunction()

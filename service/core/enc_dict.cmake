# The encrypted dictionary: passwords and card data kept AES-128-CBC encrypted in memory.
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL 3 REQUIRED)
endif()
list(APPEND SERVICE_CORE_SOURCES core/enc_dict.cpp)
list(APPEND SERVICE_CORE_LIBS OpenSSL::Crypto)

function(service_core_enc_dict_targets)
  vt_add_test(service_enc_dict_test SOURCES core/tests/enc_dict_test.cpp LIBS vantrel_core vantrel_gui_none)
  vt_add_bench(service_enc_dict_bench SOURCES core/bench/enc_dict_bench.cpp LIBS vantrel_core vantrel_gui_none)
endfunction()

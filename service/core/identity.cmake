# The machine identity (the desktop dialog's registry key) and MD5.
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL 3 REQUIRED)
endif()
list(APPEND SERVICE_CORE_SOURCES core/identity.cpp)
list(APPEND SERVICE_CORE_LIBS OpenSSL::Crypto)

function(service_core_identity_targets)
  vt_add_test(service_identity_test SOURCES core/tests/identity_test.cpp LIBS vantrel_core vantrel_gui_none)
endfunction()

# The transaction record, its registry, and the record functions every flow uses: results,
# receipts, amounts, the account number and what goes to the payment server.
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL 3 REQUIRED)
endif()
list(APPEND SERVICE_CORE_SOURCES
  core/txn.cpp
  core/txn_registry.cpp
  core/txn_match.cpp
  core/txn_amounts.cpp
  core/txn_card.cpp
  core/txn_receipt.cpp)
list(APPEND SERVICE_CORE_LIBS norvik tagwise OpenSSL::Crypto)

function(service_core_txn_targets)
  vt_add_test(service_txn_test
    SOURCES core/tests/txn_record_test.cpp core/tests/txn_match_test.cpp core/tests/txn_amounts_test.cpp
            core/tests/txn_card_test.cpp core/tests/txn_receipt_test.cpp
    LIBS vantrel_core vantrel_gui_none)
  vt_add_bench(service_txn_bench SOURCES core/bench/txn_bench.cpp LIBS vantrel_core vantrel_gui_none)
endfunction()

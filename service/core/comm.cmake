# The POS side: the TLS listener and its certificate, the connection layer with its two
# framings (STX/FS/ETX key=value on the payment-server client library's codec, and XML over
# HTTP from http.cmake). The dispatcher that the layer hands requests to is in comm_dispatch.cmake.
list(APPEND SERVICE_CORE_SOURCES
  core/comm_kv.cpp
  core/comm_conn.cpp
  core/comm_cert.cpp
  core/comm_listener.cpp)
list(APPEND SERVICE_CORE_LIBS trevala)

function(service_core_comm_targets)
  if(NOT TARGET OpenSSL::SSL)
    find_package(OpenSSL 3 REQUIRED)
  endif()
  vt_add_test(service_comm_test
    SOURCES core/tests/comm_kv_test.cpp core/tests/comm_conn_test.cpp core/tests/comm_cert_test.cpp
            core/tests/comm_listener_test.cpp core/tests/comm_limits_test.cpp
    LIBS vantrel_core vantrel_gui_none OpenSSL::SSL OpenSSL::Crypto)
  vt_add_bench(service_comm_bench SOURCES core/bench/comm_bench.cpp
    LIBS vantrel_core vantrel_gui_none OpenSSL::SSL OpenSSL::Crypto)
  if(TARGET service_comm_bench AND TARGET VantrelHeadless)
    add_dependencies(service_comm_bench VantrelHeadless)
    target_compile_definitions(service_comm_bench PRIVATE VANTREL_HEADLESS_PATH="$<TARGET_FILE:VantrelHeadless>")
  endif()

  # The real VantrelHeadless over TLS, driven by the Python POS client.
  if(VT_TESTS AND TARGET VantrelHeadless)
    vt_add_py_test(service_comm_system_test MODULE comm_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      SERVICE VantrelHeadless)
    # The POS port under abuse: floods, odd bytes, failed configuration changes, TLS suites.
    vt_add_py_test(service_front_door_system_test MODULE front_door_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      SERVICE VantrelHeadless)
    # More clients than descriptors, and stopped while connections are idle or never read.
    vt_add_py_test(service_resilience_system_test MODULE resilience_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 300 SERVICE VantrelHeadless)
    # Floods of idle TLS connections past the connection cap and of clients that never read.
    vt_add_py_test(service_flood_system_test MODULE flood_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 300 SERVICE VantrelHeadless)
    # Floods that speak, at the connection cap, while new clients come. The floods of these and
    # the next test take what CPU a machine has: they run one at a time.
    vt_add_py_test(service_speaking_flood_system_test MODULE speaking_flood_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 300 SERVICE VantrelHeadless RESOURCE_LOCK pos_port_flood)
    # Floods of bare connects, keeping or closing their sockets, while a kept and new clients ping.
    vt_add_py_test(service_bare_flood_system_test MODULE bare_flood_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 600 SERVICE VantrelHeadless RESOURCE_LOCK pos_port_flood)
    # Clients that never read their replies: what the kernel holds for them, and their close.
    vt_add_py_test(service_unread_replies_system_test MODULE unread_replies_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
      TIMEOUT 300 SERVICE VantrelHeadless)
  endif()
endfunction()

# Event loop, timers, tasks, triggers, io objects (TCP, TLS, serial, HID, Bluetooth, user
# layers), TLS contexts and certificates, threads and the shared resolver.
list(APPEND BASE_SOURCES
  event_loop.cpp
  timer.cpp
  resolver.cpp
  thread.cpp
  io.cpp
  io_queue.cpp
  io_connect.cpp
  io_read.cpp
  io_write.cpp
  io_close.cpp
  linger.cpp
  io_layer.cpp
  tcp.cpp
  tls.cpp
  tls_context.cpp
  certificate.cpp
  random.cpp
  serial.cpp
  serial_enumerate.cpp
  hid.cpp
  hid_socket.cpp
  bluetooth.cpp
  bluez_devices.cpp
)
# vbase links these publicly, so modules in other directories must see the targets: those
# first found here are made global.
if(NOT TARGET OpenSSL::SSL)
  find_package(OpenSSL 3 REQUIRED)
  set_target_properties(OpenSSL::SSL OpenSSL::Crypto PROPERTIES IMPORTED_GLOBAL TRUE)
endif()
if(NOT TARGET Threads::Threads)
  find_package(Threads REQUIRED)
  set_target_properties(Threads::Threads PROPERTIES IMPORTED_GLOBAL TRUE)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET GLOBAL hidapi-hidraw)
pkg_check_modules(BLUEZ REQUIRED IMPORTED_TARGET GLOBAL bluez)
# sd-bus, for the list of paired Bluetooth devices that BlueZ keeps.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
list(APPEND BASE_LIBS OpenSSL::SSL OpenSSL::Crypto Threads::Threads PkgConfig::HIDAPI PkgConfig::BLUEZ PkgConfig::SYSTEMD)
# Standalone Asio (Debian's libasio-dev), never Boost.
add_compile_definitions(ASIO_STANDALONE)

# Adds a test only once all its sources exist, so a test still being written never breaks
# the configure step of the others.
function(_base_io_test name)
  foreach(src ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      return()
    endif()
  endforeach()
  vt_add_test(${name} SOURCES ${ARGN} LIBS vbase)
endfunction()

function(base_io_targets)
  target_compile_definitions(vbase PUBLIC ASIO_STANDALONE)
  _base_io_test(base_event_loop_test tests/event_loop_test.cpp)
  _base_io_test(base_tcp_test tests/tcp_test.cpp)
  _base_io_test(base_tls_test tests/tls_test.cpp tests/certificate_test.cpp)
  # Its own program: it replaces the global allocator (and OpenSSL's) to search every freed block.
  _base_io_test(base_tls_freed_test tests/tls_freed_test.cpp testing/freed_scan.cpp)
  _base_io_test(base_serial_test tests/serial_test.cpp tests/serial_enumerate_test.cpp)
  _base_io_test(base_hid_test tests/hid_test.cpp tests/bluetooth_test.cpp)
  # Talks to a private dbus-daemon of its own.
  _base_io_test(base_bluez_devices_test tests/bluez_devices_test.cpp)
  _base_io_test(base_io_layer_test tests/io_layer_test.cpp tests/io_close_test.cpp)
  # The test support for ports: a port held closed, a port for a program under test.
  _base_io_test(base_ports_test tests/held_port_test.cpp tests/listener_port_test.cpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bench/io_bench.cpp)
    vt_add_bench(base_io_bench SOURCES bench/io_bench.cpp LIBS vbase)
  endif()
endfunction()

// The service modules that start-up brings up and shutdown frees, seen from the start-up code.
//
// Start-up calls them in this order: POS connection layer and listener, payment-server link,
// merchant-information cache, transaction registry, device registry, device library, device
// servers. Shutdown frees the device registry, the payment-server link and the POS connection
// layer after the event loop has finished, then (with the dialog, settings and crash handler)
// the transaction registry, the merchant-information cache and last the device library.
//
// Each module keeps these functions in its own files; the names and the order stay.
//
// Every deinit must be harmless when its init never ran: the start-up failure path frees
// everything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ---- POS connection layer and listener ---------------------------------------------------------
// Connection maps, the pending list, the 5-minute reap timer on the service loop, and the TLS
// listener on the POS port (v_vantrel_port). False with the reason in `error` when the listener
// cannot start: the service then does not start.
bool comm_init(std::string& error);
// Shutdown, on the loop before it finishes: POS connections that wait for nothing close at once;
// the others close gracefully within the loop's grace.
void comm_close_idle();
// Frees the listener's context and the connection maps (the loop has closed the connections).
void comm_deinit();

// ---- Payment-server link ------------------------------------------------------------------------
// Reads the certificate validation level and the CA folder; the connection opens at the first
// send. Main thread, before the loop runs.
void comm_trevala_init();
// Main thread, after the loop has finished.
void comm_trevala_deinit();

// ---- Merchant-information cache -----------------------------------------------------------------
void v_merchinfo_init();
void v_merchinfo_deinit();

// ---- Transaction registry -----------------------------------------------------------------------
void v_txn_init();
void v_txn_deinit();
// Cancels the records that wait for their txnfinish: those past their device reap time, or all
// of them with `force`. Service loop thread.
void v_txn_reap(bool force);
// Whether any transaction record is alive. Any thread: the main loop asks it on the main
// thread while records come and go on the service loop, so the count behind it is atomic.
bool v_txn_running_have();

// ---- Device registry -----------------------------------------------------------------------------
void v_devices_init();
void v_devices_deinit();

// ---- Device library ------------------------------------------------------------------------------
// KD_init: message table, library log, DNS resolver, and the IP server for dial-in terminals
// with its own loop and thread.
void v_device_library_init();
// KD_deinit: stops the IP server and frees what init made; harmless without init.
void v_device_library_deinit();

// A listener of the IP server for terminals of `device_type` (its name, as KD_dev_type_from_string
// reads it) on `port`: plain TCP, or TLS with the key, certificate and CA folder given. False,
// with the IP server's reason in `error`, when it did not start.
struct v_device_server_tls_t {
  std::string key;
  std::string cert;
  std::string cadir;
};
bool v_device_server_start(std::string_view device_type, std::uint16_t port, const v_device_server_tls_t* tls,
                           std::string& error);

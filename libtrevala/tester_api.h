// The payment-server client library's engine and key/value transaction calls, the polling
// interface the tester's worker threads use to reach the service (and the payment server).
//
//   K_CONN conn;
//   K_InitConn(conn);
//   K_SetSSL(conn, host, port);  K_SetBlocking(conn, false);  K_Connect(conn);
//   auto id = K_TransNew(conn);
//   K_TransKeyVal(conn, id, "action", "chkpwd");  ...  K_TransSend(conn, id);
//   while (K_CheckStatus(conn, id) == 1) {
//     if (K_Monitor(conn) != 1) break;  // K_ConnectionError(conn) says why
//     K_uwait(100000);
//   }
//   K_ResponseParam(conn, id, "code") ...
//   K_DeleteTrans(conn, id);  K_DestroyConn(conn);
//
// Every connection is TLS. One thread uses a connection at a time; different connections may
// be used from different threads at once. Texts are bytes, passed through unchanged (the
// tester gives Latin-1). Each transaction travels as one key=value frame whose identifier
// is the transaction id, so many may be in flight and answered in any order.
//
// Calls on a connection that K_InitConn did not set up, or with a transaction id the
// connection does not hold, fail: false, -1, 0 or empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tls_context.h"

namespace trevala {
class KConnection;
}

// The caller's connection handle. Destroying it also closes and frees the connection.
struct K_CONN {
  std::unique_ptr<trevala::KConnection> impl;

  K_CONN();
  K_CONN(K_CONN&&) noexcept;
  K_CONN& operator=(K_CONN&&) noexcept;
  ~K_CONN();
};

using K_TRANS_ID = std::uint64_t;

// K_CheckStatus results.
inline constexpr int K_TRANS_PENDING = 1;  // sent, reply not yet in
inline constexpr int K_TRANS_DONE = 0;     // reply in
inline constexpr int K_TRANS_NONE = -1;    // no reply will come: not sent, lost with the
                                           // connection, unknown id, or reply too large

// Starts the engine once per process, before any connection; mode 2 (threads) is the only
// mode and the one the tester gives. Further calls do nothing.
bool K_InitEngine_ex(int mode);
// Stops the engine at exit, after every connection is destroyed.
void K_DestroyEngine();

// Makes an empty connection in `conn` (dropping any it held). Pair with K_DestroyConn.
void K_InitConn(K_CONN& conn);
// Closes the connection and frees it with all its transactions.
void K_DestroyConn(K_CONN& conn);

// Selects a TLS connection to host and port (1-65535). False on a bad host or port.
bool K_SetSSL(K_CONN& conn, std::string_view host, unsigned port);
// How K_Connect checks the server's certificate, against the system's trusted certificates
// (OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR may move). The default is
// none: the service on the tester's own machine presents a certificate of its own making.
bool K_SetVerify(K_CONN& conn, base::VerifyLevel level);
// Blocking (the default): K_Connect and K_TransSend return once their bytes are out, and
// K_Monitor waits for input while a reply is pending. Non-blocking: K_TransSend queues, and
// K_Monitor moves whatever can move without waiting.
bool K_SetBlocking(K_CONN& conn, bool blocking);
// Connects and completes the TLS handshake (at most 30 s). False with the reason in
// K_ConnectionError. A connection lost earlier may be connected again.
bool K_Connect(K_CONN& conn);
// The text of the connection's last error, empty when there was none.
std::string K_ConnectionError(const K_CONN& conn);

// A new, empty transaction: its id (non-zero, never reused on this connection), or 0.
K_TRANS_ID K_TransNew(K_CONN& conn);
// Adds one key/value pair to a transaction not yet sent; a key given twice (in any case) keeps
// its last value. False for a key that cannot travel (empty, holding "=", CR, LF, framing
// bytes, or leading or trailing spaces) or a value holding framing bytes.
bool K_TransKeyVal(K_CONN& conn, K_TRANS_ID id, std::string_view key, std::string_view value);
// Hands the request over for sending. False when not connected or already sent.
bool K_TransSend(K_CONN& conn, K_TRANS_ID id);
// K_TRANS_PENDING, K_TRANS_DONE or K_TRANS_NONE.
int K_CheckStatus(K_CONN& conn, K_TRANS_ID id);

// Sends and receives what is pending and matches replies to their transactions.
// 1 while the connection is usable, 0 once it is lost (K_ConnectionError says why).
int K_Monitor(K_CONN& conn);
// As K_Monitor, waiting up to `usec` microseconds for input.
int K_Monitor_ex(K_CONN& conn, std::uint64_t usec);
// Pauses the calling thread.
void K_uwait(std::uint64_t usec);

// True when the reply is comma-separated text rather than key/value pairs.
bool K_IsCommaDelimited(K_CONN& conn, K_TRANS_ID id);
// The whole comma-separated reply, unparsed.
std::string K_GetCommaDelimited(K_CONN& conn, K_TRANS_ID id);
// The keys of a key/value reply, in the order they arrived.
std::vector<std::string> K_ResponseKeys(K_CONN& conn, K_TRANS_ID id);
// One value of a key/value reply (keys compare without regard to case); empty when absent.
std::string K_ResponseParam(K_CONN& conn, K_TRANS_ID id, std::string_view key);

// Parses a comma-separated reply: ',' between cells, '"' quoting, the first row naming the
// columns. False when the reply is not comma-separated or does not parse.
bool K_ParseCommaDelimited(K_CONN& conn, K_TRANS_ID id);
// Number of data rows of a parsed reply (the header row not counted).
std::size_t K_NumRows(K_CONN& conn, K_TRANS_ID id);
// One cell by column name and data row (0-based). A column the reply lacks, or a row out of
// range, reads as empty text.
std::string K_GetCell(K_CONN& conn, K_TRANS_ID id, std::string_view column, std::size_t row);

// Frees the transaction and its reply; a reply that arrives later is ignored.
void K_DeleteTrans(K_CONN& conn, K_TRANS_ID id);

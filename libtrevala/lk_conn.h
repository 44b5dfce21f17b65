// The service's connection to the payment server: asynchronous, on the caller's event loop.
//
//   auto conn = LK_conn_init(loop, on_event, "pay.example.com", 443);
//   LK_conn_set_tls_clientctx(*conn, {.verify = base::VerifyLevel::full, .ca_dir = dir});
//   LK_conn_set_idle_timeout(*conn, 30);
//   LK_conn_connect(*conn);
//   auto t = LK_trans_new(*conn);                  // libtrevala/lk_trans.h
//   LK_trans_set_param(*t, "action", "chkpwd");  ...  LK_trans_send(*t);
//   // on_event(conn, LK_event::response, t) ... LK_trans_response_param(*t, "code")
//
// Everything runs on the loop given to LK_conn_init, and every call is made on its thread.
// Callbacks never run inside a call of this interface: events are delivered from a task on
// the loop, in the order they happened. The callback may delete the transaction it is given,
// any other transaction, or destroy the connection (LK_conn_destroy / dropping the pointer).
//
// Events:
//   1 connected       the TLS session is up
//   2 disconnected    an established connection ended (lost, closed by the server, idle,
//                     LK_conn_disconnect, server change); LK_conn_error says why
//   3 connection error a connect attempt failed, or the server sent bad data; never carries
//                     a transaction
//  16 response        the transaction's answer has arrived (LK_trans_response_*)
//  17 trans error     the connection failed under the transaction (could not connect, lost,
//                     closed, server changed)
//  18 trans failed    no answer before the transaction's deadline, or an answer too large
//  19 late response   the answer of a transaction that ended with 18 at its deadline, arriving
//                     afterwards on the same connection while the caller still holds the
//                     transaction; it then reads as answered (LK_trans_response_*)
// For 17 and 18 LK_conn_error gives the text while the callback runs. Every transaction that
// LK_trans_send accepted ends in exactly one of 16, 17 or 18, unless it is deleted first.
// When a connection ends, 17 comes for each of its transactions before the 2 or 3.
// A caller that deletes a transaction at its 18 never hears of it again; one that keeps it may
// get one 19 for it, until the connection ends (its 2 or 3: an answer can then no longer come).
//
// Deadline: a transaction's "timeout" parameter (seconds) plus kDeadlineMargin, counted
// from LK_trans_send; without "timeout", or with 0 or a text that is no number, the default
// kDefaultTimeout is used, and "timeout" is capped at kMaxTimeout.
//
// Wire: one key=value frame per transaction (libtrevala/kv_codec.h) whose identifier is the
// transaction's number on this connection; numbers are never reused, also across reconnects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/event_loop.h"
#include "base/io.h"
#include "base/tls_context.h"

class LK_trans;

enum class LK_event : int {
  connected = 1,
  disconnected = 2,
  conn_error = 3,
  response = 16,
  trans_error = 17,
  trans_failed = 18,
  late_response = 19,
};

enum class LK_status : int {
  disconnected = 0,
  connecting = 1,
  connected = 2,
};

class LK_conn {
public:
  ~LK_conn();
  LK_conn(const LK_conn&) = delete;
  LK_conn& operator=(const LK_conn&) = delete;

  struct Impl;
  explicit LK_conn(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

// The transaction is given for 16, 17 and 18, nullptr otherwise.
using LK_conn_callback = std::function<void(LK_conn& conn, LK_event event, LK_trans* trans)>;
// Runs for every network io the library creates, before it starts connecting (to add a trace
// hook, for instance). It must not destroy the connection.
using LK_iocreate_callback = std::function<void(LK_conn& conn, base::Io& io)>;

namespace trevala {
// Added to a transaction's "timeout" for its deadline. Longer than the service's own send
// timer ("timeout" + 45 s, + 20 s while connecting), so that timer ends it first when it runs.
inline constexpr std::chrono::seconds kDeadlineMargin{90};
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// How long after its deadline a transaction its caller still holds keeps an idle connection
// open for its late answer (19). A server that answers later than that is not waited for: the
// connection then closes when idle, and the answer can no longer come.
inline constexpr std::chrono::minutes kLateAnswerWindow{10};
inline constexpr std::chrono::seconds kMaxTimeout{86400};
// A connect attempt (look-up, TCP, TLS handshake) that takes longer fails.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// Answers longer than this (the whole frame) are dropped and fail their transaction.
inline constexpr std::size_t kMaxResponseFrame = std::size_t{1} << 20;
}  // namespace trevala

// A connection to host:port, not yet connecting. nullptr (with the reason in `error` when
// given) for an empty host or a port outside 1-65535. The loop must outlive the connection.
std::unique_ptr<LK_conn> LK_conn_init(base::EventLoop& loop, LK_conn_callback callback, std::string_view host,
                                      int port, std::string* error = nullptr);

void LK_conn_set_iocreate_callback(LK_conn& conn, LK_iocreate_callback callback);

// The client key and certificate (PEM files) shown to the server from the next connect on.
// False when either name is empty.
bool LK_conn_set_tls_cert_files(LK_conn& conn, std::string_view key_file, std::string_view cert_file);

// How the server is checked from the next connect on: trust (default store, CA directory or
// file) and verify level. The options are copied; key and certificate files given here are
// used unless LK_conn_set_tls_cert_files named others. Until this is called the connection
// verifies fully against the system's default trust.
void LK_conn_set_tls_clientctx(LK_conn& conn, const base::TlsClientOptions& options);

// An established connection closes after `seconds` without traffic (event 2) and is opened
// again by the next send, unless a transaction is in flight or one that ended at its deadline
// (18) is still held, within kLateAnswerWindow of that deadline, since its late answer (19) can
// come only on this connection. 0 (the default) keeps it open.
void LK_conn_set_idle_timeout(LK_conn& conn, std::uint32_t seconds);

// Starts connecting; the outcome comes as event 1 or 3. True when connecting has started or
// the connection is already up or on its way. False when it cannot start (the TLS files
// cannot be used, ...): LK_conn_error says why, and the events of the failure still follow.
bool LK_conn_connect(LK_conn& conn);

// Closes the connection: every transaction in flight ends with 17, then event 2 (when a
// connection was up or on its way). The next send connects again.
void LK_conn_disconnect(LK_conn& conn);

// Points the connection at another server. Transactions already written to the old one end
// with 17; transactions still waiting for the connection go to the new server. A connection
// that was up or on its way reports 2 and is remade there at once; otherwise the next send
// connects there. False (and nothing changed) for an empty host or a bad port.
bool LK_conn_change_server(LK_conn& conn, std::string_view host, int port);

// Closes and frees the connection, with no further callback. Transactions still held by the
// caller stay valid objects, detached: they can be read and deleted, not sent.
void LK_conn_destroy(std::unique_ptr<LK_conn> conn);

LK_status LK_conn_status(const LK_conn& conn);

// The text of the last error; inside a callback for 2, 3, 17 or 18 the text of that event.
const std::string& LK_conn_error(const LK_conn& conn);

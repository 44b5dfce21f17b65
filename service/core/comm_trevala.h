// The service's one connection to the payment server, and the payment action classes the
// request checks and the flows ask about.
//
// Start-up (comm_trevala_init) reads how the server's certificate is checked; the connection
// itself is made by the first send (comm_trevala_setup_conn, called by the send machine) from
// the INI: trevala/host and the payment-server port, the client certificate and key
// (trevala/ssl_auth_cert, trevala/ssl_auth_key: both or neither), and the idle time-out (30 s
// unless trevala/persist_conn is true). Every record shares it; a configuration change points it
// at another server (comm_trevala_change_server); shutdown destroys it (comm_trevala_deinit).
//
// Settings: trevala/ssl_cert_validate "none" (nothing checked, no CA folder; start-up logs a
// warning), "cert" (chain only), "fuzzy" (chain and host name, wildcards allowed) or "full"
// (chain and exact host name), any case. Missing, empty or an unknown word (logged) means
// "full": only an explicit "none" sends credentials and card data to an unchecked server. With a
// check, the CA folder is trevala/ssl_cadir, or "caroots" beside the program when that key is
// empty; a folder that cannot be read is dropped and the system's default trust remains alone.
//
// comm_trevala_init and comm_trevala_deinit run on the main thread while the service loop is not
// running; everything else on the service loop's thread. No locks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/event_loop.h"
#include "base/tls_context.h"
#include "libtrevala/lk_conn.h"
#include "service/core/seams.h"
#include "service/core/txn.h"

// ---- The connection --------------------------------------------------------------------------

// comm_trevala_init / comm_trevala_deinit are declared in seams.h (start-up order). Init reads
// the verify level and the CA folder; deinit destroys the connection, with no callback after.

// The connection while there is one (trevala_conn); nullptr before the first send and after
// deinit or a failed set-up.
LK_conn* comm_trevala_conn();

// comm_trevala_setup_conn: makes the connection on `loop` (the service loop) with `callback` as
// its event callback (the send machine's trans_callback), gives it the client certificate, the
// TLS client context and the idle time-out, and starts connecting. Answers the connection (the
// one already made, when there is one), or nullptr with the reason in `error`: no usable host
// or port, or a client certificate without its key (or the reverse).
LK_conn* comm_trevala_setup_conn(base::EventLoop& loop, LK_conn_callback callback, std::string& error);

// The TLS client options of the current settings: the system's default trust, the CA folder
// when there is one, and the verify level.
base::TlsClientOptions comm_trevala_client_options();
// comm_trevala_set_clientctx: gives `conn` those options (used from its next connect on).
void comm_trevala_set_clientctx(LK_conn& conn);

// comm_trevala_disconnect: closes the connection when there is one; the next send reconnects.
void comm_trevala_disconnect();

// Points the payment-server link at host:port (a configuration change): the connection, when
// there is one, is disconnected, gets a new TLS client context, is pointed at the server and
// connects again; without one, the next set-up uses them. An empty host keeps the current one,
// port 0 the current port. False, with nothing changed, when the client library refuses them.
bool comm_trevala_change_server(std::string_view host, unsigned port);

// ---- Sends the link finishes on its own ------------------------------------------------------

// A payment send whose record has given up on it (its local timer ran out) may still be
// answered, and an approval must then be taken back. The link keeps what the flows make of such
// a send, with its transaction, until they release it. Those still awaited are the take-backs a
// stopping service waits for (startup.h); the others only listen for an answer past the client
// library's deadline and go with the connection. Whatever is still kept when the service stops
// is told (left_unfinished) and goes: by comm_trevala_abandon, before the service loop closes
// the connection under it (or when a stop no longer waits), and by comm_trevala_deinit for any
// kept after that.
class comm_trevala_orphan_t {
public:
  virtual ~comm_trevala_orphan_t() = default;
  // The service stops while this one is kept: say what is left undone.
  virtual void left_unfinished() const = 0;
  // An answer or a take-back is still awaited (a stop waits for it); else it only listens.
  virtual bool awaited() const = 0;
};
comm_trevala_orphan_t& comm_trevala_adopt(std::unique_ptr<comm_trevala_orphan_t> orphan);
// Frees it; never from inside one of its own member functions.
void comm_trevala_release(const comm_trevala_orphan_t& orphan);
// Frees every one kept that is not awaited, with no word (the connection they listened on has
// ended).
void comm_trevala_release_unawaited();
// Counts the awaited ones again, after one's awaited() changed.
void comm_trevala_recount();
// Shutdown, on the service loop before it finishes: every one kept is told it is left
// unfinished and goes, with no callback after.
void comm_trevala_abandon();
// How many of those the link keeps are awaited. Any thread: the main loop asks while they come
// and go on the loop.
std::size_t comm_trevala_orphan_count();

// What comm_trevala_init read.
base::VerifyLevel comm_trevala_cert_validate();
// The CA folder in use; empty for none.
const std::string& comm_trevala_cert_cadir();

// The folder name looked for beside the program when trevala/ssl_cadir is empty.
inline constexpr std::string_view comm_trevala_default_cadir = "caroots";

// ---- Payment action classes (service/core/txn_amounts.h holds the class table) ----------------

// v_trevala_could_mac_trantype: the action may carry a terminal-made MAC: class 1, 2, 3, 4, 6
// or 8.
bool v_trevala_could_mac_trantype(const v_txn_t& txn);
// v_trevala_emvcomplete_trantype: an EMV transaction of this action is completed with the
// payment server: any class but 3 (balance), 4 (avsonly) and 7 (admin, cardtype).
bool v_trevala_emvcomplete_trantype(const v_txn_t& txn);
// v_trevala_ebt_mapped_type: the action checked against the merchant's permissions. An action
// beginning "ebt" (any case) stays; on a card of class exactly EBTCB or EBTFS a return, sale
// or balance class action becomes that card's EBT action ("ebtfssale" ...); any other action
// stays.
std::string v_trevala_ebt_mapped_type(const v_txn_t& txn);

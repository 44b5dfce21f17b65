// The POS connection layer: between the connections the listener accepts (comm_listener.h) and
// whatever carries out requests (the dispatcher).
//
// Per connection it cuts requests out of the byte stream, choosing the framing again for each
// request once more than 5 bytes wait (after blank bytes, which are skipped): data beginning
// with "GET" or "POST" (any case) is an XML-over-HTTP request (xml_framing.h), anything else an
// STX/FS/ETX frame (comm_kv.h). So one connection may send several requests, in one segment or
// split anywhere, and mix the framings. Each request with keys goes to the dispatcher together
// with a reply sink that writes the reply in the request's framing with its identifier. Errors
// are answered at once with v_errorcode INVALID_USE, code DENY and the parser's text as
// verbiage (none for a request without keys), and the connection stays open:
//   - bytes where a request should begin are skipped up to the next STX with one "Missing STX"
//     answer, however they are split into reads (bare CR, LF, space and tab are skipped
//     silently), so a request behind them is read at once;
//   - a request that passes the size cap (1 MiB) is answered, and the connection is closed,
//     since the rest of it is still on its way.
//
// Limits that a well-behaved POS never meets, so that one local program cannot exhaust the
// service (comm_conn_options_t):
//   - pipelining: a connection is not read while it has the most requests in flight that it
//     may have (64) or more replies waiting for its peer than it may (1 MiB); it is read again
//     once half of them have drained. Requests are still taken in the order they came, 8 at a
//     time: a connection with more waiting takes turns with the others, so that a flood on some
//     connections does not hold up another POS's request;
//   - a TLS handshake must finish within 30 s, and a request that has begun (its first byte has
//     come) must be complete within 60 s, else the connection is closed; a connection idle
//     between requests stays open as long as the POS keeps it;
//   - the bytes held in unfinished requests over all connections are capped (64 MiB): past it
//     the connection holding the most is closed;
//   - replies wait for their peer wherever they are: in our buffers, or in the kernel's send
//     queue (sent and not yet acknowledged by the peer, Io::kernel_unsent). The kernel's share
//     is measured after every 16 KiB that goes into it, while it is full, and at each look
//     below: not for each request of a POS that reads. No event says when the peer takes what
//     the kernel holds, so while it alone keeps a connection from being read again, it is
//     measured every 10 ms (comm_kernel_recheck_ms) until it has drained;
//   - replies waiting for their peer over all connections are capped (16 MiB): past it a
//     connection with replies of its own waiting is not read until they are gone. So peers that
//     read nothing make the kernel hold that much, and at most a pass of replies more each
//     (within the kernel's buffers of a connection, comm_listener.h);
//   - a connection whose replies wait and of which no byte went out (to the kernel, or from it
//     to the peer) for 30 s is closed. Such connections are looked at every 5 s, so it goes 30
//     to 35 s after the last byte went;
//   - the connections are capped (comm_connection_cap: half the descriptors the process may
//     open, at most 4096). A connection beyond the cap makes room by closing one with no
//     request in flight: the one idle the longest since its last request. Newcomers
//     (connections that have not sent a request yet, in their TLS handshake or after it) are
//     left alone while they hold at most their share of the cap (comm_newcomer_share, a
//     quarter); past it, or when no connection that has spoken may go, a newcomer goes: the
//     first come of those that have sent nothing at all (no byte of a TLS handshake either),
//     else the first come of all, whatever it has sent since (blank bytes between requests, and
//     bytes answered "Missing STX", are no request, and make no connection less idle either).
//     When every connection has a request in flight, the new connection is closed instead. So
//     a newcomer has the time of a quarter of the cap's accepts to send its first request,
//     whatever the others do as long as one that has spoken has no request in flight (else it
//     may go at the next accept), and once it has sent its first byte it outlives every
//     newcomer that has sent none: a flood that speaks makes room with its own oldest
//     connections, one that never speaks closes at most the share of those that have spoken
//     and then only its own, bare connects go before any handshake under way, and a request
//     under way is never cut off to make room. The listener takes new connections a batch at a
//     time (base::kAcceptsPerTurn) and serves the others between batches.
// Each of these closes is logged; the closes at the cap are also written for the operator
// (v_logging_operator), at most once a minute with a count of the others. The connection's
// requests in flight are then canceled as when the POS goes away.
//
// Reply sinks: the connection owns the sink of each request it has not yet answered; the
// dispatcher (and the transaction record after it) holds it weakly (v_conn_t). A sink answers
// once; when its connection goes, the sink is released and a late reply is skipped.
//
// Service event-loop thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/buffer.h"
#include "base/dict.h"
#include "base/event_loop.h"
#include "base/io.h"
#include "base/line_throttle.h"
#include "base/timer.h"
#include "service/core/http_message.h"
#include "service/core/txn.h"
#include "service/core/vocab.h"

class comm_conn_t;
class comm_reply_sink_t;

// Where parsed requests go.
class comm_dispatcher_t {
public:
  virtual ~comm_dispatcher_t() = default;
  // A request with at least one key (keys compared without regard to case). Answer it through
  // `sink`, now or later; keep the sink weakly across returns to the loop.
  virtual void process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) = 0;
  // The connection went away (its sinks are released right after): requests still running
  // for it are canceled.
  virtual void connection_gone(std::uint64_t conn_id) { (void)conn_id; }
};

// The reply sink of one request (the connection state of its request).
class comm_reply_sink_t final : public v_reply_sink_t, public std::enable_shared_from_this<comm_reply_sink_t> {
public:
  comm_reply_sink_t(comm_conn_t& conn, std::uint64_t conn_id, int framing, std::string identifier);
  ~comm_reply_sink_t() override;
  comm_reply_sink_t(const comm_reply_sink_t&) = delete;
  comm_reply_sink_t& operator=(const comm_reply_sink_t&) = delete;

  // comm_write_io_kvs / comm_write_io_csv: the reply in the request's framing; skipped when
  // the connection has gone or the request was answered already.
  void send_reply(const base::Dict& reply, const std::string* csv) override;

  int framing() const { return framing_; }
  const std::string& identifier() const { return identifier_; }
  // The connection it answers on; stays readable after the connection has gone.
  std::uint64_t conn_id() const { return conn_id_; }
  // Not yet answered, and the connection is still there.
  bool open() const { return conn_ != nullptr; }

private:
  friend class comm_conn_t;
  comm_conn_t* conn_;  // not owned; cleared when answered or when the connection goes
  std::uint64_t conn_id_;
  int framing_;
  std::string identifier_;
};

// The reply of comm_write_io_errcode: v_errorcode = the name of `code`, code = "DENY", and
// verbiage = `text` when it is not empty.
base::Dict comm_errcode_reply(v_errcode_t code, std::string_view text);
// comm_write_io_errcode: that reply through `sink`.
void comm_write_io_errcode(v_reply_sink_t& sink, v_errcode_t code, std::string_view text);

// The connection cap's ceiling: a shop's tills need a few dozen, the load of a thousand
// connections that benchmarks the port fits four times, and an idle TLS connection costs some
// 15 KiB, so that even a full house of idle connections holds some tens of MiB.
inline constexpr std::size_t comm_max_connections = 4096;
// The connections that an open-file limit of `open_file_limit` descriptors leaves room for: half
// of them, so that terminals, dial-ins, the payment server and the log keep the other half;
// at most comm_max_connections, at least 1.
std::size_t comm_connection_cap(std::uint64_t open_file_limit);
// The places at a cap of `max_connections` that newcomers keep before they give way to each
// other: a quarter, at least 1.
std::size_t comm_newcomer_share(std::size_t max_connections);

struct comm_conn_options_t {
  // A request (STX frame, or HTTP message with the blank bytes before it) larger than this is
  // refused and its connection closed.
  std::size_t max_request = std::size_t{1} << 20;
  // Requests of one connection handed on and not yet answered.
  std::size_t max_in_flight = 64;
  // Reply bytes of one connection that the peer has not taken yet (ours and the kernel's).
  std::size_t max_unsent = std::size_t{1} << 20;
  // From accept to the end of the TLS handshake.
  std::uint64_t handshake_ms = 30000;
  // From the first byte of a request to its last.
  std::uint64_t request_ms = 60000;
  // Bytes received and not yet made into requests, over all connections.
  std::size_t max_held_total = std::size_t{64} << 20;
  // Reply bytes that peers have not taken yet, over all connections: 16 of the peers that read
  // nothing at the per-connection bound.
  std::size_t max_unsent_total = std::size_t{16} << 20;
  // A connection whose replies wait and of which no byte went out for this long is closed: a
  // POS reads its replies within seconds, as the dial-in side expects of a terminal.
  std::uint64_t unsent_stall_ms = 30000;
  // Connections held at once (the service sets comm_connection_cap of its descriptor limit).
  std::size_t max_connections = comm_max_connections;
};

// How often a connection held back only by what the kernel still holds for its peer is measured
// again: a POS that reads its replies goes on within this.
inline constexpr std::uint64_t comm_kernel_recheck_ms = 10;

// The layer: owns the POS connections.
class comm_layer_t {
public:
  comm_layer_t(base::EventLoop& loop, comm_dispatcher_t& dispatcher, comm_conn_options_t options = {});
  // Destroys the connections still open, without telling the dispatcher (shutdown).
  ~comm_layer_t();
  comm_layer_t(const comm_layer_t&) = delete;
  comm_layer_t& operator=(const comm_layer_t&) = delete;

  // Takes a connection that is not attached yet (an accepted one, its TLS layer set) and
  // attaches it to the loop. It is destroyed once it disconnects or fails.
  void adopt(std::unique_ptr<base::Io> io);
  std::size_t connection_count() const { return conns_.size(); }
  // Shutdown: connections with no request in flight and nothing left to write close at once
  // (close_notify, then close), so that a POS that neither reads nor closes holds nothing up.
  void close_idle();
  // Bytes received over all connections and not yet made into requests.
  std::size_t held_bytes() const { return held_total_; }
  // Reply bytes not taken by their peers over all connections, ours and the kernel's, as last
  // counted (a connection counts again at each of its events and each look; bytes that go out
  // between them are counted late).
  std::size_t unsent_bytes() const { return unsent_total_; }

  base::EventLoop& loop() const { return *loop_; }
  comm_dispatcher_t& dispatcher() const { return *dispatcher_; }
  const comm_conn_options_t& options() const { return options_; }

private:
  friend class comm_conn_t;
  // The connection has closed: it is destroyed (it may be the caller; nothing of it may be
  // touched afterwards).
  void remove(std::uint64_t id);
  // A connection now holds `now` bytes instead of `before`. Past the cap, the connection
  // holding the most is closed (it may be the caller: false then, touch nothing of it).
  bool held_changed(std::uint64_t id, std::size_t before, std::size_t now);
  // At the cap: closes the connection that must make room, or answers false when none may go.
  bool make_room();
  comm_conn_t* first_unheard();
  comm_conn_t* longest_idle() const;
  // The connection took its first request, or went: it leaves the newcomers' lists.
  void not_newcomer(std::uint64_t id);
  // A line about a close at the cap, at most once a minute (with the count of those not told).
  void log_at_cap(const std::string& line);
  // The connection's replies may wait for its peer: it is looked at (comm_conn_t::look_at_unsent)
  // until they have all gone.
  void watch(std::uint64_t id);
  void look_at_waiting();
  // The connection is held back by replies the kernel alone still holds: it is measured again
  // every comm_kernel_recheck_ms until it is read again (comm_conn_t::recheck_kernel).
  void recheck_soon(std::uint64_t id);
  void recheck_held();

  base::EventLoop* loop_;
  comm_dispatcher_t* dispatcher_;
  comm_conn_options_t options_;
  std::uint64_t next_id_ = 1;
  std::size_t held_total_ = 0;
  std::size_t unsent_total_ = 0;
  base::LineThrottle cap_lines_;  // log_at_cap's lines
  std::unordered_map<std::uint64_t, std::unique_ptr<comm_conn_t>> conns_;
  // The newcomers in the order they came (by id), and those of them not yet seen to have sent a
  // byte (a connection leaves it once seen to have, see first_unheard).
  std::map<std::uint64_t, comm_conn_t*> newcomers_;
  std::map<std::uint64_t, comm_conn_t*> unheard_;
  std::vector<std::uint64_t> waiting_;  // watched connections, each once
  base::Timer looks_;                   // look_at_waiting, while some are watched
  std::vector<std::uint64_t> rechecks_;  // held back by the kernel's share alone, each once
  base::Timer rechecks_timer_;           // recheck_held, while there are some
};

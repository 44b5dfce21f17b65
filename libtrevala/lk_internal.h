// Inside of LK_conn and LK_trans, shared by lk_conn.cpp and lk_trans.cpp. Not part of the
// library's interface.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/dict.h"
#include "base/event_loop.h"
#include "base/io.h"
#include "base/resolver.h"
#include "base/timer.h"
#include "base/tls_context.h"
#include "libtrevala/kv_codec.h"
#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"
#include "libtrevala/reply_router.h"

struct LK_trans::Impl {
  enum class State {
    building,  // taking parameters
    queued,    // sent while the connection is not up: waits in the outbox
    written,   // on the wire, waiting for its answer
    done,      // answered
    failed,    // ended with 17 or 18
  };

  LK_trans* owner = nullptr;
  LK_conn::Impl* conn = nullptr;  // nullptr once the connection is destroyed
  std::uint64_t number = 0;       // the identifier it travels under
  State state = State::building;
  bool written = false;  // handed to the network once; stays set after it ends
  base::Dict request{true};
  std::string frame;  // the encoded request until it is written
  std::uint64_t deadline_s = 0;  // seconds from the send to the deadline
  std::uint64_t abandoned_ms = 0;  // the loop's time when it was given up at its deadline
  std::unique_ptr<base::Timer> deadline;
  std::any userdata;
  trevala::Response response;

  ~Impl();
  void wipe_request();
};

struct LK_conn::Impl {
  Impl(base::EventLoop& loop, LK_conn_callback callback, std::string host, std::uint16_t port);
  ~Impl();

  // Calls of the interface.
  bool connect();
  void disconnect();
  bool change_server(std::string host, std::uint16_t port);
  std::unique_ptr<LK_trans> new_trans();
  bool send(LK_trans::Impl& t);
  void forget(LK_trans::Impl& t);  // the transaction is being deleted

  // An event for the callback, delivered from a task in queue order. `trans` is a
  // transaction number (0: none); the event is dropped when that transaction is deleted
  // before delivery.
  void post(LK_event event, std::uint64_t trans, std::string error);
  void deliver();

  // The io's events, and what follows from them.
  void on_io(base::Io& io, base::IoEvent event);
  void on_connected();
  void on_read(base::Io& io);
  // The current connection has ended: its transactions end with `trans_event`, then
  // `conn_event` (nothing when it is 0) with the same text.
  void end_connection(LK_event trans_event, int conn_event, const std::string& text);
  // Ends the transactions written to the current connection (all of them, or only those
  // already on the wire) with `event`.
  void fail_in_flight(LK_event event, const std::string& text, bool include_queued);
  void fail(LK_trans::Impl& t, LK_event event, const std::string& text);
  // Closes the io gracefully in the background; no event of it reaches us any more.
  void retire_io();
  bool write_frame(LK_trans::Impl& t);
  void on_deadline(std::uint64_t number);
  void touch();  // traffic: the idle time starts again
  void on_idle();
  // A transaction the caller holds past its deadline, by less than kLateAnswerWindow, may still
  // get its late answer (19).
  bool late_answer_possible() const;
  std::shared_ptr<base::TlsContext> tls_context(std::string& error);
  std::string where() const;
  std::string refusal_hint() const;

  LK_conn* owner = nullptr;
  base::EventLoop& loop;
  std::shared_ptr<LK_conn_callback> callback;
  LK_iocreate_callback iocreate;
  std::string host;
  std::uint16_t port;

  base::TlsClientOptions tls_options;
  std::string key_file, cert_file;
  std::shared_ptr<base::TlsContext> tls_ctx;  // built at connect, dropped when settings change
  std::uint32_t idle_seconds = 0;
  std::uint64_t last_traffic_ms = 0;  // the loop's clock at the last traffic (touch)

  std::shared_ptr<base::Resolver> resolver;  // outlives the ios, which use it
  std::unique_ptr<base::Io> io;
  std::vector<std::unique_ptr<base::Io>> retired;  // closing gracefully
  LK_status status = LK_status::disconnected;
  bool cert_requested = false;     // this connection's server asked for a client certificate
  bool heard_from_server = false;  // it has sent us data
  base::Timer connect_timer;
  base::Timer idle_timer;
  base::Timer retire_timer;

  trevala::ReplyRouter replies{trevala::kMaxResponseFrame};
  std::deque<std::uint64_t> outbox;  // queued transactions, in send order
  std::unordered_map<std::uint64_t, LK_trans::Impl*> live;  // every transaction not deleted
  std::uint64_t next_number = 1;
  std::string error;

  struct Event {
    LK_event event;
    std::uint64_t trans;
    std::string error;
  };
  std::deque<Event> events;
  base::TaskId deliver_task = 0;
  // Expires when the connection is destroyed, so that deliver() notices a destroy made from
  // inside a callback.
  std::shared_ptr<char> alive = std::make_shared<char>();
};

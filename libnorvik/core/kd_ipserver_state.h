// Inside of the IP server, shared by its files; not part of the public interface. The records
// (a client per accepted connection, a server per device type, the state of the running
// server) and the helpers more than one file calls:
//   kd_ipserver.cpp            the state and registry, the server's life, inspection
//   kd_ipserver_log.cpp        lines for the operator, throttled by kind
//   kd_ipserver_listen.cpp     listeners (TCP or TLS) and the accept of a dial-in
//   kd_ipserver_bounds.cpp     what a connection may cost: refusal, room, deadlines, held bytes
//   kd_ipserver_waiting.cpp    the places of connections waiting to be identified, shared by peer
//   kd_ipserver_identify.cpp   identification by serial number, a terminal replacing itself
//   kd_ipserver_heartbeat.cpp  the heartbeat rounds that keep idle terminals alive
//   kd_ipserver_lend.cpp       lending connections to IPCLIENT devices and taking them back
// Every helper here expects the lock held unless it says otherwise.
#pragma once

#include "base/event_loop.h"
#include "base/io.h"
#include "base/line_throttle.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "base/timer.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ipserver.h"
#include "libnorvik/core/kd_ipserver_waiting.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One accepted connection. The IP-server device's io is the connection while the client holds
// it; while it is lent that io is empty, and `key` (the connection it was accepted with) still
// names it in the connection table.
struct KD_ipclient_t {
  std::uint64_t id = 0;
  std::optional<std::string> serial;  // set by identification
  base::Io* key = nullptr;
  std::unique_ptr<KD_dev_t> device;
  KD_dev_type_t type = KD_DEV_TYPE_NONE;
  std::string peer;     // "address:port" of the terminal, for the log
  std::string address;  // what its peer counts as for its share of the waiting places (KD_ipserver_share_of)
  bool busy = true;     // from accept until identified, and during a heartbeat
  bool moving = false;  // a task on the server's loop is taking the connection off it
  bool lent = false;    // an IPCLIENT device has the connection
  bool handshaken = false;  // the connection came up (TLS: its handshake ended)
  int unconnected_rounds = 0;  // heartbeat rounds seen before the connection came up
  std::uint64_t alive_ms = 0;  // server clock: last identified, heartbeat answered or given back
  // The lines telling that this serial number's live connection was replaced; handed on to the
  // connection that replaces this one.
  base::LineThrottle replaced_lines;
  std::unique_ptr<base::Timer> deadline;  // handshake, then identification; made on the loop

  ~KD_ipclient_t() {
    // Without a callback the device goes at once (or, inside one of its own callbacks, when that
    // returns) and its io with it.
    if (device) KD_destroy(std::move(device), nullptr, nullptr);
  }
  bool holds() const { return device && device->io != nullptr; }
};

// The kinds of line a peer can make the server write again and again.
enum class KD_ipserver_line_t {
  no_descriptors,   // refused: too few descriptors left
  address_share,    // refused: its address holds the most of the waiting places
  cooling,          // refused: its address lost a waiting place to make room a short while ago
  waiting_full,     // a waiting connection closed to make room
  held_waiting,     // closed: sent more than it may hold before identification
  held_idle,        // closed: sent more than it may hold while idle
  no_driver,        // closed: no driver to identify it with
  count_,
};

struct KD_ipserver_t {
  KD_dev_type_t type = KD_DEV_TYPE_NONE;
  std::map<std::string, KD_ipclient_t*> clients_by_serial;
  std::map<std::string, base::Io*> conns_by_serial;
  std::map<base::Io*, std::unique_ptr<KD_ipclient_t>> table;  // owns the clients
  KD_ipserver_waiting_t waiting;  // the clients not yet identified
  std::vector<std::unique_ptr<base::TcpServer>> listeners;
  std::array<base::LineThrottle, static_cast<std::size_t>(KD_ipserver_line_t::count_)> lines;
};

namespace kd::ipserver {

constexpr std::uint64_t kHeartbeatMs = 30000;

struct State {
  // Ends in the order the parts depend on one another: the thread, then what lives on the loop,
  // then the loop. (Reached with the thread still running only at exit without KD_deinit.)
  ~State() {
    loop->finish();
    thread.join();
    heartbeat.reset();
    doomed.clear();
    servers.clear();
    triggers.clear();
    loop.reset();
  }

  std::map<KD_dev_type_t, std::unique_ptr<KD_ipserver_t>> servers;
  std::multimap<std::uint64_t, base::Trigger*> triggers;  // client id -> waiting IPCLIENT devices
  std::unique_ptr<base::EventLoop> loop;
  std::unique_ptr<base::Timer> heartbeat;  // made and used on the loop's thread
  std::uint64_t heartbeat_ms = kHeartbeatMs;
  std::uint64_t next_id = 1;
  // Clients removed from another thread, destroyed by a task on the server's thread (or by
  // KD_ipserver_deinit once that thread has ended).
  std::vector<std::unique_ptr<KD_ipclient_t>> doomed;
  base::Thread thread;
};

// Guards g_state and everything in it (kd_ipserver.cpp).
extern std::mutex g_mutex;
extern std::unique_ptr<State> g_state;

using Lock = std::lock_guard<std::mutex>;

// ---- Registry (kd_ipserver.cpp) ----

bool on_server_thread(const State& st);
KD_ipserver_t* server_of(State& st, KD_dev_type_t type);
KD_ipclient_t* find_client(State& st, KD_dev_type_t type, base::Io* key, std::uint64_t id);
bool registered(State& st, const KD_ipclient_t* client);
void wake_waiters(State& st, std::uint64_t id);
// The server's loop watches the client's connection (attaching it when it is not attached).
void watch(KD_ipclient_t& c);
void remove_client(State& st, KD_ipserver_t& server, KD_ipclient_t* client);
void remove_key(State& st, KD_ipserver_t& server, base::Io* key);

// Runs fn on the server's thread and waits for it (never call with the lock held).
template <class Fn>
auto on_server(State& st, Fn fn) -> decltype(fn()) {
  if (on_server_thread(st)) return fn();
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  st.loop->post([done, fn]() mutable { done->set_value(fn()); });
  // A loop that is ending may drop the task: the caller then hears of a failure.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return R{};
  return result.get();
}

// ---- Lines (kd_ipserver_log.cpp) ----

void server_log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void throttled_log(base::LineThrottle& throttle, std::uint64_t now_ms, std::uint32_t level, const char* format,
                   ...) __attribute__((format(printf, 4, 5)));
base::LineThrottle& lines_of(KD_ipserver_t& server, KD_ipserver_line_t kind);

// ---- Bounds (kd_ipserver_bounds.cpp) ----

bool refused(State& st, KD_ipserver_t& server, const std::string& address, const std::string& peer);
void make_room(State& st, KD_ipserver_t& server);
void on_deadline(KD_dev_type_t type, base::Io* key, std::uint64_t id);  // takes the lock
void remove_for_holding(State& st, KD_ipserver_t& server, KD_ipclient_t* client);
void bound_reads(KD_ipclient_t& c);

// ---- Identification (kd_ipserver_identify.cpp) ----

// The handler of every connection the server's loop watches. Takes the lock.
void connection_event(KD_dev_type_t type, base::Io* key, std::uint64_t id, base::IoEvent event);

// ---- Heartbeat (kd_ipserver_heartbeat.cpp) ----

void heartbeat_round();  // takes the lock
void start_heartbeat_timer(State& st);

}  // namespace kd::ipserver

#include "libnorvik/core/kd_ipserver.h"

#include "base/tcp.h"
#include "base/thread.h"
#include "base/timer.h"
#include "base/tls_context.h"
#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ipserver_waiting.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>

// Lines of one kind are written once a minute at most; the next one written tells how many were
// held back meanwhile.
struct KD_ipserver_throttle_t {
  bool logged = false;
  std::uint64_t last_ms = 0;
  std::size_t quiet = 0;
};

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
  std::string address;  // the peer's address alone, whose share of the waiting places it takes
  bool busy = true;     // from accept until identified, and during a heartbeat
  bool moving = false;  // a task on the server's loop is taking the connection off it
  bool lent = false;    // an IPCLIENT device has the connection
  bool handshaken = false;  // the connection came up (TLS: its handshake ended)
  int unconnected_rounds = 0;  // heartbeat rounds seen before the connection came up
  std::uint64_t alive_ms = 0;  // server clock: last identified, heartbeat answered or given back
  // The lines telling that this serial number's live connection was replaced; handed on to the
  // connection that replaces this one.
  KD_ipserver_throttle_t replaced_lines;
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
  std::array<KD_ipserver_throttle_t, static_cast<std::size_t>(KD_ipserver_line_t::count_)> lines;
};

namespace {

constexpr std::uint64_t kHeartbeatMs = 30000;
constexpr std::uint64_t kDisconnectGraceMs = 5000;
constexpr std::uint64_t kLineEveryMs = 60000;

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
  std::minstd_rand random{std::random_device{}()};  // picks the waiting place that makes room
  // Clients removed from another thread, destroyed by a task on the server's thread (or by
  // KD_ipserver_deinit once that thread has ended).
  std::vector<std::unique_ptr<KD_ipclient_t>> doomed;
  base::Thread thread;
};

// Guards g_state and everything in it. Never destroyed, so that a borrower that gives a
// connection back after KD_deinit finds the server gone rather than a destroyed mutex.
std::mutex g_mutex;
std::unique_ptr<State> g_state;
std::atomic<KD_ipserver_log_fn> g_log{nullptr};
std::atomic<bool> g_manual_clock{false};

using Lock = std::lock_guard<std::mutex>;

void write_line(std::uint32_t level, const char* line) {
  if (KD_ipserver_log_fn fn = g_log.load()) {
    fn(level, line);
  } else if (level <= KD_LOG_WARN) {
    std::fprintf(stderr, "libnorvik: %s\n", line);
  }
}

void server_log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void server_log(std::uint32_t level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  write_line(level, line);
}

// Writes the line unless `throttle` wrote one less than a minute ago; a line written after some
// were held back ends with their count. A line held back costs no formatting.
void throttled_log(KD_ipserver_throttle_t& throttle, std::uint64_t now_ms, std::uint32_t level, const char* format,
                   ...) __attribute__((format(printf, 4, 5)));
void throttled_log(KD_ipserver_throttle_t& throttle, std::uint64_t now_ms, std::uint32_t level, const char* format,
                   ...) {
  if (throttle.logged && now_ms - throttle.last_ms < kLineEveryMs) {
    ++throttle.quiet;
    return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
  if (throttle.quiet > 0) {
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " (%zu more such lines held back)",
                  throttle.quiet);
  }
  throttle = {true, now_ms, 0};
  write_line(level, line);
}

// Lock held.
KD_ipserver_throttle_t& lines_of(KD_ipserver_t& server, KD_ipserver_line_t kind) {
  return server.lines[static_cast<std::size_t>(kind)];
}

std::string peer_of(const base::Io& io) {
  const std::string port = std::to_string(io.peer_port());
  return io.peer_is_ipv6() ? "[" + io.peer_address() + "]:" + port : io.peer_address() + ":" + port;
}

// How many more descriptors the process may open, at most: the soft RLIMIT_NOFILE less the
// lowest free descriptor. The kernel always hands out the lowest, so every one below it is in
// use; refusing dial-ins once it comes near the limit keeps the top of the range for others.
std::size_t descriptors_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return 0;
  ::close(probe);
  const auto lowest = static_cast<rlim_t>(probe);
  return limit.rlim_cur > lowest ? static_cast<std::size_t>(limit.rlim_cur - lowest) : 0;
}

bool on_server_thread(const State& st) { return st.loop->in_loop_thread(); }

KD_ipserver_t* server_of(State& st, KD_dev_type_t type) {
  const auto it = st.servers.find(type);
  return it == st.servers.end() ? nullptr : it->second.get();
}

// The client accepted with `key`, if it is still the one with `id`.
KD_ipclient_t* find_client(State& st, KD_dev_type_t type, base::Io* key, std::uint64_t id) {
  KD_ipserver_t* server = server_of(st, type);
  if (server == nullptr) return nullptr;
  const auto it = server->table.find(key);
  if (it == server->table.end() || it->second->id != id) return nullptr;
  return it->second.get();
}

bool registered(State& st, const KD_ipclient_t* client) {
  KD_ipserver_t* server = server_of(st, client->type);
  if (server == nullptr) return false;
  const auto it = server->table.find(client->key);
  return it != server->table.end() && it->second.get() == client;
}

// Signals and forgets every trigger waiting for the client.
void wake_waiters(State& st, std::uint64_t id) {
  const auto [first, last] = st.triggers.equal_range(id);
  for (auto it = first; it != last; ++it) it->second->signal();
  st.triggers.erase(first, last);
}

void connection_event(KD_dev_type_t type, base::Io* key, std::uint64_t id, base::IoEvent event);

void watch(KD_ipclient_t& c) {
  base::Io& io = *c.device->io;
  io.set_trace([dev = c.device.get()](base::TraceKind kind, std::span<const std::uint8_t> bytes) {
    KD_dev_log_io_trace(dev, static_cast<int>(kind), bytes);
  });
  base::IoHandler handler = [type = c.type, key = c.key, id = c.id](base::Io&, base::IoEvent event) {
    connection_event(type, key, id, event);
  };
  if (io.attached()) {
    io.set_handler(std::move(handler));
  } else {
    io.attach(*g_state->loop, std::move(handler));
  }
}

// Removes the client from the registry (lock held). Its record, device and held connection are
// destroyed on the server's thread, where they live: at once there, else by a task.
void remove_client(State& st, KD_ipserver_t& server, KD_ipclient_t* client) {
  const bool here = on_server_thread(st);
  if (here && client->holds()) client->device->io->detach();
  if (client->serial) {
    const std::string& sn = *client->serial;
    if (auto it = server.clients_by_serial.find(sn); it != server.clients_by_serial.end() && it->second == client) {
      server.clients_by_serial.erase(it);
    }
    if (auto it = server.conns_by_serial.find(sn); it != server.conns_by_serial.end() && it->second == client->key) {
      server.conns_by_serial.erase(it);
    }
  }
  const std::uint64_t id = client->id;
  server.waiting.remove(id);
  auto node = server.table.extract(client->key);
  if (!here && !node.empty()) {
    st.doomed.push_back(std::move(node.mapped()));
    st.loop->post([] {
      std::vector<std::unique_ptr<KD_ipclient_t>> gone;
      {
        Lock lock(g_mutex);
        if (g_state) gone.swap(g_state->doomed);
      }
    });
  }
  // Here the node's client goes when `node` does, after the waiters were woken.
  wake_waiters(st, id);
}

void remove_key(State& st, KD_ipserver_t& server, base::Io* key) {
  const auto it = server.table.find(key);
  if (it != server.table.end()) remove_client(st, server, it->second.get());
}

// ---- Bounds ----

// The handshake or the identification took too long.
void on_deadline(KD_dev_type_t type, base::Io* key, std::uint64_t id) {
  Lock lock(g_mutex);
  if (!g_state) return;
  KD_ipclient_t* client = find_client(*g_state, type, key, id);
  if (client == nullptr || client->serial) return;
  server_log(KD_LOG_INFO, "Dial-in connection from %s closed: %s within %llu ms", client->peer.c_str(),
             client->handshaken ? "not identified" : "no TLS handshake",
             static_cast<unsigned long long>(client->handshaken ? KD_IPSERVER_IDENTIFY_MS : KD_IPSERVER_HANDSHAKE_MS));
  remove_client(*g_state, *server_of(*g_state, type), client);
}

// The client sent more than it may make the server hold: it goes (lock held).
void remove_for_holding(State& st, KD_ipserver_t& server, KD_ipclient_t* client) {
  const bool idle = client->serial.has_value();
  throttled_log(lines_of(server, idle ? KD_ipserver_line_t::held_idle : KD_ipserver_line_t::held_waiting),
                st.loop->now_ms(), KD_LOG_WARN,
                "Dial-in connection from %s closed: it sent more than the %zu bytes it may have held %s",
                client->peer.c_str(), idle ? KD_IPSERVER_IDLE_HOLD : KD_IPSERVER_PENDING_HOLD,
                idle ? "while idle" : "before it was identified");
  remove_client(st, server, client);
}

// The client's device was sent more than it may hold (its messaging layer closed the connection).
void on_cut_off(KD_dev_type_t type, base::Io* key, std::uint64_t id) {
  Lock lock(g_mutex);
  if (!g_state) return;
  KD_ipclient_t* client = find_client(*g_state, type, key, id);
  if (client != nullptr) remove_for_holding(*g_state, *server_of(*g_state, type), client);
}

// What the client's device may hold of received data, and who hears of a peer that sends more.
void bound_reads(KD_ipclient_t& c) {
  KD_messaging_fan_t* fan = c.device->fan.get();
  if (fan == nullptr) return;
  fan->read_limit = c.serial ? KD_IPSERVER_IDLE_HOLD : KD_IPSERVER_PENDING_HOLD;
  fan->on_cut_off = [type = c.type, key = c.key, id = c.id](KD_dev_t*) { on_cut_off(type, key, id); };
}

// ---- Identification ----

bool alive(const State& st, const KD_ipclient_t& c) {
  return c.lent || st.loop->now_ms() - c.alive_ms < KD_IPSERVER_ALIVE_MS;
}

// `client` has identified as a terminal that already has a connection here: the new one takes its
// place. The old one is closed at once, or when its borrower gives it back; one that was still
// alive may be the real terminal losing its place to another, which the operator must hear of
// (once a minute at most per serial number, however often two peers take turns).
void replace(State& st, KD_ipserver_t& server, KD_ipclient_t& client, KD_ipclient_t* old) {
  const std::string& sn = *client.serial;
  const bool was_alive = alive(st, *old);
  // A lent connection is open on an IPCLIENT device, which may or may not run a request on it.
  const std::string state = old->lent ? "is lent to device IPCLIENT:" + sn + " (closed when given back)"
                            : was_alive ? "was alive"
                                        : "was silent";
  client.replaced_lines = old->replaced_lines;
  KD_ipserver_throttle_t unthrottled;
  throttled_log(was_alive ? client.replaced_lines : unthrottled, st.loop->now_ms(), was_alive ? KD_LOG_WARN : KD_LOG_INFO,
                "Terminal %s dialled in again from %s; it replaces the terminal's connection from %s, which %s",
                sn.c_str(), client.peer.c_str(), old->peer.c_str(), state.c_str());
  // Nothing would use a held one again, nor keep it alive with heartbeats.
  if (!old->lent) remove_client(st, server, old);
}

void on_identified(KD_result_t result, base::Dict& kvs, void* arg) {
  auto* client = static_cast<KD_ipclient_t*>(arg);
  Lock lock(g_mutex);
  State& st = *g_state;
  if (!registered(st, client)) return;
  KD_ipserver_t& server = *server_of(st, client->type);
  const std::string_view sn = kvs.get_or("serialnum", "");
  if (result != KD_RESULT_SUCCESS || sn.empty()) {
    remove_client(st, server, client);
    return;
  }
  client->serial = std::string(sn);
  client->deadline->stop();
  server.waiting.remove(client->id);
  client->alive_ms = st.loop->now_ms();
  bound_reads(*client);
  if (auto it = server.clients_by_serial.find(*client->serial);
      it != server.clients_by_serial.end() && it->second != client) {
    replace(st, server, *client, it->second);
  }
  server.clients_by_serial[*client->serial] = client;
  server.conns_by_serial[*client->serial] = client->key;
  client->busy = false;
}

void connection_event(KD_dev_type_t type, base::Io* key, std::uint64_t id, base::IoEvent event) {
  KD_ipclient_t* client = nullptr;
  {
    Lock lock(g_mutex);
    if (!g_state) return;
    State& st = *g_state;
    client = find_client(st, type, key, id);
    if (client == nullptr) return;
    switch (event) {
      case base::IoEvent::connected:
        // A connection given back arrives here connected again: it stays watched.
        if (!client->holds() || client->device->connected) return;
        client->device->io->detach();
        client->handshaken = true;
        client->deadline->start(KD_IPSERVER_IDENTIFY_MS);
        break;
      case base::IoEvent::read:
        // An idle terminal's bytes wait for its next borrower or heartbeat, up to a bound.
        if (client->holds() && client->device->io->read_data().size() > KD_IPSERVER_IDLE_HOLD) {
          remove_for_holding(st, *server_of(st, type), client);
        }
        return;
      case base::IoEvent::write_ready:
        return;
      default:
        remove_client(st, *server_of(st, type), client);
        return;
    }
  }
  // The open runs without the lock; it completes into on_identified only through a task. Only
  // this thread destroys clients, so `client` lives on meanwhile.
  std::string error;
  const KD_result_t answer = KD_open(client->device.get(), on_identified, client, &error);
  if (answer == KD_RESULT_SUCCESS) return;
  Lock lock(g_mutex);
  if (!g_state || !registered(*g_state, client)) return;
  if (answer == KD_RESULT_ALREADYOPEN) {
    client->busy = false;
  } else {
    remove_client(*g_state, *server_of(*g_state, type), client);
  }
}

// ---- Accept ----

// Whether a dial-in is refused before anything is spent on it (lock held): every waiting place
// is taken and its address holds the most of them, or too few descriptors are left. A refused
// connection is closed at once; it was never attached, so no TLS handshake ran and nothing
// lingers.
bool refused(State& st, KD_ipserver_t& server, const std::string& address, const std::string& peer) {
  const std::uint64_t now = st.loop->now_ms();
  if (server.waiting.refuses(address)) {
    throttled_log(lines_of(server, KD_ipserver_line_t::address_share), now, KD_LOG_WARN,
                  "Dial-in connection from %s refused: %zu dial-in connections wait to be identified, %zu of them "
                  "from its address, which no address has more of",
                  peer.c_str(), server.waiting.size(), server.waiting.held_by(address));
    return true;
  }
  const std::size_t left = descriptors_left();
  if (left < KD_IPSERVER_FD_RESERVE) {
    throttled_log(lines_of(server, KD_ipserver_line_t::no_descriptors), now, KD_LOG_WARN,
                  "Dial-in connection from %s refused: %zu descriptors left, %zu are kept for other connections",
                  peer.c_str(), left, KD_IPSERVER_FD_RESERVE);
    return true;
  }
  return false;
}

// Makes room for one more connection waiting to be identified (lock held): a place of the
// address holding the most goes.
void make_room(State& st, KD_ipserver_t& server) {
  while (server.waiting.full()) {
    const std::optional<std::uint64_t> id = server.waiting.victim(st.random);
    if (!id) return;
    const auto it = server.table.find(server.waiting.key_of(*id));
    if (it == server.table.end() || it->second->id != *id) {
      server.waiting.remove(*id);
      continue;
    }
    KD_ipclient_t* victim = it->second.get();
    throttled_log(lines_of(server, KD_ipserver_line_t::waiting_full), st.loop->now_ms(), KD_LOG_WARN,
                  "%zu dial-in connections wait to be identified: closing one from %s, whose address has %zu of them",
                  server.waiting.size(), victim->peer.c_str(), server.waiting.held_by(victim->address));
    remove_client(st, server, victim);
  }
}

void accept_one(KD_dev_type_t type, std::unique_ptr<base::Io> io) {
  std::string peer = peer_of(*io);
  std::string address = io->peer_address();
  {
    Lock lock(g_mutex);
    KD_ipserver_t* server = server_of(*g_state, type);
    if (server == nullptr || refused(*g_state, *server, address, peer)) return;
  }
  std::string error;
  auto device = KD_create(*g_state->loop, KD_CONN_IPCLIENT, type, "", nullptr, 0, &error);
  if (!device) {
    // No driver to identify the terminal with: the connection goes.
    Lock lock(g_mutex);
    if (KD_ipserver_t* server = server_of(*g_state, type)) {
      throttled_log(lines_of(*server, KD_ipserver_line_t::no_driver), g_state->loop->now_ms(), KD_LOG_ERROR,
                    "Dial-in connection from %s closed: %s", peer.c_str(), error.c_str());
    }
    return;
  }
  device->ipserver_device = true;
  auto client = std::make_unique<KD_ipclient_t>();
  client->key = io.get();
  client->type = type;
  client->peer = std::move(peer);
  client->address = address;
  device->io = std::move(io);
  client->device = std::move(device);

  Lock lock(g_mutex);
  State& st = *g_state;
  KD_ipserver_t* server = server_of(st, type);
  if (server == nullptr) return;
  make_room(st, *server);
  client->id = st.next_id++;
  KD_ipclient_t& c = *client;
  c.deadline = std::make_unique<base::Timer>(*st.loop, [type, key = c.key, id = c.id] { on_deadline(type, key, id); });
  c.deadline->start(KD_IPSERVER_HANDSHAKE_MS);
  bound_reads(c);
  server->waiting.add(c.id, c.key, std::move(address));
  server->table[c.key] = std::move(client);
  watch(c);
}

void listener_event(KD_dev_type_t type, base::TcpServer& listener, base::IoEvent event) {
  if (event == base::IoEvent::read) {
    while (auto io = listener.accept()) accept_one(type, std::move(io));
    return;
  }
  if (event != base::IoEvent::disconnected && event != base::IoEvent::error &&
      event != base::IoEvent::connect_error) {
    return;
  }
  // The listener is done: it goes, from a task (not inside its own handler).
  base::TcpServer* gone = &listener;
  g_state->loop->post([type, gone] {
    Lock lock(g_mutex);
    if (!g_state) return;
    KD_ipserver_t* server = server_of(*g_state, type);
    if (server == nullptr) return;
    std::erase_if(server->listeners, [gone](const auto& l) { return l.get() == gone; });
  });
}

// ---- Heartbeat ----

void on_heartbeat_done(KD_result_t result, base::Dict&, void* arg) {
  auto* client = static_cast<KD_ipclient_t*>(arg);
  Lock lock(g_mutex);
  State& st = *g_state;
  if (!registered(st, client)) return;
  if (result != KD_RESULT_SUCCESS || !client->holds()) {
    remove_client(st, *server_of(st, client->type), client);
    return;
  }
  client->busy = false;
  client->alive_ms = st.loop->now_ms();
  watch(*client);
  wake_waiters(st, client->id);
}

// A connection whose TLS handshake never ends never reaches identification, whose flow would
// time out: it goes at the second heartbeat round it is seen in.
void remove_unconnected(State& st, KD_ipserver_t& server) {
  std::vector<KD_ipclient_t*> stale;
  for (auto& [key, client] : server.table) {
    const KD_dev_t& dev = *client->device;
    if (client->serial || dev.connected || dev.op_running) continue;
    if (++client->unconnected_rounds >= 2) stale.push_back(client.get());
  }
  for (KD_ipclient_t* client : stale) remove_client(st, server, client);
}

void heartbeat_round() {
  Lock lock(g_mutex);
  State& st = *g_state;
  for (auto& [type, server] : st.servers) {
    remove_unconnected(st, *server);
    std::vector<KD_ipclient_t*> failed;
    for (auto& [sn, client] : server->clients_by_serial) {
      if (!client->holds() || client->busy || client->moving) continue;
      client->busy = true;
      KD_dev_t* dev = client->device.get();
      base::IoHandler handler = [dev](base::Io&, base::IoEvent event) { kd::on_io_event(dev, event); };
      if (dev->io->attached()) {
        dev->io->set_handler(std::move(handler));
      } else {
        dev->io->attach(*st.loop, std::move(handler));
      }
      // Completes only through a task, so on_heartbeat_done never runs inside this lock.
      if (KD_dev_heartbeat(dev, on_heartbeat_done, client) != KD_RESULT_SUCCESS) failed.push_back(client);
    }
    for (KD_ipclient_t* client : failed) remove_client(st, *server, client);
  }
}

void start_heartbeat_timer(State& st) {
  if (!st.heartbeat) {
    st.heartbeat = std::make_unique<base::Timer>(*st.loop, [] { heartbeat_round(); });
  }
  if (st.heartbeat_ms == 0) {
    st.heartbeat->stop();
  } else {
    st.heartbeat->start_periodic(st.heartbeat_ms);
  }
}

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

// ---- Lending ----

// Lock held. `moved` tells the caller that a move off the server's loop was queued.
KD_result_t get_io_int(State& st, KD_dev_type_t type, std::string_view serial, std::unique_ptr<base::Io>& out,
                       bool* moved) {
  KD_ipserver_t* server = server_of(st, type);
  if (server == nullptr) return KD_RESULT_NOTFOUND;
  const auto it = server->clients_by_serial.find(std::string(serial));
  if (it == server->clients_by_serial.end()) return KD_RESULT_NOTFOUND;
  KD_ipclient_t* client = it->second;
  if (!client->holds()) return KD_RESULT_NOTFOUND;
  if (client->busy || client->moving) return KD_RESULT_OPRUNNING;
  base::Io& io = *client->device->io;
  if (io.attached()) {
    if (!on_server_thread(st)) {
      // Only the server's thread may take the connection off its loop.
      client->moving = true;
      if (moved != nullptr) *moved = true;
      st.loop->post([type, key = client->key, id = client->id] {
        Lock lock(g_mutex);
        if (!g_state) return;
        KD_ipclient_t* c = find_client(*g_state, type, key, id);
        if (c == nullptr) return;
        c->moving = false;
        if (c->holds()) c->device->io->detach();
        wake_waiters(*g_state, id);
      });
      return KD_RESULT_OPRUNNING;
    }
    io.detach();
  }
  out = std::move(client->device->io);
  client->lent = true;
  out->set_trace(nullptr);
  KD_dev_logging_cancel_console(client->device.get());
  return KD_RESULT_SUCCESS;
}

std::optional<base::NetFamily> family_of(int net_type) {
  switch (net_type) {
    case 1:
      return base::NetFamily::any;
    case 4:
      return base::NetFamily::ipv4;
    case 6:
      return base::NetFamily::ipv6;
    default:
      return std::nullopt;
  }
}

int start_int(KD_dev_type_t type, std::uint16_t port, int net_type, std::string_view key_file,
              std::string_view cert_file, std::string_view ca_dir, std::string* error) {
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return 0;
  };
  if ((KD_supported_conns(type) & KD_CONN_IPCLIENT) == 0) {
    return fail(std::string(KD_dev_type_to_str(type)) + " does not support IP Client connections");
  }
  {
    Lock lock(g_mutex);
    if (!g_state || server_of(*g_state, type) == nullptr) {
      return fail("Internal failure: IP Server not initialized for this type");
    }
  }
  std::string why;
  const auto family = family_of(net_type);
  auto listener = family ? base::TcpServer::listen(port, {}, *family, why) : nullptr;
  if (!listener) return fail("Failed to bind to network");
  if (!key_file.empty() && !cert_file.empty()) {
    auto context = base::TlsContext::server(std::string(key_file), std::string(cert_file), "", why);
    if (!context) return fail("Could not load cert and key files");
    if (listener->set_tls(context) != base::IoResult::ok) {
      return fail("Failed to initialize TLS: " + listener->error());
    }
    if (!ca_dir.empty()) {
      // OpenSSL takes a folder it cannot read without complaint and finds nothing in it later.
      struct stat info {};
      const std::string dir(ca_dir);
      if (::stat(dir.c_str(), &info) != 0) return fail("Failed to set CA trust dir: " + std::string(std::strerror(errno)));
      if (!S_ISDIR(info.st_mode)) return fail("Failed to set CA trust dir: " + std::string(std::strerror(ENOTDIR)));
      if (!context->set_ca_dir(dir, why)) return fail("Failed to set CA trust dir: " + why);
    }
  }
  base::TcpServer* raw = listener.get();
  State* st = nullptr;
  {
    Lock lock(g_mutex);
    st = g_state.get();
    if (st == nullptr) return fail("Internal failure: IP Server not initialized for this type");
  }
  const bool added = on_server(*st, [raw, type] {
    return raw->attach(*g_state->loop, [type](base::TcpServer& l, base::IoEvent event) {
      listener_event(type, l, event);
    }) == base::IoResult::ok;
  });
  if (!added) return fail("Failed to add start listening on network");
  Lock lock(g_mutex);
  if (!g_state) return 0;
  server_of(*g_state, type)->listeners.push_back(std::move(listener));
  return 1;
}

}  // namespace

// ---- Life ----

void KD_ipserver_init() {
  Lock lock(g_mutex);
  if (g_state) return;
  auto st = std::make_unique<State>();
  auto rba = std::make_unique<KD_ipserver_t>();
  rba->type = KD_DEV_TYPE_INGENICO_RBA;
  st->servers[rba->type] = std::move(rba);
  st->loop = std::make_unique<base::EventLoop>(g_manual_clock ? base::ClockMode::manual : base::ClockMode::real);
  State* raw = st.get();
  st->loop->post([raw] {
    Lock inner(g_mutex);
    start_heartbeat_timer(*raw);
  });
  st->thread = base::Thread("kd-ipserver", [loop = st->loop.get()] { loop->run(); });
  g_state = std::move(st);
}

void KD_ipserver_deinit() {
  State* st = nullptr;
  {
    Lock lock(g_mutex);
    st = g_state.get();
  }
  if (st == nullptr) return;
  st->loop->finish_with_disconnect(kDisconnectGraceMs);
  st->thread.join();
  std::unique_ptr<State> doomed;
  {
    Lock lock(g_mutex);
    doomed = std::move(g_state);
  }
  // The loop has stopped and nobody reaches the registry any more: it goes on this thread.
  doomed.reset();
}

// ---- Listeners ----

int KD_ipserver_start(KD_dev_type_t type, std::uint16_t port, int net_type, std::string* error) {
  return start_int(type, port, net_type, {}, {}, {}, error);
}

int KD_ipserver_tls_start(KD_dev_type_t type, std::uint16_t port, int net_type, std::string_view key_file,
                          std::string_view cert_file, std::string_view ca_dir, std::string* error) {
  auto fail = [&](const char* text) {
    if (error != nullptr) *error = text;
    return 0;
  };
  if (key_file.empty()) return fail("Key cannot be empty");
  if (cert_file.empty()) return fail("Cert cannot be empty");
  return start_int(type, port, net_type, key_file, cert_file, ca_dir, error);
}

// ---- Lending ----

KD_result_t KD_ipserver_get_io_wait(KD_dev_type_t type, std::string_view serial, base::Trigger* trigger,
                                    std::unique_ptr<base::Io>& out) {
  Lock lock(g_mutex);
  if (!g_state) return KD_RESULT_NOTFOUND;
  State& st = *g_state;
  const KD_result_t r = get_io_int(st, type, serial, out, nullptr);
  if (r == KD_RESULT_OPRUNNING && trigger != nullptr) {
    KD_ipclient_t* client = server_of(st, type)->clients_by_serial.at(std::string(serial));
    const auto [first, last] = st.triggers.equal_range(client->id);
    bool listed = false;
    for (auto it = first; it != last; ++it) listed = listed || it->second == trigger;
    if (!listed) st.triggers.emplace(client->id, trigger);
  }
  return r;
}

void KD_ipserver_forget_trigger(base::Trigger* trigger) {
  Lock lock(g_mutex);
  if (!g_state) return;
  std::erase_if(g_state->triggers, [trigger](const auto& e) { return e.second == trigger; });
}

std::unique_ptr<base::Io> KD_ipserver_get_io(KD_dev_type_t type, std::string_view serial) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    State* st = nullptr;
    {
      Lock lock(g_mutex);
      if (!g_state) return nullptr;
      std::unique_ptr<base::Io> out;
      bool moved = false;
      if (get_io_int(*g_state, type, serial, out, &moved) == KD_RESULT_SUCCESS) return out;
      if (!moved) return nullptr;
      st = g_state.get();
    }
    // Tasks run in order: once this one ran, so has the move.
    on_server(*st, [] { return true; });
  }
  return nullptr;
}

void KD_ipserver_set_io(KD_dev_type_t type, std::string_view serial, std::unique_ptr<base::Io> io) {
  if (!io) return;
  std::unique_ptr<base::Io> doomed;  // destroyed after the lock is released
  Lock lock(g_mutex);
  KD_ipserver_t* server = g_state ? server_of(*g_state, type) : nullptr;
  if (server == nullptr) {
    doomed = std::move(io);
    return;
  }
  State& st = *g_state;
  base::Io* key = io.get();
  const std::string sn(serial);
  const auto it = server->clients_by_serial.find(sn);
  const bool has_client = it != server->clients_by_serial.end();
  if (has_client && it->second->key == key && !it->second->holds()) {
    // Back to its client: watched by the server's loop again.
    KD_ipclient_t* client = it->second;
    client->device->io = std::move(io);
    client->lent = false;
    client->alive_ms = st.loop->now_ms();
    if (on_server_thread(st)) {
      watch(*client);
    } else {
      st.loop->post([type, key, id = client->id] {
        Lock inner(g_mutex);
        if (!g_state) return;
        KD_ipclient_t* c = find_client(*g_state, type, key, id);
        if (c != nullptr && c->holds() && !c->device->io->attached()) watch(*c);
      });
    }
    return;
  }
  // The terminal dialled in again meanwhile, or its client is gone: the returned connection is
  // closed and nothing of it stays behind.
  remove_key(st, *server, key);
  if (!has_client) {
    if (auto c = server->conns_by_serial.find(sn); c != server->conns_by_serial.end()) {
      base::Io* named = c->second;
      server->conns_by_serial.erase(c);
      remove_key(st, *server, named);
    }
  }
  doomed = std::move(io);
}

void KD_ipserver_io_destroy(KD_dev_type_t type, std::unique_ptr<base::Io> io) {
  if (!io) return;
  std::unique_ptr<base::Io> doomed = std::move(io);
  Lock lock(g_mutex);
  KD_ipserver_t* server = g_state ? server_of(*g_state, type) : nullptr;
  if (server != nullptr) remove_key(*g_state, *server, doomed.get());
}

// ---- Inspection and tests ----

KD_ipserver_counts_t KD_ipserver_counts() {
  KD_ipserver_counts_t counts;
  Lock lock(g_mutex);
  if (!g_state) return counts;
  for (const auto& [type, server] : g_state->servers) {
    counts.clients += server->table.size();
    counts.serials += server->clients_by_serial.size();
    counts.conns_by_serial += server->conns_by_serial.size();
    for (const auto& [key, client] : server->table) {
      counts.lent += client->lent ? 1 : 0;
      counts.busy += client->busy ? 1 : 0;
    }
    counts.pending += server->waiting.size();
  }
  counts.triggers = g_state->triggers.size();
  return counts;
}

std::vector<std::uint16_t> KD_ipserver_ports(KD_dev_type_t type) {
  std::vector<std::uint16_t> ports;
  Lock lock(g_mutex);
  KD_ipserver_t* server = g_state ? server_of(*g_state, type) : nullptr;
  if (server == nullptr) return ports;
  for (const auto& l : server->listeners) ports.push_back(l->port());
  return ports;
}

void KD_ipserver_set_heartbeat_ms(std::uint64_t ms) {
  Lock lock(g_mutex);
  if (!g_state) return;
  g_state->heartbeat_ms = ms;
  g_state->loop->post([] {
    Lock inner(g_mutex);
    if (g_state) start_heartbeat_timer(*g_state);
  });
}

void KD_ipserver_heartbeat_now() {
  Lock lock(g_mutex);
  if (g_state) g_state->loop->post([] { heartbeat_round(); });
}

base::EventLoop* KD_ipserver_loop() {
  Lock lock(g_mutex);
  return g_state ? g_state->loop.get() : nullptr;
}

std::size_t KD_ipserver_held_bytes() {
  State* st = nullptr;
  {
    Lock lock(g_mutex);
    st = g_state.get();
  }
  if (st == nullptr) return 0;
  return on_server(*st, [] {
    std::size_t held = 0;
    Lock lock(g_mutex);
    if (!g_state) return held;
    for (const auto& [type, server] : g_state->servers) {
      for (const auto& [key, client] : server->table) {
        if (!client->holds()) continue;
        const base::Io& io = *client->device->io;
        held += io.read_data().size() + io.write_pending() + KD_messaging_fan_held(client->device.get());
      }
    }
    return held;
  });
}

void KD_ipserver_set_log(KD_ipserver_log_fn fn) { g_log = fn; }

void KD_ipserver_use_manual_clock(bool manual) { g_manual_clock = manual; }

void KD_ipserver_advance(std::uint64_t ms) {
  State* st = nullptr;
  {
    Lock lock(g_mutex);
    st = g_state.get();
  }
  if (st == nullptr) return;
  on_server(*st, [loop = st->loop.get(), ms] {
    loop->advance(ms);
    return true;
  });
}

// The IP server's state and the registry of its clients, the server's life (KD_ipserver_init,
// KD_ipserver_deinit) and what tests and callers may inspect. The rest of the server is in the
// files kd_ipserver_state.h lists.
#include "libnorvik/core/kd_ipserver.h"

#include "libnorvik/core/kd_ipserver_state.h"
#include "libnorvik/core/kd_messaging.h"

#include <atomic>

namespace kd::ipserver {

namespace {

constexpr std::uint64_t kDisconnectGraceMs = 5000;

std::atomic<bool> g_manual_clock{false};

}  // namespace

// Guards g_state and everything in it. Never destroyed, so that a borrower that gives a
// connection back after KD_deinit finds the server gone rather than a destroyed mutex.
std::mutex g_mutex;
std::unique_ptr<State> g_state;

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

}  // namespace kd::ipserver

using namespace kd::ipserver;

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

// Lending: an IPCLIENT device borrows the connection of its terminal while it is open and gives
// it back on close. Only the server's thread takes a connection off the server's loop; a borrower
// on another thread waits for that move on a trigger of its own loop.
#include "libnorvik/core/kd_ipserver.h"

#include "libnorvik/core/kd_ipserver_state.h"

namespace kd::ipserver {

namespace {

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

}  // namespace

}  // namespace kd::ipserver

using namespace kd::ipserver;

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

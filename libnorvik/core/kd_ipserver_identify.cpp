// Identification: once a connection is up (TLS: its handshake ended), the IP-server device runs
// the driver's open flow, which asks the terminal for its serial number. An identified client is
// listed under that number; a terminal that dials in again replaces its earlier connection.
#include "libnorvik/core/kd_ipserver_state.h"

namespace kd::ipserver {

namespace {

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
  const std::string line = "Terminal " + sn + " dialled in again from " + client.peer +
                           "; it replaces the terminal's connection from " + old->peer + ", which " + state;
  if (was_alive) {
    throttled_log(client.replaced_lines, st.loop->now_ms(), KD_LOG_WARN, "%s", line.c_str());
  } else {
    server_log(KD_LOG_INFO, "%s", line.c_str());
  }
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

}  // namespace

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

}  // namespace kd::ipserver

// The heartbeat: every period the server's loop runs the driver's heartbeat on each identified
// terminal it holds (not on one lent, busy or moving), which keeps the connection alive and
// shows it is. A connection that fails it goes, and so does one that never came up.
#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_ipserver_state.h"
#include "libnorvik/core/kd_ops.h"

namespace kd::ipserver {

namespace {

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

}  // namespace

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

}  // namespace kd::ipserver

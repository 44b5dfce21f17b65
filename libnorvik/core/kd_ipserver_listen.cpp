// Listeners, plain TCP or TLS, and the accept of a dial-in: a connection that is not refused gets
// a client record and an IP-server device, a deadline for its TLS handshake and a waiting place,
// and is watched by the server's loop.
#include "libnorvik/core/kd_ipserver.h"

#include "base/tls_context.h"
#include "libnorvik/core/kd_ipserver_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kd::ipserver {

namespace {

// Runs on the server's loop for each accepted connection. The lock is taken twice, first to refuse
// and then to register, and the device is created between them without it. A refused or
// unregistered connection is destroyed when `io` goes out of scope; it was never attached, so no
// TLS handshake ran.
void accept_one(KD_dev_type_t type, std::unique_ptr<base::Io> io) {
  std::string peer = io->peer_text();
  // The waiting places and the cooling are counted under this share of the peer's address, not
  // under the full peer text.
  std::string address = KD_ipserver_share_of(io->peer_address());
  {
    Lock lock(g_mutex);
    KD_ipserver_t* server = server_of(*g_state, type);
    if (server == nullptr || refused(*g_state, *server, address, peer)) return;
  }
  std::string error;
  // The device gets an empty connection text, since the serial number is only learnt at
  // identification.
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
  // The raw Io pointer stays the client's table key even after the Io moves into the device and is
  // later lent out.
  client->key = io.get();
  client->type = type;
  client->peer = std::move(peer);
  client->address = address;
  device->io = std::move(io);
  client->device = std::move(device);

  Lock lock(g_mutex);
  State& st = *g_state;
  KD_ipserver_t* server = server_of(st, type);
  // The server may have gone while the lock was released; returning then destroys the client
  // together with its device and connection.
  if (server == nullptr) return;
  // Room is made before the new client is added, so it cannot be the one chosen to close.
  make_room(st, *server);
  // The id separates this record from a later one that reuses the same Io address. Timers and
  // tasks capture type, key and id, and find_client matches all three.
  client->id = st.next_id++;
  KD_ipclient_t& c = *client;
  c.deadline = std::make_unique<base::Timer>(*st.loop, [type, key = c.key, id = c.id] { on_deadline(type, key, id); });
  // When the connection comes up, connection_event restarts this timer with
  // KD_IPSERVER_IDENTIFY_MS.
  c.deadline->start(KD_IPSERVER_HANDSHAKE_MS);
  bound_reads(c);
  server->waiting.add(c.id, c.key, std::move(address));
  server->table[c.key] = std::move(client);
  // Watching starts last, so the first event already finds the record in the table.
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

// Any net type other than 1, 4 or 6 makes the start fail with "Failed to bind to network".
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
  if (!family) return fail("Failed to bind to network");
  auto listener = base::TcpServer::listen(port, {}, *family, why);
  if (!listener) return fail("Failed to bind to network: " + why);
  // TLS is set up only when both files are given; the plain start passes empty ones.
  if (!key_file.empty() && !cert_file.empty()) {
    auto context = base::TlsContext::server(std::string(key_file), std::string(cert_file), "", why);
    if (!context) return fail("Could not load cert and key files: " + why);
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
  // The listener is attached on the server's thread, since an io is attached only on the thread of
  // its loop. on_server hands back the task's result.
  const bool added = on_server(*st, [raw, type] {
    return raw->attach(*g_state->loop, [type](base::TcpServer& l, base::IoEvent event) {
      listener_event(type, l, event);
    }) == base::IoResult::ok;
  });
  if (!added) return fail("Failed to add start listening on network");
  // The listener is listed only after a successful attach. If the server ended meanwhile, it is
  // destroyed on return.
  Lock lock(g_mutex);
  if (!g_state) return 0;
  server_of(*g_state, type)->listeners.push_back(std::move(listener));
  return 1;
}

}  // namespace

}  // namespace kd::ipserver

using namespace kd::ipserver;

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
  // Without these checks, start_int would quietly start a plain TCP listener when either file is
  // empty.
  if (key_file.empty()) return fail("Key cannot be empty");
  if (cert_file.empty()) return fail("Cert cannot be empty");
  return start_int(type, port, net_type, key_file, cert_file, ca_dir, error);
}

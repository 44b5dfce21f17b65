#include "service/core/comm_listener.h"

#include <unistd.h>

#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "service/core/logging.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/startup.h"

bool comm_local_only(const std::string* localonly, const std::string* sharedsecret) {
  const bool local = localonly ? !base::is_false(*localonly) : true;
  return local || sharedsecret == nullptr || sharedsecret->empty();
}

comm_listen_settings_t comm_listen_settings() {
  comm_listen_settings_t s;
  s.port = v_vantrel_port();
  const std::string* localonly = v_settings_get_value_key(V_KEY_VANTREL_LOCALONLY);
  if (localonly && !base::is_true(*localonly) && !base::is_false(*localonly)) {
    v_logging_log(V_LOG_WARNING, nullptr, 0, V_LOGID_SYS,
                  "Settings: vantrel/localonly '%s' is neither true nor false; listening on loopback only",
                  localonly->c_str());
  }
  s.local_only = comm_local_only(localonly, v_settings_get_value_key(V_KEY_VANTREL_SHAREDSECRET));
  if (s.local_only && localonly && base::is_false(*localonly)) {
    // Whoever set it meant a POS on another machine, which would only ever see "connection
    // refused": the operator learns why.
    auto name = [](int id) { return std::string(v_settings_get_key_name(id).value_or("")); };
    v_logging_operator(V_LOG_WARNING,
                       "POS port listens on loopback only: %s is false, but %s is not set (a POS on another machine "
                       "needs both)",
                       name(V_KEY_VANTREL_LOCALONLY).c_str(), name(V_KEY_VANTREL_SHAREDSECRET).c_str());
  }
  if (const std::string* cadir = v_settings_get_value_key(V_KEY_VANTREL_SSL_CADIR)) s.ssl_cadir = *cadir;
  s.cert = comm_cert_settings();
  return s;
}

comm_listener_t::comm_listener_t(base::EventLoop& loop, comm_layer_t& layer) : layer_(layer), tasks_(loop) {}

comm_listener_t::~comm_listener_t() {
  server_.reset();
  sctx_.reset();
}

std::unique_ptr<comm_listener_t> comm_listener_t::start(base::EventLoop& loop, comm_layer_t& layer,
                                                        const comm_listen_settings_t& s, std::string& error) {
  std::unique_ptr<comm_listener_t> l(new comm_listener_t(loop, layer));
  const auto port = static_cast<std::uint16_t>(s.port);

  // One server on both families, IPv6 first: the port is served on both or not at all, since
  // another program holding it on one address would answer the POS there (and take its
  // passwords unless the POS checks the certificate). Only a family the machine lacks is left
  // out; a port of the kernel's choosing (tests) is the same on both.
  std::string why;
  const std::vector<std::string> addresses =
      s.local_only ? std::vector<std::string>{"::1", "127.0.0.1"} : std::vector<std::string>{"::", "0.0.0.0"};
  l->server_ = base::TcpServer::listen(port, addresses, base::NetFamily::any, why);
  if (!l->server_) {
    error = "Failed to bind to network: " + why;
    return nullptr;
  }
  l->port_ = l->server_->port();

  if (!comm_cert_resolve(s.cert, l->files_, error)) return nullptr;

  // The server context brings the cipher policy the device servers share.
  l->sctx_ = base::TlsContext::server(l->files_.key, l->files_.cert, {}, why);
  if (!l->sctx_) {
    error = "Could not load cert and key files: " + why;
    return nullptr;
  }
  // OpenSSL takes any name as a CA folder and looks into it only when a client certificate
  // comes: a folder we cannot search is refused here, at start-up.
  if (!s.ssl_cadir.empty()) {
    if (!base::is_dir(s.ssl_cadir) || ::access(s.ssl_cadir.c_str(), R_OK | X_OK) != 0) {
      error = "Could not load ca files: '" + s.ssl_cadir + "' is not a folder that can be read";
      return nullptr;
    }
    if (!l->sctx_->set_ca_dir(s.ssl_cadir, why)) {
      error = "Could not load ca files: " + why;
      return nullptr;
    }
  }

  if (l->server_->set_tls(l->sctx_) != base::IoResult::ok) {
    // Named for each family the server listens on, as it failed for all of them.
    const std::string& e = l->server_->error();
    const bool v6 = l->listening_ipv6();
    const bool v4 = l->listening_ipv4();
    error = "Failed to initialize TLS for " + (v6 ? "ipv6: " + e : std::string()) + (v6 && v4 ? ", and " : "") +
            (v4 ? "ipv4: " + e : std::string());
    return nullptr;
  }

  if (s.defer_accept_s > 0) l->server_->set_defer_accept(s.defer_accept_s);
  l->server_->set_send_buffer(comm_send_buffer);
  l->server_->set_receive_buffer(comm_receive_buffer);

  comm_listener_t* self = l.get();
  auto handler = [self](base::TcpServer& server, base::IoEvent ev) { self->comm_listen_callback(server, ev); };
  if (l->server_->attach(loop, handler) != base::IoResult::ok) {
    error = "Failed to add start listening on network";
    return nullptr;
  }
  return l;
}

void comm_listener_t::comm_listen_callback(base::TcpServer& server, base::IoEvent event) {
  if (event == base::IoEvent::read) {
    // A batch at most (base::kAcceptsPerTurn): the rest are announced again once the loop has
    // served the connections already there, so a flood of connects cannot keep it here.
    while (std::unique_ptr<base::Io> io = server.accept()) {
      io->set_trace(v_logging_io_trace);
      layer_.adopt(std::move(io));
    }
    if (!server.error().empty()) {
      v_logging_log(V_LOG_ERROR, this, 0, V_LOGID_CONN, "Client connection FAILURE: %s", server.error().c_str());
    }
    return;
  }
  // Closed by a finish-with-disconnect, or failed: the listener goes, after its handler.
  base::TcpServer* gone = &server;
  tasks_.queue([this, gone] {
    if (server_.get() == gone) server_.reset();
  });
}

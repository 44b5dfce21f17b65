#include "service/core/comm_listener.h"

#include <unistd.h>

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
  if (const std::string* cadir = v_settings_get_value_key(V_KEY_VANTREL_SSL_CADIR)) s.ssl_cadir = *cadir;
  s.cert = comm_cert_settings();
  return s;
}

namespace {

// How often a port of the kernel's choosing (tests) is chosen again when the other family has
// it taken.
constexpr int kPortChoices = 16;

}  // namespace

comm_listener_t::comm_listener_t(base::EventLoop& loop, comm_layer_t& layer) : layer_(layer), tasks_(loop) {}

comm_listener_t::~comm_listener_t() {
  sioipv6_.reset();
  sioipv4_.reset();
  sctx_.reset();
}

std::unique_ptr<comm_listener_t> comm_listener_t::start(base::EventLoop& loop, comm_layer_t& layer,
                                                        const comm_listen_settings_t& s, std::string& error) {
  std::unique_ptr<comm_listener_t> l(new comm_listener_t(loop, layer));
  const auto port = static_cast<std::uint16_t>(s.port);

  if (!l->bind(port, s.local_only, error)) return nullptr;

  if (!comm_cert_resolve(s.cert, l->files_, error)) return nullptr;

  // The server context brings the cipher policy the device servers share.
  std::string why;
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

  const bool v6_failed = l->sioipv6_ && l->sioipv6_->set_tls(l->sctx_) != base::IoResult::ok;
  const bool v4_failed = l->sioipv4_ && l->sioipv4_->set_tls(l->sctx_) != base::IoResult::ok;
  if (v6_failed && v4_failed) {
    error = "Failed to initialize TLS for ipv6: " + l->sioipv6_->error() + ", and ipv4: " + l->sioipv4_->error();
    return nullptr;
  }
  if (v6_failed) {
    error = "Failed to initialize TLS for ipv6: " + l->sioipv6_->error();
    return nullptr;
  }
  if (v4_failed) {
    error = "Failed to initialize TLS for ipv4: " + l->sioipv4_->error();
    return nullptr;
  }

  for (base::TcpServer* server : {l->sioipv6_.get(), l->sioipv4_.get()}) {
    if (!server) continue;
    server->set_send_buffer(comm_send_buffer);
    server->set_receive_buffer(comm_receive_buffer);
  }

  comm_listener_t* self = l.get();
  auto handler = [self](base::TcpServer& server, base::IoEvent ev) { self->comm_listen_callback(server, ev); };
  if (l->sioipv6_ && l->sioipv6_->attach(loop, handler) != base::IoResult::ok) l->sioipv6_.reset();
  if (l->sioipv4_ && l->sioipv4_->attach(loop, handler) != base::IoResult::ok) l->sioipv4_.reset();
  if (!l->sioipv6_ && !l->sioipv4_) {
    error = "Failed to add start listening on network";
    return nullptr;
  }
  return l;
}

bool comm_listener_t::bind(std::uint16_t port, bool local_only, std::string& error) {
  for (int choice = 0; choice < kPortChoices; ++choice) {
    std::string why6;
    std::string why4;
    bool lacks6 = false;
    bool lacks4 = false;
    sioipv6_ = base::TcpServer::listen(port, {local_only ? "::1" : "::"}, base::NetFamily::ipv6, why6, &lacks6);
    // With port 0 both families take the port IPv6 got.
    const std::uint16_t v4_port = sioipv6_ ? sioipv6_->port() : port;
    sioipv4_ = base::TcpServer::listen(v4_port, {local_only ? "127.0.0.1" : "0.0.0.0"}, base::NetFamily::ipv4, why4,
                                       &lacks4);
    // Both families or nothing: another program holding the port on one address would answer
    // the POS there (and take its passwords unless the POS checks the certificate). Only a
    // family the machine lacks is left out.
    const bool failed6 = !sioipv6_ && !lacks6;
    const bool failed4 = !sioipv4_ && !lacks4;
    if ((sioipv6_ || sioipv4_) && !failed6 && !failed4) {
      port_ = sioipv6_ ? sioipv6_->port() : sioipv4_->port();
      return true;
    }
    // A port of the kernel's choosing that IPv4 has taken is chosen again.
    const bool choose_again = port == 0 && sioipv6_ && failed4;
    sioipv6_.reset();
    sioipv4_.reset();
    if (!choose_again) {
      // Each address that was not bound, IPv6 first.
      error = "Failed to bind to network: " + why6 + (!why6.empty() && !why4.empty() ? "; " : "") + why4;
      return false;
    }
  }
  error = "Failed to bind to network: no port free on both families";
  return false;
}

void comm_listener_t::comm_listen_callback(base::TcpServer& server, base::IoEvent event) {
  if (event == base::IoEvent::read) {
    while (std::unique_ptr<base::Io> io = server.accept()) {
      io->set_trace(v_logging_io_trace);
      layer_.adopt(std::move(io));
    }
    if (!server.error().empty()) {
      v_logging_log(V_LOG_ERROR, this, 0, V_LOGID_CONN, "Client connection FAILURE: %s", server.error().c_str());
    }
    return;
  }
  // Closed by a finish-with-disconnect, or failed: that listener goes, after its handler.
  base::TcpServer* gone = &server;
  tasks_.queue([this, gone] {
    if (sioipv6_.get() == gone) sioipv6_.reset();
    if (sioipv4_.get() == gone) sioipv4_.reset();
  });
}

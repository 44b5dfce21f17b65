// The POS listener: the POS port over TLS, on IPv6 and IPv4, on the loopback addresses only
// unless the INI allows more; every accepted connection goes to the connection layer
// (comm_conn.h). Connections are taken from the kernel once their first bytes came (or some
// comm_defer_accept_s after they were made), a batch per turn of the loop, from each address in
// turn. TLS as every server of ours speaks it (base::TlsContext::server, shared with the device
// servers): TLS 1.2 clients get only forward-secret AEAD suites, TLS 1.3 as OpenSSL offers it,
// older versions are refused; with vantrel/ssl_cadir only clients presenting a certificate from
// that folder are taken.
//
// The service starts it through comm_init (seams.h), which also makes the connection layer
// with its dispatcher and the registry's reap timer; if the listener cannot start, neither
// does the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "base/tcp.h"
#include "base/tls_context.h"
#include "service/core/comm_cert.h"
#include "service/core/comm_conn.h"

// The kernel buffers of a POS connection. Requests and replies are a few KiB; a peer that reads
// none of its replies, or keeps sending while it is not read, makes the kernel hold no more than
// this each way (twice this, with the kernel's bookkeeping) rather than the some MiB a buffer
// grows to. The replies beyond wait in the connection layer, counted against its caps, and the
// kernel's share counts there too (comm_conn.h).
inline constexpr int comm_send_buffer = 32 * 1024;
inline constexpr int comm_receive_buffer = 32 * 1024;

// A POS speaks first (its TLS handshake): a connection is taken from the kernel once its first
// bytes came, or after this long (base::TcpServer::set_defer_accept). A flood of connects that
// send nothing then waits in the kernel's queue of half-open connections instead of filling the
// queue of those ready to be taken, where a POS's connection would wait behind it. The kernel
// counts the wait in retransmissions of its SYN-ACK (1, 3, 7, 15 ... s after the connect) and
// rounds a value between them up: 7 is what it keeps, and a connection that sends nothing comes
// a fraction of a second after it.
inline constexpr int comm_defer_accept_s = 7;

// The local-only rule: true unless vantrel/localonly holds a recognised false word ("false",
// "no", "off", "0", any case) and a shared secret is set. So the service listens beyond loopback
// only with a shared secret configured, and an empty or unknown word keeps it local (the
// settings warn about it). Null stands for a missing key.
bool comm_local_only(const std::string* localonly, const std::string* sharedsecret);

struct comm_listen_settings_t {
  unsigned port = 0;  // 0 (tests): any free port, the same on both families
  bool local_only = true;
  std::string ssl_cadir;  // vantrel/ssl_cadir; empty: none
  comm_cert_settings_t cert;
  // 0 (tests of connections that send nothing): taken as soon as they are made.
  int defer_accept_s = comm_defer_accept_s;
};

// The settings from the INI: v_vantrel_port, the local-only rule, the certificate. A localonly
// that is false without a shared secret is written as a warning to the operator's log.
comm_listen_settings_t comm_listen_settings();

class comm_listener_t {
public:
  // comm_listen_init: binds, finds or makes the certificate, and listens on `loop`, in this
  // order; none with the reason in `error`:
  //   "Failed to bind to network: <address>:<port>: <reason>; <address>:<port>: <reason>"
  //   (each address that could not be bound, IPv6 first; base::TcpServer::listen): the port is
  //   served on both families or not at all, and only a family the machine lacks is left out;
  //   the certificate texts of comm_cert_resolve;
  //   "Could not load cert and key files: <why, naming the file>";
  //   "Could not load ca files: <why, naming the folder>" (ssl_cadir is not a folder we can
  //   search);
  //   "Failed to initialize TLS for ipv6: %s" (ipv4, or both: "... ipv6: %s, and ipv4: %s",
  //   for the families it listens on);
  //   "Failed to add start listening on network" (then on neither family).
  // Call on the loop's thread, or before the loop runs.
  static std::unique_ptr<comm_listener_t> start(base::EventLoop& loop, comm_layer_t& layer,
                                                const comm_listen_settings_t& settings, std::string& error);
  // comm_listen_deinit: closes what still listens and frees the TLS context.
  ~comm_listener_t();
  comm_listener_t(const comm_listener_t&) = delete;
  comm_listener_t& operator=(const comm_listener_t&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening_ipv6() const { return server_ && server_->listens_on(base::NetFamily::ipv6); }
  bool listening_ipv4() const { return server_ && server_->listens_on(base::NetFamily::ipv4); }
  const comm_cert_files_t& cert_files() const { return files_; }

private:
  comm_listener_t(base::EventLoop& loop, comm_layer_t& layer);
  // comm_listen_callback: accepts waiting connections, a batch per turn of the loop; a listener
  // that closed or failed goes.
  void comm_listen_callback(base::TcpServer& server, base::IoEvent event);

  comm_layer_t& layer_;
  base::TaskOwner tasks_;
  std::unique_ptr<base::TcpServer> server_;  // on the IPv6 and the IPv4 address
  std::shared_ptr<base::TlsContext> sctx_;
  comm_cert_files_t files_;
  std::uint16_t port_ = 0;
};

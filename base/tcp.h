// TCP: a client io that looks its host up through a shared resolver and connects once it
// is attached to a loop, and a server that listens on a bind list and hands out accepted
// connections as io objects (with a TLS server layer when the server has a TLS context).
#pragma once

#include "base/io.h"
#include "base/resolver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {

// A TCP client io for host:port. The look-up and connect start on attach(); the handler
// then gets connected (after the TLS handshake when start_tls() was called) or
// connect_error. nullptr with `error` for an empty host.
std::unique_ptr<Io> tcp_connect(Resolver& resolver, const std::string& host, std::uint16_t port,
                                NetFamily family, std::string& error);

class TcpServer;
// Connections a server hands its handler per announcement (see TcpServer::accept). A flood of
// connects then costs the loop one batch per turn, and every connection already open, timer
// and task is served between batches. Measured on the POS port with bursts of bare connects
// while 100 TLS connections ping, 35-47k pings a second alone (service_comm_bench's
// BM_AcceptBurstWhileServing): taking all that wait accepts 18-24k connections a second but
// leaves the pings 5-16k a second, and none while a flood lasts; 32 accepts 9.3-9.8k and leaves
// the pings 19-24k (40-69 % of their pace alone); 8 leaves them 27-32k but accepts 3.7-4.2k.
inline constexpr std::size_t kAcceptsPerTurn = 32;

using ServerHandler = std::function<void(TcpServer& server, IoEvent event)>;

class TcpServer {
public:
  // Listens on `port` at every address of `bind` ("::1", "127.0.0.1", ...); an empty list
  // listens on every address of `family` (IPv6 and IPv4 for any). Port 0 takes a free
  // port, the same one for every address. An address the machine lacks (EADDRNOTAVAIL, or a
  // family it has no support for) is left out; any other failure on one address, such as the
  // port being taken there, fails the whole. nullptr with `error` when nothing was bound:
  // "<address>:<port>: <reason>" for each address that failed ("; " between them), or for the
  // last address left out when none failed; `lacking`, when given, then says whether the
  // machine merely lacks every address asked for.
  static std::unique_ptr<TcpServer> listen(std::uint16_t port, const std::vector<std::string>& bind,
                                           NetFamily family, std::string& error, bool* lacking = nullptr);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Events: read while connections wait to be accepted (the handler takes them with accept()
  // until it answers nullptr); disconnected when a finish-with-disconnect closed the server;
  // error when listening failed.
  IoResult attach(EventLoop& loop, ServerHandler handler);
  void detach();
  EventLoop* loop() const;

  // Accepted connections get a TLS server layer from this context.
  IoResult set_tls(std::shared_ptr<TlsContext> context);
  // Accepted connections get a kernel send buffer of `bytes` (the kernel doubles it for its
  // bookkeeping) instead of one the kernel grows by itself, up to some MiB: what a peer that
  // reads nothing makes the kernel hold for it.
  void set_send_buffer(int bytes);
  // The same for the receive buffer: what a peer that keeps sending while it is not read makes
  // the kernel hold.
  void set_receive_buffer(int bytes);
  // For a protocol whose client speaks first (TLS): the kernel hands a connection over only once
  // its first bytes came, or about `seconds` after it was made; until then it waits in the
  // kernel's queue of half-open connections. So connections that never send a byte do not take
  // the places of the waiting connections that do. The kernel counts the wait in retransmissions
  // of its SYN-ACK, 1, 3, 7, 15 ... s after the connect, and rounds `seconds` up to the next of
  // them (5 becomes 7).
  void set_defer_accept(int seconds);

  // From the handler: the next waiting connection, not yet attached; nullptr when none waits or
  // kAcceptsPerTurn were taken since the announcement (error() then stays empty: those still
  // waiting are announced again once the loop has served what else was ready), or when
  // accepting failed (error() says why). The addresses take turns, so a batch takes from each
  // where connections wait, however many wait on another.
  std::unique_ptr<Io> accept();

  std::uint16_t port() const;
  // Whether an address of `family` (any: of either) is listened on.
  bool listens_on(NetFamily family) const;
  const std::string& error() const;
  void close();
  bool closed() const;

  struct Impl;

private:
  explicit TcpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base

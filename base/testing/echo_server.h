// Test and benchmark support: a loopback echo server (plain TCP or TLS with the process's
// self-signed files) on a loop thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/tcp.h"
#include "base/testing/self_signed_files.h"
#include "base/thread.h"
#include "base/tls_context.h"

namespace base::testing {

struct EchoServer {
  explicit EchoServer(bool tls) : thread("echo-server") {
    thread.call([&] {
      std::string err;
      listener = TcpServer::listen(0, {"127.0.0.1"}, NetFamily::ipv4, err);
      if (tls) listener->set_tls(TlsContext::server(self_signed_files().key, self_signed_files().cert, "", err));
      listener->attach(thread.loop(), [this](TcpServer& s, IoEvent ev) {
        if (ev != IoEvent::read) return;
        while (auto io = s.accept()) {
          io->attach(thread.loop(), [](Io& c, IoEvent e) {
            if (e != IoEvent::read) return;
            c.write(c.read_data());
            c.consume(c.read_data().size());
          });
          conns.push_back(std::move(io));
        }
      });
    });
  }
  ~EchoServer() {
    thread.call([&] {
      conns.clear();
      listener.reset();
    });
    thread.stop();
  }
  std::uint16_t port() const { return listener->port(); }

  LoopThread thread;
  std::unique_ptr<TcpServer> listener;
  std::vector<std::unique_ptr<Io>> conns;
};

}  // namespace base::testing

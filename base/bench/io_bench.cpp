// Round trips over loopback between two loops on two threads, plain TCP against TLS, the
// message rate of one loop driving 100 connections, and the cost of asking the kernel what it
// still holds for a peer.
#include "base/testing/echo_server.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "base/tls_context.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {


using base::testing::EchoServer;

// Client connections on the benchmark thread's loop, each counting echoed bytes.
struct Clients {
  Clients(base::EventLoop& loop, base::Resolver& resolver, std::uint16_t port, bool tls, int count)
      : received(static_cast<std::size_t>(count), 0) {
    std::string err;
    auto ctx = tls ? base::TlsContext::client({base::VerifyLevel::none}, err) : nullptr;
    for (int i = 0; i < count; ++i) {
      auto io = base::tcp_connect(resolver, "127.0.0.1", port, base::NetFamily::ipv4, err);
      if (ctx) io->start_tls(ctx, "localhost");
      io->attach(loop, [this, i](base::Io& c, base::IoEvent e) {
        if (e == base::IoEvent::connected) ++connected;
        if (e != base::IoEvent::read) return;
        received[static_cast<std::size_t>(i)] += c.read_data().size();
        total += c.read_data().size();
        c.consume(c.read_data().size());
      });
      ios.push_back(std::move(io));
    }
    loop.run_until([&] { return connected == count; }, std::chrono::seconds(30));
  }
  std::vector<std::unique_ptr<base::Io>> ios;
  std::vector<std::size_t> received;
  std::size_t total = 0;
  int connected = 0;
};

const std::string kMessage(200, 'm');

void BM_RoundTrip200(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  EchoServer server(tls);
  base::EventLoop loop;
  base::Resolver resolver;
  Clients client(loop, resolver, server.port(), tls, 1);
  if (client.connected != 1) {
    state.SkipWithError("no connection");
    return;
  }
  std::size_t expected = 0;
  for (auto _ : state) {
    client.ios[0]->write(kMessage);
    expected += kMessage.size();
    loop.run_until([&] { return client.total >= expected; });
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tls ? "TLS" : "TCP");
}
BENCHMARK(BM_RoundTrip200)->Arg(0)->Arg(1)->UseRealTime();

void BM_HundredConnections(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  constexpr int kConnections = 100;
  EchoServer server(tls);
  base::EventLoop loop;
  base::Resolver resolver;
  Clients clients(loop, resolver, server.port(), tls, kConnections);
  if (clients.connected != kConnections) {
    state.SkipWithError("not all connected");
    return;
  }
  std::size_t expected = 0;
  for (auto _ : state) {
    // Every connection has one message in flight; the loop serves all of them.
    for (auto& io : clients.ios) io->write(kMessage);
    expected += kMessage.size() * kConnections;
    loop.run_until([&] { return clients.total >= expected; });
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
  state.SetLabel(tls ? "TLS" : "TCP");
}
BENCHMARK(BM_HundredConnections)->Arg(0)->Arg(1)->UseRealTime();

// What the kernel still holds for a connection's peer (Io::kernel_unsent, one system call): the
// POS connection layer asks for it every 16 KiB of replies and at its looks, so it costs a
// round trip of small replies almost nothing; this says how little.
void BM_KernelUnsent(benchmark::State& state) {
  EchoServer server(true);
  base::EventLoop loop;
  base::Resolver resolver;
  Clients client(loop, resolver, server.port(), true, 1);
  if (client.connected != 1) {
    state.SkipWithError("no connection");
    return;
  }
  std::size_t held = 0;
  for (auto _ : state) held += client.ios[0]->kernel_unsent();
  benchmark::DoNotOptimize(held);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelUnsent);

}  // namespace

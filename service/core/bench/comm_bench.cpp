// The POS side's speed and size.
//
// In process (the same client machinery as base's TLS echo benchmark, so the two compare): a
// ping round trip on one persistent TLS connection in each framing, 100 connections with one
// ping each in flight, and bursts of bare connects accepted while those 100 keep pinging,
// against the listener, the connection layer and the dispatcher's stand-in on their own loop
// thread.
//
// The real VantrelHeadless (a child process with a temporary HOME): the same round trips
// from blocking clients, pipelined pings, and its resident memory idle and per open TLS
// connection.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "base/thread.h"
#include "base/tls_context.h"
#include "service/core/bench/headless_program.h"
#include "service/core/comm_listener.h"
#include "service/core/tests/comm_ping_dispatcher.h"
#include "service/core/tests/comm_test_client.h"

namespace {

namespace fs = std::filesystem;
using comm_test::frame;

const std::string kPingKv = frame("1", "v_action=ping\r\n");
const std::string kPingXml = comm_test::xml_post("1", "<v_action>ping</v_action>");

fs::path temp_home() { return bench::HeadlessProgram::temp_home(); }

// ---- In process ----------------------------------------------------------------------------------

struct InProcessService {
  InProcessService() : home(temp_home()), thread("bench-comm") {
    thread.call([&] {
      layer = std::make_unique<comm_layer_t>(thread.loop(), dispatcher);
      comm_listen_settings_t s = comm_test::listen_settings(home.string(), "localhost");
      s.defer_accept_s = 0;  // the accept bursts' connects send nothing: taken at once
      std::string error;
      listener = comm_listener_t::start(thread.loop(), *layer, s, error);
    });
  }
  ~InProcessService() {
    thread.call([&] {
      listener.reset();
      layer.reset();
    });
    thread.stop();
    fs::remove_all(home);
  }
  fs::path home;
  base::LoopThread thread;
  comm_test::PingDispatcher dispatcher;
  std::unique_ptr<comm_layer_t> layer;
  std::unique_ptr<comm_listener_t> listener;
};

// TLS clients on the benchmark thread's loop, each counting whole replies (one ETX or one
// "</TrevalaResp>" each).
struct Clients {
  Clients(base::EventLoop& loop, base::Resolver& resolver, std::uint16_t port, int count)
      : replies(static_cast<std::size_t>(count), 0) {
    std::string err;
    auto ctx = base::TlsContext::client({base::VerifyLevel::none}, err);
    for (int i = 0; i < count; ++i) {
      auto io = base::tcp_connect(resolver, "127.0.0.1", port, base::NetFamily::ipv4, err);
      io->start_tls(ctx, "localhost");
      io->attach(loop, [this, i](base::Io& c, base::IoEvent e) {
        if (e == base::IoEvent::connected) ++connected;
        if (e != base::IoEvent::read) return;
        const std::string_view data(reinterpret_cast<const char*>(c.read_data().data()), c.read_data().size());
        std::size_t n = 0;
        for (std::size_t at = 0; (at = data.find_first_of("\x03>", at)) != std::string_view::npos; ++at) {
          if (data[at] == '\x03' || data.substr(0, at + 1).ends_with("</TrevalaResp>")) ++n;
        }
        replies[static_cast<std::size_t>(i)] += n;
        total += n;
        c.consume(data.size());
        for (std::size_t k = 0; k < n && !again.empty(); ++k) c.write(again);
      });
      ios.push_back(std::move(io));
    }
    loop.run_until([&] { return connected == count; }, std::chrono::seconds(60));
  }
  std::vector<std::unique_ptr<base::Io>> ios;
  std::string again;  // when set, sent again for each reply
  std::vector<std::size_t> replies;
  std::size_t total = 0;
  int connected = 0;
};

void BM_PingRoundTrip(benchmark::State& state) {
  const bool xml = state.range(0) != 0;
  InProcessService service;
  base::EventLoop loop;
  base::Resolver resolver;
  Clients client(loop, resolver, service.listener->port(), 1);
  if (client.connected != 1) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string& request = xml ? kPingXml : kPingKv;
  std::size_t expected = 0;
  for (auto _ : state) {
    client.ios[0]->write(request);
    ++expected;
    loop.run_until([&] { return client.total >= expected; });
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(xml ? "TLS, XML over HTTP" : "TLS, STX/FS/ETX");
}
BENCHMARK(BM_PingRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_PingHundredConnections(benchmark::State& state) {
  constexpr int kConnections = 100;
  InProcessService service;
  base::EventLoop loop;
  base::Resolver resolver;
  Clients clients(loop, resolver, service.listener->port(), kConnections);
  if (clients.connected != kConnections) {
    state.SkipWithError("not all connected");
    return;
  }
  std::size_t expected = 0;
  for (auto _ : state) {
    for (auto& io : clients.ios) io->write(kPingKv);
    expected += kConnections;
    loop.run_until([&] { return clients.total >= expected; });
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
  state.SetLabel("TLS, one ping in flight per connection");
}
BENCHMARK(BM_PingHundredConnections)->UseRealTime();

// Many requests in one segment: the cost of the layer per request without the round trip.
void BM_PingPipelined(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  InProcessService service;
  base::EventLoop loop;
  base::Resolver resolver;
  Clients client(loop, resolver, service.listener->port(), 1);
  std::string batch;
  for (std::size_t i = 0; i < depth; ++i) batch += kPingKv;
  std::size_t expected = 0;
  for (auto _ : state) {
    client.ios[0]->write(batch);
    expected += depth;
    loop.run_until([&] { return client.total >= expected; });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * depth));
}
BENCHMARK(BM_PingPipelined)->Arg(100)->Arg(10000)->UseRealTime();

// Bursts of bare connects (no TLS, no byte sent) while 100 TLS connections keep pinging, one
// ping in flight each: connections accepted per second, and pings answered per second meanwhile.
// Each burst is closed again before the next, so the layer stays below its cap.
void BM_AcceptBurstWhileServing(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  constexpr int kServed = 100;
  InProcessService service;
  base::EventLoop loop;
  base::Resolver resolver;
  Clients served(loop, resolver, service.listener->port(), kServed);
  if (served.connected != kServed) {
    state.SkipWithError("not all connected");
    return;
  }
  // Each served connection pings again as soon as its reply came.
  served.again = kPingKv;
  for (auto& io : served.ios) io->write(kPingKv);
  // The service's count of connections, asked from its thread without waiting for the answer,
  // so that this loop goes on serving the pings meanwhile.
  std::atomic<std::size_t> seen{0};
  std::atomic<bool> asking{false};
  auto wait_for = [&](std::size_t count) {
    seen = SIZE_MAX;
    loop.run_until(
        [&] {
          if (seen == count) return true;
          if (!asking.exchange(true)) {
            service.thread.loop().queue_task([&] {
              seen = service.layer->connection_count();
              asking = false;
            });
          }
          return false;
        },
        std::chrono::seconds(60));
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(service.listener->port());
  std::size_t pings = 0;
  double seconds = 0;
  std::vector<int> fds;
  for (auto _ : state) {
    const std::size_t before = served.total;
    const auto start = std::chrono::steady_clock::now();
    // From a thread of its own, as a flooding program would: this loop goes on serving the pings.
    std::thread flood([&] {
      for (std::size_t i = 0; i < burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
      }
    });
    wait_for(kServed + burst);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pings += served.total - before;
    flood.join();
    state.PauseTiming();
    for (int fd : fds) ::close(fd);
    fds.clear();
    wait_for(kServed);
    state.ResumeTiming();
  }
  served.again.clear();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  state.counters["pings_per_s"] = seconds > 0 ? static_cast<double>(pings) / seconds : 0;
  state.SetLabel("bare connects accepted, while 100 TLS connections ping");
}
BENCHMARK(BM_AcceptBurstWhileServing)->Arg(256)->Arg(1024)->UseRealTime();

// ---- The real program ---------------------------------------------------------------------------

bench::HeadlessProgram& program() {
  static bench::HeadlessProgram p;
  return p;
}

void BM_ProgramPingRoundTrip(benchmark::State& state) {
  comm_test::Client client("127.0.0.1", program().port(), true);
  if (!client.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    client.send(kPingKv);
    if (client.reply().empty()) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgramPingRoundTrip)->UseRealTime();

void BM_ProgramPingHundredConnections(benchmark::State& state) {
  std::vector<std::unique_ptr<comm_test::Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<comm_test::Client>("127.0.0.1", program().port(), true));
  }
  for (auto _ : state) {
    for (auto& c : clients) c->send(kPingKv);
    for (auto& c : clients) {
      if (c->reply().empty()) state.SkipWithError("no reply");
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ProgramPingHundredConnections)->UseRealTime();

// Many pings in one write to the real program: each becomes a transaction record, at most 64 of
// a connection in flight at once.
void BM_ProgramPingPipelined(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  comm_test::Client client("127.0.0.1", program().port(), true);
  std::string batch;
  for (std::size_t i = 0; i < depth; ++i) batch += kPingKv;
  for (auto _ : state) {
    client.send(batch);
    if (client.replies(depth, std::chrono::seconds(120)).size() != depth) state.SkipWithError("replies missing");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * depth));
}
BENCHMARK(BM_ProgramPingPipelined)->Arg(10000)->UseRealTime();

// Resident memory idle, and per open TLS connection that has answered one ping.
void BM_ProgramMemory(benchmark::State& state) {
  constexpr int kConnections = 200;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idle = program().rss_kib();
    std::vector<std::unique_ptr<comm_test::Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<comm_test::Client>("127.0.0.1", program().port(), true));
      clients.back()->send(kPingKv);
      clients.back()->reply();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long busy = program().rss_kib();
    state.counters["rss_idle_kib"] = static_cast<double>(idle);
    state.counters["rss_per_conn_kib"] = static_cast<double>(busy - idle) / kConnections;
  }
}
BENCHMARK(BM_ProgramMemory)->Iterations(1)->UseRealTime();

}  // namespace

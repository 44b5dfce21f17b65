// The service's payment-server connection against an echo peer on loopback (TLS, base io on
// its own loop thread): transactions per second with 32 in flight on one connection, and one
// transaction at a time next to a raw TLS round trip of the same frame, whose difference is
// the latency the library adds. The peer echoes each request frame, which reads back as a
// key/value answer under the same identifier.
#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/testing/echo_server.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "libtrevala/kv_codec.h"

namespace {

const std::vector<std::pair<std::string, std::string>>& sale() {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"username", "merchant01:clerk"}, {"password", "correct horse battery"}, {"action", "sale"},
      {"amount", "104.37"},             {"ordernum", "A-20931"},               {"timeout", "30"},
      {"serialnum", "80912345"},        {"devicetype", "rba"},                 {"stationid", "LANE-03"},
  };
  return pairs;
}



// One connection to the peer; answered transactions are deleted in the callback.
struct Client {
  explicit Client(std::uint16_t port) {
    conn = LK_conn_init(loop, [this](LK_conn&, LK_event e, LK_trans* t) {
      if (!t) return;
      ok += e == LK_event::response;
      ++ended;
      in_flight.erase(t);
      if (refill) send();
    }, "127.0.0.1", port);
    LK_conn_set_tls_clientctx(*conn, {.verify = base::VerifyLevel::none});
    LK_conn_connect(*conn);
    loop.run_until([&] { return LK_conn_status(*conn) == LK_status::connected; }, std::chrono::seconds(30));
  }
  void send() {
    auto t = LK_trans_new(*conn);
    for (const auto& [k, v] : sale()) LK_trans_set_param(*t, k, v);
    LK_trans_send(*t);
    in_flight.emplace(t.get(), std::move(t));
  }

  base::EventLoop loop;
  std::unique_ptr<LK_conn> conn;
  std::unordered_map<LK_trans*, std::unique_ptr<LK_trans>> in_flight;
  std::uint64_t ended = 0;
  std::uint64_t ok = 0;
  bool refill = false;
};

void BM_Pipelined32(benchmark::State& state) {
  constexpr int kInFlight = 32;
  constexpr std::uint64_t kBatch = 1024;
  base::testing::EchoServer peer(true);
  Client client(peer.port());
  if (LK_conn_status(*client.conn) != LK_status::connected) {
    state.SkipWithError("no connection");
    return;
  }
  client.refill = true;
  for (int i = 0; i < kInFlight; ++i) client.send();
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kBatch;
    client.loop.run_until([&] { return client.ended >= target; });
  }
  client.refill = false;
  client.loop.run_until([&] { return client.in_flight.empty(); });
  if (client.ok != client.ended) state.SkipWithError("a transaction failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetLabel("transactions, 32 in flight");
}
BENCHMARK(BM_Pipelined32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneTransactionRoundTrip(benchmark::State& state) {
  base::testing::EchoServer peer(true);
  Client client(peer.port());
  if (LK_conn_status(*client.conn) != LK_status::connected) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t target = client.ended + 1;
    client.send();
    client.loop.run_until([&] { return client.ended >= target; });
  }
  if (client.ok != client.ended) state.SkipWithError("a transaction failed");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("LK_trans_new .. response .. delete");
}
BENCHMARK(BM_OneTransactionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frame over a bare TLS io: the floor under the one above.
void BM_RawTlsRoundTrip(benchmark::State& state) {
  base::testing::EchoServer peer(true);
  base::EventLoop loop;
  base::Resolver resolver;
  std::string err;
  auto ctx = base::TlsContext::client({.verify = base::VerifyLevel::none}, err);
  auto io = base::tcp_connect(resolver, "127.0.0.1", peer.port(), base::NetFamily::ipv4, err);
  io->start_tls(ctx, "127.0.0.1");
  bool connected = false;
  std::size_t received = 0;
  io->attach(loop, [&](base::Io& c, base::IoEvent e) {
    if (e == base::IoEvent::connected) connected = true;
    if (e != base::IoEvent::read) return;
    received += c.read_data().size();
    c.consume(c.read_data().size());
  });
  loop.run_until([&] { return connected; }, std::chrono::seconds(30));
  if (!connected) {
    state.SkipWithError("no connection");
    return;
  }
  base::Dict body(true);
  for (const auto& [k, v] : sale()) body.set(k, v);
  std::string frame;
  trevala::append_kv_frame(frame, "1", body);
  std::size_t expected = 0;
  for (auto _ : state) {
    io->write(frame);
    expected += frame.size();
    loop.run_until([&] { return received >= expected; });
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("same frame, bare TLS io");
}
BENCHMARK(BM_RawTlsRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

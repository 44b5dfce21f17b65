// No freed heap block keeps what crossed a TLS connection in clear: the POS requests and the
// payment-server link carry passwords and card data. OpenSSL decrypts a record in its read
// buffer and, unless told to cleanse it, leaves the plaintext there until the buffer is reused
// or freed. OpenSSL's allocations go through the test allocator (base/testing/freed_scan.h), so
// every block freed while a case runs is searched, OpenSSL's own included.
#include "base/event_loop.h"
#include "base/resolver.h"
#include "base/tcp.h"
#include "base/testing/echo_server.h"
#include "base/testing/freed_scan.h"
#include "base/tls_context.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <chrono>
#include <string_view>

namespace {

using namespace std::chrono_literals;

// Before OpenSSL allocates anything: it refuses new functions after its first allocation.
const bool hooked = CRYPTO_set_mem_functions([](std::size_t n, const char*, int) { return freed_scan::allocate(n); },
                                             [](void* p, std::size_t n, const char*, int) {
                                               return freed_scan::reallocate(p, n);
                                             },
                                             [](void* p, const char*, int) { freed_scan::release(p); }) == 1;

constexpr std::string_view secret = "password=Zq8#tlsSecret;account=4716382950174630";

// One client on this thread's loop sends the secret to an echo server over TLS and reads it
// back; everything is gone when it returns. Only a comparison touches what comes back, so the
// test itself keeps no copy.
void echo_once(bool& echoed) {
  base::testing::EchoServer server(true);
  base::EventLoop loop;
  base::Resolver resolver;
  std::string err;
  auto io = base::tcp_connect(resolver, "127.0.0.1", server.port(), base::NetFamily::any, err);
  ASSERT_NE(io, nullptr) << err;
  base::TlsClientOptions options;
  options.verify = base::VerifyLevel::none;
  ASSERT_EQ(io->start_tls(base::TlsContext::client(options, err), "localhost"), base::IoResult::ok) << err;
  std::size_t matched = 0;
  bool differs = false;
  io->attach(loop, [&](base::Io& c, base::IoEvent e) {
    if (e == base::IoEvent::connected) c.write(secret);
    if (e != base::IoEvent::read) return;
    const auto data = c.read_data();
    const std::string_view got(reinterpret_cast<const char*>(data.data()), data.size());
    differs = differs || secret.substr(matched, got.size()) != got;
    matched += got.size();
    c.consume(data.size());
  });
  ASSERT_TRUE(loop.run_until([&] { return matched >= secret.size(); }, 30s));
  echoed = !differs && matched == secret.size();
  io.reset();
}

TEST(TlsFreed, NoFreedBlockHoldsThePlaintext) {
  ASSERT_TRUE(hooked);
  bool echoed = false;
  freed_scan::arm(secret.substr(0, 24));
  echo_once(echoed);
  EXPECT_EQ(freed_scan::disarm(), 0u);
  EXPECT_TRUE(echoed);
}

}  // namespace

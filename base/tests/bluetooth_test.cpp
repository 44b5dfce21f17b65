/*
 * Tests the Bluetooth connect, enumerate and UUID-parsing calls against a fake backend that FakeBt
 * installs for one test's scope. The connect test runs an EventLoop until the Io reports events,
 * writes into the fake device's descriptor and checks that the bytes arrive as read data.
 */
#include "base/bluetooth.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

// Installs the fake as the process-wide backend; the destructor resets it to nullptr so no later
// test sees this fake.
struct FakeBt {
  explicit FakeBt(bool adapter = true) : backend(std::make_shared<base::FakeBluetoothBackend>(adapter)) {
    base::set_bluetooth_backend(backend);
  }
  ~FakeBt() { base::set_bluetooth_backend(nullptr); }
  std::shared_ptr<base::FakeBluetoothBackend> backend;
};

TEST(Bluetooth, ConnectsExchangesAndReportsFailures) {
  FakeBt bt;
  bt.backend->add_device("00:11:22:33:44:55", "");
  base::EventLoop loop;
  base::Resolver resolver;
  std::string err;
  auto io = base::bluetooth_connect(resolver, "00:11:22:33:44:55", "", err);
  ASSERT_NE(io, nullptr) << err;
  std::vector<base::IoEvent> events;
  std::string got;
  io->attach(loop, [&](base::Io& c, base::IoEvent e) {
    events.push_back(e);
    if (e == base::IoEvent::read) {
      got.append(c.read_data().begin(), c.read_data().end());
      c.consume(c.read_data().size());
    }
  });
  // The first event must be connected, before any data.
  ASSERT_TRUE(loop.run_until([&] { return !events.empty(); }));
  EXPECT_EQ(events.front(), base::IoEvent::connected);
  EXPECT_EQ(io->kind(), base::IoKind::bluetooth);
  // device_fd is the fake device's end of the link: bytes written there arrive as read events on
  // io.
  const int dev = bt.backend->device_fd("00:11:22:33:44:55");
  ASSERT_GE(dev, 0);
  ASSERT_EQ(::write(dev, "hello", 5), 5);
  ASSERT_TRUE(loop.run_until([&] { return got == "hello"; }));

  // An unknown address still yields an Io; the failure comes later as a connect_error whose text
  // names the address.
  auto missing = base::bluetooth_connect(resolver, "66:55:44:33:22:11", "", err);
  ASSERT_NE(missing, nullptr);
  std::vector<base::IoEvent> missing_events;
  missing->attach(loop, [&](base::Io&, base::IoEvent e) { missing_events.push_back(e); });
  ASSERT_TRUE(loop.run_until([&] { return !missing_events.empty(); }));
  EXPECT_EQ(missing_events.front(), base::IoEvent::connect_error);
  EXPECT_NE(missing->error().find("66:55:44:33:22:11"), std::string::npos);

  // A malformed UUID fails at once, with no Io.
  EXPECT_EQ(base::bluetooth_connect(resolver, "00:11:22:33:44:55", "not-a-uuid", err), nullptr);
}

TEST(Bluetooth, NoAdapterIsAClearError) {
  FakeBt bt(false);
  base::Resolver resolver;
  std::string err;
  EXPECT_EQ(base::bluetooth_connect(resolver, "00:11:22:33:44:55", "", err), nullptr);
  EXPECT_EQ(err, "No Bluetooth adapter found");
}

TEST(Bluetooth, FakeListsWhatWasAddedAndNothingWithoutAdapter) {
  // Without an adapter, enumerate lists nothing even though devices were added.
  for (bool adapter : {true, false}) {
    FakeBt bt(adapter);
    bt.backend->add_device("00:11:22:33:44:55", base::kSerialPortServiceUuid, "Lane 1");
    bt.backend->add_device("00:11:22:33:44:66", "");
    const std::vector<base::BluetoothDeviceInfo> expected = {
        {"Lane 1", "00:11:22:33:44:55", base::kSerialPortServiceUuid},
        {"", "00:11:22:33:44:66", ""},
    };
    EXPECT_EQ(base::bluetooth_enumerate(), adapter ? expected : std::vector<base::BluetoothDeviceInfo>{});
  }
}

TEST(Bluetooth, UuidForms) {
  std::uint8_t u[16];
  // The four-digit short form must expand to the same 16 bytes as the full serial-port UUID.
  ASSERT_TRUE(base::parse_bluetooth_uuid("1101", u));
  std::uint8_t spp[16];
  ASSERT_TRUE(base::parse_bluetooth_uuid(base::kSerialPortServiceUuid, spp));
  EXPECT_EQ(std::memcmp(u, spp, 16), 0);
  // Rejected: empty, three digits, non-hex, and a full form one digit short.
  for (const char* bad : {"", "110", "xyz1", "00001101-0000-1000-8000-00805F9B34F"}) {
    EXPECT_FALSE(base::parse_bluetooth_uuid(bad, u)) << bad;
  }
}

}  // namespace

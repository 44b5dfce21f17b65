/*
 * Tests HID device access through two backends: a fake one installed with `set_hid_backend`, and a
 * folder of Unix sockets chosen by `VT_HID_SOCKET_DIR`. `hid_enumerate` filters devices by vendor
 * id and a list of product ids. `hid_open_one` opens one match, optionally by serial, and explains
 * failures in `err`. The opened `Io` is attached to an `EventLoop` and delivers each input report
 * with its report id first; each `write` becomes one output report. Each test resets the backend
 * to null when done, so the next use chooses a backend afresh.
 */
#include "base/hid.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// The fake backend in place of the system one for the length of a test.
struct FakeHid {
  // The destructor clears the backend so later tests never see this fake.
  FakeHid() : backend(std::make_shared<base::FakeHidBackend>()) { base::set_hid_backend(backend); }
  ~FakeHid() { base::set_hid_backend(nullptr); }
  std::shared_ptr<base::FakeHidBackend> backend;
};

base::HidDeviceInfo device(const std::string& path, std::uint16_t vendor, std::uint16_t product, const std::string& serial) {
  // The product string is "Terminal " plus the serial, as checked below.
  return {path, vendor, product, serial, "Maker", "Terminal " + serial};
}

TEST(Hid, EnumeratesByVendorAndProductIds) {
  FakeHid hid;
  hid.backend->add_device(device("/fake/0", 0x0B00, 0x71, "SN-A"));
  hid.backend->add_device(device("/fake/1", 0x0B00, 0x74, "SN-B"));
  hid.backend->add_device(device("/fake/2", 0x0B00, 0x99, "SN-C"));
  hid.backend->add_device(device("/fake/3", 0x0ACD, 0x4010, "SN-D"));
  const std::array<std::uint16_t, 5> rba{0x71, 0x72, 0x73, 0x74, 0x76};
  // Only SN-A and SN-B match: 0x99 is not in the list, and SN-D has another vendor. They come back
  // in the order added.
  const auto found = base::hid_enumerate(0x0B00, rba);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].serial_number, "SN-A");
  EXPECT_EQ(found[1].serial_number, "SN-B");
  EXPECT_EQ(found[1].product, "Terminal SN-B");
  EXPECT_TRUE(base::hid_enumerate(0x1234, rba).empty());
}

TEST(Hid, DeliversReportsInOrderWithReportIdFirst) {
  FakeHid hid;
  // Unnumbered reports (report id 0 is put in front) and numbered ones (id 2 on the wire).
  for (bool numbered : {false, true}) {
    auto dev = hid.backend->add_device(device(numbered ? "/fake/n" : "/fake/u", 0x0ACD, 0x3820, "SN-1"), numbered);
    const std::array<std::uint16_t, 1> ids{0x3820};
    std::string err;
    // An empty serial accepts any matching device.
    auto io = base::hid_open_one(0x0ACD, ids, "", err);
    ASSERT_NE(io, nullptr) << err;
    EXPECT_EQ(io->kind(), base::IoKind::hid);
    base::EventLoop loop;
    std::vector<Bytes> seen;
    Bytes all;
    io->attach(loop, [&](base::Io& c, base::IoEvent e) {
      if (e != base::IoEvent::read) return;
      all.insert(all.end(), c.read_data().begin(), c.read_data().end());
      c.consume(c.read_data().size());
    });
    for (std::uint8_t i = 1; i <= 5; ++i) {
      // Numbered reports are 32 bytes with id 2 in front. Unnumbered ones are 64 bytes, and the
      // host sees them with a 0x00 prepended, 65 bytes in all. Byte 1 marks each report so order
      // can be checked.
      Bytes report(numbered ? 32 : 64, 0);
      if (numbered) report[0] = 0x02;
      report[1] = i;
      ASSERT_TRUE(dev->send_report(report));
      Bytes expected = report;
      if (!numbered) expected.insert(expected.begin(), 0x00);
      seen.push_back(expected);
    }
    Bytes expected_all;
    for (const auto& r : seen) expected_all.insert(expected_all.end(), r.begin(), r.end());
    // Reads may merge or split reports, so all bytes are compared as one stream once enough have
    // arrived.
    ASSERT_TRUE(loop.run_until([&] { return all.size() >= expected_all.size(); }));
    EXPECT_EQ(all, expected_all) << numbered;

    // Each write is one output report, report id first.
    Bytes out(65, 0);
    out[1] = 0x3F;
    io->write(out);
    io->write(Bytes(65, 0x11));
    loop.run_for(10ms);
    EXPECT_EQ(dev->receive_report(), out);
    EXPECT_EQ(dev->receive_report(), Bytes(65, 0x11));
    // Exactly the two written reports reach the device.
    EXPECT_FALSE(dev->receive_report().has_value());
    io.reset();
    // Removing the device makes the next round's open, which gives no serial, find only the newly
    // added one.
    hid.backend->remove_device(dev->info().path);
  }
}

TEST(Hid, OpenBySerialAndFailures) {
  FakeHid hid;
  hid.backend->add_device(device("/fake/0", 0x0B00, 0x71, "SN-A"));
  auto b = hid.backend->add_device(device("/fake/1", 0x0B00, 0x72, "SN-B"));
  const std::array<std::uint16_t, 2> ids{0x71, 0x72};
  std::string err;
  auto io = base::hid_open_one(0x0B00, ids, "SN-B", err);
  ASSERT_NE(io, nullptr) << err;
  EXPECT_TRUE(b->opened());
  // The same device cannot be opened twice.
  EXPECT_EQ(base::hid_open_one(0x0B00, ids, "SN-B", err), nullptr);
  EXPECT_NE(err.find("busy"), std::string::npos) << err;
  EXPECT_EQ(base::hid_open_one(0x0B00, ids, "SN-X", err), nullptr);
  EXPECT_NE(err.find("SN-X"), std::string::npos) << err;

  // Unplugging the device ends the connection.
  base::EventLoop loop;
  std::vector<base::IoEvent> events;
  io->attach(loop, [&](base::Io&, base::IoEvent e) { events.push_back(e); });
  // Waits until the attached connection has reported an event before unplugging it.
  ASSERT_TRUE(loop.run_until([&] { return !events.empty(); }));
  b->unplug();
  ASSERT_TRUE(loop.run_until([&] { return io->closed(); }));
  EXPECT_EQ(events.back(), base::IoEvent::disconnected);
}

}  // namespace

// ---- Socket folder (a test aid for simulators in another process) ----

namespace {

struct SocketDir {
  SocketDir() {
    // `mkdtemp` fills in the X's to make a fresh folder for this test.
    char tmpl[] = "/tmp/vt_hid_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~SocketDir() { std::filesystem::remove_all(dir); }
  // A listening packet socket for one device.
  int listen(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/" + name;
    std::copy(path.begin(), path.end(), addr.sun_path);
    // A sequenced packet socket keeps message boundaries, so each send arrives as one report.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    fds.push_back(fd);
    return fd;
  }
  std::string dir;
  std::vector<int> fds;
};

TEST(HidSocketDir, EnumeratesByNameAndCarriesReports) {
  SocketDir sockets;
  EXPECT_EQ(base::hid_socket_name(0x0ACD, 0x3820, "AUG1"), "0ACD-3820-AUG1.hid");
  const int listener = sockets.listen("0ACD-3820-AUG1.hid");
  // The lowercase vendor is still accepted, as AUG2 is found below. SP1's product id is not in the
  // list, and the other files are ignored.
  sockets.listen("0acd-3920-AUG2.hid");
  sockets.listen("0ACD-4010-SP1.hid");
  for (const char* other : {"junk.txt", "0ACD-AUG3.hid", "XYZ-3820-AUG4.hid"}) {
    std::ofstream(sockets.dir + "/" + other) << "x";
  }
  ::setenv("VT_HID_SOCKET_DIR", sockets.dir.c_str(), 1);
  base::set_hid_backend(nullptr);  // the next use picks the folder up
  const std::array<std::uint16_t, 2> augusta{0x3820, 0x3920};
  const auto found = base::hid_enumerate(0x0ACD, augusta);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].serial_number, "AUG1");
  EXPECT_EQ(found[0].product_id, 0x3820);
  EXPECT_EQ(found[1].serial_number, "AUG2");
  EXPECT_EQ(found[1].product_id, 0x3920);

  std::string err;
  auto io = base::hid_open_one(0x0ACD, augusta, "AUG1", err);
  ASSERT_NE(io, nullptr) << err;
  // Opening a device connects to its listening socket. Accepting gives the test the device's end.
  const int device = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(device, 0);
  base::EventLoop loop;
  Bytes got;
  io->attach(loop, [&](base::Io& c, base::IoEvent e) {
    if (e != base::IoEvent::read) return;
    got.assign(c.read_data().begin(), c.read_data().end());
    c.consume(c.read_data().size());
  });
  // The device sends its reports without the report id; the host reads them with id 0 first.
  Bytes report(64, 0x11);
  // The device sends 64 bytes with no report id. The host reads 65, with 0x00 first.
  ASSERT_EQ(::send(device, report.data(), report.size(), 0), 64);
  ASSERT_TRUE(loop.run_until([&] { return !got.empty(); }, 5s));
  EXPECT_EQ(got.size(), 65u);
  EXPECT_EQ(got[0], 0x00);

  EXPECT_EQ(base::hid_open_one(0x0ACD, augusta, "AUG9", err), nullptr);
  io.reset();
  ::close(device);
  for (const int fd : sockets.fds) ::close(fd);
  ::unsetenv("VT_HID_SOCKET_DIR");
  // Clearing the variable and the backend stops later tests from using the deleted folder.
  base::set_hid_backend(nullptr);
}

}  // namespace

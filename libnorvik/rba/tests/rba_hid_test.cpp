// The INGENICOHID layer: the byte stream in 32-byte reports.
#include "libnorvik/rba/rba_hid.h"

#include "base/hid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds one 32-byte report: byte 0 is 0x02, byte 1 is the given length byte, up to 30 data bytes
// follow from index 2 and the rest stays zero. The length byte may disagree with the data, so
// report("abc", 31) gives a bad report with real data behind it.
Bytes report(std::string_view data, std::uint8_t length_byte) {
  Bytes r(32, 0);
  r[0] = 0x02;
  r[1] = length_byte;
  std::memcpy(r.data() + 2, data.data(), std::min<std::size_t>(data.size(), 30));
  return r;
}
// The length byte is the data size, so report("ok") has length byte 2 and carries "ok".
Bytes report(std::string_view data) { return report(data, static_cast<std::uint8_t>(data.size())); }

// A fake RBA terminal on USB HID, opened, with the layer on the io.
struct Hid {
  // The fake backend is installed before the open so that hid_open_one finds the added device by
  // vendor 0x0B00 and product 0x71. The layer is set up on the io before it is attached to the
  // loop.
  Hid() : backend(std::make_shared<base::FakeHidBackend>()) {
    base::set_hid_backend(backend);
    dev = backend->add_device({"/fake/rba", 0x0B00, 0x71, "SN", "Ingenico", "iPP350"}, true);
    const std::array<std::uint16_t, 1> ids{0x71};
    std::string err;
    io = base::hid_open_one(0x0B00, ids, "", err);
    EXPECT_NE(io, nullptr) << err;
    EXPECT_EQ(KD_dev_rba_setup_io_hid(*io), base::IoResult::ok);
    // Each read appends all waiting data to got and consumes it, so reads counts read events
    // rather than bytes.
    io->attach(loop, [this](base::Io& c, base::IoEvent e) {
      if (e != base::IoEvent::read) return;
      ++reads;
      got.append(c.read_data().begin(), c.read_data().end());
      c.consume(c.read_data().size());
    });
  }
  ~Hid() {
    // The io is closed while the fake backend is still installed, and only then is the backend
    // cleared.
    io.reset();
    base::set_hid_backend(nullptr);
  }
  // Runs the loop for 10 ms so queued writes reach the device, then drains every report the device
  // holds.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    loop.run_for(10ms);
    while (auto r = dev->receive_report()) out.push_back(*r);
    return out;
  }

  base::EventLoop loop;
  std::shared_ptr<base::FakeHidBackend> backend;
  std::shared_ptr<base::FakeHidDevice> dev;
  std::unique_ptr<base::Io> io;
  std::string got;
  int reads = 0;
};

TEST(RbaHid, WritesAreCutIntoReportsOfThirtyBytes) {
  Hid hid;
  const struct {
    std::size_t size;
    std::vector<std::size_t> reports;
  } cases[] = {{1, {1}}, {30, {30}}, {31, {30, 1}}, {61, {30, 30, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, 'x');
    // A distinct last byte makes a lost or reordered tail show up in the final comparison.
    data.back() = 'z';
    std::size_t taken = 0;
    ASSERT_EQ(hid.io->write(data, &taken), base::IoResult::ok);
    EXPECT_EQ(taken, c.size);
    const auto reports = hid.sent();
    ASSERT_EQ(reports.size(), c.reports.size());
    std::string carried;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      ASSERT_EQ(reports[i].size(), 32u);
      EXPECT_EQ(reports[i][0], 0x02);
      EXPECT_EQ(reports[i][1], c.reports[i]);
      // Only the counted bytes are data: they are joined back together, and everything after them
      // must be zero padding.
      carried.append(reports[i].begin() + 2, reports[i].begin() + 2 + static_cast<long>(c.reports[i]));
      EXPECT_TRUE(std::all_of(reports[i].begin() + 2 + static_cast<long>(c.reports[i]), reports[i].end(),
                              [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(carried, data);
  }
}

TEST(RbaHid, TwoReportsInOneReadAreBothDelivered) {
  Hid hid;
  // Both wait in the device before the loop looks: one read of the io takes them together.
  ASSERT_TRUE(hid.dev->send_report(report("\x02" "07.")));
  ASSERT_TRUE(hid.dev->send_report(report("\x03*")));
  // Six bytes is the four of the first report plus the two of the second.
  ASSERT_TRUE(hid.loop.run_until([&] { return hid.got.size() == 6; }, 2s));
  EXPECT_EQ(hid.got, "\x02" "07.\x03*");
}

TEST(RbaHid, ABadLengthByteFailsThatReadAndIsDropped) {
  // The layer's read against a link that has the reports.
  struct Below : base::IoLayerLink {
    Bytes data;
    int raised = 0;
    base::IoResult read(std::span<std::uint8_t> out, std::size_t& n) override {
      n = std::min(out.size(), data.size());
      if (n == 0) return base::IoResult::would_block;
      std::memcpy(out.data(), data.data(), n);
      data.erase(data.begin(), data.begin() + static_cast<long>(n));
      return base::IoResult::ok;
    }
    base::IoResult write(std::span<const std::uint8_t>, std::size_t& n) override {
      n = 0;
      return base::IoResult::error;
    }
    void raise(base::IoEvent) override { ++raised; }
    base::EventLoop* loop() override { return nullptr; }
  };
  // Zero, 31 and 0xFF each lie outside the 1 to 30 that the first test shows being sent.
  for (const std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{31}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(bad));
    KD_rba_hid_layer layer;
    Below below;
    below.data = report("abc", bad);
    const Bytes good = report("ok");
    below.data.insert(below.data.end(), good.begin(), good.end());
    EXPECT_TRUE(layer.on_event(below, base::IoEvent::read));
    std::array<std::uint8_t, 64> out{};
    std::size_t n = 0;
    // The bad report fails its read with n 0 and is consumed, so the next read yields the good
    // report behind it rather than the same bad one again.
    EXPECT_EQ(layer.read(below, out, n), base::IoResult::error);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(layer.read(below, out, n), base::IoResult::ok);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), "ok");
    EXPECT_EQ(layer.read(below, out, n), base::IoResult::would_block);
    // Too small a buffer for a report's data.
    EXPECT_EQ(layer.read(below, std::span(out).first(29), n), base::IoResult::invalid);
    // A write the layer below refuses fails.
    EXPECT_EQ(layer.write(below, good, n), base::IoResult::error);
  }
}

}  // namespace

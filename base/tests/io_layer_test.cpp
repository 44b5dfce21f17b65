/*
 * Checks layers stacked on an io. Report32Layer packs the written stream into fixed 32-byte
 * reports and unpacks reads. FakeHid installs a fake HID backend with one device and opens it. The
 * tests cover framing in both directions, WriteDelayLayer holding each write for a fixed time
 * counted from that write, and a delayed write whose release ends the io while its handler frees
 * the io.
 */
#include "base/hid.h"
#include "base/io_core.h"
#include "base/io_layer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A framing layer of the kind drivers add: the byte stream travels in 32-byte reports
// (0x02, length 1-30, data, zero padding).
class Report32Layer : public base::IoLayer {
public:
  std::string_view name() const override { return "REPORT32"; }

  // Cuts the input into pieces of at most 30 bytes, so 31 bytes go out as lengths 30 and 1. Each
  // report must be taken whole by the layer below, or the write fails. n counts the input bytes
  // already sent out.
  base::IoResult write(base::IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) override {
    n = 0;
    while (n < in.size()) {
      const std::size_t len = std::min<std::size_t>(30, in.size() - n);
      // Value-initialised, so the bytes after the data are the zero padding.
      std::array<std::uint8_t, 32> report{};
      report[0] = 0x02;
      report[1] = static_cast<std::uint8_t>(len);
      std::memcpy(report.data() + 2, in.data() + n, len);
      std::size_t put = 0;
      if (below.write(report, put) != base::IoResult::ok || put != report.size()) return base::IoResult::error;
      n += len;
    }
    return base::IoResult::ok;
  }

  // Events other than read pass up unchanged. On read, everything below is drained into raw_, and
  // the event is passed up only once a whole report is buffered; a partial report waits for more
  // bytes.
  bool on_event(base::IoLayerLink& below, base::IoEvent event) override {
    if (event != base::IoEvent::read) return true;
    std::array<std::uint8_t, 32> report{};
    std::size_t n = 0;
    while (below.read(report, n) == base::IoResult::ok && n > 0) raw_.insert(raw_.end(), report.begin(), report.begin() + n);
    return raw_.size() >= 32;  // swallowed until a whole report is there
  }

  // Gives one report's data per call, so 64 buffered bytes take two calls. A report whose length
  // byte is 0 or above 30 is dropped with an error, and the next call starts at the next report.
  base::IoResult read(base::IoLayerLink&, std::span<std::uint8_t> out, std::size_t& n) override {
    n = 0;
    if (out.size() < 30) return base::IoResult::invalid;
    if (raw_.size() < 32) return base::IoResult::would_block;
    const std::size_t len = raw_[1];
    if (len == 0 || len > 30) {
      raw_.erase(raw_.begin(), raw_.begin() + 32);
      return base::IoResult::error;
    }
    std::memcpy(out.data(), raw_.data() + 2, len);
    raw_.erase(raw_.begin(), raw_.begin() + 32);
    n = len;
    return base::IoResult::ok;
  }

private:
  Bytes raw_;
};

// The backend is installed globally so that hid_open_one finds the one device with vendor 0x0B00
// and product 0x71. The destructor frees the io before removing the backend, so the io closes
// while its backend is still in place.
struct FakeHid {
  FakeHid() : backend(std::make_shared<base::FakeHidBackend>()) {
    base::set_hid_backend(backend);
    dev = backend->add_device({"/fake/rba", 0x0B00, 0x71, "SN", "Maker", "Terminal"}, true);
    const std::array<std::uint16_t, 1> ids{0x71};
    std::string err;
    io = base::hid_open_one(0x0B00, ids, "", err);
    EXPECT_NE(io, nullptr) << err;
  }
  ~FakeHid() {
    io.reset();
    base::set_hid_backend(nullptr);
  }
  // Builds what the device sends: 0x02, the length, the data and zero padding; the data is taken
  // to fit in 30 bytes.
  Bytes report(const std::string& data) {
    Bytes r(32, 0);
    r[0] = 0x02;
    r[1] = static_cast<std::uint8_t>(data.size());
    std::memcpy(r.data() + 2, data.data(), data.size());
    return r;
  }
  std::shared_ptr<base::FakeHidBackend> backend;
  std::shared_ptr<base::FakeHidDevice> dev;
  std::unique_ptr<base::Io> io;
};

TEST(IoLayer, FramingLayerRegroupsReadsAndCutsWrites) {
  FakeHid hid;
  ASSERT_EQ(hid.io->add_layer(std::make_unique<Report32Layer>()), base::IoResult::ok);
  EXPECT_EQ(hid.io->layers("REPORT32").size(), 1u);
  EXPECT_TRUE(hid.io->layers("OTHER").empty());
  base::EventLoop loop;
  std::string got;
  int reads = 0;
  hid.io->attach(loop, [&](base::Io& c, base::IoEvent e) {
    if (e != base::IoEvent::read) return;
    ++reads;
    got.append(c.read_data().begin(), c.read_data().end());
    c.consume(c.read_data().size());
  });
  // Reports of 4, 4 and 2 data bytes, so the layer must hand up 10 bytes in all.
  for (const char* part : {"\x02" "00.", "0000", "\x03" "K"}) hid.dev->send_report(hid.report(part));
  ASSERT_TRUE(loop.run_until([&] { return got.size() == 10; }));
  EXPECT_EQ(got, "\x02" "00.0000\x03" "K");

  // 31 bytes go out as two reports (30 and 1).
  const std::string msg(31, 'm');
  std::size_t taken = 0;
  EXPECT_EQ(hid.io->write(msg, &taken), base::IoResult::ok);
  EXPECT_EQ(taken, 31u);
  // Gives the loop time to carry both reports to the device.
  loop.run_for(10ms);
  auto first = hid.dev->receive_report();
  auto second = hid.dev->receive_report();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[1], 30);
  EXPECT_EQ((*second)[1], 1);
  EXPECT_EQ((*second)[2], 'm');
}

// First write at 0 is due at 50, the second at 20 is due at 70. At 49 nothing has gone out, at 50
// only the first, at 70 the second.
TEST(IoLayer, WriteDelayHoldsWritesForTheFixedTime) {
  FakeHid hid;
  ASSERT_EQ(hid.io->add_layer(std::make_unique<base::WriteDelayLayer>(50)), base::IoResult::ok);
  base::EventLoop loop(base::ClockMode::manual);
  hid.io->attach(loop, [](base::Io&, base::IoEvent) {});
  loop.poll();
  hid.io->write(Bytes(32, 1));
  loop.advance(20);
  hid.io->write(Bytes(32, 2));
  loop.advance(29);
  loop.poll();
  EXPECT_FALSE(hid.dev->receive_report().has_value());
  loop.advance(1);
  loop.poll();
  EXPECT_EQ(hid.dev->receive_report(), Bytes(32, 1));
  EXPECT_FALSE(hid.dev->receive_report().has_value());
  loop.advance(20);
  loop.poll();
  EXPECT_EQ(hid.dev->receive_report(), Bytes(32, 2));
  // The static_cast holds because the only WRITEDELAY layer added here is a WriteDelayLayer.
  auto* delay = static_cast<base::WriteDelayLayer*>(hid.io->layers("WRITEDELAY").front());
  EXPECT_EQ(delay->held(), 0u);
}

// Marks the descriptor as a TCP-like socket, so that make_io can wrap one end of a socketpair.
class PairTransport : public base::IoTransport {
public:
  base::IoKind kind() const override { return base::IoKind::tcp; }
  bool is_socket() const override { return true; }
};

// The io's last event comes out of a delayed write, and its handler frees the io with the layer
// whose timer is releasing the bytes.
TEST(IoLayer, WriteDelayTouchesNothingOnceTheHandlerFreedTheIo) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  std::unique_ptr<base::Io> io = base::make_io(std::make_unique<PairTransport>(), fds[0]);
  ASSERT_EQ(io->add_layer(std::make_unique<base::WriteDelayLayer>(50)), base::IoResult::ok);
  base::EventLoop loop(base::ClockMode::manual);
  int ends = 0;
  // The handler frees the io on its end event; ends shows it ran exactly once.
  io->attach(loop, [&](base::Io&, base::IoEvent event) {
    if (event == base::IoEvent::error || event == base::IoEvent::disconnected) {
      ++ends;
      io.reset();
    }
  });
  loop.poll();
  io->write(Bytes(32, 1));
  // Both writes fall due at 50, having been made at the same instant.
  io->write(Bytes(32, 2));
  // Closing while bytes are held: both go out, then the io ends ("disconnected").
  io->disconnect();
  // Both held writes go out, the close completes, and the handler frees the io inside the timer's
  // release.
  loop.advance(50);
  loop.poll();
  EXPECT_EQ(io, nullptr);
  EXPECT_EQ(ends, 1);
  ::close(fds[1]);
}

}  // namespace

// The graceful close: every byte the io took, those a layer holds back included, is written
// before the descriptor closes, unless nothing moves for kDisconnectStallMs; a peer that is
// gone ends it at once; the owner may destroy the io meanwhile.
#include "base/io_core.h"
#include "base/io_layer.h"
#include "base/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDelayMs = 50;  // the XPI terminals' write delay

// A pseudo-terminal whose slave only the io opens, so that the master sees the io's close as
// a hang-up.
struct Line {
  Line() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave_path = ::ptsname(master);
  }
  ~Line() {
    if (master >= 0) ::close(master);
  }
  // What the master reads until the hang-up (or `patience` of real time without one).
  struct Heard {
    std::string bytes;
    bool hung_up = false;
  };
  Heard listen(std::chrono::milliseconds patience = 2s) const {
    Heard heard;
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) < 1) continue;
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        heard.bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      heard.hung_up = true;  // EIO: the last slave descriptor closed
      break;
    }
    return heard;
  }
  // True while the io still holds the slave open.
  bool open() const {
    pollfd p{master, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0;
  }
  int master = -1;
  std::string slave_path;
};

struct Events {
  std::vector<base::IoEvent> seen;
  base::IoHandler handler() {
    return [this](base::Io& io, base::IoEvent e) {
      seen.push_back(e);
      if (e == base::IoEvent::read) io.consume(io.read_data().size());
    };
  }
  bool ended() const {
    return !seen.empty() && (seen.back() == base::IoEvent::disconnected || seen.back() == base::IoEvent::error);
  }
};

std::unique_ptr<base::Io> open_line(const Line& line, base::EventLoop& loop, Events& events, std::uint64_t delay_ms) {
  std::string err;
  auto io = base::open_serial(line.slave_path, {9600, 0, base::kSerial8N1, 0}, err);
  EXPECT_NE(io, nullptr) << err;
  if (!io) return nullptr;
  EXPECT_EQ(io->add_layer(std::make_unique<base::WriteDelayLayer>(delay_ms)), base::IoResult::ok);
  io->attach(loop, events.handler());
  loop.poll();
  EXPECT_EQ(events.seen, std::vector<base::IoEvent>{base::IoEvent::connected});
  return io;
}

// The terminal's last byte ("S": leave download mode and reboot) goes into the write delay and
// the port is closed right after; the owner waits for "disconnected", or frees the io at once.
TEST(IoClose, HeldBytesReachTheLineBeforeTheHangUp) {
  for (const bool destroy_at_once : {false, true}) {
    SCOPED_TRACE(destroy_at_once ? "destroyed at once" : "waits for the event");
    Line line;
    base::EventLoop loop(base::ClockMode::manual);
    Events events;
    auto io = open_line(line, loop, events, kDelayMs);
    ASSERT_NE(io, nullptr);
    io->write("\x02" "C\x03" "ab");
    loop.advance(kDelayMs / 2);
    io->write("S");
    io->disconnect();
    if (destroy_at_once) io.reset();
    loop.poll();
    EXPECT_TRUE(line.open());
    EXPECT_FALSE(events.ended());

    loop.advance(kDelayMs / 2);  // the frame is due
    loop.poll();
    EXPECT_TRUE(line.open());
    loop.advance(kDelayMs / 2);  // the "S" is due: written, then the close
    loop.poll();
    const Line::Heard heard = line.listen();
    EXPECT_EQ(heard.bytes, "\x02" "C\x03" "abS");
    EXPECT_TRUE(heard.hung_up);
    if (destroy_at_once) {
      EXPECT_EQ(events.seen.size(), 1u);  // nothing after the owner let go
    } else {
      EXPECT_EQ(events.seen.back(), base::IoEvent::disconnected);
      EXPECT_TRUE(io->closed());
    }
  }
}

// A layer that holds its bytes longer than the close waits without progress.
TEST(IoClose, WhatIsStillHeldAtTheLimitIsDropped) {
  Line line;
  base::EventLoop loop(base::ClockMode::manual);
  Events events;
  auto io = open_line(line, loop, events, base::kDisconnectStallMs + 1000);
  ASSERT_NE(io, nullptr);
  io->write("late");
  io->disconnect();
  loop.advance(base::kDisconnectStallMs - 1);
  loop.poll();
  EXPECT_FALSE(events.ended());
  EXPECT_TRUE(line.open());
  loop.advance(1);
  loop.poll();
  EXPECT_EQ(events.seen.back(), base::IoEvent::disconnected);
  const Line::Heard heard = line.listen();
  EXPECT_EQ(heard.bytes, "");
  EXPECT_TRUE(heard.hung_up);
}

// The terminal hung up: nothing can reach it, and the close does not wait for the delay.
TEST(IoClose, APeerThatIsGoneEndsTheCloseAtOnce) {
  Line line;
  base::EventLoop loop(base::ClockMode::manual);
  Events events;
  auto io = open_line(line, loop, events, kDelayMs);
  ASSERT_NE(io, nullptr);
  io->write("S");
  io->disconnect();
  ::close(line.master);
  line.master = -1;
  ASSERT_TRUE(loop.run_until([&] { return events.ended(); }, 2s));
  EXPECT_TRUE(io->closed());
}

class PairTransport : public base::IoTransport {
public:
  base::IoKind kind() const override { return base::IoKind::tcp; }
  bool is_socket() const override { return true; }
};

// A socket peer that reads nothing: the bytes that did not fit in its buffers are given up at
// the limit, the io destroyed meanwhile or not.
TEST(IoClose, APeerThatTakesNothingIsCutAtTheLimit) {
  for (const bool destroy_at_once : {false, true}) {
    SCOPED_TRACE(destroy_at_once ? "destroyed at once" : "waits for the event");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    base::EventLoop loop(base::ClockMode::manual);
    Events events;
    auto io = base::make_io(std::make_unique<PairTransport>(), fds[0]);
    io->attach(loop, events.handler());
    loop.poll();
    io->write(std::string(8 << 20, 'x'));
    ASSERT_GT(io->write_pending(), 0u);
    io->disconnect();
    if (destroy_at_once) io.reset();
    loop.poll();
    EXPECT_FALSE(events.ended());
    loop.advance(base::kDisconnectStallMs);
    loop.poll();
    if (!destroy_at_once) {
      EXPECT_EQ(events.seen.back(), base::IoEvent::disconnected);
    }
    // Our end is closed: the peer reads what its buffer holds, then the end of the stream.
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fds[1]);
  }
}

// The owner let go during the close and the loop ends before the bytes were due: the port
// closes with the loop, and nothing is left behind.
TEST(IoClose, ALoopThatEndsDuringTheCloseClosesThePort) {
  Line line;
  {
    base::EventLoop loop(base::ClockMode::manual);
    Events events;
    auto io = open_line(line, loop, events, kDelayMs);
    ASSERT_NE(io, nullptr);
    io->write("S");
    io->disconnect();
    io.reset();
    loop.poll();
    EXPECT_TRUE(line.open());
  }
  EXPECT_TRUE(line.listen().hung_up);
}

}  // namespace

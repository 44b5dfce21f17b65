/*
 * Tests base::open_serial against a pseudo-terminal whose slave is opened as the port while the
 * test plays the device on the master, and base::serial_make_termios directly. open_serial turns
 * baud, flow, mode and flag bits into termios settings and returns an Io that is attached to an
 * EventLoop with a handler. The handler gets a connected event first, read events whose data it
 * consumes, and a disconnected event at the end.
 */
#include "base/serial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the io opens the slave as its serial port, the test plays the device
// on the master.
struct Pty {
  Pty() {
    // The master is non-blocking so that read_master polls with a short timeout instead of hanging
    // when the expected bytes never come.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave_path = ::ptsname(master);
    // Kept open so that the slave's settings can be read at any time, also after the io
    // closed it.
    watcher = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    ::close(watcher);
    ::close(master);
  }
  speed_t out_speed() const {
    const termios t = settings();
    return cfgetospeed(&t);
  }
  termios settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(watcher, &t), 0);
    return t;
  }
  std::string read_master(std::size_t want) const {
    std::string got;
    // At most 200 polls of 10 ms each, about two seconds, stopping once want bytes have arrived;
    // fewer bytes are returned as they are.
    for (int i = 0; i < 200 && got.size() < want; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
    }
    return got;
  }
  int master = -1;
  int watcher = -1;
  std::string slave_path;
};

struct Received {
  std::string bytes;
  std::vector<base::IoEvent> events;
  base::IoHandler handler() {
    return [this](base::Io& io, base::IoEvent e) {
      events.push_back(e);
      if (e == base::IoEvent::read) {
        bytes.append(io.read_data().begin(), io.read_data().end());
        // Consuming all the read data means the next read event carries only new bytes.
        io.consume(io.read_data().size());
      }
    };
  }
};

TEST(Serial, ExchangesBytesAndChangesBaudWhileOpen) {
  // Runs the same exchange with and without kSerialBusyPolling.
  for (std::uint32_t flags : {0u, base::kSerialBusyPolling}) {
    Pty pty;
    base::EventLoop loop;
    std::string err;
    auto io = base::open_serial(pty.slave_path, {115200, 0, base::kSerial8N1, flags}, err);
    ASSERT_NE(io, nullptr) << err;
    EXPECT_EQ(io->kind(), base::IoKind::serial);
    EXPECT_EQ(pty.out_speed(), B115200);
    Received rx;
    io->attach(loop, rx.handler());
    ASSERT_TRUE(loop.run_until([&] { return !rx.events.empty(); }));
    EXPECT_EQ(rx.events.front(), base::IoEvent::connected);

    io->write("\x02" "00.0000\x03" "\x05");
    loop.run_for(20ms);
    EXPECT_EQ(pty.read_master(10), "\x02" "00.0000\x03" "\x05");
    ASSERT_EQ(::write(pty.master, "\x06reply", 6), 6);
    // The reply may come in several reads; the handler appends them until the whole text is there.
    ASSERT_TRUE(loop.run_until([&] { return rx.bytes == "\x06reply"; })) << flags;

    EXPECT_EQ(io->set_baud(9600), base::IoResult::ok);
    EXPECT_EQ(pty.out_speed(), B9600);
    // A non-standard speed is refused with invalid.
    EXPECT_EQ(io->set_baud(12345), base::IoResult::invalid);
    // Still exchanging after the change.
    io->write("again");
    loop.run_for(10ms);
    EXPECT_EQ(pty.read_master(5), "again");
  }
}

TEST(Serial, ModesSetDataBitsParityStopBitsAndFlow) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t flow;
    tcflag_t size;
    bool parity;
    bool odd;
    bool two_stop;
    bool rtscts;
    bool xonxoff;
  };
  const Case cases[] = {
      {base::kSerial8N1, 0, CS8, false, false, false, false, false},
      {base::kSerial7E1, 0, CS7, true, false, false, false, false},  // the TCPX driver's mode 17
      {0x21, 0, CS7, true, true, false, false, false},                // 7O1
      {0x40, 1, CS8, false, false, true, true, false},                // 8N2, RTS/CTS
      {0x03, 2, CS5, false, false, false, false, true},               // 5N1, XON/XOFF
  };
  for (const Case& c : cases) {
    termios t{};
    std::string err;
    // The fields are baud, flow, mode and flags, as for open_serial; in the expectations flow 1
    // sets RTS/CTS and flow 2 XON/XOFF.
    ASSERT_TRUE(base::serial_make_termios({19200, c.flow, c.mode, 0}, t, err)) << err;
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.mode;
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity) << c.mode;
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd) << c.mode;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop) << c.mode;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.mode;
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff) << c.mode;
    EXPECT_EQ(cfgetispeed(&t), B19200);
    // Every mode leaves the line raw, with no canonical input and no echo.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  }
  // The stop bits and the speed also reach a real (pseudo) terminal.
  Pty pty;
  std::string err;
  // Mode 0x40 gives two stop bits per the table above, which the watcher can read on the slave.
  auto io = base::open_serial(pty.slave_path, {19200, 0, 0x40, 0}, err);
  ASSERT_NE(io, nullptr) << err;
  EXPECT_NE(pty.settings().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(pty.out_speed(), B19200);
}

TEST(Serial, BadSettingsAndPathsAreRefused) {
  Pty pty;
  std::string err;
  EXPECT_EQ(base::open_serial("/dev/does-not-exist", {}, err), nullptr);
  EXPECT_NE(err.find("/dev/does-not-exist"), std::string::npos);
  // Unsupported baud rates, 0 included, an unknown mode and an unknown flow value each make
  // open_serial return null.
  EXPECT_EQ(base::open_serial(pty.slave_path, {12345, 0, 0, 0}, err), nullptr);
  EXPECT_EQ(base::open_serial(pty.slave_path, {0, 0, 0, 0}, err), nullptr);
  EXPECT_EQ(base::open_serial(pty.slave_path, {9600, 0, 0x33, 0}, err), nullptr);
  EXPECT_EQ(base::open_serial(pty.slave_path, {9600, 7, 0, 0}, err), nullptr);
  // Not a terminal: refused, unless termios failures are to be ignored.
  EXPECT_EQ(base::open_serial("/dev/null", {9600, 0, 0, 0}, err), nullptr);
  EXPECT_NE(base::open_serial("/dev/null", {9600, 0, 0, base::kSerialIgnoreTermiosFailure}, err), nullptr);
}

TEST(Serial, CloseRestoresSettingsUnlessAskedNotTo) {
  for (bool restore : {true, false}) {
    Pty pty;
    termios before = pty.settings();
    // Canonical mode is set through the watcher first, so its loss while open and its return on
    // close are both visible.
    before.c_lflag |= ICANON;
    ASSERT_EQ(tcsetattr(pty.watcher, TCSANOW, &before), 0);
    std::string err;
    auto io = base::open_serial(pty.slave_path, {115200, 0, 0, restore ? 0u : base::kSerialNoRestoreOnClose}, err);
    ASSERT_NE(io, nullptr) << err;
    EXPECT_EQ(pty.settings().c_lflag & ICANON, 0u);  // raw while open
    // Destroying the io closes the port, which restores the earlier settings unless
    // kSerialNoRestoreOnClose was given.
    io.reset();
    EXPECT_EQ((pty.settings().c_lflag & ICANON) != 0, restore);
  }
}

TEST(Serial, DisconnectDeliversEvent) {
  Pty pty;
  base::EventLoop loop;
  std::string err;
  auto io = base::open_serial(pty.slave_path, {}, err);
  Received rx;
  io->attach(loop, rx.handler());
  ASSERT_TRUE(loop.run_until([&] { return !rx.events.empty(); }));
  io->write("bye");
  // Disconnecting right after a write still ends with a disconnected event and a closed io.
  io->disconnect();
  ASSERT_TRUE(loop.run_until([&] { return rx.events.back() == base::IoEvent::disconnected; }));
  EXPECT_TRUE(io->closed());
}

}  // namespace

/*
 * Opens termios serial ports and wraps them as an Io. open_serial checks the speed, opens the
 * device non-blocking and keeps its original settings. It builds raw settings through
 * serial_make_termios, which takes the speed from the baud table and the mode and flow from
 * apply_mode, then applies them. The SerialTransport handed to make_io carries the quirk flags and
 * original settings: before_close flushes and restores the port with them, and set_baud changes
 * speed later. The ignore flag lets termios failures pass.
 */
#include "base/serial.h"

#include "base/io_core.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace base {

namespace {

struct BaudRow {
  std::uint32_t baud;
  speed_t speed;
};

// Only these exact rates are accepted; find_baud searches linearly, so 115200 gives B115200 and
// 110 gives nothing.
constexpr std::array<BaudRow, 19> kBauds{{
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},       {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},   {576000, B576000},
    {921600, B921600}, {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
}};

const BaudRow* find_baud(std::uint32_t baud) {
  for (const auto& row : kBauds) {
    if (row.baud == baud) return &row;
  }
  return nullptr;
}

struct DataBitsRow {
  std::uint32_t code;
  tcflag_t flag;
};

// Indexed by the data-bits code in mode bits 0-3.
constexpr std::array<DataBitsRow, 4> kDataBits{{{0, CS8}, {1, CS7}, {2, CS6}, {3, CS5}}};

bool apply_mode(termios& t, std::uint32_t mode, std::uint32_t flow, std::string& error) {
  // Example: 0x11 gives bits 1 (CS7) and parity 1 (even); 0x51 would add two stop bits through bit
  // 6.
  const std::uint32_t bits = mode & 0x0F;
  const std::uint32_t parity = (mode >> 4) & 0x03;
  // Rejects data codes past the table, parity value 3 and any bit above bit 6.
  if (bits >= kDataBits.size() || parity == 3 || (mode & ~0x7Fu) != 0) {
    error = "Unsupported serial mode " + std::to_string(mode);
    return false;
  }
  // Clears each field it may set, so the port's earlier size, parity, stop and hardware-flow bits
  // don't survive.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= kDataBits[bits].flag | CLOCAL | CREAD;
  // Parity 1 sets only PARENB, which is even parity; parity 2 adds PARODD.
  if (parity != 0) t.c_cflag |= PARENB | (parity == 2 ? PARODD : 0);
  if ((mode & 0x40) != 0) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  // Input parity checking is turned on only when a parity is in use.
  if (parity != 0) t.c_iflag |= INPCK;
  switch (static_cast<SerialFlow>(flow)) {
    case SerialFlow::none:
      break;
    case SerialFlow::hardware:
      t.c_cflag |= CRTSCTS;
      break;
    case SerialFlow::software:
      t.c_iflag |= IXON | IXOFF;
      break;
    // Any flow value other than 0, 1 or 2 fails the whole setup.
    default:
      error = "Unsupported flow control " + std::to_string(flow);
      return false;
  }
  return true;
}

class SerialTransport : public IoTransport {
public:
  SerialTransport(std::uint32_t flags, const termios& original, bool have_original)
      : flags_(flags), original_(original), have_original_(have_original) {}

  IoKind kind() const override { return IoKind::serial; }
  bool busy_polling() const override { return (flags_ & kSerialBusyPolling) != 0; }

  std::size_t output_queued(int fd) const override {
    int n = 0;
    // Bytes still in the driver's output queue; a failed ioctl or a non-positive count reads as 0.
    return ::ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // After a graceful close that wrote everything, the last bytes are still on their way (in
  // the UART, or a pseudo-terminal's buffer): only input is flushed, and the settings change
  // once they have gone. Otherwise what waits is dropped, so that close() does not wait for a
  // port that cannot send.
  void before_close(int fd, bool sent) override {
    if ((flags_ & kSerialNoFlushOnClose) == 0) tcflush(fd, sent ? TCIFLUSH : TCIOFLUSH);
    if ((flags_ & kSerialNoRestoreOnClose) == 0 && have_original_) {
      tcsetattr(fd, sent ? TCSADRAIN : TCSANOW, &original_);
    }
  }

  // Reads the current settings, sets both speeds and applies them once queued output has drained,
  // so bytes already written go out at the old rate.
  IoResult set_baud(int fd, std::uint32_t baud, std::string& error) override {
    const BaudRow* row = find_baud(baud);
    if (row == nullptr) {
      error = "Unsupported baud rate " + std::to_string(baud);
      return IoResult::invalid;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0 || cfsetispeed(&t, row->speed) != 0 || cfsetospeed(&t, row->speed) != 0 ||
        tcsetattr(fd, TCSADRAIN, &t) != 0) {
      // With the quirk flag, a termios failure still reports ok and the port keeps whatever speed
      // it had.
      if ((flags_ & kSerialIgnoreTermiosFailure) != 0) return IoResult::ok;
      error = errno_text("Cannot set baud rate " + std::to_string(baud), errno);
      return IoResult::error;
    }
    return IoResult::ok;
  }

private:
  std::uint32_t flags_;
  termios original_;
  bool have_original_;
};

}  // namespace

bool serial_baud_supported(std::uint32_t baud) { return find_baud(baud) != nullptr; }

bool serial_make_termios(const SerialSettings& s, termios& t, std::string& error) {
  const BaudRow* row = find_baud(s.baud);
  if (row == nullptr) {
    error = "Unsupported baud rate " + std::to_string(s.baud);
    return false;
  }
  // Raw mode first turns off echo, line editing and output processing; apply_mode then sets size,
  // parity, stop bits and flow on top.
  cfmakeraw(&t);
  if (!apply_mode(t, s.mode, s.flow, error)) return false;
  // Non-blocking reads ignore VMIN/VTIME; drivers that block anyway honour the timeout.
  t.c_cc[VMIN] = (s.flags & kSerialAsyncTimeout) != 0 ? 0 : 1;
  // VTIME counts tenths of a second, so 1 is the 0.1 s silence of kSerialAsyncTimeout; otherwise
  // VMIN 1 waits for one byte.
  t.c_cc[VTIME] = (s.flags & kSerialAsyncTimeout) != 0 ? 1 : 0;
  cfsetispeed(&t, row->speed);
  cfsetospeed(&t, row->speed);
  return true;
}

std::unique_ptr<Io> open_serial(const std::string& path, const SerialSettings& s, std::string& error) {
  // Checked before open, so an unsupported speed never touches the device.
  const BaudRow* row = find_baud(s.baud);
  if (row == nullptr) {
    error = "Unsupported baud rate " + std::to_string(s.baud);
    return nullptr;
  }
  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps open from
  // waiting for the modem's carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text("Cannot open '" + path + "'", errno);
    return nullptr;
  }
  const bool ignore = (s.flags & kSerialIgnoreTermiosFailure) != 0;
  termios original{};
  // have_original records whether there is anything to restore at close; without it the settings
  // start from zeros.
  const bool have_original = tcgetattr(fd, &original) == 0;
  if (!have_original && !ignore) {
    error = errno_text("Cannot read settings of '" + path + "'", errno);
    ::close(fd);
    return nullptr;
  }
  // Starts from the port's own settings, so fields the build leaves alone keep their values.
  termios t = original;
  if (!serial_make_termios(s, t, error)) {
    ::close(fd);
    return nullptr;
  }
  // Settings are applied only when the originals were read; with the quirk flag, a failed
  // tcsetattr still opens the port.
  if (have_original && tcsetattr(fd, TCSANOW, &t) != 0 && !ignore) {
    error = errno_text("Cannot set up '" + path + "'", errno);
    ::close(fd);
    return nullptr;
  }
  tcflush(fd, TCIFLUSH);  // bytes from before the open are not ours
  // The transport takes the original settings, which before_close restores.
  return make_io(std::make_unique<SerialTransport>(s.flags, original, have_original), fd);
}

}  // namespace base

// The fake terminal against plain sockets and a plain pseudo-terminal, so that the device tests
// built on it can trust what it does.
#include "fake_terminal.h"

#include "base/resolver.h"
#include "base/testing/held_port.h"
#include "base/thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using faketerm::Fault;
using faketerm::FakeTerminal;
using faketerm::frame;

// One-byte strings, so expected answers can be built by joining them with frame() results, as in
// kAck + frame("A").
const std::string kAck(1, faketerm::kAck);
const std::string kNak(1, faketerm::kNak);

// Reads what arrives within `ms` (stopping early once `want` bytes came).
std::string read_for(int fd, std::size_t want, int ms = 1000) {
  // Polls in 10 ms slices so the deadline is checked between waits; each read may take up to 512
  // bytes, so the result can run past `want`. Callers ask for one byte more than they expect, so
  // waiting out the time proves that nothing extra came.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of stream or an error, as when the terminal closes the socket or hangs up the
      // pseudo-terminal, ends the wait at once instead of running out the time.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  return got;
}

// A failed ASSERT here returns only from put, not from the calling test, which goes on and fails
// at its next check.
void put(int fd, const std::string& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

base::Endpoint ipv4(const char* address, std::uint16_t port) {
  base::Endpoint at;
  base::parse_numeric_address(address, port, at);
  return at;
}

// A socket connected to 127.0.0.1:port; -1 with errno set when the connect fails.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const base::Endpoint to = ipv4("127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
    // Saved and restored around close, which may change errno, so turned_away still sees the
    // connect error such as ECONNREFUSED.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The terminal on a loop of its own thread; the test plays the host with blocking calls.
struct Rig {
  // The terminal is made, used and reset only inside thread.call on the loop's own thread; the
  // tests read tcp_port() directly from their own thread.
  Rig() : thread("fake-term") {
    thread.call([&] { terminal = std::make_unique<FakeTerminal>(thread.loop()); });
  }
  ~Rig() {
    // Reset in the destructor body while `thread` still exists, so the terminal goes away on its
    // loop before the thread member is destroyed.
    thread.call([&] { terminal.reset(); });
  }
  template <class Fn>
  void on(Fn fn) {
    // fn is captured by reference, so this relies on thread.call having run fn before on()
    // returns.
    thread.call([&] { fn(*terminal); });
  }
  base::LoopThread thread;
  std::unique_ptr<FakeTerminal> terminal;
};

TEST(FakeTerminal, FrameIsStxPayloadEtxLrc) {
  // The last byte is the XOR of the payload and ETX: 0x41 ^ 0x42 ^ 0x43 ^ 0x03 = 0x43, and for an
  // empty payload it is just 0x03.
  EXPECT_EQ(frame("ABC"), std::string("\x02" "ABC\x03\x43"));
  EXPECT_EQ(frame(""), std::string("\x02\x03\x03"));
  // A second argument of false makes a frame with a different LRC, which later tests send, or
  // expect back, as a bad frame.
  EXPECT_NE(frame("ABC", false), frame("ABC"));
}

TEST(FakeTerminal, TranscriptTextEscapesAllButPrintableAscii) {
  // Backslash is escaped as \x5C although it is printable, so every backslash in a transcript
  // starts an escape; DEL and bytes above 0x7F are escaped, while space and ~ are kept. The NUL
  // case needs the explicit length 3.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"23.0", "23.0"},
      {std::string("\x1C" "a\x00", 3), "\\x1Ca\\x00"},
      {"back\\slash", "back\\x5Cslash"},
      {"\x7F\xFF ~", "\\x7F\\xFF ~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(faketerm::transcript_text(c.bytes), c.text) << c.text;
}

TEST(FakeTerminal, ScriptLinesAndTheirErrors) {
  base::EventLoop loop;
  FakeTerminal t(loop);
  // The good script shows what loads: comment lines starting with #, blank lines, several actions
  // after one on, the \x1c and \s escapes, and a fault with a count.
  std::string error;
  EXPECT_TRUE(t.load_script("# rules\n\non 00. reply 00.\\x1c0000 reply A\\sB delay 5\non * reboot 300\nfault nak 2\n",
                            error))
      << error;
  const struct {
    const char* script;
    const char* error;
  } bad[] = {
      {"hello", "line 1: expected \"on\" or \"fault\""},
      {"on x reply", "line 1: \"reply\" needs a value"},
      {"\non x wait 3", "line 2: unknown \"wait 3\""},
      {"fault sneeze", "line 1: fault <name> [<count>]"},
      {"on x reply \\q", "line 1: bad escape in \"\\q\""},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(t.load_script(c.script, error)) << c.script;
    EXPECT_EQ(error, c.error) << c.script;
  }
}

TEST(FakeTerminal, AcksAnswersNaksBadLrcAndResendsOnNak) {
  Rig rig;
  std::string error;
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.listen_tcp(0, error)) << error;
    ASSERT_TRUE(t.load_script("on 00. reply 00.0000\non 01. reply R1 reply R2\n", error)) << error;
  });
  const int fd = connect_to(rig.terminal->tcp_port());
  ASSERT_GE(fd, 0);

  // 00.X matches the rule for 00. by its prefix: the ACK comes first, then the reply frame.
  put(fd, frame("00.X"));
  EXPECT_EQ(read_for(fd, 1 + frame("00.0000").size()), kAck + frame("00.0000"));
  put(fd, kNak);  // the last frame again
  EXPECT_EQ(read_for(fd, frame("00.0000").size()), frame("00.0000"));
  // A frame with a bad LRC gets a NAK and no reply; it counts in bad_frames() and is left out of
  // frames().
  put(fd, frame("01.", false));
  EXPECT_EQ(read_for(fd, 1), kNak);
  // The two junk bytes before STX are counted and skipped, the trailing ACK from the host is what
  // acks() counts, and this one rule sends two replies.
  put(fd, "xx" + frame("01.") + kAck);
  EXPECT_EQ(read_for(fd, 1 + frame("R1").size() + frame("R2").size()), kAck + frame("R1") + frame("R2"));
  put(fd, frame("99."));  // no rule: ACK only
  // Asking for 2 bytes within 200 ms shows that only the ACK comes.
  EXPECT_EQ(read_for(fd, 2, 200), kAck);

  rig.on([&](FakeTerminal& t) {
    // Only good frames are listed, by payload and in order; naks() counts the host's one NAK, not
    // the one the terminal sent.
    EXPECT_EQ(t.frames(), (std::vector<std::string>{"00.X", "01.", "99."}));
    EXPECT_EQ(t.bad_frames(), 1u);
    EXPECT_EQ(t.naks(), 1u);
    EXPECT_EQ(t.acks(), 1u);
    EXPECT_EQ(t.junk_bytes(), 2u);
  });
  ::close(fd);
}

TEST(FakeTerminal, AnAckFilterLeavesSomeFramesUnacknowledgedButHandled) {
  Rig rig;
  std::string error;
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.listen_tcp(0, error)) << error;
    ASSERT_TRUE(t.load_script("on 00. reply R0\non 01. reply R1\n", error)) << error;
    // rfind(..., 0) == 0 tests for a prefix, so payloads starting with 01. get no ACK.
    t.ack_filter = [](const std::string& payload) { return payload.rfind("01.", 0) != 0; };
  });
  const int fd = connect_to(rig.terminal->tcp_port());
  ASSERT_GE(fd, 0);
  put(fd, frame("00."));
  EXPECT_EQ(read_for(fd, 1 + frame("R0").size()), kAck + frame("R0"));
  put(fd, frame("01."));
  // One byte more than R1 is asked for within 200 ms: the reply comes, with no ACK before or after
  // it.
  EXPECT_EQ(read_for(fd, frame("R1").size() + 1, 200), frame("R1"));
  ::close(fd);
}

TEST(FakeTerminal, FaultsChangeWhatGoesOut) {
  Rig rig;
  std::string error;
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.listen_tcp(0, error)) << error;
    // {} as the last field leaves the rule without a reboot, unlike the REBOOT rules in later
    // tests.
    t.add_rule({"Q", {"A"}, 0, {}});
    t.split_delay_ms = 100;
  });
  const int fd = connect_to(rig.terminal->tcp_port());
  ASSERT_GE(fd, 0);
  struct Case {
    Fault fault;
    std::string expected;
  };
  // Each fault is set for one frame. merge and split expect the same bytes as a normal answer, so
  // for them only the content is checked.
  const Case cases[] = {
      {Fault::withhold_ack, ""},
      {Fault::nak, kNak},
      {Fault::silence, ""},
      {Fault::bad_lrc, kAck + frame("A", false)},
      {Fault::junk, kAck + "junk" + frame("A")},
      {Fault::merge, kAck + frame("A")},
      {Fault::split, kAck + frame("A")},
  };
  for (const auto& c : cases) {
    rig.on([&](FakeTerminal& t) { t.set_fault(c.fault, 1); });
    put(fd, frame("Q"));
    // Reading one byte past the expected length within 300 ms turns any extra byte into a
    // mismatch; on failure the fault is printed as an int.
    EXPECT_EQ(read_for(fd, c.expected.size() + 1, 300), c.expected) << static_cast<int>(c.fault);
  }
  // Each fault was for one frame only.
  put(fd, frame("Q"));
  // 5 bytes: the ACK plus STX, A, ETX and LRC.
  EXPECT_EQ(read_for(fd, 5, 300), kAck + frame("A"));
  ::close(fd);
}

TEST(FakeTerminal, FaultsThatDropTheConnection) {
  Rig rig;
  std::string error;
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.listen_tcp(0, error)) << error;
    t.add_rule({"Q", {"A"}, 0, {}});
    // Set before the reboot fault, which is given on the second connection below.
    t.fault_reboot_ms = 200;
    t.set_fault(Fault::disconnect, 1);
  });
  const std::uint16_t port = rig.terminal->tcp_port();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  put(fd, frame("Q"));
  EXPECT_EQ(read_for(fd, 1, 300), "");  // neither ACK nor reply: the line drops
  ::close(fd);
  fd = connect_to(port);  // still listening
  ASSERT_GE(fd, 0);
  rig.on([&](FakeTerminal& t) { t.set_fault(Fault::reboot, 1); });
  put(fd, frame("Q"));
  EXPECT_EQ(read_for(fd, 1, 300), "");
  rig.on([&](FakeTerminal& t) {
    EXPECT_EQ(t.refused(), 1u);
    EXPECT_EQ(t.frames(), (std::vector<std::string>{"Q", "Q"}));
    // Neither fault sent anything, not even an ACK, though both frames were taken in.
    EXPECT_TRUE(t.sent().empty());
  });
  ::close(fd);
}

TEST(FakeTerminal, RebootRefusesConnectionsForAWhile) {
  Rig rig;
  std::string error;
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.listen_tcp(0, error)) << error;
    t.add_rule({"REBOOT", {}, 0, 300});
  });
  const std::uint16_t port = rig.terminal->tcp_port();
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  put(fd, frame("REBOOT"));
  EXPECT_EQ(read_for(fd, 2), kAck);  // then the close: read ends
  // Within the 300 ms of the REBOOT rule, the port refuses connects outright.
  EXPECT_EQ(connect_to(port), -1);
  // 500 ms is past the 300 ms of the REBOOT rule.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int again = connect_to(port);
  EXPECT_GE(again, 0);
  rig.on([&](FakeTerminal& t) {
    EXPECT_EQ(t.refused(), 1u);
    EXPECT_FALSE(t.rebooting());
  });
  ::close(fd);
  ::close(again);
}

// What another program gets when it binds the terminal's port (0: it got it).
int bind_errno(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a bind succeed past old TIME_WAIT connections, so EADDRINUSE here means a
  // live socket still holds the port. The function returns 0 when the bind works.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const base::Endpoint at = ipv4(address, port);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// The errno of a connect while the terminal boots: refused at once, or taken and reset at once.
int turned_away(std::uint16_t port) {
  const int fd = connect_to(port);
  // The refuse mode shows up as a failed connect with ECONNREFUSED.
  if (fd < 0) return errno;
  int result = 0;
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  // The reset mode lets connect succeed and then fails the read with ECONNRESET; a read of 0
  // bytes, or no event within 2000 ms, leaves 0, which fails the check.
  if (::poll(&p, 1, 2000) == 1 && ::read(fd, &byte, 1) < 0) result = errno;
  ::close(fd);
  return result;
}

TEST(FakeTerminal, ARebootKeepsThePortAndTurnsConnectsAwayAtOnce) {
  const struct {
    FakeTerminal::BootRefusal refusal;
    int connect_errno;
  } cases[] = {
      {FakeTerminal::BootRefusal::refuse, ECONNREFUSED},
      {FakeTerminal::BootRefusal::reset, ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_errno);
    // Each case gets a Rig of its own, so the terminal and its port start fresh.
    Rig rig;
    std::string error;
    rig.on([&](FakeTerminal& t) {
      ASSERT_TRUE(t.listen_tcp(0, error)) << error;
      t.boot_refusal = c.refusal;
      t.add_rule({"REBOOT", {}, 0, 400});
      t.add_rule({"PING", {"PONG"}, 0, {}});
    });
    const std::uint16_t port = rig.terminal->tcp_port();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    put(fd, frame("REBOOT"));
    EXPECT_EQ(read_for(fd, 2), kAck);  // then the close: read ends
    ::close(fd);
    // No other program can take the port while the terminal boots, on its address or on all.
    EXPECT_EQ(bind_errno("127.0.0.1", port), EADDRINUSE);
    EXPECT_EQ(bind_errno("0.0.0.0", port), EADDRINUSE);
    EXPECT_EQ(turned_away(port), c.connect_errno);
    rig.on([&](FakeTerminal& t) {
      EXPECT_TRUE(t.rebooting());
      EXPECT_EQ(t.connections(), 1u);  // a connection turned away is none
    });
    // 600 ms is past the 400 ms of the REBOOT rule; after it, the same port answers and stays
    // bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int again = connect_to(port);
    ASSERT_GE(again, 0);
    put(again, frame("PING"));
    EXPECT_EQ(read_for(again, 1 + frame("PONG").size()), kAck + frame("PONG"));
    ::close(again);
    EXPECT_EQ(bind_errno("127.0.0.1", port), EADDRINUSE);
  }
}

TEST(FakeTerminal, APortAskedForThatIsTakenIsRefused) {
  // By a socket of another program, and by another terminal (which would otherwise share it).
  std::string error;
  {
    // held keeps its port bound for this scope; the expected error names the port and the cause.
    const base::testing::HeldPort held;
    Rig rig;
    rig.on([&](FakeTerminal& t) { EXPECT_FALSE(t.listen_tcp(held.port(), error)); });
    EXPECT_EQ(error, "listen on port " + std::to_string(held.port()) + ": Address already in use");
  }
  Rig first, second;
  first.on([&](FakeTerminal& t) { ASSERT_TRUE(t.listen_tcp(0, error)) << error; });
  const std::uint16_t port = first.terminal->tcp_port();
  // Cleared so that the message checked below can only come from the second terminal.
  error.clear();
  second.on([&](FakeTerminal& t) { EXPECT_FALSE(t.listen_tcp(port, error)); });
  EXPECT_EQ(error, "listen on port " + std::to_string(port) + ": Address already in use");
}

TEST(FakeTerminal, FramesBehindARebootInTheSameReadAreNeverSeen) {
  Rig rig;
  std::string error;
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.listen_tcp(0, error)) << error;
    // A reboot far longer than the test keeps the terminal booting until the Rig goes away.
    t.add_rule({"REBOOT", {}, 0, 1000000});
    t.add_rule({"PING", {"PONG"}, 0, {}});
  });
  const int fd = connect_to(rig.terminal->tcp_port());
  ASSERT_GE(fd, 0);
  // All three frames go out in one write. Only the first is taken: frames() holds one payload, and
  // sent() stays empty although the ACK came, so PING never got its PONG.
  put(fd, frame("REBOOT") + frame("PING") + frame("REBOOT"));
  EXPECT_EQ(read_for(fd, 2), kAck);  // then the close: read ends
  rig.on([&](FakeTerminal& t) {
    EXPECT_EQ(t.frames(), std::vector<std::string>{"REBOOT"});
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(t.refused(), 1u);
  });
  ::close(fd);
}

TEST(FakeTerminal, PseudoTerminalFollowsItsLinkAcrossAReboot) {
  Rig rig;
  std::string error;
  // A name per process id keeps concurrent runs from sharing the link.
  const std::string link = ::testing::TempDir() + "fake_term_link_" + std::to_string(::getpid());
  rig.on([&](FakeTerminal& t) {
    ASSERT_TRUE(t.open_pty(link, error)) << error;
    t.add_rule({"PING", {"PONG"}, 0, {}});
    t.add_rule({"REBOOT", {}, 0, 200});
  });
  int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // Raw mode keeps the line discipline from echoing or acting on bytes; ETX is the default
  // interrupt character, and every byte must reach the terminal as written.
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  put(fd, frame("PING"));
  EXPECT_EQ(read_for(fd, 1 + frame("PONG").size()), kAck + frame("PONG"));
  put(fd, frame("REBOOT"));
  EXPECT_EQ(read_for(fd, 2, 2000), kAck);  // then the hang-up ends the read
  ::close(fd);
  EXPECT_LT(::open(link.c_str(), O_RDWR | O_NOCTTY), 0);  // gone while it boots
  // 400 ms is past the 200 ms of the REBOOT rule.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The link may now lead to another pseudo-terminal, so raw mode is set again on this descriptor.
  fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  put(fd, frame("PING"));
  EXPECT_EQ(read_for(fd, 1 + frame("PONG").size()), kAck + frame("PONG"));
  ::close(fd);
}

}  // namespace

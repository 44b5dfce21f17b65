// The simulator on its own: the host side is played with plain sockets and the fake HID
// device's host end, so nothing here leans on the driver library.
#include "idtech_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using idtechsim::Bytes;
using idtechsim::Fault;
using idtechsim::Reply;

// Turns a hex literal into bytes; `value()` throws on text that does not parse, so a mistyped
// literal ends the test with an exception instead of quietly giving an empty buffer.
Bytes hex(std::string_view text) { return idtechsim::from_hex(text).value(); }

// The host side of a byte stream or a packet socket, on its own fd.
struct HostFd {
  // Owns one file descriptor; -1 means nothing is held, which lets SimHid assign `fd` after
  // construction.
  explicit HostFd(int f = -1) : fd(f) {}
  ~HostFd() {
    if (fd >= 0) ::close(fd);
  }
  // A single write has to take the whole buffer. Because the ASSERT sits in a helper, a short
  // write only leaves `send` early; the calling test goes on, with the failure already recorded.
  void send(const Bytes& b) const { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  int fd;
};

// A host on the simulator's loop: reads what arrives on `fd` while the loop runs.
class SimTest : public ::testing::Test {
protected:
  // Each call builds a new Sim on the shared loop and drops the previous one, so the per-case
  // loops below start every case from fresh counters and transcripts.
  void make(idtechsim::Options o = {}) { sim = std::make_unique<idtechsim::Sim>(loop, std::move(o)); }
  // Collects bytes (stream) or reports (packets) until `pred` holds.
  bool collect(int fd, const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    // The predicate runs on every loop turn. It first drains what has arrived, then reports
    // whether enough is there; the result is false when `limit` passes first.
    return loop.run_until(
        [&] {
          std::uint8_t buf[8192];
          for (;;) {
            // Non-blocking, so the drain stops as soon as nothing is queued; end of stream (0) and
            // errors also stop it.
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            // Each recv is appended to `got`, which is the stream view, and kept as its own entry
            // in `packets`. On a packet socket one entry is one report; on a stream socket only
            // `got` means anything.
            got.insert(got.end(), buf, buf + n);
            packets.emplace_back(buf, buf + n);
          }
          return pred();
        },
        limit);
  }
  // Host to reader over HID: the frame in 65-byte reports, report id first.
  static std::vector<Bytes> reports_of(const Bytes& f) {
    std::vector<Bytes> out;
    // 63 data bytes per report. For example, a 207-byte frame gives reports at positions 0, 63,
    // 126 and 189, and the last one carries 18 bytes.
    for (std::size_t pos = 0; pos < f.size(); pos += 63) {
      const std::size_t n = std::min<std::size_t>(63, f.size() - pos);
      // 65 bytes: byte 0 is report id 0, byte 1 the header, 63 data bytes, and zero padding after
      // short data.
      Bytes r(65, 0);
      // The low seven bits count the data bytes and 0x80 says more reports follow, so a full
      // middle report has header 0xBF.
      r[1] = static_cast<std::uint8_t>(n | (pos + n < f.size() ? 0x80 : 0));
      std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(pos), n, r.begin() + 2);
      out.push_back(r);
    }
    return out;
  }
  // Reports from the reader back into frame bytes.
  Bytes joined() const {
    Bytes out;
    for (const auto& p : packets) {
      // Reports from the reader carry no id byte, so the header is `p[0]` and the data start at
      // `p[1]`; the more flag is masked off to get the count.
      const std::size_t n = p[0] & 0x7F;
      out.insert(out.end(), p.begin() + 1, p.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }

  // With a manual clock, time moves only through `advance`, so the resend window and the fault
  // delays are stepped exactly.
  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<idtechsim::Sim> sim;
  Bytes got;
  std::vector<Bytes> packets;
};

// A row for every "7246" command that acknowledges with the body it received, so "7246AA" is
// answered with "06AA".
idtechsim::Command echo_row() {
  return {"7246", "echo", [](idtechsim::Sim&, auto, std::span<const std::uint8_t> body) {
            return Reply::ack(Bytes(body.begin(), body.end()));
          }};
}

TEST(SimBytes, FramesTlvsAndFaultNames) {
  // STX, a little-endian u16 length, the payload, the LRC (XOR: 01^02^03 = 00), the byte sum
  // (01+02+03 = 06), then ETX.
  EXPECT_EQ(idtechsim::frame(hex("010203")), hex("020300010203000603"));
  EXPECT_EQ(idtechsim::tlv("9F02", Bytes(2, 0)), hex("9F02020000"));
  EXPECT_EQ(idtechsim::tlv("57", Bytes(2, 0), 0x20), hex("57A1020000"));
  // The expected size leaves three bytes for the length of a 300-byte value.
  EXPECT_EQ(idtechsim::tlv("DFEF4D", Bytes(300, 0), 0x40).size(), 3u + 3u + 300u);
  struct Case {
    std::string text;
    bool ok;
    Fault fault;
    int count;
    std::uint16_t code;
  };
  // The code must be four hex digits and the count is optional (-1 when absent); unknown names and
  // counts that are not numbers are rejected.
  const Case cases[] = {{"nak:F200", true, Fault::nak, -1, 0xF200}, {"nak:8500:2", true, Fault::nak, 2, 0x8500},
                        {"silence:3", true, Fault::silence, 3, 0},   {"unplug", true, Fault::unplug, -1, 0},
                        {"nak", false, Fault::nak, 0, 0},           {"nak:F2", false, Fault::nak, 0, 0},
                        {"sneeze", false, Fault::nak, 0, 0},        {"split:x", false, Fault::split, 0, 0}};
  for (const auto& c : cases) {
    const auto f = idtechsim::parse_fault(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    // For rejected texts the fault, count and code in the case are not checked.
    if (!f) continue;
    EXPECT_EQ(f->fault, c.fault) << c.text;
    EXPECT_EQ(f->count, c.count) << c.text;
    EXPECT_EQ(f->code, c.code) << c.text;
  }
}

TEST(SimCards, CardFilesAndMasking) {
  idtechsim::Card card;
  std::string error;
  // Cards are key=value lines; lines starting with # are skipped.
  ASSERT_TRUE(idtechsim::parse_card("# a test card\ntrack2 = ;4111111111111111=2512101?\npan=4111111111111111\n"
                                    "scheme=3\nfallback=yes\n",
                                    card, error))
      << error;
  EXPECT_EQ(card.scheme, 3);
  EXPECT_TRUE(card.fallback);
  // The first six and last four PAN digits stay; every other character up to the end sentinel
  // becomes a star, here seven for "2512101".
  EXPECT_EQ(idtechsim::mask_track(card.track2), ";411111******1111=*******?");
  EXPECT_EQ(idtechsim::mask_track("%B4111111111111111^DOE/J^25?"), "%B411111******1111^********?");
  // The error names the line and the key.
  EXPECT_FALSE(idtechsim::parse_card("colour=red\n", card, error));
  EXPECT_EQ(error, "line 1: unknown key \"colour\"");
  // These are only checked for rejection: a scheme out of range, and a track 2 of 41 characters.
  EXPECT_FALSE(idtechsim::parse_card("scheme=9\n", card, error));
  EXPECT_FALSE(idtechsim::parse_card("track2=" + std::string(41, '1') + "\n", card, error));
}

TEST(SimCards, SwipeRecordLayout) {
  idtechsim::Card card;
  card.track2 = ";4111111111111111=25121010000000000000?";  // 39 characters
  idtechsim::RecordOptions o;
  o.serial = "SIM0000001";
  const Bytes r = idtechsim::msr_record(card, o);
  // type, track status, lengths 0/39/0, clear/masked (track 2, serial), encrypted/hashed (track 2,
  // its hash, KSN), masked track, 40 encrypted bytes, 20 hash bytes, serial, KSN.
  EXPECT_EQ(idtechsim::to_hex(std::span(r).first(7)), "80000027008292");
  EXPECT_EQ(r.size(), 7u + 39 + 40 + 20 + 10 + 10);
  EXPECT_EQ(idtechsim::to_hex(std::span(r).last(10)), "FFFF9876543210E00001");
}

// ---- Serial transports ----

TEST_F(SimTest, AnswersOverTcpAndTreatsARepeatAsAResend) {
  make();
  // A shared_ptr lets the copy of the lambda kept in the row and the test read the same count.
  auto calls = std::make_shared<int>(0);
  sim->add_command({"7246", "count", [calls](idtechsim::Sim&, auto, auto) {
                      return Reply::ack({static_cast<std::uint8_t>(++*calls)});
                    }});
  std::string error;
  // Port 0 lets the system choose a port; `tcp_port()` reports the one chosen.
  ASSERT_TRUE(sim->listen_tcp(0, error)) << error;
  HostFd host(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(sim->tcp_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(host.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Waits until the sim has accepted the connection before sending anything.
  ASSERT_TRUE(loop.run_until([&] { return sim->connected(); }));

  const Bytes command = idtechsim::frame(hex("72460100"));
  host.send(command);
  // An 8-byte reply is one frame with a 2-byte payload: 3 header bytes, 2 payload bytes and 3
  // trailer bytes.
  ASSERT_TRUE(collect(host.fd, [&] { return got.size() >= 8; }));
  EXPECT_EQ(got, idtechsim::frame(hex("0601")));
  // The same command again within the window: the same answer, the row does not run again.
  got.clear();
  loop.advance(500);
  host.send(command);
  ASSERT_TRUE(collect(host.fd, [&] { return got.size() >= 8; }));
  EXPECT_EQ(got, idtechsim::frame(hex("0601")));
  // After the window it is a new command.
  got.clear();
  loop.advance(2001);
  host.send(command);
  ASSERT_TRUE(collect(host.fd, [&] { return got.size() >= 8; }));
  // The count reaching 2 shows the row ran only for the first and the third sending.
  EXPECT_EQ(got, idtechsim::frame(hex("0602")));
  EXPECT_EQ(*calls, 2);
  // All three arrivals are recorded, the resend included; entry 2 is the second one received.
  EXPECT_EQ(sim->received().size(), 3u);
  EXPECT_EQ(sim->transcript()[2].line(), "> 72460100 (resend)");
}

TEST_F(SimTest, ChecksFramesOverAPseudoTerminal) {
  make();
  sim->add_command(echo_row());
  std::string error;
  ASSERT_TRUE(sim->open_pty("", error)) << error;
  HostFd host(::open(sim->pty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(host.fd, 0);
  // Raw mode, so the terminal layer passes the frame bytes through untouched.
  termios t{};
  ::tcgetattr(host.fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(host.fd, TCSANOW, &t);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string note;
  };
  Bytes bad_lrc = idtechsim::frame(hex("7246AA"));
  // The LRC is third from the end, the sum second from the end and ETX last; each damaged frame
  // breaks exactly one of them.
  bad_lrc[bad_lrc.size() - 3] ^= 1;
  Bytes bad_sum = idtechsim::frame(hex("7246AA"));
  bad_sum[bad_sum.size() - 2] ^= 1;
  Bytes bad_etx = idtechsim::frame(hex("7246AA"));
  bad_etx.back() = 0x04;
  for (const Bytes& b : {bad_lrc, bad_sum, bad_etx}) host.send(b);
  // Two good frames in one write, one after junk.
  Bytes two = hex("55");
  for (const char* p : {"7246BB", "7246CC"}) {
    const Bytes f = idtechsim::frame(hex(p));
    two.insert(two.end(), f.begin(), f.end());
  }
  host.send(two);
  auto read_host = [&] {
    std::uint8_t buf[256];
    const ssize_t n = ::read(host.fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= 14;
  };
  ASSERT_TRUE(loop.run_until(read_host, 3s));
  Bytes expected = idtechsim::frame(hex("06BB"));
  const Bytes second = idtechsim::frame(hex("06CC"));
  expected.insert(expected.end(), second.begin(), second.end());
  // The damaged frames get no reply at all; the only bytes the host reads are the two echoes.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(sim->bad_frames(), 4u);
  std::vector<std::string> notes;
  for (const auto& e : sim->transcript()) {
    if (e.dir == '!') notes.push_back(e.note);
  }
  EXPECT_EQ(notes,
            (std::vector<std::string>{"bad frame: LRC", "bad frame: sum", "bad frame: ETX", "junk before STX"}));
}

// ---- HID ----

class SimHid : public SimTest {
protected:
  void open() {
    std::string error;
    // The fake backend lists exactly one device for the vendor id; its opened fd goes into `host`,
    // whose destructor closes it.
    backend = sim->hid_backend();
    const auto devices = backend->enumerate(idtechsim::kVendorId, {});
    ASSERT_EQ(devices.size(), 1u);
    info = devices[0];
    const auto opened = backend->open(info, error);
    ASSERT_GE(opened.fd, 0) << error;
    host.fd = opened.fd;
  }
  void send_frame(const Bytes& payload) {
    for (const auto& r : reports_of(idtechsim::frame(payload))) host.send(r);
  }
  std::shared_ptr<base::HidBackend> backend;
  base::HidDeviceInfo info;
  HostFd host;
};

TEST_F(SimHid, ReportsBothWays) {
  idtechsim::Options o;
  o.model = idtechsim::Model::augusta;
  o.serial = "AUG1234567";
  make(o);
  sim->add_command(echo_row());
  open();
  // The Augusta model reports this product id and the serial from the options.
  EXPECT_EQ(info.product_id, 0x3820);
  EXPECT_EQ(info.serial_number, "AUG1234567");
  const Bytes body(200, 0x42);
  Bytes command = hex("7246");
  command.insert(command.end(), body.begin(), body.end());
  send_frame(command);
  Bytes reply{0x06};
  reply.insert(reply.end(), body.begin(), body.end());
  // 200 body bytes, plus the ACK byte and 6 framing bytes, gives 207 bytes, which is three full
  // reports and one with 18 bytes.
  const Bytes expected = idtechsim::frame(reply);  // 207 bytes: 4 reports
  ASSERT_TRUE(collect(host.fd, [&] { return joined().size() >= expected.size(); }));
  EXPECT_EQ(joined(), expected);
  ASSERT_EQ(packets.size(), 4u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].size(), 64u);  // no report id from the reader
    // Full reports carry 0xBF (63 with the more flag); the last one carries 207 - 189 = 18.
    EXPECT_EQ(packets[i][0], i < 3 ? 0xBF : 207 - 3 * 63);
  }
  // An unknown command is NAKed 6900.
  packets.clear();
  // No row matches "7A00", so the sim NAKs it with 6900.
  send_frame(hex("7A00"));
  ASSERT_TRUE(collect(host.fd, [&] { return !packets.empty(); }));
  EXPECT_EQ(joined(), idtechsim::frame(hex("156900")));
}

// A report is 65 bytes: id 0, the header, the data (63 when more follow) and zeros. Anything else
// loses the frame it belongs to (up to its last report) and is counted.
TEST_F(SimHid, TakesOnlyWellFormedReports) {
  // "7246AA" frames to 9 bytes, so it fits in one report with header 9.
  const Bytes good = reports_of(idtechsim::frame(hex("7246AA")))[0];
  Bytes over = good;
  over[1] = 64;
  Bytes short_more = good;
  short_more[1] |= 0x80;
  Bytes padding = good;
  padding[64] = 1;
  Bytes other_id = good;
  other_id[0] = 2;
  const struct {
    const char* name;
    Bytes report;
    std::string note;
    bool eats_next;  // it said more would follow: the next report is skipped too
  } cases[] = {
      {"more than 63 data bytes", over, "bad report: data count", false},
      {"more to follow, fewer than 63", short_more, "bad report: data count", true},
      {"padding not zero", padding, "bad report: padding", false},
      {"another report id", other_id, "bad report: size", false},
      {"cut short", Bytes(good.begin(), good.begin() + 40), "bad report: size", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Sim for each case, so `bad_frames()` counts only this case's report.
    make();
    sim->add_command(echo_row());
    packets.clear();
    open();
    host.send(c.report);
    // The bad report announced more to come, so this good report is taken as its continuation and
    // thrown away with it.
    if (c.eats_next) host.send(good);
    // The wait is expected to time out: nothing may come back, so its result is ignored.
    collect(host.fd, [&] { return !packets.empty(); }, 50ms);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(sim->bad_frames(), 1u);
    ASSERT_FALSE(sim->transcript().empty());
    EXPECT_EQ(sim->transcript().back().note, c.note);
    // After the rejected report, a new well-formed frame is answered normally.
    send_frame(hex("7246AA"));
    ASSERT_TRUE(collect(host.fd, [&] { return !packets.empty(); }));
    EXPECT_EQ(joined(), idtechsim::frame(hex("06AA")));
  }
}

TEST_F(SimHid, Faults) {
  struct Case {
    idtechsim::FaultSpec fault;
    std::string reply;  // frames the host sees, hex; "" nothing
  };
  // The plain answer's LRC and sum are both 06, so each damaged case differs from it in exactly
  // one byte.
  const std::string ack = idtechsim::to_hex(idtechsim::frame(hex("0600")));
  const Case cases[] = {
      {{Fault::nak, 1, 0xF200}, idtechsim::to_hex(idtechsim::frame(hex("15F200")))},
      {{Fault::bad_lrc, 1, 0}, "0202000600" "5C" "06" "03"},
      {{Fault::bad_sum, 1, 0}, "0202000600" "06" "5C" "03"},
      {{Fault::no_etx, 1, 0}, "0202000600" "06" "06" "00"},
      {{Fault::silence, 1, 0}, ""},
      {{Fault::notice, 1, 0}, idtechsim::to_hex(idtechsim::frame(hex("6246A3"))) + ack},
      {{Fault::split, 1, 0}, ack},
  };
  for (const auto& c : cases) {
    make();
    sim->add_command({"7246", "ack", [](idtechsim::Sim&, auto, auto) { return Reply::ack({0x00}); }});
    packets.clear();
    open();
    // Set after `open()`, so the fault applies to the next command the host sends.
    sim->set_fault(c.fault);
    send_frame(hex("7246"));
    if (c.fault.fault == Fault::silence) {
      collect(host.fd, [&] { return !packets.empty(); }, 200ms);
    } else if (c.fault.fault == Fault::split) {
      ASSERT_TRUE(collect(host.fd, [&] { return !packets.empty(); }));
    } else {
      ASSERT_TRUE(collect(host.fd, [&] { return idtechsim::to_hex(joined()).size() >= c.reply.size(); }));
    }
    if (c.fault.fault == Fault::split) {
      // While the clock stands still, only the first part has arrived, and it carries the more
      // flag; advancing 20 ms releases the rest.
      collect(host.fd, [] { return false; }, 30ms);
      EXPECT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0][0] & 0x80, 0x80);  // the rest is still to come
      loop.advance(20);
      collect(host.fd, [&] { return packets.size() >= 2; });
    }
    EXPECT_EQ(idtechsim::to_hex(joined()), c.reply) << static_cast<int>(c.fault.fault);
    // The fault was for one command: the next gets a plain answer.
    packets.clear();
    send_frame(hex("7246"));
    ASSERT_TRUE(collect(host.fd, [&] { return !packets.empty(); })) << static_cast<int>(c.fault.fault);
    if (c.fault.fault == Fault::nak) {
      continue;  // a repeat of a NAKed command is its resend: NAKed again
    }
    EXPECT_EQ(idtechsim::to_hex(joined()), ack) << static_cast<int>(c.fault.fault);
  }
}

TEST_F(SimHid, UnplugAndTranscriptFile) {
  // The process id in the name keeps parallel test runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("idtech_sim_" + std::to_string(::getpid()) + ".txt");
  idtechsim::Options o;
  o.transcript_path = path.string();
  make(o);
  open();
  sim->set_fault({Fault::unplug, 1, 0});
  // The status command with an empty body; the unplug fault fires on it.
  send_frame(hex("7646250000"));
  ASSERT_TRUE(loop.run_until([&] {
    std::uint8_t b[80];
    // recv returning 0 is end of file: the device end was closed.
    return ::recv(host.fd, b, sizeof b, MSG_DONTWAIT) == 0;  // the host end sees the device go
  }));
  EXPECT_FALSE(sim->connected());
  std::ifstream in(path);
  std::string line1, line2;
  std::getline(in, line1);
  std::getline(in, line2);
  EXPECT_EQ(line1, "> 7646250000");
  EXPECT_EQ(line2, "! unplugged");
  // The sim is destroyed before its transcript file is removed.
  sim.reset();
  std::filesystem::remove(path);
}

TEST_F(SimHid, ASocketCarriesReportsForAnotherProcess) {
  make();
  sim->add_command(echo_row());
  const auto dir = std::filesystem::temp_directory_path() / ("idtech_sim_dir_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string error;
  ASSERT_TRUE(sim->listen_hid_socket(dir.string(), error)) << error;
  // The socket is named from the vendor id, the product id and the serial, with a .hid suffix.
  EXPECT_EQ(sim->hid_socket_path(), (dir / "0ACD-4010-SIM0000001.hid").string());
  // SOCK_SEQPACKET keeps report boundaries, so each recv in `collect` is one report, as `joined()`
  // expects.
  host.fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to fit `sun_path` instead of overrunning it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sim->hid_socket_path().c_str());
  ASSERT_EQ(::connect(host.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(loop.run_until([&] { return sim->connected(); }));
  send_frame(hex("7246AB"));
  const Bytes expected = idtechsim::frame(hex("06AB"));
  ASSERT_TRUE(collect(host.fd, [&] { return joined().size() >= expected.size(); }));
  EXPECT_EQ(joined(), expected);
  // The sim is destroyed before its socket directory is removed.
  sim.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

// The XPI simulator against a plain socket pair and a plain pseudo-terminal, so that the driver
// tests built on it can trust what it does.
#include "xpi_sim.h"

#include "base/crc16.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using xpisim::Fault;
using xpisim::frame;
using xpisim::HostScan;
using xpisim::XpiSim;

// One-byte strings of the protocol's control bytes, so the expected answers can be built by
// concatenating them with frames.
const std::string kAck(1, xpisim::kAck);
const std::string kNak(1, xpisim::kNak);
const std::string kEot(1, xpisim::kEot);

// A length-prefixed host command: id, u16 length, data.
std::string len_prefixed(std::string_view id, std::string_view data) {
  // The length goes in two bytes, high byte first: five data bytes give the bytes 0x00 0x05 after
  // the id.
  std::string out(id);
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size() & 0xFF);
  out += data;
  return out;
}

// True when `part` occurs anywhere in `text`; used where only some tags of a long reply are
// checked.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads until read() returns 0 or -1, so it relies on the descriptor being non-blocking: then -1
// with nothing waiting ends the loop and returns what came.
std::string drain(int fd) {
  std::string got;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The simulator on the test's manual-clock loop; the test plays the host on a socket pair.
class XpiSimTest : public ::testing::Test {
protected:
  // The simulator takes one end of the pair as its line and the test keeps the other as the host.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string error;
    ASSERT_TRUE(sim.terminal().adopt(sv[0], error)) << error;
    host = sv[1];
    ::fcntl(host, F_SETFL, ::fcntl(host, F_GETFL) | O_NONBLOCK);
  }
  // Closes only the test's end of the pair.
  void TearDown() override { ::close(host); }

  // Sends `bytes` and collects the answer until `want` bytes came (or a second passed).
  std::string exchange(const std::string& bytes, std::size_t want) {
    // A short write fails the expectation at once instead of leaving the simulator waiting for the
    // missing bytes.
    EXPECT_EQ(::write(host, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return collect(want);
  }
  // Runs the loop until `want` bytes have come or a second has passed, and returns whatever came,
  // so a short answer shows up in the comparison rather than hanging the test.
  std::string collect(std::size_t want) {
    std::string got;
    loop.run_until([&] {
      got += drain(host);
      return got.size() >= want;
    }, 1s);
    return got;
  }
  // What arrives within a moment of quiet.
  std::string quiet(const std::string& bytes) {
    EXPECT_EQ(::write(host, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Lets the loop work for 50 ms so that every answer the simulator gives at once has been
    // written before the drain.
    loop.run_for(50ms);
    return drain(host);
  }

  // A manual clock, so timers fire only when the test moves time on; declared before `sim` so the
  // loop outlives the simulator that uses it.
  base::EventLoop loop{base::ClockMode::manual};
  XpiSim sim{loop};
  int host = -1;
};

// scan_host is checked on its own here: each case gives the kind, the bytes consumed and the
// payload without the framing bytes.
TEST(XpiSimFraming, HostBytesAreCutIntoFramesAndControls) {
  // Data holding ETX and STX bytes, which only the length prefix keeps from ending the frame
  // early.
  const std::string data_with_etx("\x9F\x02\x03\x00\x03", 5);
  const std::string c30 = frame(len_prefixed("C30", data_with_etx));
  // Announces two data bytes but carries three, so the byte after the announced data is 'c' and
  // not ETX.
  const std::string short_length = "C30" + std::string("\0\x02", 2) + "abc";
  struct Case {
    const char* name;
    std::string input;
    HostScan::Kind kind;
    std::size_t consumed;
    std::string payload;
  };
  const Case cases[] = {
      {"plain frame", frame("S01") + "x", HostScan::frame, 6, "S01"},
      {"length-prefixed data holding ETX", c30, HostScan::frame, c30.size(), len_prefixed("C30", data_with_etx)},
      {"length-prefixed, data still coming", c30.substr(0, c30.size() - 3), HostScan::need_more, 0, ""},
      {"length-prefixed, length still coming", c30.substr(0, 5), HostScan::need_more, 0, ""},
      {"no LRC yet", frame("S01").substr(0, 5), HostScan::need_more, 0, ""},
      {"bad LRC", frame("S01", false), HostScan::bad_lrc, 6, "S01"},
      {"ACK", kAck + frame("S01"), HostScan::ack, 1, ""},
      {"NAK", kNak, HostScan::nak, 1, ""},
      {"junk up to the next frame", "zz" + frame("S01"), HostScan::junk, 2, ""},
      // A length that does not end at ETX: a bad frame up to the next ETX and its LRC.
      {"length-prefixed, too short a length", frame(short_length), HostScan::bad_length, 11, short_length},
  };
  // Consumed counts include STX, ETX and LRC: the plain frame "S01" takes 1 + 3 + 1 + 1 = 6 bytes
  // and leaves the trailing "x"; the short-length frame takes 1 + 3 + 2 + 3 + 1 + 1 = 11.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostScan scan = xpisim::scan_host(c.input);
    EXPECT_EQ(scan.kind, c.kind);
    EXPECT_EQ(scan.consumed, c.consumed);
    EXPECT_EQ(std::string(scan.payload), c.payload);
  }
}

// The serial set here must show up padded inside the S95 answer below.
TEST_F(XpiSimTest, AnswersTheIdentityCommands) {
  sim.state().identity.serial = "SN42";
  struct Case {
    const char* command;
    std::string reply;
  };
  const Case cases[] = {
      {"E00", "E01NOE"},
      {"E14", "E1400XPIKEY01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string want = kAck + frame(c.reply);
    EXPECT_EQ(exchange(frame(c.command), want.size()), want);
  }
  // The first call stops at the ACK; the second waits for the rest of the long S95 frame.
  const std::string info = exchange(frame("S95"), 1);
  const std::string got = info + collect(1 + 3 + 2 + 96 + 2 - info.size());
  ASSERT_EQ(got.substr(0, 2), kAck + "\x02");
  // Drops the ACK and STX in front and the ETX and LRC behind, leaving the bare payload.
  const std::string payload = got.substr(2, got.size() - 4);
  EXPECT_EQ(payload.substr(0, 5), "S9500");
  EXPECT_EQ(payload.size() - 5, 96u);
  // Model and application version, each followed by a field separator.
  EXPECT_EQ(payload.substr(5, 12), "mx915\x1c" "08.24\x1c");
  // A fixed-width field: the version strings, then the serial padded with spaces to fill it.
  EXPECT_EQ(payload.substr(17, 34), "LIB1.0.20EMV7.0.3aSN42            ");
  EXPECT_EQ(payload[51], xpisim::kFs);
}

// A loading count of 1 makes only the first S95 answer with the 99 result; the next one answers
// normally.
TEST_F(XpiSimTest, AnswersNinetyNineWhileLoading) {
  sim.state().loading = 1;
  EXPECT_EQ(exchange(frame("S95"), 1 + 8), kAck + frame("S9599"));
  EXPECT_EQ(exchange(frame("S95"), 1 + 8).substr(0, 7), kAck + "\x02" "S9500");
}

// Z8 sets the idle prompt without changing the screen; S14 sets the screen lines, and the test
// expects four lines from its first four fields.
TEST_F(XpiSimTest, KeepsTheScreenAndIdlePrompt) {
  EXPECT_EQ(exchange(frame("Z8WELCOME"), 1), kAck);
  EXPECT_EQ(exchange(frame("S14HELLO\x1c \x1c\x1c\x1c" "99999"), 1), kAck);
  EXPECT_EQ(sim.state().idle_prompt, "WELCOME");
  EXPECT_EQ(sim.state().screen, (std::vector<std::string>{"HELLO", " ", "", ""}));
  EXPECT_EQ(exchange(frame("S002"), 1), kAck);
  EXPECT_TRUE(sim.state().screen.empty());
  EXPECT_EQ(exchange(frame("S01"), 1), kAck);
  EXPECT_EQ(sim.state().screen, std::vector<std::string>{"WELCOME"});
  EXPECT_TRUE(sim.state().idle);
}

// Only a cancel of something interactive ends in an EOT; the host's ACK of the EOT is ignored.
TEST_F(XpiSimTest, EotOnlyWhenAnInteractiveCommandIsCancelled) {
  // With nothing waiting, the cancel is only ACKed: no EOT follows.
  EXPECT_EQ(quiet(frame("S00200")), kAck);
  sim.state().card.in_reader = true;
  EXPECT_EQ(quiet(frame("I02")), kAck);  // waits for the card to leave
  EXPECT_EQ(quiet(frame("S00200")), kAck + kEot);
  EXPECT_EQ(quiet(kAck), "");
  // A card that leaves while asked: the answer comes then.
  EXPECT_EQ(quiet(frame("I02")), kAck);
  // The waiting I02 gets its answer the moment the card leaves the reader.
  sim.remove_card();
  EXPECT_EQ(collect(8), frame("I0200"));
  EXPECT_EQ(quiet(frame("I02")), kAck + frame("I0200"));  // no card: at once
  // The EOT is recorded as its single control byte among the sent payloads.
  EXPECT_EQ(sim.sent(), (std::vector<std::string>{kEot, "I0200", "I0200"}));
}

// The customer told to take the card does so after --remove-after-ms; "never" leaves it in.
TEST_F(XpiSimTest, CustomerRemovesTheCardAfterTheGivenTime) {
  std::string error;
  // With the card left in, I02 stays unanswered until the timer fires.
  ASSERT_TRUE(sim.apply("remove-after-ms", "1500", error)) << error;
  sim.state().card.in_reader = true;
  EXPECT_EQ(quiet(frame("I02")), kAck);
  // One millisecond short of the delay nothing has been sent yet.
  loop.advance(1499);
  EXPECT_EQ(drain(host), "");
  loop.advance(1);
  EXPECT_EQ(collect(8), frame("I0200"));
  EXPECT_FALSE(sim.state().card.in_reader);

  ASSERT_TRUE(sim.apply("remove-after-ms", "never", error)) << error;
  sim.state().card.in_reader = true;
  EXPECT_EQ(quiet(frame("I02")), kAck);
  loop.advance(3600000);
  EXPECT_EQ(quiet(""), "");
  EXPECT_TRUE(sim.state().card.in_reader);
  // An empty value, a negative one, a word other than "never" and a value past the allowed range
  // are each refused.
  for (const char* bad : {"", "-1", "soon", "86400001"}) EXPECT_FALSE(sim.apply("remove-after-ms", bad, error)) << bad;
}

// A NAK answers a frame whose LRC is wrong, and no handler runs for it.
TEST_F(XpiSimTest, NaksABadLrcAndResendsOnTheHostsNak) {
  EXPECT_EQ(quiet(frame("E00", false)), kNak);
  EXPECT_EQ(sim.bad_frames(), 1u);
  // frame("E01NOE") is 9 bytes: STX, six payload bytes, ETX and LRC.
  EXPECT_EQ(exchange(frame("E00"), 1 + 9), kAck + frame("E01NOE"));
  // The host's NAK makes the simulator send its last frame again, without another ACK in front.
  EXPECT_EQ(exchange(kNak, 9), frame("E01NOE"));
  EXPECT_EQ(quiet(kAck), "");
  EXPECT_EQ(sim.acks(), 1u);
  EXPECT_EQ(sim.naks(), 1u);
  // A length-prefixed command is framed by its length, whatever its data hold.
  EXPECT_EQ(quiet(frame(len_prefixed("D15", std::string("\x03\x02\x03", 3)))), kAck + frame("D1500"));
  EXPECT_EQ(sim.received().back(), len_prefixed("D15", std::string("\x03\x02\x03", 3)));
  // A length that misses the data is a bad frame; a fixed command with parameters is unknown.
  EXPECT_EQ(quiet(frame("D15" + std::string("\0\x02", 2) + "abc")), kNak);
  EXPECT_EQ(sim.bad_frames(), 2u);
  // An exact command with extra bytes is ACKed but gets no answer and has no effect, as the
  // download flag below shows.
  EXPECT_EQ(quiet(frame("E00x")), kAck);
  EXPECT_EQ(quiet(frame("*01P00x")), kAck);
  EXPECT_FALSE(sim.state().download.active);
}

// Each fault is armed for one use; the second E00 in each case proves the count ran out.
TEST_F(XpiSimTest, FaultsChangeTheAnswerForTheirCount) {
  struct Case {
    const char* fault;
    std::string answer;
  };
  const Case cases[] = {
      {"withhold_ack", ""},
      {"nak", kNak},
      {"silence", ""},
      {"eot", kAck + kEot},
      {"junk", kAck + "junk" + frame("E01NOE")},
      {"bad_lrc", kAck + frame("E01NOE", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string error;
    ASSERT_TRUE(sim.apply("fault", std::string(c.fault) + ":1", error)) << error;
    EXPECT_EQ(quiet(frame("E00")), c.answer);
    EXPECT_EQ(quiet(frame("E00")), kAck + frame("E01NOE"));  // the count is used up
  }
  // Split: the frame goes in two writes, the second after the delay.
  sim.set_fault(Fault::split, 1);
  const std::string first = quiet(frame("E00"));
  // With the split fault the ACK goes out, then half of the 9-byte frame (4 bytes), so at most 5
  // of the 10 bytes are there before the delay.
  EXPECT_LT(first.size(), 1 + frame("E01NOE").size());
  loop.advance(sim.split_delay_ms);
  // Advancing by the split delay releases the remaining 5 bytes.
  EXPECT_EQ(first + collect(1 + 9 - first.size()), kAck + frame("E01NOE"));
  // Disconnect: no answer, the connection goes.
  sim.set_fault(Fault::disconnect, 1);
  EXPECT_EQ(quiet(frame("E00")), "");
  EXPECT_FALSE(sim.terminal().connected());
}

// A download-mode frame: STX, payload, ETX when asked, CRC-16 high byte first.
std::string ddl(std::string_view payload, bool etx) {
  // The CRC covers the payload and the ETX when present, never the STX, and is appended high byte
  // first.
  std::string body(payload);
  if (etx) body += xpisim::kEtx;
  const std::uint16_t crc = base::crc16_umts({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return "\x02"s + body + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
}

// A W record: the letter, a two-byte data length, a four-byte offset, all high byte first, then
// the data; w(5, "de") is "W", 0x00 0x02, 0x00 0x00 0x00 0x05, "de".
std::string w(std::uint32_t offset, std::string_view data) {
  std::string out = "W";
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size() & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((offset >> shift) & 0xFF);
  return out + std::string(data);
}

TEST_F(XpiSimTest, DownloadModeWritesFilesAndAppliesThemOnItsReboot) {
  // The packet size set here is reported in the ENQ answer and limits the data frames below.
  sim.state().packet_size = 512;
  EXPECT_EQ(exchange(frame("*01P00"), 1), kAck);
  ASSERT_TRUE(sim.state().download.active);
  // The 40 bytes are STX, the 36-byte identity text, ETX and two CRC bytes.
  const std::string answer = exchange("\x05", 40);
  EXPECT_EQ(answer, ddl("mx915,XPI,08.24,123-456-789,,0,0,512", true));

  const std::string data("a\x03" "bc\x02", 5);  // frame bytes in the data: W is sized by its length
  // Fields in order: "OD", an eight-digit size, eight more digits, a fourteen-digit timestamp,
  // eight 'X' fillers, then the file name.
  const std::string open = "OD00000007" "00000000" "20261212101010" "XXXXXXXX" "XPIPubKeyID.DAT";
  struct Step {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  // The first four steps each break one field of the start record: an out-of-range month, a
  // non-digit size, a wrong filler, no name.
  const Step steps[] = {
      {"start with a bad date", ddl("OD00000007" "00000000" "20261312101010" "XXXXXXXX" "A.DAT", true), kNak},
      {"start with a size not in digits", ddl("OD0000000x" "00000000" "20261212101010" "XXXXXXXX" "A.DAT", true),
       kNak},
      {"start without the X filler", ddl("OD00000007" "00000000" "20261212101010" "XXXXXXX_" "A.DAT", true), kNak},
      {"start without a name", ddl("OD00000007" "00000000" "20261212101010" "XXXXXXXX", true), kNak},
      {"start", ddl(open, true), kAck},
      {"start while a file is open", ddl(open, true), kNak},
      {"data", ddl(w(0, data), false), kAck},
      {"bad CRC", ddl(w(5, "de"), false).substr(0, 10) + std::string(2, '\0'), kNak},
      {"another offset", ddl(w(4, "de"), false), kNak},
      {"data with ETX", ddl(w(5, "de"), true), kNak},
      {"more than a packet", ddl(w(5, std::string(509, 'x')), false), kNak},
      {"an exit byte in a frame", ddl("S", true), kNak},
      {"more data", ddl(w(5, "de"), false), kAck},
      {"close", ddl("C", true), kAck},
  };
  // Every step, accepted or refused, must leave the line in download mode.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(exchange(step.bytes, 1), step.answer);
    EXPECT_TRUE(sim.state().download.active);
  }
  // The two accepted W records join into the file: five bytes at offset 0, then two at offset 5.
  EXPECT_EQ(sim.state().download.files.at("XPIPubKeyID.DAT"), data + "de");
  // Each accepted frame's letter, with + where it carried ETX and - where it did not, as the
  // accepted steps above show.
  EXPECT_EQ(sim.state().download.framing, "O+W-W-C+");  // the frames taken
  EXPECT_EQ(sim.bad_frames(), 2u);                       // the CRCs that failed

  // An exit byte counts only alone between frames: not as the first byte of a frame whose STX
  // was lost, nor after stray bytes.
  EXPECT_EQ(quiet("S00200\x03" "c"), "");
  // The exit timer is checked after each stray sequence, so a wrongly armed one would show here.
  loop.advance(xpisim::kExitQuietMs);
  EXPECT_EQ(quiet("zzS"), "");
  loop.advance(xpisim::kExitQuietMs);
  EXPECT_TRUE(sim.state().download.active);
  EXPECT_EQ(quiet(kAck), "");  // a byte of the protocol: what follows is outside any frame again

  // A lone exit byte between frames starts the wait for a quiet line.
  EXPECT_EQ(quiet("S"), "");
  // One millisecond short of the quiet time the terminal is still in download mode.
  loop.advance(xpisim::kExitQuietMs - 1);
  EXPECT_TRUE(sim.state().download.active);  // not before the line stayed quiet
  loop.advance(1);
  EXPECT_FALSE(sim.state().download.active);
  EXPECT_TRUE(sim.rebooting());
  // Installing the downloaded key file replaces the identity's key id with its contents.
  EXPECT_EQ(sim.state().identity.keyid, data + "de");
  EXPECT_EQ(sim.state().download.installed.size(), 1u);
  const std::vector<std::string> received = sim.received();
  // The framed "S" (NAKed) and the exit byte; the stray ones are not messages.
  EXPECT_EQ(std::count(received.begin(), received.end(), "S"), 2);
  EXPECT_EQ(received.back(), "S");
}

// With lose_exit armed once, the first exit byte is ignored and only a later one ends download
// mode.
TEST_F(XpiSimTest, ALostExitByteLeavesTheTerminalInDownloadMode) {
  EXPECT_EQ(exchange(frame("*01P00"), 1), kAck);
  sim.set_fault(Fault::lose_exit, 1);
  EXPECT_EQ(quiet("S"), "");
  loop.advance(xpisim::kExitQuietMs);
  EXPECT_TRUE(sim.state().download.active);
  EXPECT_FALSE(sim.rebooting());
  // A later "U" also ends download mode, once the line has stayed quiet.
  EXPECT_EQ(quiet("U"), "");
  loop.advance(xpisim::kExitQuietMs);
  EXPECT_FALSE(sim.state().download.active);
  EXPECT_EQ(sim.received().back(), "U");
}

// E16 stores a terminal id given after "TID" and an FS; the results tell a well-formed id (00), a
// wrong keyword (01) and a too-long id (02) apart.
TEST_F(XpiSimTest, TerminalIdAndEncryptionMode) {
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"E16TID\x1c" "00001234", "E1600"},
      {"E16TID\x1c" "123456789", "E1602"},
      {"E16XYZ", "E1601"},
      {"E10TRA", "E11TRA"},
      {"E10XXX", "E11TRA"},
      {"E10NOE", "E11NOE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string want = kAck + frame(c.reply);
    EXPECT_EQ(exchange(frame(c.command), want.size()), want);
  }
  // Only the accepted E16 changed the stored id; the refused ones left it alone.
  EXPECT_EQ(sim.state().termid, "00001234");
}

// A whole command line is applied in one call, and each option lands in the state read below.
TEST(XpiSimOptions, ApplyTakesTheCommandLineOptions) {
  base::EventLoop loop{base::ClockMode::manual};
  XpiSim sim(loop);
  std::string error;
  ASSERT_TRUE(sim.apply_line("--model vx820 --appver 08.30 --serial SN-7 --encryption TRA --keyid K9 --reboot-ms 50 "
                             "--loading 2 --packet-size 512 --insert --decline --pin 1234 --fault nak:3",
                             error))
      << error;
  const auto& s = sim.state();
  EXPECT_EQ(s.identity.model, "vx820");
  EXPECT_EQ(s.identity.appver, "08.30");
  EXPECT_EQ(s.identity.serial, "SN-7");
  EXPECT_EQ(s.identity.encryption, "TRA");
  EXPECT_EQ(s.identity.keyid, "K9");
  EXPECT_EQ(s.reboot_ms, 50u);
  EXPECT_EQ(s.loading, 2u);
  EXPECT_EQ(s.packet_size, 512u);
  EXPECT_EQ(s.card.presentation, xpisim::Presentation::insert);
  EXPECT_TRUE(s.card.decline);
  EXPECT_EQ(s.card.pin, "1234");

  // Each line holds one bad value, an unreadable file or an option without its value, and each
  // must fail with a message.
  const char* bad[] = {"--encryption XYZ", "--serial 12345678901234567", "--fault sneeze", "--fault nak:x",
                       "--pin 12", "--reboot-ms soon", "--card /nonexistent/card", "--swipe now", "--tcp 0",
                       "--model"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(sim.apply_line(line, error));
    EXPECT_FALSE(error.empty());
  }
}

// The card and the customer: the chip commands answer from the card, the outcomes change the
// answers, and a waiting command ends with EOT on a cancel.
TEST_F(XpiSimTest, CardCommandsAnswerFromTheCard) {
  xpisim::Card& card = sim.state().card;
  // The card's chip data as hex TLV; the replies below are built from these tags.
  card.icc = "5A0841111111111111119F360200019F0206000000000012";
  card.online = "9F2701809F360200019F3303E0F8C8";
  card.presentation = xpisim::Presentation::insert;
  card.language = "fr";
  // C30: the card's TLV with 9F39 05 and C2 '2', behind the code and the length.
  const std::string c31_tlv = "\x5A\x08\x41\x11\x11\x11\x11\x11\x11\x11\x9F\x36\x02\x00\x01\x9F\x02\x06"
                              "\x00\x00\x00\x00\x00\x12\x9F\x39\x01\x05\xC2\x01\x32"s;
  // The reply is the code, a two-byte length high byte first, then the TLV.
  std::string want = kAck + frame("C3100"s + static_cast<char>(0) + static_cast<char>(c31_tlv.size()) + c31_tlv);
  EXPECT_EQ(exchange(frame(len_prefixed("C30", "\xC1\x01\x00"s)), want.size()), want);
  // C36: the asked tags the card holds, in the asked order (9F10 it has not).
  const std::string list = "\xE1\x07\x9F\x33\x9F\x10\x9F\x36\x5A"s;
  // E2 holds 21 bytes: 9F33 with three bytes (6), 9F36 with two (5), 5A with eight (10); 9F10 is
  // skipped because the card has no such tag.
  const std::string tags =
      "\xE2\x15\x9F\x33\x03\xE0\xF8\xC8\x9F\x36\x02\x00\x01\x5A\x08\x41\x11\x11\x11\x11\x11\x11\x11"s;
  const std::string want36 = kAck + frame("C3600"s + static_cast<char>(0) + static_cast<char>(tags.size()) + tags);
  EXPECT_EQ(exchange(frame(len_prefixed("C36", list)), want36.size()), want36);
  // Two scripts, then the completion reports both.
  EXPECT_EQ(quiet(frame("C2571001003AABBCC")), kAck + frame("C2500"));
  EXPECT_EQ(quiet(frame("C257200100299")), kAck + frame("C2501"));  // length 2, one byte given
  EXPECT_EQ(quiet(frame("C2572001001DD")), kAck + frame("C2500"));
  // The completion answer is only searched for two TLV pieces, not compared whole.
  const std::string done = quiet(frame(len_prefixed("C34", "\xC1\x01\x00\xC1\x01\x00\xE1\x00"s)));
  EXPECT_TRUE(contains(done, "\x9F\x27\x01\x40"s));
  EXPECT_TRUE(contains(done, "\xC2\x0A\x20\x00\x00\x00\x00\x20"s));
  // Without TRA there is no encrypted data.
  EXPECT_EQ(quiet(frame("E06")), kAck + frame("E0799"));

  // Outcomes.
  struct Outcome {
    const char* name;
    std::function<void()> set;
    std::string command, answer;
  };
  // Each case sets one customer behaviour and the command it changes; the loop resets the outcome
  // and decline flag first, so each case starts from a normal card.
  const Outcome outcomes[] = {
      {"decline", [&] { card.decline = true; }, frame(len_prefixed("C32", "\xC1\x00"s)),
       frame("C3391"s + static_cast<char>(0) + static_cast<char>(0))},
      {"pull", [&] { card.outcome = xpisim::Outcome::pull; }, frame(len_prefixed("C36", list)),
       frame("C3623"s + static_cast<char>(0) + static_cast<char>(0))},
      {"cancel at the chip prompt", [&] { card.outcome = xpisim::Outcome::cancel; },
       frame(len_prefixed("C30", "\xC1\x01\x00"s)), frame("C3108"s + static_cast<char>(0) + static_cast<char>(0))},
      {"timeout at the swipe", [&] { card.outcome = xpisim::Outcome::timeout; }, frame("S20000"), frame("S2002")},
      {"cancel at the PIN", [&] { card.outcome = xpisim::Outcome::cancel; }, frame("Z62.4111\x1c" "0412N"), kEot},
      {"nobody at the swipe, then a cancel", [&] { card.presentation = xpisim::Presentation::none; },
       frame("S20000"), ""},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    card.outcome = xpisim::Outcome::normal;
    card.decline = false;
    o.set();
    EXPECT_EQ(quiet(o.command), kAck + o.answer);
  }
  // The swipe request left from the last case is still pending here.
  EXPECT_EQ(sim.pending, "S20");
  // Cancelling the waiting swipe request gives the EOT.
  EXPECT_EQ(quiet(frame("S00200")), kAck + kEot);
}

// A card file sets the card fields, and a --pull later on the same line sets the outcome.
TEST(XpiSimOptions, ACardFileSetsTheCardAndTheCustomer) {
  base::EventLoop loop{base::ClockMode::manual};
  XpiSim sim(loop);
  // The process id in the name keeps parallel test runs from sharing a file.
  const std::string path = ::testing::TempDir() + "xpi_sim_card_" + std::to_string(::getpid());
  {
    std::ofstream out(path);
    // The first line is a comment; "input=|7|8" splits on '|' into three inputs, the first empty.
    out << "# a demo card\nentry=tap\ntrack2=;5454=2901?\npan=5454\nexpiry=0129\ncvv=\nlanguage=es\npin=4321\n"
           "icc=5A025454\ninput=|7|8\nconfirm=2\nselect=12\n";
  }
  std::string error;
  ASSERT_TRUE(sim.apply_line("--card " + path + " --pull", error)) << error;
  const xpisim::Card& c = sim.state().card;
  EXPECT_EQ(c.presentation, xpisim::Presentation::tap);
  EXPECT_EQ(c.track2, ";5454=2901?");
  EXPECT_EQ(c.pan, "5454");
  EXPECT_EQ(c.expiry, "0129");
  EXPECT_EQ(c.cvv, "");
  EXPECT_EQ(c.language, "es");
  EXPECT_EQ(c.pin, "4321");
  EXPECT_EQ(c.icc, "5A025454");
  EXPECT_EQ(c.inputs, (std::vector<std::string>{"", "7", "8"}));
  EXPECT_EQ(c.confirm, 2u);
  EXPECT_EQ(c.select, 12u);
  EXPECT_EQ(c.outcome, xpisim::Outcome::pull);
  EXPECT_EQ(c.file, path);

  for (const char* bad : {"entry=wave\n", "icc=XYZ\n", "language=de\n", "nokey\n", "colour=red\n", "pin=12\n"}) {
    SCOPED_TRACE(bad);
    std::ofstream(path) << bad;
    EXPECT_FALSE(sim.apply("card", path, error));
    EXPECT_TRUE(error.starts_with(path + ":1: ")) << error;
  }
  std::remove(path.c_str());
}

TEST(XpiSimTranscript, LinesShowBothDirectionsWithControlsEscaped) {
  // FS and the backslash are escaped as \x1C and \x5C, so the line stays readable and a literal
  // backslash cannot be mistaken for an escape.
  EXPECT_EQ(XpiSim::transcript_line({'>', "S14HI\x1c\\", false, 0}), "> S14HI\\x1C\\x5C");
  EXPECT_EQ(XpiSim::transcript_line({'<', kEot, true, 0}), "< EOT");
}

// Over a pseudo-terminal: the host's speed is seen, and a reboot leaves the terminal deaf for
// its reboot time on the same path.
TEST(XpiSimPty, RebootIsDeafForTheRebootTimeOnTheSamePath) {
  base::EventLoop loop{base::ClockMode::manual};
  XpiSim sim(loop);
  std::string error;
  ASSERT_TRUE(sim.terminal().open_pty("", error)) << error;
  const std::string path = sim.terminal().pty_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  // The speed the host set on its side is what the simulator reports.
  EXPECT_EQ(sim.baud(), 115200u);

  // With `want` 0 the helper waits 100 ms and returns what came, to prove silence; otherwise it
  // waits for `want` bytes.
  auto talk = [&](const std::string& bytes, std::size_t want) {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    if (want == 0) {
      loop.run_for(100ms);
      return drain(fd);
    }
    loop.run_until([&] {
      got += drain(fd);
      return got.size() >= want;
    }, 1s);
    return got;
  };
  // M421 is ACKed and then reboots the terminal.
  EXPECT_EQ(talk(frame("M421"), 1), kAck);
  EXPECT_TRUE(sim.rebooting());
  EXPECT_EQ(talk(frame("S01"), 0), "");
  // The test expects the reboot to end exactly 3000 ms after it began.
  loop.advance(2999);
  EXPECT_EQ(talk(frame("S01"), 0), "");
  loop.advance(1);
  EXPECT_FALSE(sim.rebooting());
  // The pseudo-terminal keeps its path across the reboot, so the host can stay on it.
  EXPECT_EQ(sim.terminal().pty_path(), path);
  EXPECT_EQ(talk(frame("S01"), 1), kAck);
  // The two S01 frames sent during the reboot never reached the simulator, so only the last one is
  // recorded.
  EXPECT_EQ(sim.received(), (std::vector<std::string>{"M421", "S01"}));  // deaf meanwhile
  // The reboot fault: the frame is not even ACKed.
  sim.set_fault(Fault::reboot, 1);
  EXPECT_EQ(talk(frame("S01"), 0), "");
  EXPECT_TRUE(sim.rebooting());
  loop.advance(sim.state().reboot_ms);
  EXPECT_EQ(talk(frame("S01"), 1), kAck);
  ::close(fd);
}

TEST(XpiSimTranscript, TheFileHoldsEveryFrame) {
  base::EventLoop loop{base::ClockMode::manual};
  XpiSim sim(loop);
  // The process id in the name keeps parallel test runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("xpi_sim_transcript_" + std::to_string(::getpid()));
  std::string error;
  ASSERT_TRUE(sim.apply("transcript", path.string(), error)) << error;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(sim.terminal().adopt(sv[0], error)) << error;
  const std::string bytes = frame("E00");
  ASSERT_EQ(::write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Waiting for the reply to be recorded means both lines have been written and flushed.
  loop.run_until([&] { return sim.sent().size() == 1; }, 1s);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line per frame, with the direction mark: the host's command, then the answer.
  EXPECT_EQ(all, "> E00\n< E01NOE\n");
  ::close(sv[1]);
  std::filesystem::remove(path);
}

}  // namespace

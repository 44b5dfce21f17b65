// The simulator against raw frames written from the protocol text: what it answers, what it
// keeps, how uploads and prints are taken apart.
#include "rba_sim.h"

#include "base/codec.h"
#include "base/frame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The ACK and NAK bytes as one-character strings, so they compare directly with the entries that
// take() makes for control bytes.
const std::string kAck = "\x06";
const std::string kNak = "\x15";
const char kFs = 0x1C;
const char kGs = 0x1D;

// Joins with GS but puts no separator while the output is still empty, so leading empty parts
// vanish: gs({"", "a"}) gives "a", where fs would give FS then "a".
std::string gs(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += kGs;
    out += p;
  }
  return out;
}

// The parts joined by FS, empty parts kept.
std::string fs(std::initializer_list<std::string_view> parts) {
  // The flag, not the output's emptiness, decides the separator, so fs({"33.00.0000", ""}) ends in
  // one FS for the empty last field.
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += kFs;
    out += p;
    first = false;
  }
  return out;
}

// Each test talks to a simulator over a socket pair: the test writes and reads host_, and the
// simulator runs on the shared manual-clock loop, so its timers move only when the test advances
// the clock.
class Sim : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    // Non-blocking ends let take() poll the socket from inside the loop's predicate; a blocking
    // read there would stall the loop and keep the simulator from answering.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    host_ = fds[0];
    std::string error;
    // The simulator's end is handed to adopt; TearDown closes only the host's end.
    ASSERT_TRUE(sim.terminal().adopt(fds[1], error)) << error;
  }
  void TearDown() override { ::close(host_); }

  void send(std::string_view payload) {
    // The whole frame must go out in one write; a short write fails the test rather than leaving
    // half a frame in the socket.
    const base::Buffer f = base::make_frame(payload);
    ASSERT_EQ(::write(host_, f.bytes().data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // What came back: "\x06", "\x15" or a frame's payload, one entry each, until `count` arrived.
  std::vector<std::string> take(std::size_t count) {
    // Collects across predicate calls: each call reads what is there, feeds the frame reader and
    // drains every complete event, so one read holding an ACK and a reply frame yields two
    // entries. On the 2 s timeout it returns what it has, and the caller's comparison then fails.
    std::vector<std::string> got;
    loop.run_until([&] {
      char buf[8192];
      const ssize_t n = ::read(host_, buf, sizeof buf);
      if (n > 0) reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // Drains until need_more because one read may carry several frames, and events left in the
      // reader would only surface on a later read.
      for (auto e = reader_.next(); e.kind != base::FrameEventKind::need_more; e = reader_.next()) {
        if (e.kind == base::FrameEventKind::control) got.emplace_back(1, static_cast<char>(e.byte));
        if (e.kind == base::FrameEventKind::frame) got.emplace_back(e.payload.view());
      }
      // With count 0 this holds at the first check, so take(0) keeps only what that check read.
      return got.size() >= count;
    }, 2s);
    return got;
  }
  // Sends a message and answers what came back: the ACK and `replies` frames.
  std::vector<std::string> exchange(std::string_view payload, std::size_t replies = 1) {
    send(payload);
    auto got = take(1 + replies);
    loop.run_for(5ms);  // nothing more should come
    auto more = take(0);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }

  // Manual clock: delays such as the card and signature timers fire only when the test calls
  // advance.
  base::EventLoop loop{base::ClockMode::manual};
  rbasim::RbaSim sim{loop};
  int host_ = -1;
  base::FrameReader reader_;
};

using Replies = std::vector<std::string>;

TEST_F(Sim, AnswersTheMessagesOfADefaultTerminal) {
  // The unit reply has 23 fields and so 22 separators: one FS before the model (field 1), one
  // before the serial (2), six up to the version (8), six up to the kernel (14) and eight more for
  // the empty fields 15 to 22.
  const std::string unit = "07." + std::string(1, kFs) + "iPP350" + kFs + "12345678" + std::string(6, kFs) + "2304" +
                           std::string(6, kFs) + "526" + std::string(8, kFs);
  // The malformed requests show the exact layouts: "29.01000409" has a read prefix other than "00"
  // or "10", and "29.00000409x" is longer than the prefix plus six digits, so both answer "29.6".
  const struct {
    std::string request;
    Replies replies;
  } cases[] = {
      {"07.", {kAck, unit}},
      {"00.0000", {kAck, "00.0000"}},
      {"11.", {kAck, "11.00"}},
      {"61.4" + std::string(1, kGs) + "10" + kFs, {kAck, "61.2" + gs({"4", "10", "12345678"})}},
      {"61.91" + std::string(1, kGs) + "1", {kAck, "61.2" + gs({"91", "1", "0"})}},
      {"61." + gs({"10", "1"}) + kFs + gs({"8", "1"}) + kFs + gs({"7", "22"}),
       {kAck, "61.2" + gs({"10", "1", "1"}) + kFs + gs({"8", "1", "1"}) + kFs + gs({"7", "22", "0"})}},
      {"61." + gs({"10", "11"}), {kAck, "61.2" + gs({"10", "11", "VNAD.K3Z      50 1111111 00:00 24:00 101"})}},
      {"61." + gs({"10", "1"}) + kFs + gs({"99", "9"}), {kAck, "61.9"}},
      {"61.4", {kAck, "61.9"}},
      {"29.00000409", {kAck, "29.20000409" "1"}},
      {"29.00999999", {kAck, "29.6"}},
      {"28.90000104HELLO", {kAck}},
      {"14.05", {kAck}},
      {"15.8", {kAck}},
      {"42.unknown", {kAck}},
      {"7.", {kAck}},
      // Only the layouts of the protocol text are taken; anything else is ACKed and ignored.
      {"07", {kAck}},
      {"07,", {kAck}},
      {"07.1", {kAck}},
      {"00.", {kAck}},
      {"00.0001", {kAck}},
      {"11.x", {kAck}},
      {"29.01000409", {kAck, "29.6"}},
      {"29.00000409x", {kAck, "29.6"}},
      {"28.10000409" "3", {kAck}},
      {"14.5", {kAck}},
      {"14.02", {kAck}},
  };
  // replies.size() - 1 because the ACK is counted separately by exchange.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange(c.request, c.replies.size() - 1), c.replies);
  }
  // "14.05" is the last accepted type; the later "14.5" and "14.02" are not in the accepted list
  // and leave it unchanged.
  EXPECT_EQ(sim.state().transaction_type, "05");
  EXPECT_EQ(sim.state().variables["000409"], "1");  // the set without "90" wrote nothing
}

TEST_F(Sim, ConfigurationAndVariablesKeepWhatIsWritten) {
  // A "60." write is FS-separated entries, each group, index and value joined by GS; "60.2"
  // reports that all entries were taken.
  EXPECT_EQ(exchange("60." + gs({"7", "15", "0"}) + kFs + gs({"4", "10", "00000042"})), (Replies{kAck, "60.2"}));
  EXPECT_EQ(exchange("61." + gs({"7", "15"}) + kFs + gs({"4", "10"})),
            (Replies{kAck, "61.2" + gs({"7", "15", "0"}) + kFs + gs({"4", "10", "00000042"})}));
  // A malformed entry writes nothing.
  EXPECT_EQ(exchange("60." + gs({"7", "15", "1"}) + kFs + gs({"x", "1", "1"})), (Replies{kAck, "60.9"}));
  // Still "0" from the first write: the rejected message's well-formed entry 7.15 = 1 was not
  // applied either, so a write is all or nothing.
  EXPECT_EQ(sim.state().config[rbasim::ConfigKey(7, 15)], "0");
  // A variable set is read back; the pole clear empties the pole variables.
  exchange("28.90000410" "3", 0);
  EXPECT_EQ(exchange("29.00000410"), (Replies{kAck, "29.20000410" "3"}));
  exchange("28.90000104POLE", 0);
  exchange("15.8", 0);
  // The read reply is "29.2", the second character of the request's prefix ("0" here), the id,
  // then the value; the value is now empty, so only "29.2" + "0" + "000104" remains.
  EXPECT_EQ(exchange("29.00000104"), (Replies{kAck, "29.20000104"}));
}

// Upload chunks as the protocol text lays them out, built here by hand.
std::string chunk(char flag, int sequence, bool ogz, std::string_view name, std::string_view data) {
  // Sixteen bytes hold the 13-character header and its terminator.
  char header[16];
  // Header: "62.", the flag, "8", the two-digit sequence, "0000", then "0" for an OGZ upload or
  // "1" otherwise, then "1". chunk('1', 1, false, ...) starts "62.1801000011".
  std::snprintf(header, sizeof header, "62.%c8%02d0000%c1", flag, sequence, ogz ? '0' : '1');
  std::string out = header;
  // Only a chunk given a name gets the name and its FS; continuation chunks carry data alone.
  if (!name.empty()) out.append(name).append(1, kFs);
  return out.append(data);
}

TEST_F(Sim, UploadsAreDecodedAndStoredWithTheirCrc) {
  // Bytes 00 1F 20 FF 41: encoded FF 20 FF 3F 20 FF FF 41; the escape of 0xFF is cut between
  // two chunks.
  const std::string original("\x00\x1f\x20\xff\x41", 5);
  // The first chunk of a longer upload gets only the ACK; the name is given in lower case here.
  EXPECT_EQ(exchange(chunk('1', 1, false, "test.bin", std::string("\xff\x20\xff\x3f\x20\xff", 6)), 0), Replies{kAck});
  EXPECT_EQ(exchange(chunk('3', 2, false, "", std::string("\xff\x41", 2))), (Replies{kAck, "62.0"}));
  // Stored under the upper-cased name.
  ASSERT_TRUE(sim.state().files.contains("TEST.BIN"));
  EXPECT_EQ(sim.state().files["TEST.BIN"].data, original);
  // The stored CRC is the CRC-32 of the decoded bytes, not of the escaped ones that were sent.
  EXPECT_EQ(sim.state().files["TEST.BIN"].crc, base::crc32(base::as_bytes(original)));

  // Sequence numbers run up to 99 and go on at 01.
  EXPECT_EQ(exchange(chunk('1', 1, false, "SEQ.TXT", "a"), 0), Replies{kAck});
  // Middle chunks 2 to 99 each add one "b"; the last chunk then carries sequence 1, showing the
  // wrap after 99.
  for (int seq = 2; seq <= 99; ++seq) EXPECT_EQ(exchange(chunk('2', seq, false, "", "b"), 0), Replies{kAck});
  EXPECT_EQ(exchange(chunk('3', 1, false, "", "c")), (Replies{kAck, "62.0"}));
  // 1 + 98 + 1 characters: the first chunk, the 98 middle chunks and the last.
  EXPECT_EQ(sim.state().files["SEQ.TXT"].data, "a" + std::string(98, 'b') + "c");

  // Each case must end in "62.1" and store nothing. "bad header" has "9" where chunk() writes "8"
  // after the flag.
  const struct {
    const char* name;
    std::vector<std::string> chunks;
  } refused[] = {
      {"no first chunk", {chunk('3', 2, false, "", "x")}},
      {"sequence out of order", {chunk('1', 1, false, "A.TXT", "x"), chunk('3', 3, false, "", "y")}},
      {"first chunk not 01", {chunk('0', 2, false, "A.TXT", "x")}},
      {"control byte in the data", {chunk('0', 1, false, "A.TXT", std::string("a\x01", 2))}},
      {"bad escape", {chunk('0', 1, false, "A.TXT", std::string("\xff\x41", 2))}},
      {"escape open at the end", {chunk('0', 1, false, "A.TXT", std::string("a\xff", 2))}},
      {"no name", {chunk('0', 1, false, "", "x")}},
      {"bad header", {"62.0901000011A.TXT\x1cx"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Every chunk but the last is only ACKed; the refusal comes on the last.
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) exchange(c.chunks[i], 0);
    EXPECT_EQ(exchange(c.chunks.back()), (Replies{kAck, "62.1"}));
    // Checked after each case, so no refused case may leave a partial file behind.
    EXPECT_FALSE(sim.state().files.contains("A.TXT"));
  }
}

TEST_F(Sim, PrintsGatherTheirChunks) {
  // Flag 0 prints a whole job at once and answers with the print status, "0" by default.
  EXPECT_EQ(exchange("91.0hello"), (Replies{kAck, "91.0"}));
  // Flags 1 and 2 open and extend a job and get only the ACK; flag 3 closes it and answers.
  EXPECT_EQ(exchange("91.1ab", 0), Replies{kAck});
  EXPECT_EQ(exchange("91.2cd", 0), Replies{kAck});
  EXPECT_EQ(exchange("91.3ef"), (Replies{kAck, "91.0"}));
  // A closing chunk with no open job answers "91.9" and records nothing, so "gh" is absent from
  // printed.
  EXPECT_EQ(exchange("91.3gh"), (Replies{kAck, "91.9"}));
  EXPECT_EQ(sim.state().printed, (std::vector<std::string>{"hello", "abcdef"}));
}

TEST_F(Sim, DriverTestExtrasAndFaults) {
  sim.stale_before_reset = {"33.02.0000", "11.00"};
  // The queued messages go out after the ACK but before the reset's own answer, hence three
  // replies.
  EXPECT_EQ(exchange("00.0000", 3), (Replies{kAck, "33.02.0000", "11.00", "00.0000"}));
  // Once sent, they are gone.
  EXPECT_EQ(exchange("00.0000"), (Replies{kAck, "00.0000"}));
  // From here a reset gets only the ACK.
  sim.reset_ack_only = true;
  EXPECT_EQ(exchange("00.0000", 0), Replies{kAck});
  // The canned reply replaces the "11." answer; the stored status is unchanged.
  sim.replace_replies("11.", {"11.15"});
  EXPECT_EQ(exchange("11."), (Replies{kAck, "11.15"}));
  std::string error;
  ASSERT_TRUE(sim.apply_line("--fault nak:1", error)) << error;
  // The NAK replaces both the ACK and the reply.
  EXPECT_EQ(exchange("07.", 0), Replies{kNak});
  // A stray ACK from the host is ignored.
  ASSERT_EQ(::write(host_, "\x06", 1), 1);
  loop.run_for(5ms);
  EXPECT_TRUE(take(0).empty());
  // The fault had a count of one, so the next message gets normal service again.
  EXPECT_EQ(exchange("11."), (Replies{kAck, "11.15"}));
}

TEST_F(Sim, CardStatusReportsACardUntilItLeaves) {
  const std::string request = "33.01.0000" + std::string(4, kFs);
  // The status carries "00", the reader flag ('R' empty, 'I' card in), 26 zeros and "I".
  auto status = [](char flag) { return "33.01.0000" + std::string(1, kFs) + "00" + flag + std::string(26, '0') + "I"; };
  EXPECT_EQ(exchange(request), (Replies{kAck, status('R')}));
  std::string error;
  ASSERT_TRUE(sim.apply_line("--card-in --remove-delay 300", error)) << error;
  // The first query that finds the card starts its removal.
  loop.advance(1000);
  EXPECT_EQ(exchange(request), (Replies{kAck, status('I')}));
  // 299 of the 300 ms have passed, so the card is still in; one more ms empties the reader.
  loop.advance(299);
  EXPECT_EQ(exchange(request), (Replies{kAck, status('I')}));
  loop.advance(1);
  EXPECT_EQ(exchange(request), (Replies{kAck, status('R')}));
  EXPECT_FALSE(sim.state().card.in_reader);
  // Other sub-types are only acknowledged.
  EXPECT_EQ(exchange("33.05.0000", 0), Replies{kAck});
}

// The card reply: the request's id, the status character, the entry mode, then the card data
// of the terminal's encryption scheme.
TEST_F(Sim, CardRepliesByteForByte) {
  // Encryption 2 (On-Guard) takes the card request as "87."; "MCS" and "H" are the interface
  // letters of a read and a keyed entry.
  const std::string card = fs({"23.", "VNCCOD.K3Z", "1", "MCS"});
  const std::string card_onguard = fs({"87.", "VNCCOD.K3Z", "1", "MCS"});
  const std::string keyed = fs({"23.", "VNCCOD.K3Z", "1", "H"});
  const std::string keyed_onguard = fs({"87.", "VNCCOD.K3Z", "1", "H"});
  const std::string encrypted = "8F1D2C3B4A5968778695A4B3C2D1E0F0";
  const std::string masked = "411111******1111";
  // On-Guard: masked data (first six, last four, PAN length, a separator, expiry and service
  // code), then "1" (encrypted), "B", the KSN and the 2-digit-length pieces.
  const std::string og_masked = "411111" "1111" "16" "0" "3012" "1010";
  const std::string og_encrypted = "1B" "FFFF9876543210E0000100AB" "28" "U0lNVUxBVEVEIENBUkQgREFUQQ==" "00" "00";
  const struct {
    const char* options;
    std::string request;
    std::string reply;
  } cases[] = {
      {"--encryption 0 --swipe", card,
       "23.0M" + fs({"B4111111111111111^TEST/CARD^30121011000000000", "4111111111111111=30121011000000000"})},
      {"--encryption 7 --swipe", card,
       "23.0M" + fs({"B" + masked + "^TEST/CARD^", masked + "=****", encrypted + ":0001"})},
      {"--encryption 10 --swipe", card,
       "23.0M" + fs({"B" + masked + "^TEST/CARD^", masked + "=****", encrypted + ":2:TAKEY01"})},
      {"--encryption 11 --swipe", card,
       "23.0M" + fs({"B" + masked + "^TEST/CARD^", masked + "=****", "FFFF9876543210E00001:276:37:" + encrypted})},
      {"--encryption 2 --swipe", card_onguard, "87.0M" + og_masked + "09TEST/CARD" + og_encrypted},
      {"--encryption 0 --tap-msd", card,
       "23.0C" + fs({"B4111111111111111^TEST/CARD^30121011000000000", "4111111111111111=30121011000000000"})},
      {"--encryption 0 --insert", card, "23.0S"},
      {"--encryption 0 --insert --card-status 1", card, "23.1S"},
      {"--encryption 0 --swipe --card-status 9", card, "23.9M"},
      {"--encryption 0 --tap --card-status 4", card, "23.4E"},
      {"--encryption 0 --keyed", keyed, "23.0HB4111111111111111^=3012"},
      {"--encryption 7 --keyed", keyed, "23.0H%B" + masked + "^" + fs({"", "", encrypted + ":0001"})},
      {"--encryption 10 --keyed", keyed, "23.0H%B" + masked + "^=3012" + fs({"", encrypted + ":2:0:TAKEY01"})},
      {"--encryption 11 --keyed", keyed,
       "23.0H%B" + masked + "^^3012?" + fs({"", "FFFF9876543210E00001:2:76:37:" + encrypted})},
      {"--encryption 2 --keyed", keyed_onguard, "87.0H" + og_masked + og_encrypted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string error;
    // --card-delay 0 lets the card arrive without advancing the clock, so the reply falls within
    // exchange.
    ASSERT_TRUE(sim.apply_line(std::string(c.options) + " --card-delay 0", error)) << error;
    EXPECT_EQ(exchange(c.request), (Replies{kAck, c.reply}));
    // Sets the card status back to "0" so a status chosen for one case does not reach the next.
    ASSERT_TRUE(sim.apply_line("--card-status 0", error)) << error;
    // The reset ends the card request before the next case sends its own.
    exchange("00.0000");
  }
  // A keyed On-Guard account is told from a swiped one by the "B" at its 23rd character.
  EXPECT_EQ((og_masked + og_encrypted)[22], 'B');
}

// A chip card's EMV script: every "33." the terminal sends is "33." sub-type ".0000" FS and
// its fields; a status carries its step letter 32 characters after the 2-digit status.
TEST_F(Sim, ChipScriptByteForByte) {
  std::string error;
  ASSERT_TRUE(sim.apply_line("--insert --card-delay 0", error)) << error;
  // An inserted chip card answers "23.0S" with no card data; the data comes through the EMV
  // script.
  EXPECT_EQ(exchange(fs({"23.", "VNCCOD.K3Z", "1", "MCS"})), (Replies{kAck, "23.0S"}));
  const std::string status_f = "33.01.0000" + std::string(1, kFs) + "00I" + std::string(26, '0') + "F";
  // Pins the status to 41 characters, so the step letter sits at its fixed place.
  ASSERT_EQ(status_f.size(), std::string("33.01.").size() + 2 + 32 + 1);
  // The init asks to hear steps F, H, N, O, P and U; its ACK reply is followed at once by status
  // F, the amount step.
  EXPECT_EQ(exchange(fs({"33.00.0000", "", "FHNOPU", "36000", "", ""}), 2),
            (Replies{kAck, fs({"33.00.0000", ""}), status_f}));
  // T9F02 carries the amount 000000001000, which the simulator keeps as 1000 cents before sending
  // the card's data tags.
  EXPECT_EQ(exchange(fs({"33.09.0000", "R", "T9F02:06:h000000001000", ""}), 2),
            (Replies{kAck, fs({"33.09.0000", ""}),
                     fs({"33.02.0000", "T4F:07:hA0000000031010", "T5A:08:h4111111111111111",
                         "T57:11:h4111111111111111D30121011000000000", "T5F20:09:aTEST/CARD"})}));
  // Step H comes 50 ms later, so it appears only after the clock moves.
  loop.advance(50);
  EXPECT_EQ(take(1), (Replies{"33.01.0000" + std::string(1, kFs) + "00I" + std::string(26, '0') + "H"}));
  EXPECT_EQ(sim.state().transaction.amount, 1000u);
}

// Card requests of a shape the terminal does not take are acknowledged and get no card.
TEST_F(Sim, MalformedCardRequestsGetNoCard) {
  std::string error;
  ASSERT_TRUE(sim.apply_line("--swipe --card-delay 0", error)) << error;
  // None has the name, the prompt index and the interface letters in FS-separated fields, and the
  // last names only "S" while the card is set to a swipe.
  for (const std::string& request : {std::string("23."), std::string("23.SWIPE H"), fs({"23.", "VNCCOD.K3Z", "1"}),
                                     fs({"23.", "VNCCOD.K3Z", "1", "S"})}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(exchange(request, 0), Replies{kAck});
  }
}

TEST_F(Sim, SignatureIsKeptInTheVariablesInBlocks) {
  // Two strokes: each a pen-up byte (0x60-0x6F), then points of three bytes (0x20-0x5F).
  const std::string points = rbasim::builtin_signature();
  // 635 bytes with exactly two pen-up bytes, and every byte in the 0x20 to 0x6F range the strokes
  // use.
  ASSERT_EQ(points.size(), 635u);
  EXPECT_EQ(std::count_if(points.begin(), points.end(), [](char c) { return c >= 0x60 && c <= 0x6F; }), 2);
  EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](char c) { return c >= 0x20 && c <= 0x6F; }));

  const std::string prompt = "20.PLEASE SIGN";
  EXPECT_EQ(exchange(prompt, 0), Replies{kAck});
  loop.advance(299);
  // Before the 300 ms signature delay passes, the signature variable 000712 does not exist.
  EXPECT_EQ(exchange("29.10000712"), (Replies{kAck, "29.6"}));  // not signed yet
  loop.advance(1);
  // At 300 ms the terminal answers the prompt on its own with "20.0".
  EXPECT_EQ(take(1), Replies{"20.0"});
  // 000712 holds the block count, here "3"; the blocks are 000700 to 000702.
  EXPECT_EQ(exchange("29.10000712"), (Replies{kAck, "29.200007123"}));
  std::string joined;
  for (const char block : {'0', '1', '2'}) {
    const Replies got = exchange(std::string("29.1000070") + block);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[1].starts_with(std::string("29.2000070") + block));
    // substr(11) removes "29.2", the prefix character and the six-digit id.
    joined += got[1].substr(11);
  }
  EXPECT_EQ(joined, points);
  // No fourth block exists.
  EXPECT_EQ(exchange("29.10000703"), (Replies{kAck, "29.6"}));

  // The customer declines: no data left to read.
  std::string error;
  ASSERT_TRUE(sim.apply_line("--signature none --signature-delay 0", error)) << error;
  // With no signature and no delay the answer "20.1" comes at once, and the old blocks are gone
  // too.
  EXPECT_EQ(exchange(prompt), (Replies{kAck, "20.1"}));
  EXPECT_EQ(exchange("29.10000712"), (Replies{kAck, "29.6"}));
  EXPECT_EQ(exchange("29.10000700"), (Replies{kAck, "29.6"}));
  // Back to the built-in strokes; a reset while the customer signs drops the answer.
  ASSERT_TRUE(sim.apply_line("--signature builtin --signature-delay 500", error)) << error;
  EXPECT_EQ(exchange(prompt, 0), Replies{kAck});
  // The reset comes before the 500 ms signature delay; after it, nothing may arrive.
  EXPECT_EQ(exchange("00.0000"), (Replies{kAck, "00.0000"}));
  loop.advance(500);
  loop.run_for(5ms);
  EXPECT_TRUE(take(0).empty());
}

TEST_F(Sim, RebootClosesTheConnection) {
  // The terminal stays unreachable for 500 ms after a reboot.
  sim.reboot_ms = 500;
  send("97.");
  EXPECT_EQ(take(1), Replies{kAck});
  // The connection drops on its own after the ACK, without the clock being advanced.
  ASSERT_TRUE(loop.run_until([&] { return !sim.terminal().connected(); }, 2s));
  EXPECT_TRUE(sim.terminal().rebooting());
  loop.advance(500);
  EXPECT_FALSE(sim.terminal().rebooting());
}

TEST_F(Sim, OptionsChangeTheTerminal) {
  std::string error;
  ASSERT_TRUE(sim.apply_line("--serial 42 --version 1605 --name JOHN Q PUBLIC --tap", error)) << error;
  // The stored serial number and the version-bound setting follow the unit data.
  EXPECT_EQ(sim.state().config[rbasim::kStoredSerial], "00000042");
  // Version 1605 sets 7.22 to "1", where the default 2304 gave "0".
  EXPECT_EQ(sim.state().config[rbasim::ConfigKey(7, 22)], "1");
  EXPECT_EQ(sim.state().card.name, "JOHN Q PUBLIC");
  EXPECT_EQ(sim.state().card.presentation, rbasim::Presentation::tap);
  // --fresh clears the stored serial and every file but keeps the card and customer settings.
  ASSERT_TRUE(sim.apply_line("--fresh", error)) << error;
  EXPECT_FALSE(sim.state().config.contains(rbasim::kStoredSerial));
  EXPECT_TRUE(sim.state().files.empty());
  EXPECT_EQ(sim.state().card.name, "JOHN Q PUBLIC");
  // Without a stored serial the read of 4.10 fails as a whole.
  EXPECT_EQ(exchange("61.4" + std::string(1, kGs) + "10" + kFs), (Replies{kAck, "61.9"}));
  ASSERT_TRUE(sim.apply_line("--status 05 --loadid 12AB", error)) << error;
  EXPECT_EQ(exchange("11."), (Replies{kAck, "11.05"}));
  // --loadid is read back as setting 14.3.
  EXPECT_EQ(exchange("61.14" + std::string(1, kGs) + "3" + kFs), (Replies{kAck, "61.2" + gs({"14", "3", "12AB"})}));

  const struct {
    const char* line;
    const char* error;
  } bad[] = {
      {"--pan 1234", "--pan: a PAN is 12 to 19 digits"},
      {"--expiry 2513", "--expiry: an expiry is YYMM"},
      {"--decision maybe", "--decision: decision: online, approve or decline"},
      {"--fault gremlins", "--fault: fault: NAME[:COUNT]"},
      {"--status 5", "--status: a status is two digits"},
      {"--signature /no/such/file", "--signature: signature: a readable file, builtin or none"},
      {"--signature-delay soon", "--signature-delay: bad signature delay"},
      {"--model", "--model needs a value"},
      {"--tap now", "--tap takes no value"},
      {"--tcp 0", "unknown option --tcp"},
      {"tap", "expected an option, got \"tap\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    // Each bad line must fail with exactly this text, option name first.
    EXPECT_FALSE(sim.apply_line(c.line, error));
    EXPECT_EQ(error, c.error);
  }
}

// The customer's key on each choice form: one for every form, or one per form over it.
TEST_F(Sim, ChoiceFormsAnswerTheKeyChosenForThem) {
  const std::string confirm = fs({"24.AMTV.K3Z", "TPROMPTLINE1,TOTAL $5.00 OK?"});
  const std::string card_class = fs({"24.VNCSEL.K3Z", "Bbtna,H", "Bbtna,DEBIT", "Bbtnb,S", "Bbtnb,CREDIT"});
  const std::string amount = fs({"24.VNASEL.K3Z", "TPROMPTLINE1,CASHBACK AMOUNT?", "Bbtna,S", "Bbtna,$20", ""});
  const struct {
    const char* line;
    const char* confirm;
    const char* card_class;
    const char* amount;
  } cases[] = {
      {"", "24.01", "24.01", "24.01"},  // a fresh simulator presses 1
      {"--select Y", "24.0Y", "24.0Y", "24.0Y"},
      {"--select amtv=Y --select VNCSEL=b --select VNASEL=a", "24.0Y", "24.0b", "24.0a"},
      {"--select AMTV=esc", "24.0\x1B", "24.0b", "24.0a"},
      {"--select N", "24.0N", "24.0N", "24.0N"},  // every form again
  };
  std::string error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty line leaves the options as they are.
    ASSERT_TRUE(!*c.line || sim.apply_line(c.line, error)) << error;
    EXPECT_EQ(exchange(confirm), (Replies{kAck, c.confirm}));
    EXPECT_EQ(exchange(card_class), (Replies{kAck, c.card_class}));
    EXPECT_EQ(exchange(amount), (Replies{kAck, c.amount}));
  }
  // form_fields keeps the fields after the form name of the last choice form, its empty last field
  // included.
  EXPECT_EQ(sim.state().form_fields, (std::vector<std::string>{"TPROMPTLINE1,CASHBACK AMOUNT?", "Bbtna,S", "Bbtna,$20", ""}));
  // Other forms show without an answer.
  EXPECT_EQ(exchange(fs({"24.MSG.K3Z", "TPROMPTLINE1,HELLO"}), 0), (Replies{kAck}));
  for (const auto& [line, why] : {std::pair{"--select PIN=1", "--select: select: the choice forms are VNCSEL, VNASEL and AMTV"},
                                  std::pair{"--select AMTV=yes", "--select: select: one character or esc, on every choice form or as FORM=C"}}) {
    EXPECT_FALSE(sim.apply_line(line, error)) << line;
    EXPECT_EQ(error, why);
  }
}

TEST(SimTranscript, EscapesControlAndHighBytes) {
  // Bytes below 0x20, bytes from 0x80 and the backslash are written as upper-case \xHH, so a
  // backslash in the data cannot be read as the start of an escape.
  EXPECT_EQ(rbasim::RbaSim::transcript_line('<', std::string("07.\x1ciPP350\xff\\", 12)),
            "< 07.\\x1CiPP350\\xFF\\x5C");
  EXPECT_EQ(rbasim::RbaSim::transcript_line('>', "11."), "> 11.");
}

}  // namespace

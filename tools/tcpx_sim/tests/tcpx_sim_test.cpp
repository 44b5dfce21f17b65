// The simulated TCPX terminal against a plain host end of a socket pair, so that the driver's
// tests built on it can trust what it does.
#include "tcpx_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using tcpxsim::Message;
using tcpxsim::TcpxSim;
using tcpxsim::VegaFault;
using tcpxsim::VegaPacket;

// Each int becomes one char holding its low byte, so values above 0x7F can be written.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(Wire, PacksSixBitsToACharacter) {
  const struct {
    std::string bytes;
    std::string chars;
  } cases[] = {
      {"", ""},
      {bytes({0x00}), "@@"},
      {bytes({0xFF}), "\x7F\x70"},
      {bytes({0xFF, 0xFF}), "\x7F\x7F\x7C"},
      {bytes({0x00, 0x04, 0x04, 0x00, 0x00, 0x03}), "@@PD@@@C@"},
  };
  // Each case must hold both ways, packing and unpacking.
  for (const auto& c : cases) {
    EXPECT_EQ(tcpxsim::p16_pack(c.bytes), c.chars);
    EXPECT_EQ(tcpxsim::p16_unpack(c.chars), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every prefix of 0..255, lengths 0 to 256, so every remainder modulo 3 and every byte value
  // must round-trip.
  for (std::size_t n = 0; n <= all.size(); ++n) ASSERT_EQ(tcpxsim::p16_unpack(tcpxsim::p16_pack(all.substr(0, n))), all.substr(0, n));
  // Only what packing gives is P1.6: the extra 0x40 after whole groups, zero bits after the last
  // byte's, characters 0x40-0x7F.
  for (const char* good : {"", "@@", "\x7F\x70", "@@PD@@@C@"}) EXPECT_TRUE(tcpxsim::p16_canonical(good)) << good;
  // "@@PD@@@C" lacks the extra 0x40 after six bytes, "\x7F\x71" has a padding bit set, "00PD" has
  // characters below 0x40, "@" is six bits that unpack to nothing, and "@@PD@@@C@A" repacks to
  // different characters.
  for (const char* bad : {"@@PD@@@C", "\x7F\x71", "00PD", "@", "@@PD@@@C@A"}) EXPECT_FALSE(tcpxsim::p16_canonical(bad)) << bad;
}

TEST(Wire, DecodesAndEncodesMessages) {
  const struct {
    std::string frame_payload;
    std::string id;
    bool full_stop;
    std::string decoded;
  } cases[] = {
      {"50.", "50", true, ""},
      {"51.0 1234", "51", true, "0 1234"},
      {"72", "72", false, ""},
      {"F0.@@PD@@@C@", "F0", true, bytes({0x00, 0x04, 0x04, 0x00, 0x00, 0x03})},
  };
  // The bare "72" decodes with full_stop false and no bytes; F0's payload comes back unpacked.
  for (const auto& c : cases) {
    const Message m = tcpxsim::decode(c.frame_payload);
    EXPECT_EQ(m.id, c.id) << c.frame_payload;
    EXPECT_EQ(m.full_stop, c.full_stop) << c.frame_payload;
    EXPECT_EQ(m.bytes, c.decoded) << c.frame_payload;
  }
  EXPECT_EQ(tcpxsim::encode("F0", bytes({0x00, 0x04, 0x04, 0x00, 0x00, 0x03})), "F0.@@PD@@@C@");
  EXPECT_EQ(tcpxsim::encode("50", "0"), "50.0");

  // Length 6 counts the six bytes after it: reader 7, the zero u16, sub-command 12, two data
  // bytes.
  const auto card = tcpxsim::parse_card_command(bytes({0x00, 0x06, 0x07, 0x00, 0x00, 0x0C, 0xAA, 0xBB}));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->command, 7);
  EXPECT_EQ(card->sub, 12);
  EXPECT_EQ(card->data, bytes({0xAA, 0xBB}));
  // Length 7 does not match the six bytes after it.
  EXPECT_FALSE(tcpxsim::parse_card_command(bytes({0x00, 0x07, 0x07, 0x00, 0x00, 0x0C, 0xAA, 0xBB})));
  EXPECT_FALSE(tcpxsim::parse_card_command(bytes({0x00, 0x06, 0x07, 0x00, 0x01, 0x0C, 0xAA, 0xBB})));  // not u16 0
  // Length 3 counts command, status and the one data byte.
  EXPECT_EQ(tcpxsim::card_reply(4, 0x30, "x"), bytes({0x00, 0x03, 0x04, 0x30, 'x'}));
}

TEST(Wire, VegaPacketsBothWays) {
  std::string error;
  // Status 4 given to the builder comes back from the tail; version and names are the builder's
  // own.
  const auto emv = tcpxsim::parse_vega(tcpxsim::vega_emv(9, 14, 2, "DATA", 4), error);
  ASSERT_TRUE(emv) << error;
  EXPECT_EQ(emv->type, tcpxsim::kVegaEmv);
  EXPECT_EQ(emv->seq, 9);
  EXPECT_EQ(emv->status, 4);
  EXPECT_EQ(emv->version, 1);
  EXPECT_EQ(emv->sender, "VEGA");
  EXPECT_EQ(emv->receiver, "VANTREL");
  EXPECT_EQ(emv->scode, 14);
  EXPECT_EQ(emv->code, 2);
  EXPECT_EQ(emv->data, "DATA");
  // Length 2, type, id, the 26-byte tail, scode, code, two length bytes, then the 4 data bytes.
  EXPECT_EQ(tcpxsim::vega_emv(9, 14, 2, "DATA").size(), 2u + 32 + 4);
  EXPECT_EQ(tcpxsim::vega_ack(7), bytes({0x00, 0x02, 0x05, 0x07}));
  EXPECT_EQ(tcpxsim::vega_ack_status(7, 3).size(), 30u);
  const auto sync = tcpxsim::parse_vega(tcpxsim::vega_sync_reply(2, 7), error);
  ASSERT_TRUE(sync) << error;
  EXPECT_EQ(tcpxsim::vega_sync_reply(2, 7).size(), 2u + 27);
  EXPECT_EQ(sync->type, 2);
  EXPECT_EQ(sync->status, 7);
  // Length 5, but only two bytes follow, so the length check fails.
  EXPECT_FALSE(tcpxsim::parse_vega(bytes({0x00, 0x05, 0x05, 0x00}), error));
  std::string bad = tcpxsim::vega_emv(0, 2, 0, "AB");
  // Byte 32 is the low byte of the EMV data length (the tail ends at 30, then come scode and
  // code); 3 no longer matches the two data bytes.
  bad[32] = 3;
  EXPECT_FALSE(tcpxsim::parse_vega(bad, error));
  EXPECT_EQ(error, "data length does not count the data");
}

// The host end of a socket pair, the simulator on the other, both on one manual-clock loop.
class Sim : public ::testing::Test {
protected:
  // The host end is made non-blocking so that receive's read loop stops at an empty socket instead
  // of blocking; the simulator takes the other end.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host = fds[0];
    ::fcntl(host, F_SETFL, O_NONBLOCK);
    std::string error;
    ASSERT_TRUE(sim.line().adopt(fds[1], error)) << error;
  }
  void TearDown() override { ::close(host); }

  void send(std::string_view id, std::string_view payload_bytes) {
    // The payload is encoded (packed for F0 and F1) and framed; the write must take the whole
    // frame at once.
    const std::string f = faketerm::frame(tcpxsim::encode(id, payload_bytes));
    ASSERT_EQ(::write(host, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  void send_raw(const std::string& raw) { ASSERT_EQ(::write(host, raw.data(), raw.size()), static_cast<ssize_t>(raw.size())); }
  // What the host got, as "<ACK>" or a frame's payload, once `count` items came (or a moment).
  std::vector<std::string> receive(std::size_t count, int ms = 1000) {
    // Returns whatever arrived once the count is reached or the time is up, so tests that expect
    // nothing pass a short time and compare the list.
    std::vector<std::string> items;
    loop.run_until(
        [&] {
          char buf[4096];
          // Drains everything readable; read returns -1 on an empty non-blocking socket, which
          // ends the loop.
          for (ssize_t n; (n = ::read(host, buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
          take(items);
          return items.size() >= count;
        },
        std::chrono::milliseconds(ms));
    return items;
  }
  void take(std::vector<std::string>& items) {
    while (!in.empty()) {
      // A lone ACK byte is one item.
      if (in[0] == faketerm::kAck) {
        items.emplace_back("<ACK>");
        in.erase(0, 1);
        continue;
      }
      const auto etx = in.find(faketerm::kEtx);
      // A frame is held back until the byte after its ETX has arrived too; a partial frame stays
      // in `in` for the next read.
      if (in[0] != faketerm::kStx || etx == std::string::npos || etx + 1 >= in.size()) return;
      // Only the bytes between STX and ETX form the item; the byte after ETX is dropped with the
      // frame.
      items.push_back(in.substr(1, etx - 1));
      in.erase(0, etx + 2);
    }
  }
  static std::string f1(const std::string& packet) { return tcpxsim::encode("F1", packet); }
  // A packet of the host's: the simulator's builders, "VANTREL" to "VEGA" (they name VEGA the
  // sender).
  static std::string from_host(std::string packet, std::size_t names_at) {
    std::string names(24, '\0');
    names.replace(0, 7, "VANTREL");
    names.replace(12, 4, "VEGA");
    return packet.replace(names_at, names.size(), names);
  }
  static std::string host_emv(std::uint8_t seq) { return from_host(tcpxsim::vega_emv(seq, 2, 1, "CMD"), 6); }
  static std::string host_sync(std::uint8_t type) { return from_host(tcpxsim::vega_sync_reply(type, 0), 5); }

  // A manual clock, so time moves only when the test advances it; declared before sim, so it is
  // built first.
  base::EventLoop loop{base::ClockMode::manual};
  TcpxSim sim{loop};
  int host = -1;
  std::string in;
};

TEST_F(Sim, AnswersThroughItsHandlerTableAndRecordsBothWays) {
  sim.on("50", [](TcpxSim& s, const Message&) { s.send_reply("50", '0', "OK"); });
  // A nonzero clock shows that at_ms is stamped from the loop.
  loop.advance(1234);
  send("50", "");
  EXPECT_EQ(receive(2), (std::vector<std::string>{"<ACK>", "50.0OK"}));
  // The host's ACK of the reply, then an id with no handler and the bare "72": each of the last
  // two gets the line's ACK and no reply.
  send_raw(std::string(1, faketerm::kAck));
  send("99", "x");
  send_raw(faketerm::frame("72"));
  EXPECT_EQ(receive(2), (std::vector<std::string>{"<ACK>", "<ACK>"}));

  const auto& m = sim.messages();
  // Four messages: the 50, its reply, 99 and 72; the host's ACK byte is not a message.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].dir, Message::Dir::from_host);
  EXPECT_EQ(m[0].id, "50");
  EXPECT_EQ(m[0].at_ms, loop.now_ms());
  EXPECT_EQ(m[1].dir, Message::Dir::to_host);
  EXPECT_EQ(m[1].bytes, "0OK");
  EXPECT_EQ(m[2].id, "99");
  EXPECT_EQ(m[3].id, "72");
  EXPECT_FALSE(m[3].full_stop);
  // Three came from the host; the reply went to it.
  EXPECT_EQ(sim.from_host().size(), 3u);
  EXPECT_EQ(sim.line().acks(), 1u);  // the host's ACK of the reply
}

// What the protocol does not lay out gets the line's ACK and nothing more, and is noted.
TEST_F(Sim, TakesOnlyWhatTheProtocolLaysOut) {
  int answered = 0;
  sim.on("50", [&](TcpxSim& s, const Message&) {
    ++answered;
    s.send_reply("50", '0');
  });
  const std::string card = bytes({0x00, 0x04, 0x04, 0x00, 0x00, 0x03});  // wait for a swipe
  const struct {
    const char* name;
    std::string frame_payload;
    std::string error;
  } cases[] = {
      {"no full stop", "50", "50: no full stop after the id"},
      {"no extra 0x40", "F0." + tcpxsim::p16_pack(card).substr(0, 8), "F0: payload not packed as P1.6"},
      {"without 0x40 added", "F0.00PD000C0", "F0: payload not packed as P1.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is cleared before each case so that host_errors holds only that case's error.
    sim.clear_record();
    send_raw(faketerm::frame(c.frame_payload));
    // Asking for two items within 50 ms shows that only the ACK came.
    EXPECT_EQ(receive(2, 50), (std::vector<std::string>{"<ACK>"}));
    EXPECT_EQ(sim.host_errors(), (std::vector<std::string>{c.error}));
  }
  EXPECT_EQ(answered, 0);

  // VEGA packets of the host: version 1, status 0, "VANTREL" to "VEGA"; another version gets
  // VEGA's "unknown message version".
  sim.config().ack_async = false;
  std::string version2 = host_emv(3);
  // Byte 5 of an EMV packet is its version; byte 4 is its status.
  version2[5] = 2;
  std::string status1 = host_emv(3);
  status1[4] = 1;
  std::string longer_sync = host_sync(tcpxsim::kVegaOpen) + "x";
  // The low length byte is raised to count the extra x, so the packet parses and fails only on
  // being 30 bytes instead of 29.
  longer_sync[1] = static_cast<char>(longer_sync.size() - 2);
  const struct {
    const char* name;
    std::string packet;
    std::vector<std::string> answer;
    std::string error;
  } packets[] = {
      {"another version", version2, {f1(tcpxsim::vega_ack_status(3, 4))}, "version 2"},
      {"a status", status1, {}, "status 1"},
      {"names the other way", tcpxsim::vega_emv(3, 2, 1, "CMD"), {}, "sender or receiver"},
      {"data over 498 bytes", from_host(tcpxsim::vega_emv(3, 2, 1, std::string(499, 'd')), 6), {},
       "more than 498 bytes of data"},
      {"a longer synchronous message", longer_sync, {"<ACK>"}, "synchronous message of another length"},
  };
  for (const auto& c : packets) {
    SCOPED_TRACE(c.name);
    sim.clear_record();
    send("F1", c.packet);
    // One more item than expected is asked for, so an extra reply would show up.
    EXPECT_EQ(receive(c.answer.size() + 1, 50), c.answer);
    EXPECT_EQ(sim.vega_errors(), (std::vector<std::string>{c.error}));
  }
  // None of the rejected packets opened a session.
  EXPECT_FALSE(sim.session_open());
}

// Run once with ack_async on and once with it off.
class SimAsync : public Sim, public ::testing::WithParamInterface<bool> {};

TEST_P(SimAsync, VegaSessionAcknowledgementsAndOwnIds) {
  const bool line_acks = GetParam();
  sim.config().ack_async = line_acks;
  std::vector<VegaPacket> handed;
  sim.on_emv([&](TcpxSim& s, const VegaPacket& p) {
    handed.push_back(p);
    s.vega_send(14, 0, "ANSWER");
  });
  send("F1", host_sync(tcpxsim::kVegaOpen));
  // An open is answered with type 2 and status 0.
  EXPECT_EQ(receive(2), (std::vector<std::string>{"<ACK>", f1(tcpxsim::vega_sync_reply(2, 0))}));
  EXPECT_TRUE(sim.session_open());

  // A command: acknowledged with its id (and by the line when it ACKs such frames), then answered
  // with VEGA's first id; its repeat is acknowledged again but handed on once.
  const std::vector<std::string> first = line_acks
      ? std::vector<std::string>{"<ACK>", f1(tcpxsim::vega_ack(5)), f1(tcpxsim::vega_emv(0, 14, 0, "ANSWER"))}
      : std::vector<std::string>{f1(tcpxsim::vega_ack(5)), f1(tcpxsim::vega_emv(0, 14, 0, "ANSWER"))};
  send("F1", host_emv(5));
  EXPECT_EQ(receive(first.size()), first);
  send("F1", host_emv(5));
  // The repeat gets the same acknowledgements but not the answer, and the EMV handler is not
  // called again.
  EXPECT_EQ(receive(line_acks ? 2 : 1), std::vector<std::string>(first.begin(), first.end() - 1));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].data, "CMD");
  send("F1", host_emv(6));
  // The next command is answered with VEGA's id 1.
  EXPECT_EQ(receive(first.size()).back(), f1(tcpxsim::vega_emv(1, 14, 0, "ANSWER")));
  // The host's acknowledgements are recorded.
  send("F1", tcpxsim::vega_ack(1));
  ASSERT_TRUE(loop.run_until([&] { return !sim.host_acks().empty(); }, std::chrono::seconds(1)));
  // Drains the line's ACK of the host acknowledgement when line ACKs are on.
  receive(line_acks ? 1 : 0, 50);
  EXPECT_EQ(sim.host_acks(), (std::vector<std::uint8_t>{1}));

  // An open while the session is open answers 7 and keeps it; a new session starts VEGA's ids at
  // 0 again; close answers 0, then 3 with no session.
  send("F1", host_sync(tcpxsim::kVegaOpen));
  // A second open answers status 7 and the session stays open, so the close below answers 0.
  EXPECT_EQ(receive(2).back(), f1(tcpxsim::vega_sync_reply(2, 7)));
  send("F1", host_sync(tcpxsim::kVegaClose));
  EXPECT_EQ(receive(2).back(), f1(tcpxsim::vega_sync_reply(3, 0)));
  send("F1", host_sync(tcpxsim::kVegaOpen));
  EXPECT_EQ(receive(2).back(), f1(tcpxsim::vega_sync_reply(2, 0)));
  // The new session restarts VEGA's ids, so this packet carries 0.
  sim.vega_send(18, 0);
  EXPECT_EQ(receive(1), (std::vector<std::string>{f1(tcpxsim::vega_emv(0, 18, 0, ""))}));
  send("F1", host_sync(tcpxsim::kVegaClose));
  EXPECT_EQ(receive(2).back(), f1(tcpxsim::vega_sync_reply(3, 0)));
  send("F1", host_sync(tcpxsim::kVegaClose));
  // A close with no session open answers status 3.
  EXPECT_EQ(receive(2).back(), f1(tcpxsim::vega_sync_reply(3, 3)));
  send("F1", host_sync(tcpxsim::kVegaAutoInit));
  EXPECT_EQ(receive(2).back(), f1(tcpxsim::vega_sync_reply(16, 0)));
  EXPECT_TRUE(sim.vega_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(LineAcks, SimAsync, ::testing::Bool());

// Each fault is set for one packet; the host's id 10 is then acknowledged as 9, as 11, with status
// 3 through vega_ack_status, or plainly.
TEST_F(Sim, VegaFaultsBendTheAcknowledgement) {
  sim.config().ack_async = false;
  const struct {
    const char* name;
    std::function<void()> set;
    std::vector<std::string> acks;
  } cases[] = {
      {"withheld", [&] { sim.set_vega_fault(VegaFault::withhold_ack, 1); }, {}},
      {"previous id", [&] { sim.set_vega_fault(VegaFault::ack_previous, 1); }, {f1(tcpxsim::vega_ack(9))}},
      {"future id", [&] { sim.set_vega_fault(VegaFault::ack_future, 1); }, {f1(tcpxsim::vega_ack(11))}},
      {"with a status", [&] { sim.ack_status = 3; }, {f1(tcpxsim::vega_ack_status(10, 3))}},
      {"plain", [&] { sim.ack_status.reset(); }, {f1(tcpxsim::vega_ack(10))}},
  };
  for (const auto& c : cases) {
    c.set();
    send("F1", host_emv(10));
    // A withheld acknowledgement is waited for only 50 ms and nothing is expected.
    EXPECT_EQ(receive(c.acks.size(), c.acks.empty() ? 50 : 1000), c.acks) << c.name;
  }
}

TEST_F(Sim, RepeatsPacketsAndSendsOneAheadOfAReply) {
  // With count 1, only X is sent twice, both times with id 0; Y takes id 1.
  sim.set_vega_fault(VegaFault::repeat_packet, 1);
  sim.vega_send(18, 0, "X");
  sim.vega_send(18, 0, "Y");
  EXPECT_EQ(receive(3), (std::vector<std::string>{f1(tcpxsim::vega_emv(0, 18, 0, "X")), f1(tcpxsim::vega_emv(0, 18, 0, "X")),
                                                  f1(tcpxsim::vega_emv(1, 18, 0, "Y"))}));
  // Sends the last packet, Y, again with its id 1.
  sim.vega_repeat();
  EXPECT_EQ(receive(1), (std::vector<std::string>{f1(tcpxsim::vega_emv(1, 18, 0, "Y"))}));

  sim.on("50", [](TcpxSim& s, const Message&) { s.send_reply("50", '0'); });
  sim.unsolicited = {18, 5, "AB"};
  sim.set_vega_fault(VegaFault::packet_before_reply, 1);
  send("50", "");
  // The unsolicited packet goes out between the line ACK and the reply, taking VEGA's next id, 2.
  EXPECT_EQ(receive(3), (std::vector<std::string>{"<ACK>", f1(tcpxsim::vega_emv(2, 18, 5, "AB")), "50.0"}));
  send("50", "");
  // The fault's single use is spent, so the next 50 gets only its ACK and reply.
  EXPECT_EQ(receive(2), (std::vector<std::string>{"<ACK>", "50.0"}));
}

TEST_F(Sim, FlagsBytesAboveSevenBits) {
  // 0x80 before the frame and 0xC1 and 0x80 inside it are the three counted; 0x7F fits in seven
  // bits.
  send_raw(std::string("\x80") + faketerm::frame("50.\xC1\x80") + "\x7F");
  receive(1);
  EXPECT_EQ(sim.high_bytes(), 3u);
  // clear_record sets the count back to 0, and a normal frame adds none.
  sim.clear_record();
  send("50", "");
  receive(1);
  EXPECT_EQ(sim.high_bytes(), 0u);
}

TEST(CardFile, ReadsKnownKeys) {
  std::map<std::string, std::string> card;
  std::string error;
  // Comment lines, blank lines and spaces around "=" are skipped; the value keeps its inner colon
  // and spaces.
  ASSERT_TRUE(tcpxsim::load_card("# a chip card\nentry = insert\n\naids=A0000000031010:VISA CREDIT\n", card, error))
      << error;
  EXPECT_EQ(card, (std::map<std::string, std::string>{{"entry", "insert"}, {"aids", "A0000000031010:VISA CREDIT"}}));
  // An unknown key or a line without "=" fails, and the error names the line.
  EXPECT_FALSE(tcpxsim::load_card("colour=blue\n", card, error));
  EXPECT_EQ(error, "line 1: unknown key \"colour\"");
  EXPECT_FALSE(tcpxsim::load_card("entry=swipe\nno equals sign\n", card, error));
  EXPECT_EQ(error, "line 2: expected key=value");
  // A known fault name gives a value, an unknown one nullopt.
  EXPECT_TRUE(tcpxsim::vega_fault_from_name("ack_future"));
  EXPECT_FALSE(tcpxsim::vega_fault_from_name("sneeze"));
}

}  // namespace

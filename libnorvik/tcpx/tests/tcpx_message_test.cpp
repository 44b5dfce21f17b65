// The message layer: P1.6, messages as they leave on the wire, classification with every protocol
// error, the display block and the traffic log.
#include "tcpx_test.h"

#include "libnorvik/core/kd_messaging.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <string>

namespace tcpxtest {
namespace {

// Runs `bytes` through the library's P1.6 packer into a fresh buffer and returns the characters as
// a string, so the tables below can compare plain strings. Nothing carries over between calls.
std::string pack(std::string_view bytes) {
  base::Buffer out;
  KD_tcpx_p16_pack(base::as_bytes(bytes), out);
  return std::string(out.view());
}

// The inverse of pack: the library unpacks P1.6 characters into bytes in a fresh buffer. A
// trailing group with too few characters yields only the bytes it can complete.
std::string unpack(std::string_view chars) {
  base::Buffer out;
  KD_tcpx_p16_unpack(base::as_bytes(chars), out);
  return std::string(out.view());
}

// Each row is checked in both directions, so packer and unpacker must match the listed characters
// exactly. The empty input must map to the empty string both ways.
TEST(P16, PacksAsDescribed) {
  const struct {
    std::string bytes;
    std::string chars;
  } cases[] = {
      {"", ""},
      {unhex("00"), "@@"},
      {unhex("FF"), "\x7F\x70"},
      {unhex("FF FF"), "\x7F\x7F\x7C"},
      {unhex("00 04 04"), "@@PD@"},
      {unhex("FF FF FF FF"), "\x7F\x7F\x7F\x7F\x7F\x70"},
      {unhex("00 04 04 00 00 03"), "@@PD@@@C@"},
  };
  for (const auto& c : cases) {
    // Streaming hex(c.bytes) names the failing row by its input, since the raw bytes are
    // unprintable.
    EXPECT_EQ(pack(c.bytes), c.chars) << hex(c.bytes);
    EXPECT_EQ(unpack(c.chars), c.bytes) << hex(c.bytes);
  }
  // 0 to 4 bytes give 0, 2, 3, 5 and 6 characters.
  const std::size_t lengths[] = {0, 2, 3, 5, 6};
  // The n-th entry of `lengths` is the packed size of n bytes; only the count matters, so the
  // content is all 'x'. From the table, two bytes take three characters, so four bytes take six.
  for (std::size_t n = 0; n < std::size(lengths); ++n) EXPECT_EQ(pack(std::string(n, 'x')).size(), lengths[n]) << n;
  // A lone character gives nothing; a group stops at its first missing character.
  EXPECT_EQ(unpack("@"), "");
  // Two bytes fill a group of three characters, so five characters are one full group (two bytes)
  // plus two characters for one more byte: three zero bytes in all.
  EXPECT_EQ(unpack("@@@@@"), unhex("00 00 00"));
}

// The fixed seed 7 makes every run use the same inputs. Lengths 0 to 600 hit every remainder of
// the grouping many times.
TEST(P16, RoundTripsAndAgreesWithTheSimulator) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 600; ++n) {
    std::string bytes(n, '\0');
    // The cast keeps the low eight bits of each generator output, so bytes cover the full
    // 0x00–0xFF range.
    for (char& b : bytes) b = static_cast<char>(rng());
    const std::string chars = pack(bytes);
    ASSERT_EQ(unpack(chars), bytes) << n;
    // The simulator's own packer must give the same characters, so the simulated terminal and the
    // library can't drift apart unnoticed.
    ASSERT_EQ(chars, tcpxsim::p16_pack(bytes)) << n;
    // Every packed character lies in 0x40–0x7F, the 64 values one character can take.
    ASSERT_TRUE(std::all_of(chars.begin(), chars.end(), [](char c) { return c >= 0x40 && c <= 0x7F; })) << n;
  }
}

// Fixture that captures exactly what one sending puts on the line and counts the replies waiting
// to be read.
class Messages : public TcpxTest {
protected:
  // What the terminal receives for one sending, once the line is free again.
  std::string wire(const std::function<void()>& send) {
    // The host's ACK of the terminal's last reply belongs to the sending before.
    run_until([&] { return sim.line().acks() >= sim.line().sent().size(); });
    // Clearing only after the earlier ACK has arrived means received() afterwards holds this
    // sending's bytes alone.
    sim.clear_record();
    send();
    // The wait ends when the line is writable again and something has arrived, or after 300 ms. A
    // sending the library refuses leaves the record empty, and the timeout returns that empty
    // record.
    loop.run_until([&] { return dev->fan->can_write && !sim.line().received().empty(); }, std::chrono::milliseconds(300));
    return sim.line().received();
  }
  // At least `count` messages (not ACK markers) wait in the line's read queue.
  bool message_waits(std::size_t count = 1) {
    const auto& q = dev->fan->read_queue;
    // ACK markers share the read queue with messages, so only entries whose `ack` flag is false
    // are counted.
    return static_cast<std::size_t>(std::count_if(q.begin(), q.end(), [](const auto& e) { return !e.ack; })) >= count;
  }
};

// Each case sends one message through the library and compares the exact bytes the terminal
// received. Both sides go through hex so a mismatch is readable.
TEST_F(Messages, OnTheWire) {
  const std::string async_ack = unhex("00 02 05 03");
  const struct {
    const char* name;
    std::function<void(KD_dev_t*)> send;
    std::string bytes;
  } cases[] = {
      {"generic", [](KD_dev_t* d) { KD_tcpx_add_message_str(d, "50", ""); }, unhex("02 35 30 2E 03 28")},
      {"card (4, 3)", [](KD_dev_t* d) { KD_tcpx_add_card_message(d, 4, 3, {}); },
       unhex("02 46 30 2E 40 40 50 44 40 40 40 43 40 03 0C")},
      {"generic with data", [](KD_dev_t* d) { KD_tcpx_add_message_str(d, "6T", "120240229"); },
       faketerm::frame("6T.120240229")},
      {"VEGA acknowledgement, straight to the line",
       [&](KD_dev_t* d) { KD_tcpx_add_message(d, "F1", base::as_bytes(async_ack)); },
       faketerm::frame(tcpxsim::encode("F1", async_ack))},
      {"id of one character", [](KD_dev_t* d) { KD_tcpx_add_message_str(d, "5", "0"); }, ""},
      {"id of three characters", [](KD_dev_t* d) { KD_tcpx_add_message_str(d, "500", "0"); }, ""},
  };
  // The two last cases expect nothing on the wire: an id of one or three characters is never sent.
  for (const auto& c : cases) EXPECT_EQ(hex(wire([&] { c.send(dev.get()); })), hex(c.bytes)) << c.name;
}

// Two states, send what the store holds and then read whatever comes back. The definition is built
// once into a function-local static and copied out on each call.
KD_flow_def_t ask_and_read_flow() {
  static const auto def = Builder("Ask and read")
                              .add_state(1, "Asking", st_send_message)
                              .add_state(2, "Reading", st_read_any)
                              .build();
  return def;
}

// Fixture that makes the simulated terminal answer id "ZZ" with a chosen raw payload. It then runs
// the ask-and-read flow and returns its results.
class Replies : public Messages {
protected:
  // The terminal answers "ZZ." with `payload` (a frame's payload as it is).
  Done ask(const std::string& payload) {
    // The payload is captured by value because the handler is called later, from the simulator's
    // loop, after `ask` has returned.
    sim.on("ZZ", [payload](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.line().send_frame(payload); });
    // The send state takes its id and data from the store: id "ZZ" with empty data.
    dev->store.set_text(kTestId, "ZZ");
    dev->store.set_bytes(kTestData, {});
    // Resets the VEGA session state before each case, so sequence checks start alike every time;
    // the "expected 0" in the out-of-order ACK error depends on this.
    KD_vega_session_reset(dev.get());
    return run(ask_and_read_flow());
  }
};

// A card reply payload: "F0." followed by the bytes packed with the simulator's P1.6.
std::string card(std::string_view bytes) { return "F0." + tcpxsim::p16_pack(bytes); }
// The VEGA counterpart of card(): "F1." followed by the packed bytes.
std::string vega(std::string_view bytes) { return "F1." + tcpxsim::p16_pack(bytes); }
// Two names, each padded with NULs to twelve characters: "VEGA" plus 8, "VANTREL" plus 5.
std::string names() { return std::string("VEGA") + std::string(8, '\0') + "VANTREL" + std::string(5, '\0'); }

// The read state publishes kind, a, b, seq and data for each reply, so every kind is told apart by
// those five results. For the generic reply, data is the hex of the text after the status.
TEST_F(Replies, ClassifiesEachKind) {
  const struct {
    const char* name;
    std::string payload;
    std::string kind, a, b, seq, data;
  } cases[] = {
      {"generic", "51.0ABC", "0", "0", "48", "0", hex("ABC")},
      {"card", card(unhex("00 04 07 00 51 52")), "1", "7", "0", "0", "5152"},
      {"VEGA synchronous reply", vega(tcpxsim::vega_sync_reply(2, 7)), "2", "2", "7", "7", hex(unhex("01") + names())},
      {"VEGA EMV packet", vega(tcpxsim::vega_emv(0, 14, 2, unhex("9F 27 01 80"))), "3", "14", "2", "0", "9F270180"},
      {"VEGA acknowledgement", vega(tcpxsim::vega_ack(0)), "4", "5", "0", "0", ""},
      {"VEGA acknowledgement with status", vega(tcpxsim::vega_ack_status(0, 3)), "4", "6", "3", "0", ""},
  };
  for (const auto& c : cases) {
    const Done done = ask(c.payload);
    // ASSERT rather than EXPECT: when the read fails there are no fields to compare.
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << c.name << ": " << done.error();
    EXPECT_EQ(done.get("kind"), c.kind) << c.name;
    EXPECT_EQ(done.get("a"), c.a) << c.name;
    EXPECT_EQ(done.get("b"), c.b) << c.name;
    EXPECT_EQ(done.get("seq"), c.seq) << c.name;
    EXPECT_EQ(done.get("data"), c.data) << c.name;
  }
}

// Every malformed payload must fail the read with a device error. The error text must be "test
// read failed " followed by the reason shown.
TEST_F(Replies, EveryProtocolErrorWithItsText) {
  std::string bad_version = tcpxsim::vega_emv(0, 2, 0, "");
  // Starts from a valid EMV packet and changes only byte 5, so the version check is the only one
  // that fails.
  bad_version[5] = 2;
  std::string bad_data_length = tcpxsim::vega_emv(1, 2, 0, "AB");
  // Overwriting byte 32 of a valid packet carrying "AB" makes its length field disagree with the
  // data that follows.
  bad_data_length[32] = 3;
  // A NUL, byte 0x01, then the names, with no EMV command header after them; that missing header
  // is what the case below expects.
  const std::string names_only = std::string(1, '\0') + "\x01" + names();
  const struct {
    const char* name;
    std::string payload;
    std::string error;
  } cases[] = {
      {"card length one too many", card(unhex("00 05 04 00 00 00")), "(card): invalid length or truncated message"},
      {"card without length", "F0.", "(card): invalid length or truncated message"},
      {"card length 1", card(unhex("00 01 04")), "(card): message missing required fields"},
      {"generic without status", "50.", "(generic): truncated message (no status byte)"},
      {"generic without full stop", "50", "(generic): truncated message (no status byte)"},
      {"VEGA length too small", vega(unhex("00 09 04 00")), "(vega): invalid length or truncated message"},
      {"VEGA length 1", vega(unhex("00 01 04")), "(vega): message missing required fields"},
      {"VEGA status acknowledgement of 25 bytes", vega(unhex("00 19 06 00") + std::string(23, '\0')),
       "(vega): message missing required fields"},
      {"VEGA version 2", vega(bad_version), "(vega): unrecognized message version"},
      {"VEGA EMV packet of 499 bytes", vega(unhex("01 F3 04 00") + std::string(497, '\0')),
       "(vega_async): message from device contains more than 498 bytes, can't process (multi-messaging not "
       "supported yet)"},
      {"VEGA status 3", vega(tcpxsim::vega_emv(0, 2, 0, "", 3)), "(vega_async): non-zero status in EMV response message (3)"},
      {"VEGA EMV header missing", vega(unhex("00 1D 04 00") + names_only + "\x02"), "(vega_async): emv command header missing"},
      {"VEGA data length", vega(bad_data_length), "(vega_async): truncated EMV packet, or bad length field"},
      {"VEGA acknowledgement of a future id", vega(tcpxsim::vega_ack(7)),
       "(vega_ack): received ACK out-of-order, expected 0 but got 7"},
  };
  for (const auto& c : cases) {
    const Done done = ask(c.payload);
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << c.name;
    EXPECT_EQ(done.error(), "test read failed " + c.error) << c.name;
  }
  // VEGA closing its session is no error: the record says so.
  const Done closed = ask(vega(tcpxsim::vega_emv(0, 17, 0, "", 4)));
  // Status 4 on an EMV packet ends the read successfully; only the log records that the session
  // closed.
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(contains(log(), "VEGA has closed the EMV session"));
}

// Reads one card reply: result "reply" = "<command>/<status>/<data hex>".
int st_read_card(KD_dev_t* dev, NextId*) {
  // A read yields one of three outcomes: it failed, nothing has arrived yet, or a card message
  // came with two header bytes and data.
  const KD_tcpx_read_t read = KD_tcpx_get_card_message(dev, "test card");
  // Failure is checked before presence, so a failed read ends the flow with an error instead of
  // waiting forever.
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  // Formats the reply as "<byte_a>/<byte_b>/<hex data>", e.g. command 7, status 0 and data 0x01
  // give "7/0/01".
  KD_dev_results(dev).set("reply", std::to_string(read.rec.byte_a) + "/" + std::to_string(read.rec.byte_b) + "/" +
                                       hex(read.data.bytes()));
  return kNext;
}

// A card read accepts only card replies and a basic read only generic ones. A reply of the other
// kind is a device error naming the read.
TEST_F(Replies, CardAndBasicReadsTakeTheirKindOnly) {
  // Builds a flow that sends the stored message and then runs the given read state.
  const auto read_flow = [](base::StateFn<KD_dev_t> read) {
    return Builder("Read").add_state(1, "Asking", st_send_message).add_state(2, "Reading", read).build();
  };
  const struct {
    const char* name;
    base::StateFn<KD_dev_t> read;
    std::string payload;
    KD_result_t result;
    std::string reply_or_error;
  } cases[] = {
      {"card reply", st_read_card, card(tcpxsim::card_reply(7, 0, "\x01")), KD_RESULT_SUCCESS, "7/0/01"},
      {"generic reply to a card read", st_read_card, "51.0", KD_RESULT_DEVICE_ERROR,
       "test card failed: invalid response message type"},
      {"generic reply", st_read_basic, "51.0 12345678", KD_RESULT_SUCCESS, "51/0/ 12345678"},
      {"card reply to a basic read", st_read_basic, card(tcpxsim::card_reply(7, 0, "")), KD_RESULT_DEVICE_ERROR,
       "test basic failed: invalid response message type"},
  };
  // The id is set once; each case swaps in a new handler for "ZZ", replacing the previous one.
  dev->store.set_text(kTestId, "ZZ");
  for (const auto& c : cases) {
    sim.on("ZZ", [p = c.payload](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.line().send_frame(p); });
    const Done done = run(read_flow(c.read));
    EXPECT_EQ(done.result, c.result) << c.name;
    // On success the reply string is compared; on failure the error text is.
    EXPECT_EQ(c.result == KD_RESULT_SUCCESS ? done.get("reply") : done.error(), c.reply_or_error) << c.name;
  }

  // A device that is no TCPX terminal: each read fails, and says so.
  const struct {
    const char* name;
    std::function<KD_tcpx_read_t(KD_dev_t*)> read;
  } reads[] = {
      {"any", [](KD_dev_t* d) { return KD_tcpx_get_any_message(d, "x", KD_tcpx_async_t::take); }},
      {"card", [](KD_dev_t* d) { return KD_tcpx_get_card_message(d, "x"); }},
      {"basic", [](KD_dev_t* d) { return KD_tcpx_get_basic_message(d, "x"); }},
  };
  // Taking the driver data away makes the device look like it is not a TCPX terminal. It is put
  // back after the loop.
  std::unique_ptr<KD_driver_data_t> tcpx_data = std::move(dev->driver_data);
  for (const auto& r : reads) {
    // Cleared before each read so the check below sees the result this read set, not one left over
    // from the previous read.
    dev->result = KD_RESULT_NONE;
    EXPECT_TRUE(r.read(dev.get()).failed()) << r.name;
    EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE) << r.name;
    EXPECT_EQ(KD_dev_results(dev.get()).get_or("error", ""), "x failed: get_message given bad function params")
        << r.name;
    // A null device fails too; there is no device on which to check a result.
    EXPECT_TRUE(r.read(nullptr).failed()) << r.name;
  }
  // Restores the driver data and clears the result, so the fixture ends with the device as it was
  // set up.
  dev->driver_data = std::move(tcpx_data);
  dev->result = KD_RESULT_NONE;
}

// Two raw 0x06 bytes come before a framed "51.0" in the same buffer, so the queue gets ACK markers
// ahead of the message.
TEST_F(Messages, AckMarkersInARowDoNotHideAMessage) {
  // A terminal that line-ACKs our asynchronous VEGA frames: two ACKs, then a reply, in one read.
  dev->read_buf.append(std::string("\x06\x06") + faketerm::frame("51.0"));
  // Parses the read buffer into the read queue, as a real read from the line would.
  KD_messaging_record_message(dev.get());
  const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev.get(), "x", KD_tcpx_async_t::take);
  ASSERT_TRUE(read.has_message());
  EXPECT_EQ(std::string(read.rec.id), "51");
  // After the one reply is taken nothing readable is left, so the leading markers neither block
  // the reply nor linger.
  EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
}

// A flush must empty both the line's read queue and the TCPX async queue.
TEST_F(Messages, FlushDropsWhatWaits) {
  sim.send_reply("51", '0');
  sim.vega_send(18, 0);
  // Both the generic reply and the VEGA packet must be queued before the flush, or the test would
  // prove nothing.
  ASSERT_TRUE(run_until([&] { return message_waits(2); }));
  // An empty entry is enough to show the async queue is emptied.
  tcpx().async_queue.push_back({});
  KD_tcpx_flush_reads(dev.get());
  EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
  EXPECT_TRUE(tcpx().async_queue.empty());
}

TEST_F(Messages, P16TrafficIsLoggedAtIoLevel) {
  // The log is read once and dropped, so the later reads show only what this sending logs.
  log();
  wire([&] { KD_tcpx_add_card_message_str(dev.get(), 4, 3, "ABCDEFGHIJKLMN"); });
  std::string lines = log();
  // The dump shows the bytes before P1.6 packing, in rows of sixteen with a four-digit hex offset,
  // indented by four spaces.
  EXPECT_TRUE(contains(lines, "WRITE (CONVERTED FROM P1.6):\n    0000  00 12 04 00 00 03 41 42  43 44 45 46 47 48 49 4A"
                              "\n    0010  4B 4C 4D 4E"))
      << lines;
  wire([&] { KD_vega_send_ack(dev.get()); });
  // An asynchronous sending is logged under its own "WRITE ASYNC" header.
  EXPECT_TRUE(contains(log(), "WRITE ASYNC (CONVERTED FROM P1.6):\n    0000  00 02 05 00"));
  sim.send_card_reply(4, 0);
  ASSERT_TRUE(run_until([&] { return message_waits(); }));
  EXPECT_TRUE(KD_tcpx_get_any_message(dev.get(), "x", KD_tcpx_async_t::take).has_message());
  // Reads are logged the same way, after unpacking.
  EXPECT_TRUE(contains(log(), "READ (CONVERTED FROM P1.6):\n    0000  00 02 04 00"));
}

// The bytes of the first P1.6 dump after `header` in the log, read back from its rows.
std::string dumped(const std::string& lines, const std::string& header) {
  // Only the first dump under `header` is read. An absent header returns no bytes.
  std::size_t at = lines.find(header + " (CONVERTED FROM P1.6):");
  std::string bytes;
  if (at == std::string::npos) return bytes;
  // Rows begin on the line after the header.
  std::istringstream rows(lines.substr(lines.find('\n', at) + 1));
  std::string row;
  // The first line not indented by four spaces ends the dump.
  while (std::getline(rows, row) && row.starts_with("    ")) {
    std::istringstream cells(row);
    std::string cell;
    cells >> cell;  // the offset
    while (cells >> cell) bytes += static_cast<char>(std::stoi(cell, nullptr, 16));
  }
  return bytes;
}

// Checks the masking in the logged dump rather than on the wire.
TEST_F(Messages, P16TrafficShowsCardDataMasked) {
  log();
  // Track 2 of a swipe in a card message: the dump keeps the first 6 and last 4 digits only.
  wire([&] { KD_tcpx_add_card_message_str(dev.get(), 4, 3, ";4761739273584619=30121010000012345?"); });
  // As the dump in the test above shows, six bytes precede the text, and substr(6) skips them.
  const std::string shown = dumped(log(), "WRITE");
  // The sixteen digits before '=' keep six and four with six stars between them. All seventeen
  // characters after '=' become stars, and the closing '?' stays.
  EXPECT_EQ(shown.substr(6), ";476173******4619=" + std::string(17, '*') + "?");
}

// Splits the display block into its lines. With a separator each line is one byte longer, because
// the separator ends it.
std::vector<std::string> display(std::string_view text, int lines, std::optional<std::uint8_t> sep = std::nullopt) {
  base::Buffer buf;
  KD_tcpx_add_display_message_sep(buf, text, lines, sep);
  const std::size_t step = KD_TCPX_DISPLAY_WIDTH + (sep ? 1 : 0);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < buf.size(); at += step) out.emplace_back(buf.view().substr(at, step));
  return out;
}

// Lines are sixteen wide and centred, with a spare space going to the right, e.g. "HELLO" gets
// five spaces before and six after. 0x1C starts a new paragraph, and a line count outside 1–4
// becomes 4.
TEST(Display, LaysOutCentredLinesOfSixteen) {
  const std::string blank(16, ' ');
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string text;
    int lines;
    Lines expected;
  } cases[] = {
      {"one line", "HELLO", 2, {"     HELLO      ", blank}},
      {"paragraphs", "ONE\x1cTWO", 4, {"      ONE       ", "      TWO       ", blank, blank}},
      {"an empty paragraph", "\x1cMIDDLE", 3, {blank, "     MIDDLE     ", blank}},
      {"wrapping without cutting", "PLEASE INSERT YOUR CARD", 4,
       {" PLEASE INSERT  ", "   YOUR CARD    ", blank, blank}},
      {"spaces between words", "  A    B  ", 1, {"      A B       "}},
      {"paragraphs beyond the lines: laid out again", "AAAA\x1c" "BBBB\x1c" "CCCC\x1c" "DDDD\x1c" "EEEE", 4,
       {" AAAA BBBB CCCC ", "   DDDD EEEE    ", blank, blank}},
      {"a word longer than a line: laid out again", "ABCDEFGHIJKLMNOPQRS", 2, {"ABCDEFGHIJKLMNOP", "      QRS       "}},
      {"too much text: cut", "ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT", 2, {" ONE TWO THREE  ", " FOUR FIVE SIX  "}},
      {"exactly sixteen", "ABCDEFGHIJKLMNOP", 1, {"ABCDEFGHIJKLMNOP"}},
      {"empty text", "", 2, {blank, blank}},
      {"line count 0 taken as 4", "HI", 0, {"       HI       ", blank, blank, blank}},
      {"line count 5 taken as 4", "HI", 5, {"       HI       ", blank, blank, blank}},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.text, c.lines), c.expected) << c.name;
  // With separator 0x1C each line is seventeen bytes, ending in that byte.
  EXPECT_EQ(display("A", 2, 0x1C), (Lines{"       A        \x1c", blank + "\x1c"}));
}

}  // namespace
}  // namespace tcpxtest

// The XPI message layer in memory: framing through the core's fan messaging, taking messages
// by id and command, and the encoders.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Frames as STX, payload, ETX, then an LRC that XORs every byte after STX up to and including ETX.
// Passing good=false flips the LRC's lowest bit. For example, frame("S01") is 6 bytes.
std::string frame(std::string_view payload, bool good = true) {
  std::string out = "\x02" + std::string(payload) + "\x03";
  char lrc = 0;
  for (std::size_t i = 1; i < out.size(); ++i) lrc = static_cast<char>(lrc ^ out[i]);
  out += good ? lrc : static_cast<char>(lrc ^ 1);
  return out;
}

// A reply whose data follow a u16 length: id, two characters, length, data.
std::string len_prefixed(std::string_view id_and_code, std::string_view data) {
  std::string out(id_and_code);
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size() & 0xFF);
  out += data;
  return out;
}

std::string hex(const base::Buffer& b) { return base::hex_encode(b.bytes()); }

// An XPI device that is never opened: the fan messaging works on its buffers.
class XpiMessages : public ::testing::Test {
protected:
  // The log buffer is enabled for all levels, so tests can search for logged text through log().
  void SetUp() override {
    KD_init();
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, "/dev/null", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  }
  void TearDown() override {
    dev.reset();
    KD_deinit();
  }
  // Feeds bytes as if read from the terminal.
  void feed(std::string_view bytes) {
    dev->read_buf.append(bytes);
    KD_messaging_fan_record_message(dev.get());
  }
  Strings messages() {
    Strings out;
    for (const auto& e : dev->fan->read_queue) out.push_back(e.ack ? "<ACK>" : std::string(e.bytes.view()));
    return out;
  }
  // Empties write_buf as it reads it, so each check sees only the bytes written since the previous
  // one.
  std::string written() {
    std::string out(dev->write_buf.view());
    dev->write_buf.clear();
    return out;
  }
  std::string log() { return KD_dev_logging_get_buffer(dev.get()).value_or(""); }

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
};

TEST(XpiUnwrapper, CutsFramesFromTheFront) {
  // The data hold an ETX byte (0x03), so only the length prefix can find the frame's end. c33 is
  // 15 bytes: STX, five characters, two length bytes, five data bytes, ETX and LRC.
  const std::string data_with_etx("\x9F\x03\x01\x03\x03", 5);
  const std::string c33 = frame(len_prefixed("C3300", data_with_etx));
  const std::string lower = frame(len_prefixed("c3300", data_with_etx));
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::size_t left;     // bytes left in the input
    std::string message;
  };
  // Code 0 comes with a message cut from the front. Codes 3 and 4 leave the input untouched while
  // waiting. Code 5 removes the bad frame. Codes 1 and 2 take nothing.
  const Case cases[] = {
      {"plain frame", frame("S01") + "rest", 0, 4, "S01"},
      {"C33 whose data hold ETX", c33, 0, 0, len_prefixed("C3300", data_with_etx)},
      {"lower-case c33", lower, 0, 0, len_prefixed("c3300", data_with_etx)},
      {"length running past the data: wait", c33.substr(0, c33.size() - 3), 3, c33.size() - 3, ""},
      {"9 bytes of a length-prefixed reply: wait", c33.substr(0, 9), 3, 9, ""},
      {"8 bytes: a short reply framed by ETX", frame("C3108"), 0, 0, "C3108"},
      {"length not ending at ETX: the next ETX ends it", frame(len_prefixed("C3400", "AB") + "CD"), 0, 0,
       len_prefixed("C3400", "AB") + "CD"},
      {"unknown id framed by ETX", frame("X99\x01\x02"), 0, 0, "X99\x01\x02"},
      {"no ETX yet", frame("S01").substr(0, 4), 3, 4, ""},
      {"ETX without LRC", frame("S01").substr(0, 5), 4, 5, ""},
      {"bad LRC: gone from the input", frame("S01", false) + "x", 5, 1, ""},
      {"lone EOT", "\x04" + frame("S01"), 0, 6, "\x04"},
      {"too short", "\x02S0", 1, 3, ""},
      {"nothing", "", 1, 0, ""},
      {"not a frame", "ABCDE", 2, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Buffer in(c.input);
    base::Buffer message;
    EXPECT_EQ(KD_dev_xpi_unwrapper(nullptr, in, message, 2), c.code);
    EXPECT_EQ(in.size(), c.left);
    EXPECT_EQ(std::string(message.view()), c.message);
  }
}

// The core ACKs the EOT like any message; the next queued command goes at once, not only after
// an ACK.
TEST_F(XpiMessages, EotBetweenFramesIsAMessageAndLetsTheNextCommandGo) {
  // The first command is written at once. The second is held until the terminal sends something.
  KD_dev_xpi_send(dev.get(), "S00200");
  EXPECT_EQ(written(), frame("S00200"));
  KD_dev_xpi_send(dev.get(), "S01");  // waits for the terminal
  EXPECT_EQ(written(), "");
  // Three messages arrive, including the lone EOT, and each is ACKed. The held S01 goes out right
  // after the first ACK.
  feed(frame("S9599") + "\x04" + frame("E01NOE"));
  EXPECT_EQ(messages(), (Strings{"S9599", "\x04", "E01NOE"}));
  EXPECT_EQ(written(), "\x06" + frame("S01") + "\x06\x06");
}

// None of the first five bytes completes the frame. Only the final LRC byte queues it and brings
// the ACK.
TEST_F(XpiMessages, AFrameWhoseLrcArrivesLastIsTakenOnlyThen) {
  const std::string bytes = frame("S01");
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    feed(bytes.substr(i, 1));
    EXPECT_TRUE(messages().empty()) << i;
  }
  feed(bytes.substr(bytes.size() - 1));
  EXPECT_EQ(messages(), Strings{"S01"});
  EXPECT_EQ(written(), "\x06");
}

// The bad frame is answered with NAK (0x15) and dropped. The good frame after it gets an ACK.
TEST_F(XpiMessages, ABadLrcIsNakedAndDropped) {
  feed(frame("S95", false) + frame("E01NOE"));
  EXPECT_EQ(messages(), Strings{"E01NOE"});
  EXPECT_EQ(written(), "\x15\x06");
  EXPECT_TRUE(log().find("Message LRC verification failed.") != std::string::npos);
}

// With true, the data go out behind a two-byte length. 65536 bytes do not fit in that length, so
// the call fails and writes nothing.
TEST_F(XpiMessages, LengthPrefixedMessagesGoOutWithTheirLength) {
  base::Buffer data;
  data.append(std::string("\x01\x03\x02", 3));
  ASSERT_TRUE(KD_dev_xpi_add_buf_message(dev.get(), "D15", std::move(data), true));
  EXPECT_EQ(written(), frame(len_prefixed("D15", std::string("\x01\x03\x02", 3))));
  base::Buffer big;
  big.append_fill(65536, 'x');
  EXPECT_FALSE(KD_dev_xpi_add_buf_message(dev.get(), "D15", std::move(big), true));
  EXPECT_EQ(written(), "");
}

TEST_F(XpiMessages, MessagesAreTakenByIdAndCommand) {
  feed("\x06" + frame("S9500OK") + frame("E01NOE"));
  // The ACK that came before the S95 frame is reported as ack=true with that message. id 'S' and
  // command 95 are split off, leaving "00OK".
  KD_xpi_read_t read = KD_dev_xpi_get_message(dev.get(), {.id = true, .command = true});
  ASSERT_TRUE(read.message);
  EXPECT_TRUE(read.ack);
  EXPECT_EQ(read.message->id, 'S');
  EXPECT_EQ(read.message->command, 95);
  EXPECT_EQ(read.message->rest(), "00OK");
  read = KD_dev_xpi_get_message(dev.get());
  ASSERT_TRUE(read.message);
  EXPECT_FALSE(read.ack);
  EXPECT_EQ(read.message->rest(), "E01NOE");

  // Too short for what was asked: dropped.
  feed("\x04");
  read = KD_dev_xpi_get_message(dev.get(), {.id = true, .command = true});
  EXPECT_FALSE(read.message);
  EXPECT_TRUE(read.dropped);
  EXPECT_TRUE(messages().empty());
}

TEST_F(XpiMessages, GetResponseReturnsTheFirstMessageThatFits) {
  struct Case {
    const char* name;
    std::string input;
    int id;
    std::int64_t command;
    std::string rest;       // of the message returned; "-" for none
    std::size_t left;       // messages left queued
  };
  const Case cases[] = {
      {"id and command asked: the next message, whatever it is", frame("E14001") + frame("S9500"), 'S', 95, "001", 1},
      {"any id and command", frame("E01NOE"), -1, -1, "NOE", 0},
      {"id asked: others dropped", frame("E01NOE") + frame("S9500"), 'S', -1, "00", 0},
      {"command -1: a message whose command is unreadable", frame("E01NOE") + frame("XAB12"), 'S', -1, "AB12", 0},
      {"an EOT is too short and passed over", "\x04" + frame("S9500"), 'S', 95, "00", 0},
      {"nothing fits", frame("E01NOE"), 'S', -1, "-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev->fan->read_queue.clear();
    feed(c.input);
    const auto msg = KD_dev_xpi_get_response(dev.get(), c.id, c.command).message;
    EXPECT_EQ(msg ? std::string(msg->rest()) : "-", c.rest);
    EXPECT_EQ(dev->fan->read_queue.size(), c.left);
  }
  // The E01NOE frame logs id 'E', command 1 read from "01", and the 3 bytes "NOE".
  EXPECT_TRUE(log().find("Received unexpected response id 'E' cmd '1' (3 bytes)") != std::string::npos);
}

// The ACK of a command is taken alone: the reply that came with it stays for the next state.
TEST_F(XpiMessages, TakeAckLeavesWhatFollowsTheAck) {
  feed("\x06\x04");
  // Only the ACK is taken; the EOT after it stays queued. A second call finds no ACK and leaves
  // the EOT alone.
  EXPECT_TRUE(KD_dev_xpi_take_ack(dev.get()));
  EXPECT_EQ(messages(), Strings{"\x04"});
  EXPECT_FALSE(KD_dev_xpi_take_ack(dev.get()));
  EXPECT_EQ(messages(), Strings{"\x04"});
  feed(frame("S01") + "\x06");
  EXPECT_TRUE(KD_dev_xpi_take_ack(dev.get()));  // what came before the ACK is dropped
  EXPECT_TRUE(messages().empty());
  // get_ack takes the next message whatever it is and tells whether an ACK came before it.
  feed("\x06\x04" + frame("S01"));
  // The first call takes the EOT, which had an ACK before it. The second takes S01, which had
  // none.
  EXPECT_TRUE(KD_dev_xpi_get_ack(dev.get()));
  EXPECT_FALSE(KD_dev_xpi_get_ack(dev.get()));
  EXPECT_TRUE(messages().empty());
}

TEST_F(XpiMessages, SetResultSetsTheErrorAndLogsIt) {
  // The message is formatted printf-style. A later call with no message changes the result but
  // keeps the earlier error text.
  KD_dev_xpi_set_result(dev.get(), KD_RESULT_DEVICE_ERROR, "Bad %s %d", "thing", 7);
  EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), "Bad thing 7");
  EXPECT_TRUE(log().find("XPI error message: Bad thing 7") != std::string::npos);
  KD_dev_xpi_set_result(dev.get(), KD_RESULT_CANCEL);
  EXPECT_EQ(dev->result, KD_RESULT_CANCEL);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), "Bad thing 7");
}

TEST(XpiEncoders, AmountIsItsByteCountThenItsBytes) {
  // The amount is encoded as the fewest big-endian bytes after a count byte. 0x1234 gives 02 12
  // 34, and 0 gives count 00 with no bytes.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "00"}, {0x12, "0112"}, {0x1234, "021234"}, {0x01000000, "0401000000"},
      {0xFFFFFFFFFFFFFFFF, "08FFFFFFFFFFFFFFFF"},
  };
  for (const auto& [amount, want] : cases) {
    base::Buffer b;
    KD_xpi_append_amount(b, amount);
    EXPECT_EQ(hex(b), want) << amount;
  }
}

TEST(XpiEncoders, HexTextBecomesBytesFilledToAMinimum) {
  struct Case {
    std::string_view text;
    std::uint8_t fill;
    std::size_t min;
    std::optional<std::size_t> converted;
    std::string bytes;
  };
  // Odd-length text gains a leading zero, so "840" becomes 08 40, then fill bytes pad it to 4. The
  // count returned excludes fill. Text with a non-hex character returns nullopt and appends
  // nothing.
  const Case cases[] = {
      {"840", 0, 4, 2, "08400000"}, {"ABcd", 0xFF, 1, 2, "ABCD"}, {"", 0xFF, 2, 0, "FFFF"},
      {"7", 0, 0, 1, "07"},         {"12G4", 0, 4, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Buffer b;
    EXPECT_EQ(KD_xpi_append_hexstr_as_bin(b, c.text, c.fill, c.min), c.converted);
    EXPECT_EQ(hex(b), c.bytes);
  }
}

TEST(XpiEncoders, DisplayTextIsLaidOutInLines) {
  struct Case {
    std::string_view text;
    std::size_t lines, width;
    bool hard;
    std::string out;  // '|' for FS
  };
  // The output holds one FS after each line. Text that fits on one line is followed by a line
  // holding one space. A wrapped text loses its leading space. Zero lines or zero width give
  // nothing.
  const Case cases[] = {
      {"HELLO", 4, 16, false, "HELLO| |||"},
      {"HELLO WORLD FROM XPI", 4, 16, false, "HELLO WORLD|FROM XPI|||"},
      {"HELLO WORLD FROM XPI", 4, 16, true, "HELLO WORLD FROM|XPI|||"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 2, 10, false, "ABCDEFGHIJ|KLMNOPQRST|"},  // cut after the last line
      {"ONE    TWO", 3, 5, false, "ONE |TWO||"},  // cut before the last space that fits
      {" LEADING SPACE TEXT", 2, 10, false, "LEADING|SPACE TEXT|"},
      {"  FITS", 2, 10, false, "  FITS| |"},
      {"", 4, 16, false, "||||"},
      {"HELLO", 1, 16, false, "HELLO|"},
      {"HELLO", 0, 16, false, ""},
      {"HELLO", 4, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Buffer b;
    KD_dev_xpi_append_display_message(b, c.text, c.lines, c.width, c.hard);
    std::string got(b.view());
    std::replace(got.begin(), got.end(), '\x1c', '|');
    EXPECT_EQ(got, c.out);
  }
}

}  // namespace

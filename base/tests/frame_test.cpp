/*
 * Checks the byte framing layer: writing frames, reading them back as events, and the CRC-16
 * helper. Every case goes through `read_all`, which feeds a `FrameReader` and drains `next()`
 * until it reports `need_more`, so each case also shows how a reader keeps partial frames between
 * feeds. Runs of junk are merged and leftover bytes are reported as "pending", so one expected
 * list holds for any way the input is split. `scan_frame` is the stateless form: the caller
 * advances the span by `consumed` itself, and the payload points into the caller's bytes.
 */
#include "base/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc16.h"

namespace {

using base::FrameEventKind;
using base::FrameOptions;
using base::FrameReader;
namespace ctl = base::ctl;

// Each int is cut to a char, so control constants and byte values above 127 can be joined into one
// string.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Copies the frame into a std::string so cases can join frames and stray bytes with `+`.
std::string framed(std::string_view payload) { return std::string(base::make_frame(payload).view()); }

// An event in a form easy to compare: "frame:S01", "bad_lrc:S01", "control:06", "junk:3",
// "overflow:5".
std::string describe(const base::FrameEvent& e) {
  // A control event shows its single byte in hex, so `ctl::nak` prints as "control:15". Junk and
  // overflow show how many bytes they consumed.
  switch (e.kind) {
    case FrameEventKind::frame:
      return "frame:" + std::string(e.payload.view());
    case FrameEventKind::bad_lrc:
      return "bad_lrc:" + std::string(e.payload.view());
    case FrameEventKind::control:
      return "control:" + base::hex_encode(std::span(&e.byte, 1));
    case FrameEventKind::junk:
      return "junk:" + std::to_string(e.consumed);
    case FrameEventKind::overflow:
      return "overflow:" + std::to_string(e.consumed);
    case FrameEventKind::need_more:
      break;
  }
  return "need_more";
}

// Feeds `input` in pieces of `piece` bytes (0: all at once), draining after each feed, and
// merges runs of junk that a split cut in two.
std::vector<std::string> read_all(std::string_view input, std::size_t piece = 0, FrameOptions opts = {}) {
  FrameReader reader(opts);
  std::vector<std::string> out;
  std::size_t junk = 0;
  auto flush_junk = [&] {
    if (junk != 0) out.push_back("junk:" + std::to_string(junk));
    junk = 0;
  };
  // A piece of 0 means the whole input in one feed. An empty input gets 1, so the step of the loop
  // below is never zero.
  if (piece == 0) piece = input.size() ? input.size() : 1;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.feed(input.substr(at, piece));
    // One feed can complete several events or none, so the reader is drained to `need_more` after
    // every feed.
    for (auto e = reader.next(); e.kind != FrameEventKind::need_more; e = reader.next()) {
      // A split can report one run of junk as several events. Summing them keeps each case's
      // expected list the same for every piece size.
      if (e.kind == FrameEventKind::junk) {
        junk += e.consumed;
        continue;
      }
      flush_junk();
      out.push_back(describe(e));
    }
  }
  flush_junk();
  // Bytes the reader still holds show up as a count, e.g. "\x02abc" with no ETX ends as
  // "pending:4".
  if (reader.buffered() != 0) out.push_back("pending:" + std::to_string(reader.buffered()));
  return out;
}

TEST(Frame, WriterMatchesKnownFrames) {
  EXPECT_EQ(base::hex_encode(base::make_frame("00.0000").bytes()), "0230302E30303030032D");
  EXPECT_EQ(base::hex_encode(base::make_frame("").bytes()), "020303");
  base::Buffer out("x");
  base::add_frame(out, base::as_bytes("A"));
  EXPECT_EQ(base::hex_encode(out.bytes()), "7802410342");
}

TEST(Frame, ReaderEvents) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> expect;
  };
  const std::string nak = bytes({ctl::nak});
  const std::string ack = bytes({ctl::ack});
  const std::string eot = bytes({ctl::eot});
  std::string bad = framed("S01");
  // Only the last byte, the LRC, is changed. The reader still consumes the whole frame and reports
  // its payload as `bad_lrc`, then reads the next frame normally.
  bad.back() = static_cast<char>(bad.back() ^ 0x55);
  const std::vector<Case> cases = {
      {"one frame", framed("00.0000"), {"frame:00.0000"}},
      {"two frames in one read", framed("S01") + framed("61.2"), {"frame:S01", "frame:61.2"}},
      {"empty payload", framed(""), {"frame:"}},
      {"bad LRC consumed, next frame read", bad + framed("S02"), {"bad_lrc:S01", "frame:S02"}},
      {"junk before STX", "xyz" + framed("A"), {"junk:3", "frame:A"}},
      {"junk after the last frame", framed("A") + "zz", {"frame:A", "junk:2"}},
      {"NAK together with a frame", nak + framed("61.0"), {"control:15", "frame:61.0"}},
      {"ACK, frame, EOT", ack + framed("B") + eot, {"control:06", "frame:B", "control:04"}},
      {"control bytes split junk", "ab" + ack + "c", {"junk:2", "control:06", "junk:1"}},
      {"control bytes inside a frame are payload", framed(ack + "x" + nak), {"frame:" + ack + "x" + nak}},
      {"STX inside a frame is payload", framed("a\x02" "b"), {"frame:a\x02" "b"}},
      {"LRC may be any byte", framed("\x01"), {"frame:\x01"}},
      {"incomplete frame stays buffered", "\x02" "abc", {"pending:4"}},
      {"ETX without LRC stays buffered", "\x02" "abc\x03", {"pending:5"}},
      {"lone ETX is junk", "\x03", {"junk:1"}},
  };
  for (const auto& c : cases) {
    // Each case is read whole and in 1, 2 and 3 byte pieces. The events must not depend on how
    // reads split the bytes.
    for (std::size_t piece : {0, 1, 2, 3}) {
      EXPECT_EQ(read_all(c.input, piece), c.expect) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Frame, FrameSplitAcrossReadsCompletesOnlyWithItsLrc) {
  FrameReader reader;
  const std::string frame = framed("S01");
  // Every byte but the last is fed alone. Even after ETX, the frame completes only when its LRC
  // arrives.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    reader.feed(frame.substr(i, 1));
    EXPECT_EQ(reader.next().kind, FrameEventKind::need_more) << i;
  }
  reader.feed(frame.substr(frame.size() - 1));
  auto e = reader.next();
  EXPECT_EQ(e.kind, FrameEventKind::frame);
  EXPECT_EQ(e.payload.view(), "S01");
  // `consumed` covers the whole frame, framing bytes included, not just the payload.
  EXPECT_EQ(e.consumed, frame.size());
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_EQ(reader.next().kind, FrameEventKind::need_more);
}

TEST(Frame, OverflowDropsTheRunawayFrameAndResynchronises) {
  FrameOptions opts;
  opts.max_payload = 8;
  // A payload of exactly the limit passes; one byte more without ETX overflows.
  EXPECT_EQ(read_all(framed("12345678"), 0, opts), (std::vector<std::string>{"frame:12345678"}));
  const std::string runaway = "\x02" "123456789ABC";
  for (std::size_t piece : {0, 1, 5}) {
    // With a limit of 8, the runaway has STX and 12 bytes. The overflow consumes STX plus the 8
    // allowed bytes (9), then "9ABC" is 4 bytes of junk before the next STX.
    EXPECT_EQ(read_all(runaway + framed("ok"), piece, opts),
              (std::vector<std::string>{"overflow:9", "junk:4", "frame:ok"}))
        << piece;
  }
  // Memory stays bounded while a peer streams a frame that never ends.
  FrameReader reader(opts);
  reader.feed(std::string_view("\x02"));
  std::size_t overflows = 0;
  for (int i = 0; i < 1000; ++i) {
    reader.feed(std::string_view("x"));
    for (auto e = reader.next(); e.kind != FrameEventKind::need_more; e = reader.next()) {
      overflows += e.kind == FrameEventKind::overflow;
    }
    // While one endless frame streams in, the buffer stays within the limit plus two bytes. Only
    // one overflow is reported, since later bytes count as junk.
    ASSERT_LE(reader.buffered(), opts.max_payload + 2);
  }
  EXPECT_EQ(overflows, 1u);

  FrameOptions none;
  none.max_payload = 0;
  // With a limit of 0 the empty frame passes. "a" overflows on its first payload byte: the
  // overflow consumes only STX, then "a", ETX and LRC are 3 bytes of junk.
  EXPECT_EQ(read_all(framed("") + framed("a"), 0, none),
            (std::vector<std::string>{"frame:", "overflow:1", "junk:3"}));
}

TEST(Frame, ControlSetIsConfigurable) {
  FrameOptions opts;
  // "\x04", reported elsewhere as control:04, is left out of this set, so here it is junk.
  opts.control = FrameOptions::control_set({ctl::ack, ctl::nak, ctl::can});
  EXPECT_EQ(read_all("\x18\x04" + framed("A"), 0, opts),
            (std::vector<std::string>{"control:18", "junk:1", "frame:A"}));
}

TEST(Frame, ScanReportsInPlace) {
  const std::string input = "\x06" + framed("AB") + "\x02" "C";
  auto in = base::as_bytes(input);
  auto s = base::scan_frame(in);
  EXPECT_EQ(s.kind, FrameEventKind::control);
  EXPECT_EQ(s.consumed, 1u);
  in = in.subspan(s.consumed);
  s = base::scan_frame(in);
  EXPECT_EQ(s.kind, FrameEventKind::frame);
  EXPECT_EQ(s.consumed, 5u);
  // The payload is a view into the input, one byte past STX.
  EXPECT_EQ(s.payload.data(), in.data() + 1);  // no copy
  EXPECT_EQ(s.payload.size(), 2u);
  in = in.subspan(s.consumed);
  s = base::scan_frame(in);
  // The trailing incomplete frame consumes nothing, so the caller must keep those bytes and rescan
  // once more arrive.
  EXPECT_EQ(s.kind, FrameEventKind::need_more);
  EXPECT_EQ(s.consumed, 0u);
  EXPECT_EQ(base::scan_frame({}).kind, FrameEventKind::need_more);
}

TEST(Frame, ClearDropsBufferedBytes) {
  FrameReader reader;
  reader.feed(std::string_view("\x02" "half"));
  EXPECT_EQ(reader.next().kind, FrameEventKind::need_more);
  // Dropping the half frame keeps it from being taken as the start of the next one.
  reader.clear();
  EXPECT_EQ(reader.buffered(), 0u);
  reader.feed(framed("new"));
  EXPECT_EQ(reader.next().payload.view(), "new");
}

TEST(Crc16, UmtsVectors) {
  struct Case {
    std::string input;
    std::uint16_t expect;
  };
  const std::vector<Case> cases = {
      {"123456789", 0xFEE8},
      {"", 0x0000},
      {std::string(1, '\0'), 0x0000},
      {"A", 0x0186},
      {std::string("W\x00\x02\x00\x00\x00\x00" "ab", 9), 0xA84C},  // a download data frame
  };
  for (const auto& c : cases) EXPECT_EQ(base::crc16_umts(base::as_bytes(c.input)), c.expect) << c.input;

  // Continuing over pieces gives the CRC of the whole.
  const std::string whole = std::string("W\x00\x02\x00\x00\x00\x00" "ab", 9);
  const auto bytes = base::as_bytes(whole);
  // The second argument carries the CRC of the first piece. Continuing over the rest must equal
  // the CRC of the whole, so a CRC can be built up over separate reads.
  EXPECT_EQ(base::crc16_umts(bytes.subspan(4), base::crc16_umts(bytes.first(4))), base::crc16_umts(bytes));
}

}  // namespace

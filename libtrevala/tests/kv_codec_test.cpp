/*
 * Tests the framing codec: FrameParser, which turns a byte stream into frame and error events;
 * parse_kv_body and body_kind, which read a frame body; and the writers append_kv_frame,
 * append_checked_kv_frame and append_raw_frame. The helpers turn parser events into short strings,
 * so each case compares one vector. feed_in_chunks replays an input split at several sizes.
 * frame_and_read_back writes a dictionary and reads it back through the parser and the body
 * parser. The inputs spell out each frame as STX, identifier, FS, body, ETX.
 */
#include "libtrevala/kv_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using trevala::FrameParser;
using trevala::ParseStatus;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Events as short texts: "frame <id>|<body>" or "error <text> <dropped>".
std::vector<std::string> drain(FrameParser& p) {
  std::vector<std::string> out;
  // Events are pulled until next reports incomplete, so one call empties everything the bytes fed
  // so far allow.
  for (auto ev = p.next(); ev.status != ParseStatus::incomplete; ev = p.next()) {
    if (ev.status == ParseStatus::frame) {
      out.push_back("frame " + std::string(ev.id) + "|" + std::string(ev.body));
    } else {
      out.push_back("error " + std::string(ev.error) + " " + std::to_string(ev.dropped));
    }
  }
  return out;
}

std::vector<std::string> feed_in_chunks(const std::string& input, std::size_t chunk, FrameParser::Options options) {
  FrameParser p(options);
  std::vector<std::string> events;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    // The last piece may be shorter than chunk. Draining after every piece keeps events in the
    // order a socket reader would see them.
    p.feed(std::string_view(input).substr(i, chunk));
    for (auto& e : drain(p)) events.push_back(std::move(e));
  }
  return events;
}

Pairs pairs_of(const base::Dict& d) {
  Pairs out;
  // The pairs come in the dictionary's own order, so comparing vectors checks order as well as
  // content.
  for (const auto& e : d) out.emplace_back(e.key, e.value);
  return out;
}

// Frames `sent` under `id`, reads the frame back and gives the pairs it carried.
base::Dict frame_and_read_back(const base::Dict& sent, const std::string& id) {
  std::string wire;
  // EXPECT rather than ASSERT lets the caller still compare what came back when the write or the
  // parse fails.
  EXPECT_EQ(trevala::append_kv_frame(wire, id, sent), "");
  FrameParser p;
  p.feed(wire);
  const auto ev = p.next();
  EXPECT_EQ(ev.status, ParseStatus::frame);
  EXPECT_EQ(ev.id, id);
  base::Dict back(true);
  trevala::parse_kv_body(ev.body, back);
  return back;
}

TEST(FrameParser, EventsDoNotDependOnHowBytesAreSplit) {
  // Dropped counts are whole byte counts. In the cut frame, STX, '1', FS and 'a=b' are 6 bytes,
  // reported once the next STX shows up before any ETX. The frame without FS drops all 5 bytes:
  // STX, 'abc', ETX. With skip_runs false, each stray garbage byte is its own error.
  struct Case {
    const char* name;
    std::string input;
    bool skip_runs;
    std::vector<std::string> events;
  } cases[] = {
      {"one frame", "\x02" "1\x1c" "a=b\r\n\x03", false, {"frame 1|a=b\r\n"}},
      {"two frames", "\x02" "1\x1c" "a=b\x03\x02" "22\x1c" "c=d\x03", false, {"frame 1|a=b", "frame 22|c=d"}},
      {"empty body", "\x02" "id\x1c\x03", false, {"frame id|"}},
      {"FS in the body", "\x02" "1\x1c" "a\x1c" "b\x03", false, {"frame 1|a\x1c" "b"}},
      {"garbage byte by byte", "xy\x02" "1\x1c\x03", false, {"error Missing STX 1", "error Missing STX 1", "frame 1|"}},
      {"stray ETX", "\x03\x02" "1\x1c\x03", false, {"error Missing STX 1", "frame 1|"}},
      {"cut frame before a whole one", "\x02" "1\x1c" "a=b\x02" "2\x1c" "c=d\x03", false,
       {"error Missing ETX 6", "frame 2|c=d"}},
      {"no identifier", "\x02\x1c" "a=b\x03\x02" "3\x1c\x03", false, {"error Missing FS 6", "frame 3|"}},
      {"no FS", "\x02" "abc\x03", false, {"error Missing FS 5"}},
      {"unfinished frame waits", "\x02" "1\x1c" "a=b", false, {}},
  };
  for (const auto& c : cases) {
    // Each input is fed whole and in pieces of 1, 2 and 3 bytes, and every split must give exactly
    // the same events.
    for (std::size_t chunk : {c.input.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      // A zero chunk would never advance the loop in feed_in_chunks, and it can only come from an
      // empty input.
      if (chunk == 0) continue;
      EXPECT_EQ(feed_in_chunks(c.input, chunk, {.skip_garbage_runs = c.skip_runs}), c.events)
          << c.name << ", chunks of " << chunk;
    }
  }
}

TEST(FrameParser, GarbageRunDroppedAsOneError) {
  // One error per run of garbage that has arrived, however long.
  EXPECT_EQ(feed_in_chunks("xyz\x02" "1\x1c\x03", 64, {.skip_garbage_runs = true}),
            (std::vector<std::string>{"error Missing STX 3", "frame 1|"}));
}

TEST(FrameParser, UnfinishedFrameStaysBuffered) {
  FrameParser p;
  p.feed("\x02" "7\x1c" "a=");
  EXPECT_TRUE(drain(p).empty());
  // STX, '7', FS, 'a' and '=' are 5 bytes, held until the ETX arrives.
  EXPECT_EQ(p.buffered(), 5u);
  p.feed("b\x03");
  EXPECT_EQ(drain(p), std::vector<std::string>{"frame 7|a=b"});
  // Once the frame is reported, nothing stays buffered.
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(FrameParser, ConsumedFramesAreWipedOnceTheirReaderIsDone) {
  // A frame with a password and the start of a shorter one behind it: the password goes from
  // the parser's block as soon as its event ends, while the block still holds the rest.
  const std::string secret = "\x02" "1\x1c" "password=Zq8#codecSecret\r\ncvv=8264\r\n\x03";
  const std::string partial = "\x02" "2\x1c" "a=";
  const struct {
    const char* name;
    std::function<void(FrameParser&)> end_event;
  } cases[] = {
      {"next", [](FrameParser& p) { EXPECT_EQ(p.next().status, ParseStatus::incomplete); }},
      {"feed", [](FrameParser& p) { p.feed("b"); }},
      {"wipe_consumed", [](FrameParser& p) { p.wipe_consumed(); }},
  };
  // Each way of ending the event runs on a fresh parser fed the same bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParser p;
    p.feed(secret + partial);
    const auto ev = p.next();
    ASSERT_EQ(ev.status, ParseStatus::frame);
    const char* block = ev.id.data() - 1;  // the frame began the block
    c.end_event(p);
    // The search skips the first partial.size() + 1 bytes, which leaves room for the unread
    // partial frame plus the one byte the feed case adds. Every later byte of the secret's old
    // span must be zero.
    EXPECT_EQ(std::string_view(block, secret.size()).find_first_not_of('\0', partial.size() + 1),
              std::string_view::npos);
    // The wipe must not touch the partial frame, which is still to be read.
    EXPECT_GE(p.buffered(), partial.size());
  }
}

TEST(FrameParser, FramesOverTheCapAreDroppedWithTheirIdentifier) {
  const FrameParser::Options small{.max_frame = 16};
  const std::string exact = "\x02" "1\x1c" + std::string(12, 'x') + "\x03";  // 16 bytes
  const std::string over = "\x02" "7\x1c" + std::string(13, 'x') + "\x03";   // 17 bytes
  const std::string next = "\x02" "2\x1c" "a=b\x03";

  {  // whole frames: the oversized one is dropped as a unit, the next one still parses
    FrameParser p(small);
    // The 16-byte frame sits exactly at the cap and still parses; the 17-byte one is one byte
    // over.
    p.feed(exact + over + next);
    auto ev = p.next();
    EXPECT_EQ(ev.status, ParseStatus::frame);
    ev = p.next();
    ASSERT_EQ(ev.status, ParseStatus::error);
    EXPECT_EQ(ev.error, trevala::kErrTooLarge);
    EXPECT_EQ(ev.id, "7");
    // dropped covers the whole oversized frame, from STX to ETX, and the identifier is still
    // reported.
    EXPECT_EQ(ev.dropped, 17u);
    // Parsing picks up again at the frame right behind the dropped one.
    EXPECT_EQ(drain(p), std::vector<std::string>{"frame 2|a=b"});
  }
  {  // trickled in: one error as soon as the cap is passed, the tail is never buffered
    FrameParser p(small);
    std::vector<std::string> events;
    const std::string long_frame = "\x02" "9\x1c" + std::string(100, 'y') + "\x03";
    // Fed one byte at a time, the 100-byte body passes the cap early. The error comes once, with
    // identifier 9 already known, and the rest up to ETX is discarded.
    for (char c : long_frame + next) {
      p.feed(std::string_view(&c, 1));
      for (auto ev = p.next(); ev.status != ParseStatus::incomplete; ev = p.next()) {
        events.push_back(ev.status == ParseStatus::frame ? "frame " + std::string(ev.body)
                                                         : std::string(ev.error) + " " + std::string(ev.id));
      }
      // This is checked after every byte, so the buffer never holds more than the cap.
      EXPECT_LE(p.buffered(), 16u);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"Frame too large 9", "frame a=b"}));
  }
  {  // the identifier is unknown when the cap is passed before the FS
    FrameParser p(small);
    // The 20 bytes carry no FS and pass 16 before any identifier is complete, so the error has an
    // empty id.
    p.feed("\x02" + std::string(20, 'z'));
    const auto ev = p.next();
    EXPECT_EQ(ev.error, trevala::kErrTooLarge);
    EXPECT_TRUE(ev.id.empty());
  }
  {  // the default cap is 1 MiB
    FrameParser p;
    // Three header bytes plus kMaxFrameSize body bytes already exceed the default cap, with no ETX
    // needed.
    p.feed("\x02" "1\x1c" + std::string(trevala::kMaxFrameSize, 'v'));
    EXPECT_EQ(p.next().error, trevala::kErrTooLarge);
  }
}

TEST(KvBody, ParsesLines) {
  // Only spaces are trimmed. A value that starts with a quote, even after spaces and tabs, runs to
  // its closing quote with doubled quotes collapsed; line ends inside it are kept and whatever
  // follows it is dropped.
  struct Case {
    const char* name;
    std::string body;
    Pairs pairs;
  } cases[] = {
      {"spaces trimmed", "amount = 1.00 \r\n", {{"amount", "1.00"}}},
      {"LF, CR and CR LF ends", "a=1\nb=2\rc=3\r\nd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"empty and bare lines skipped", "\r\n\r\njunk\r\nPING\r\na=1", {{"a", "1"}}},
      {"empty value", "a=\r\nb=2", {{"a", ""}, {"b", "2"}}},
      {"equals sign in the value", "a=b=c", {{"a", "b=c"}}},
      {"tabs are not trimmed", "a=\tx\t", {{"a", "\tx\t"}}},
      {"quoted with doubled quote", "a=\"a\"\"b\"", {{"a", "a\"b"}}},
      {"quoted across lines", "note=\"x\r\ny\"\r\nb=2", {{"note", "x\r\ny"}, {"b", "2"}}},
      {"quote after spaces and tabs, tail ignored", "a= \t\"q\" junk\r\nb=1", {{"a", "q"}, {"b", "1"}}},
      {"spaces inside quotes kept", "a=\"  x  \"", {{"a", "  x  "}}},
      {"quote inside a plain value", "a=x\"y", {{"a", "x\"y"}}},
      {"unterminated quote keeps its bytes", "a=\"abc", {{"a", "abc"}}},
      {"empty key skipped", "=x\r\n = y\r\nk=v", {{"k", "v"}}},
      {"last of a repeated key wins in place", "V_ACTION=a\r\nx=1\r\nv_action=b", {{"V_ACTION", "b"}, {"x", "1"}}},
  };
  for (const auto& c : cases) {
    // As the last case shows, with this dictionary keys that differ only in case merge into one
    // entry, which keeps the first spelling and the later value.
    base::Dict d(true);
    trevala::parse_kv_body(c.body, d);
    EXPECT_EQ(pairs_of(d), c.pairs) << c.name;
  }
}

TEST(KvBody, PingAndBodyKind) {
  EXPECT_TRUE(trevala::is_ping("ping"));
  EXPECT_TRUE(trevala::is_ping("PING"));
  // The whole body must be the word, in any case; a trailing CR LF makes it something else.
  EXPECT_FALSE(trevala::is_ping("PING\r\n"));

  // In these cases the kind follows the first non-empty line: a line with '=' means key/value and
  // anything else means raw. An empty body counts as key/value.
  struct Case {
    const char* body;
    trevala::BodyKind kind;
  } cases[] = {
      {"", trevala::BodyKind::kv},
      {"code=AUTH\r\n", trevala::BodyKind::kv},
      {"\r\ncode=AUTH", trevala::BodyKind::kv},
      {"a,b\r\n1,2\r\n", trevala::BodyKind::raw},
      {"\r\na,b\r\nx=1", trevala::BodyKind::raw},
      {"single", trevala::BodyKind::raw},
  };
  for (const auto& c : cases) EXPECT_EQ(trevala::body_kind(c.body), c.kind) << c.body;

  const auto raw = trevala::decode_response("cardtype,emv\r\nvisa,CONTACT\r\n");
  EXPECT_EQ(raw.kind, trevala::BodyKind::raw);
  EXPECT_EQ(raw.raw, "cardtype,emv\r\nvisa,CONTACT\r\n");
  const auto kv = trevala::decode_response("Code=AUTH\r\n");
  EXPECT_EQ(kv.kind, trevala::BodyKind::kv);
  // A raw body is kept as text; a key/value body is parsed into values, and the lookup there
  // ignores case.
  EXPECT_EQ(kv.values.get_or("code"), "AUTH");
}

TEST(Writer, KeyValueFrames) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::string frame;
  } cases[] = {
      {"plain", {{"a", "1"}, {"b", ""}}, "\x02" "id\x1c" "a=1\r\nb=\r\n\x03"},
      {"quote doubled", {{"q", "a\"b"}}, "\x02" "id\x1c" "q=\"a\"\"b\"\r\n\x03"},
      {"line feed quoted", {{"n", "x\r\ny"}}, "\x02" "id\x1c" "n=\"x\r\ny\"\r\n\x03"},
      {"lone CR quoted", {{"n", "x\ry"}}, "\x02" "id\x1c" "n=\"x\ry\"\r\n\x03"},
      {"edge spaces quoted", {{"s", " x "}}, "\x02" "id\x1c" "s=\" x \"\r\n\x03"},
      {"tabs plain", {{"t", "\tx"}}, "\x02" "id\x1c" "t=\tx\r\n\x03"},
      {"bytes above 0x7F plain", {{"k\xe9", "\xff\x80\x9c"}}, "\x02" "id\x1c" "k\xe9=\xff\x80\x9c\r\n\x03"},
      {"empty dictionary", {}, "\x02" "id\x1c\x03"},
  };
  // Both writers must produce the same bytes for every case.
  for (const auto& c : cases) {
    base::Dict d;
    for (const auto& [k, v] : c.pairs) d.set(k, v);
    std::string out;
    EXPECT_EQ(trevala::append_kv_frame(out, "id", d), "") << c.name;
    EXPECT_EQ(out, c.frame) << c.name;
    std::string checked;
    EXPECT_EQ(trevala::append_checked_kv_frame(checked, "id", d), "") << c.name;
    EXPECT_EQ(checked, c.frame) << c.name;
  }
}

TEST(Writer, RefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    std::string id, key, value;
  } cases[] = {
      {"ETX in a value", "1", "a", "x\x03y"},
      {"STX in a value", "1", "a", "\x02"},
      {"FS in a value", "1", "a", "x\x1cy"},
      {"FS in a key", "1", "a\x1c", "b"},
      {"ETX in a key", "1", "\x03", "b"},
      {"FS in the identifier", "1\x1c", "a", "b"},
      {"equals sign in a key", "1", "a=b", "c"},
      {"line end in a key", "1", "a\r\n", "c"},
      {"empty key", "1", "", "c"},
      {"space around a key", "1", " a", "c"},
  };
  for (const auto& c : cases) {
    base::Dict d;
    d.set(c.key, c.value);
    std::string out = "kept";
    EXPECT_NE(trevala::append_kv_frame(out, c.id, d), "") << c.name;
    // A refused write must leave the buffer exactly as it was, and kv_pair_travels must agree with
    // check_kv_pair on every case.
    EXPECT_EQ(out, "kept") << c.name;
    EXPECT_EQ(trevala::kv_pair_travels(c.key, c.value), trevala::check_kv_pair(c.key, c.value).empty()) << c.name;
  }

  std::string out;
  EXPECT_EQ(trevala::append_raw_frame(out, "5", "a,b\r\n1,2\r\n"), "");
  EXPECT_EQ(out, "\x02" "5\x1c" "a,b\r\n1,2\r\n\x03");
  // A comma table passes as raw, but these two bodies, one holding '=' and one holding ETX, are
  // refused.
  EXPECT_NE(trevala::append_raw_frame(out, "5", "a=b,c\r\n"), "");
  EXPECT_NE(trevala::append_raw_frame(out, "5", "a,b\x03"), "");
}

// Keys and values are scanned several bytes at a time: every byte, at every place of a long key
// or value, must be found or let through as it would be alone.
TEST(Writer, EveryByteAtEveryPlaceOfALongPair) {
  const std::string base_text = "abcdefghijklmnopqrst";  // longer than two scan words
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Framing bytes are refused anywhere; a key refuses '=', CR and LF as well.
    const bool framing = c == '\x02' || c == '\x1c' || c == '\x03';
    const bool not_in_key = framing || c == '=' || c == '\r' || c == '\n';
    // Positions run from 1 to size minus 2, so a space never lands at an edge, where a key would
    // be refused for it. Each inner position tries all 256 byte values.
    for (std::size_t at = 1; at + 1 < base_text.size(); ++at) {
      std::string text = base_text;
      text[at] = c;
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
      EXPECT_EQ(trevala::check_kv_pair(text, "v").empty(), !not_in_key);
      EXPECT_EQ(trevala::check_kv_pair("k", text).empty(), !framing);
      EXPECT_EQ(trevala::kv_pair_travels(text, "v"), !not_in_key);
      EXPECT_EQ(trevala::kv_pair_travels("k", text), !framing);
      // Only values that may travel are framed and read back.
      if (framing) continue;
      base::Dict sent(true);
      sent.set("k", text);
      EXPECT_EQ(frame_and_read_back(sent, "1").get_or("k"), text);
    }
  }
}

TEST(Writer, EveryValueReadsBackUnchanged) {
  const std::vector<std::string> values = {
      "", "plain", "a\"b", "\"", "\"\"", "x\r\ny", "\r", "\n\n", "a\rb", " lead", "trail ", "  ", "\t\"q\"",
      "=", "a=b", "\"unbalanced", "mixed \"q\"\r\n and \r end ", "\xe9\xff latin-1",
  };
  base::Dict sent(true);
  for (std::size_t i = 0; i < values.size(); ++i) sent.set("k" + std::to_string(i), values[i]);
  // The list covers quotes, line ends, edge spaces, '=' and bytes above 0x7F. Each must come back
  // byte for byte and in the same order, whether the writer quoted it or passed it plain.
  EXPECT_EQ(pairs_of(frame_and_read_back(sent, "42")), pairs_of(sent));
}

}  // namespace

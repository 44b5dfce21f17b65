// The POS side's STX/FS/ETX framing on top of the codec: what a frame reads as, and the exact
// bytes of a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/core/comm_kv.h"

namespace {

// Builds a whole frame: STX, identifier, FS, body, ETX. For example, frame("1", "ping") is the
// bytes 02 '1' 1c "ping" 03.
std::string frame(std::string_view id, std::string_view body) {
  return "\x02" + std::string(id) + "\x1c" + std::string(body) + "\x03";
}

// "k=v;k=v" in the dictionary's order.
std::string pairs(const base::Dict& d) {
  // Joins the pairs with ';' between them and none at the end, so an empty dictionary gives "".
  std::string s;
  for (const auto& e : d) s += (s.empty() ? "" : ";") + e.key + "=" + e.value;
  return s;
}

// Each event of the parser over `bytes`, written "id|k=v;k=v" or "error:text".
std::vector<std::string> events(std::string_view bytes, std::size_t max_frame = trevala::kMaxFrameSize) {
  // The limit caps a frame's size. Cases larger than it become a fatal error that carries the
  // identifier read so far.
  trevala::FrameParser parser(trevala::FrameParser::Options{max_frame, false});
  parser.feed(bytes);
  std::vector<std::string> out;
  // Drains the parser: each call takes one event, and the loop stops once only an incomplete frame
  // is left, so buffered partial bytes produce no event.
  for (;;) {
    comm_std_request r = comm_parse_std(parser);
    if (r.status == comm_std_status::incomplete) break;
    if (r.status == comm_std_status::error) {
      out.push_back("error:" + r.error + (r.fatal ? " (fatal, id " + r.identifier + ")" : ""));
    } else {
      out.push_back(r.identifier + "|" + pairs(r.request));
    }
  }
  return out;
}

TEST(CommParseStd, Requests) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  } cases[] = {
      {"ping in lower case", frame("1", "ping"), {"1|v_action=ping"}},
      {"PING", frame("abc", "PING"), {"abc|v_action=ping"}},
      {"PING with a line end has no keys", frame("1", "PING\r\n"), {"1|"}},
      {"empty body", frame("1", ""), {"1|"}},
      {"lines without =", frame("1", "hello\r\nworld"), {"1|"}},
      {"trimmed key and value", frame("1", "amount = 1.00 \r\n"), {"1|amount=1.00"}},
      {"tabs are kept", frame("1", "a=\tx\t\r\n"), {"1|a=\tx\t"}},
      {"LF, CR and CR LF", frame("1", "a=1\nb=2\rc=3\r\n\r\nd=4"), {"1|a=1;b=2;c=3;d=4"}},
      {"doubled quote", frame("1", "a=\"a\"\"b\"\r\n"), {"1|a=a\"b"}},
      {"quoted value over lines", frame("1", "a=\"x\r\ny\" ignored\r\nb=2"), {"1|a=x\r\ny;b=2"}},
      {"empty value", frame("1", "a=\r\nb=2"), {"1|a=;b=2"}},
      {"keys compare without case", frame("1", "V_ACTION=x\r\nv_action=y"), {"1|V_ACTION=y"}},
      {"no FS", "\x02" "abc\x03", {"error:Missing FS"}},
      {"empty identifier", frame("", "ping"), {"error:Missing FS"}},
      {"cut frame before a whole one", "\x02" "1\x1cpi" + frame("2", "ping"), {"error:Missing ETX", "2|v_action=ping"}},
      {"two frames", frame("1", "ping") + frame("2", "a=b"), {"1|v_action=ping", "2|a=b"}},
      {"incomplete", "\x02" "1\x1cpin", {}},
      {"too large", "\x02" "12\x1c" + std::string(40, 'x'), {"error:Frame too large (fatal, id 12)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs every case with a 32-byte limit. Only "too large", 44 bytes with no ETX yet, passes it.
    // A bare "ping" or "PING" body becomes v_action=ping, while any other text in the body is read
    // as key=value lines. A repeated key keeps its first spelling and its last value.
    EXPECT_EQ(events(c.bytes, 32), c.expected);
  }
}

// Each pair is written as key=value followed by CR LF, in the dictionary's order. Values with a
// quote, CR or LF are quoted, with inner quotes doubled. A pair whose value holds a framing byte,
// or whose key holds '=', is dropped whole while its neighbours stay.
TEST(CommWriteStd, KeyValueReplies) {
  const struct {
    const char* name;
    base::Dict reply;
    std::string body;
  } cases[] = {
      {"ping reply", {{"verbiage", "PONG"}, {"v_errorcode", "SUCCESS"}, {"code", "AUTH"}},
       "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n"},
      {"empty", base::Dict(true), ""},
      {"quote doubled", {{"a", "a\"b"}}, "a=\"a\"\"b\"\r\n"},
      {"line feed quoted", {{"a", "x\r\ny"}}, "a=\"x\r\ny\"\r\n"},
      // A bare CR would end the line on the POS side, so it travels quoted too.
      {"carriage return quoted", {{"a", "x\ry"}}, "a=\"x\ry\"\r\n"},
      {"tab as it is", {{"a", "x\ty"}}, "a=x\ty\r\n"},
      {"framing byte: pair left out", {{"a", "1"}, {"b", "x\x03y"}, {"c", "3"}}, "a=1\r\nc=3\r\n"},
      {"key with =: pair left out", {{"a=b", "1"}, {"code", "DENY"}}, "code=DENY\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Buffer out;
    comm_write_io_std_kvs(out, "7", c.reply);
    EXPECT_EQ(out.view(), frame("7", c.body));
  }
}

TEST(CommWriteStd, RepliesReadBackUnchanged) {
  // The round trip must keep c's spaces, which the parser trims from an unquoted value, along with
  // a bare CR and an empty value. The read uses the default frame limit.
  const base::Dict reply{{"a", "a\"b"}, {"b", "x\r\ny"}, {"c", " padded "}, {"d", "x\ry"}, {"e", ""}};
  base::Buffer out;
  comm_write_io_std_kvs(out, "9", reply);
  EXPECT_EQ(events(out.view()), std::vector<std::string>{"9|a=a\"b;b=x\r\ny;c= padded ;d=x\ry;e="});
}

TEST(CommWriteStd, CsvReplies) {
  const struct {
    const char* name;
    std::string csv;
    std::string body;
  } cases[] = {
      {"as it is", "name,path\r\nA,/dev/x\r\n", "name,path\r\nA,/dev/x\r\n"},
      {"= in the first line stays", "a=b,c\r\n", "a=b,c\r\n"},
      {"framing bytes dropped", "a,\x02" "b\x03\r\n", "a,b\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Buffer out;
    // CSV bodies go out as given, '=' included. Only STX and ETX bytes are removed, as in
    // "a,\x02b\x03" becoming "a,b".
    comm_write_io_std_csv(out, "4", c.csv);
    EXPECT_EQ(out.view(), frame("4", c.body));
  }
}

TEST(CommWriteStd, EmptyIdentifier) {
  base::Buffer out;
  // The writer still frames an empty identifier, although the parser refuses such a frame with
  // "Missing FS".
  comm_write_io_std_kvs(out, "", base::Dict{{"v_errorcode", "INVALID_USE"}});
  EXPECT_EQ(out.view(), frame("", "v_errorcode=INVALID_USE\r\n"));
}

}  // namespace

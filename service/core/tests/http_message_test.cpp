/*
 * Checks comm_http_parse and comm_http_parser, which turn a buffer into one comm_http_t at a time
 * and report need_more, complete or error with the bytes consumed. Each call gets the whole buffer
 * so far. need_more consumes nothing, complete consumes just that message so the rest can be
 * passed back in, and error consumes everything buffered. A size cap covers leading blank bytes,
 * the head, the body and the chunks; the default call reports 1048576. comm_http_t also builds
 * responses that parse back.
 */
#include "service/core/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string post_abc = "POST /trans HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
// Chunk sizes 4 and 5, the second with an extension, decode to "Wikipedia". The header value
// "Chunked" is accepted in that case.
const std::string chunked_wiki =
    "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5;name=v\r\npedia\r\n0\r\n\r\n";

// Feeds `wire` one byte at a time and returns the first result that is not need_more.
comm_http_parse_result parse_byte_by_byte(const std::string& wire, comm_http_parser& parser) {
  // Each call passes a longer prefix of the same buffer, as a reader would after each read.
  // need_more must consume nothing so the prefix can keep growing.
  for (std::size_t n = 1; n <= wire.size(); ++n) {
    comm_http_parse_result r = parser.parse(std::string_view(wire).substr(0, n));
    if (r.state != comm_http_state::need_more) return r;
    EXPECT_EQ(r.consumed, 0u);
  }
  return {};
}

// Rows show leading blank lines skipped and counted: "\r\n \r\n" is 5 bytes. A lowercase method, a
// path with a space and bare "\n" endings are accepted. HTTP/1.0 gives version 0, and "GET
// HTTP/1.1" gives an empty path. In the lowercase row, 19 + 18 + 1 head bytes plus "hi" make the
// 40 consumed.
TEST(HttpParse, CompleteMessages) {
  const struct {
    std::string wire;
    std::size_t consumed;
    bool is_request;
    int version;
    std::string path_or_reason;
    std::string content;
  } cases[] = {
      {post_abc, post_abc.size(), true, 1, "/trans", "abc"},
      {"\r\n \r\n" + post_abc, post_abc.size() + 5, true, 1, "/trans", "abc"},
      {"post /a b HTTP/1.0\nContent-Length: 2\n\nhi", 40, true, 0, "/a b", "hi"},
      {"GET  HTTP/1.1\r\n\r\n", 17, true, 1, "", ""},
      {chunked_wiki, chunked_wiki.size(), true, 1, "/", "Wikipedia"},
      // Chunked wins over Content-Length; trailer fields after the last chunk are skipped.
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\n0\nX-T: 1\n\n", 81, true, 1,
       "/", "ab"},
      // An interim 100 is skipped; the message after it counts.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 65, false, 0, "OK", "hi"},
      // Without Content-Length the body is whatever came with the head.
      {"POST / HTTP/1.1\r\n\r\n<a/>", 23, true, 1, "/", "<a/>"},
      // An explicit 0 is an empty body; what follows is the next message's.
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET", 38, true, 1, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    comm_http_parse_result r = comm_http_parse(c.wire);
    ASSERT_EQ(r.state, comm_http_state::complete) << r.error;
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_TRUE(r.message.complete);
    EXPECT_EQ(r.message.is_request, c.is_request);
    EXPECT_EQ(r.message.version, c.version);
    EXPECT_EQ(c.is_request ? r.message.path : r.message.reason, c.path_or_reason);
    EXPECT_EQ(r.message.content, c.content);
  }
}

// Complete stops at the end of the first message, and detail reports the surplus: 3 body bytes
// expected, 3 plus the second message's length present. Passing the rest back in yields the second
// message.
TEST(HttpParse, BytesAfterAMessageAreKeptForTheNext) {
  const std::string second = "POST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy";
  const std::string wire = post_abc + second;
  comm_http_parser parser;
  comm_http_parse_result first = parser.parse(wire);
  ASSERT_EQ(first.state, comm_http_state::complete);
  EXPECT_EQ(first.consumed, post_abc.size());
  EXPECT_EQ(first.detail, "more bytes in buffer, expecting 3 have " + std::to_string(3 + second.size()));
  comm_http_parse_result next = parser.parse(std::string_view(wire).substr(first.consumed));
  ASSERT_EQ(next.state, comm_http_state::complete);
  EXPECT_EQ(next.message.path, "/2");
  EXPECT_EQ(next.message.content, "xy");
  EXPECT_EQ(next.consumed, second.size());
}

// The need_more detail gives the expected and buffered body bytes, 10 and 4. The second call
// passes the grown buffer from its start.
TEST(HttpParse, WaitsForTheRestOfTheBody) {
  comm_http_parser parser;
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  comm_http_parse_result r = parser.parse(head + "0123");
  EXPECT_EQ(r.state, comm_http_state::need_more);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(r.detail, "need more bytes, expecting 10 have 4");
  r = parser.parse(head + "0123456789");
  ASSERT_EQ(r.state, comm_http_state::complete);
  EXPECT_EQ(r.message.content, "0123456789");
}

TEST(HttpParse, IncompleteMessagesWait) {
  // Each wire is a prefix of a message that could still complete, so the parser waits without
  // consuming.
  for (const std::string& wire : {
           std::string("POST / HTTP/1.1\r\nHost: x\r\n"),   // no empty line yet
           std::string("POST / HTT"),                         // first line not complete
           std::string("\r\n  "),                             // blanks only
           chunked_wiki.substr(0, chunked_wiki.size() - 2),  // last chunk without its empty line
           chunked_wiki.substr(0, 53),                        // inside a chunk's data
           std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r"),
       }) {
    SCOPED_TRACE(wire);
    comm_http_parse_result r = comm_http_parse(wire);
    EXPECT_EQ(r.state, comm_http_state::need_more);
    EXPECT_EQ(r.consumed, 0u);
  }
}

// Errors consume the whole buffer so the caller drops the bad input. A Content-Length that is
// negative, has trailing characters or is repeated is invalid. Chunk data must be followed
// directly by CRLF. Oversized lengths, whether decimal or chunk hex, and an unending head all
// report too large.
TEST(HttpParse, ErrorsConsumeWhatWasBuffered) {
  const std::string too_large = "message too large (more than 1048576 bytes)";
  const struct {
    std::string wire;
    std::string error;
  } cases[] = {
      // A bad first line is refused as soon as it is complete, not after a head that may never end.
      {"GET / HTTP/2.0\r\n", "unsupported HTTP version"},
      {"GET /\r\nHost: x\r\n\r\n", "unsupported HTTP version"},
      {"GET/HTTP/1.1\r\n\r\n", "invalid HTTP request line"},
      {"HTTP/1.1 0 Zero\r\n\r\n", "invalid HTTP status line"},
      {"HTTP/1.1 abc\r\n\r\n", "invalid HTTP status line"},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc", "invalid content length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nabc", "invalid content length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", "invalid content length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nabc", too_large},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", too_large},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk size"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", "invalid chunk size"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", "invalid chunk data"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\rX", "invalid chunk data"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", too_large},
      {"POST / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'), too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 80));
    comm_http_parse_result r = comm_http_parse(c.wire);
    ASSERT_EQ(r.state, comm_http_state::error);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.wire.size());
  }
}

// The wire is 17 + 20 + 2 head bytes plus 40 body bytes, 79 in all. A cap of 79 passes and 78
// fails, so the cap includes its own value and the error quotes it.
TEST(HttpParse, CapCoversHeadBodyAndChunks) {
  const std::string body(40, 'b');
  const std::string wire = "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + body;  // 79 bytes
  EXPECT_EQ(comm_http_parse(wire, wire.size()).state, comm_http_state::complete);
  EXPECT_EQ(comm_http_parse(wire, wire.size() - 1).error, "message too large (more than 78 bytes)");
  EXPECT_EQ(comm_http_parse(chunked_wiki, chunked_wiki.size()).state, comm_http_state::complete);
  EXPECT_EQ(comm_http_parse(chunked_wiki, chunked_wiki.size() - 1).state, comm_http_state::error);
  // Without a length, the body is everything that came: it must fit too.
  EXPECT_EQ(comm_http_parse("POST / HTTP/1.1\r\n\r\n" + std::string(60, 'x'), 64).state, comm_http_state::error);
  // Blank bytes before a message count too, so a stream of them cannot grow without end.
  EXPECT_EQ(comm_http_parse(std::string(100, '\n'), 64).state, comm_http_state::error);
}

// Feeding each wire one byte at a time must match a single whole parse in consumed bytes, body,
// header count and status code. The wires include a folded header and a 100 before a 204.
TEST(HttpParse, ByteByByteGivesTheSameMessages) {
  const std::vector<std::string> wires = {
      post_abc,
      chunked_wiki,
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nX-Long: a\r\n  b\r\nContent-Length: 1\r\n\r\nz",
  };
  comm_http_parser parser;  // one parser for all: it starts afresh after each message
  for (const std::string& wire : wires) {
    SCOPED_TRACE(wire);
    comm_http_parse_result whole = comm_http_parse(wire);
    comm_http_parse_result split = parse_byte_by_byte(wire, parser);
    ASSERT_EQ(split.state, comm_http_state::complete);
    EXPECT_EQ(split.consumed, whole.consumed);
    EXPECT_EQ(split.message.content, whole.message.content);
    EXPECT_EQ(split.message.headers.size(), whole.message.headers.size());
    EXPECT_EQ(split.message.status_code, whole.message.status_code);
  }
}

// The parser keeps state between calls on a growing buffer. A buffer shorter than the previous one
// counts as a new stream, so the half-read POST is dropped and the GET parses on its own.
TEST(HttpParse, ABufferThatShrankStartsAfresh) {
  comm_http_parser parser;
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  EXPECT_EQ(parser.parse(head + "a").state, comm_http_state::need_more);
  EXPECT_EQ(parser.parse(head + "ab").state, comm_http_state::need_more);
  comm_http_parse_result r = parser.parse("GET / HTTP/1.0\r\n\r\n");  // shorter: a new stream
  ASSERT_EQ(r.state, comm_http_state::complete);
  EXPECT_EQ(r.message.method, "GET");
  EXPECT_EQ(r.message.version, 0);
}

// Values lose leading but not trailing spaces, and a folded line joins its continuation with no
// space. Lines without a colon, and those with an empty name, are dropped, which leaves 6 of the 8
// named headers. Names match in any case, and header(name, n) picks the nth repeat.
TEST(HttpParse, Headers) {
  comm_http_parse_result r = comm_http_parse(
      "POST / HTTP/1.1\r\n"
      "Content-Type:  text/xml \r\n"
      "X-Folded: one\r\n"
      " \t two\r\n"
      "no colon here\r\n"
      ": empty name\r\n"
      "x-folded: second\r\n"
      "Num: -42\r\n"
      "Big: 2147483648\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(r.state, comm_http_state::complete);
  const comm_http_t& m = r.message;
  EXPECT_EQ(m.headers.size(), 6u);
  EXPECT_EQ(m.header("content-type"), "text/xml ");
  EXPECT_EQ(m.header("X-FOLDED"), "onetwo");
  EXPECT_EQ(m.header("X-Folded", 1), "second");
  EXPECT_EQ(m.header("X-Folded", 2), std::nullopt);
  EXPECT_EQ(m.header("Missing"), std::nullopt);
  // header_int parses a signed value. 2147483648 is out of int range and gives 0, as do
  // non-numbers and missing headers.
  EXPECT_EQ(m.header_int("Num"), -42);
  EXPECT_EQ(m.header_int("Big"), 0);
  EXPECT_EQ(m.header_int("Content-Type"), 0);
  EXPECT_EQ(m.header_int("Missing"), 0);
  // The body is empty, so the head length equals the whole length.
  EXPECT_EQ(m.head_length, m.resp_len());
}

// gen_resp needs a reason first. set_resp_code refuses a negative code, an empty reason or a
// reason containing CR/LF, and set_version refuses 2. set_header refuses an empty name or a value
// with a newline. Without replace, the same name in another case is added alongside the first.
TEST(HttpMessage, GeneratesAResponse) {
  comm_http_t m;
  EXPECT_EQ(m.gen_resp(), std::nullopt);  // no reason yet
  EXPECT_FALSE(m.set_resp_code(-1, "Bad"));
  EXPECT_FALSE(m.set_resp_code(200, ""));
  EXPECT_FALSE(m.set_resp_code(200, "OK\r\nX: injected"));
  EXPECT_TRUE(m.set_resp_code(200, "OK"));
  EXPECT_FALSE(m.set_version(2));
  EXPECT_TRUE(m.set_version(0));
  m.set_content("<x/>");
  m.set_content("<xy/>");  // replaces the body and its length
  EXPECT_TRUE(m.set_header("X-A", "1", false));
  EXPECT_TRUE(m.set_header("x-a", "2", false));
  EXPECT_FALSE(m.set_header("", "v", false));
  EXPECT_FALSE(m.set_header("X-B", "a\nb", false));
  // The head is the status line, then Server, Content-Length and the headers in insertion order. A
  // Content-Type of text/plain is added at the end when none was set.
  const std::string head =
      "HTTP/1.0 200 OK\r\nServer: KHTTP v1.1.0\r\nContent-Length: 5\r\nX-A: 1\r\nx-a: 2\r\n"
      "Content-Type: text/plain\r\n\r\n";
  EXPECT_EQ(m.gen_resp(), head + "<xy/>");
  EXPECT_EQ(m.head_length, head.size());
  EXPECT_EQ(m.resp_len(), head.size() + 5);

  EXPECT_TRUE(m.set_header("X-A", "3", true));  // replace drops both spellings
  EXPECT_TRUE(m.set_header("Content-Type", "text/xml", true));
  EXPECT_TRUE(m.set_version(1));
  EXPECT_EQ(m.gen_resp(),
            "HTTP/1.1 200 OK\r\nServer: KHTTP v1.1.0\r\nContent-Length: 5\r\nX-A: 3\r\nContent-Type: text/xml\r\n\r\n"
            "<xy/>");

  // What it generates, it parses back.
  comm_http_parse_result back = comm_http_parse(*m.gen_resp());
  ASSERT_EQ(back.state, comm_http_state::complete);
  EXPECT_EQ(back.message.status_code, 200);
  EXPECT_EQ(back.message.content, "<xy/>");
}

}  // namespace

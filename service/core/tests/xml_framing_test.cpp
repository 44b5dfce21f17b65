/*
 * Checks how one XML transaction is taken out of an HTTP request and how replies are written back.
 * comm_parse_xml takes the buffered bytes and a comm_http_parser that lives across calls. It
 * returns parsed, incomplete or error, together with the number of bytes consumed, so the caller
 * erases that many bytes and calls again for the next request. The reply writers append a complete
 * HTTP message to a buffer. The tests compare those replies byte for byte, or read them back
 * through the HTTP and XML parsers.
 */
#include "service/core/xml_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/xml.h"

namespace {

std::string post(const std::string& body) {
  // Content-Length always matches the body, so the tests vary only the XML.
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string keys_of(const base::Dict& d) {
  std::string out;
  // Entries come out in stored order, so the expected strings check both order and replaced
  // values.
  for (const auto& e : d) out += e.key + "=" + e.value + ";";
  return out;
}

TEST(XmlParse, TakesTheTransaction) {
  // Only direct children of Trans that hold plain text become keys, with surrounding whitespace,
  // tabs and newlines trimmed. Elements with child elements (nested, mixed) and empty elements are
  // dropped. CDATA text is kept, with its outer spaces trimmed.
  const std::string wire = post(
      "<?xml version=\"1.0\"?>\n"
      "<TrevalaTrans>\n"
      "  <Trans identifier=\"42\">\n"
      "    <v_action>\n  txnrequest\t</v_action>\n"
      "    <amount>1.00</amount>\n"
      "    <nested><x>1</x></nested>\n"
      "    <mixed>a<b/>c</mixed>\n"
      "    <empty/>\n"
      "    <note><![CDATA[ a < b ]]></note>\n"
      "    <AMOUNT>2.00</AMOUNT>\n"
      "  </Trans>\n"
      "</TrevalaTrans>\n");
  comm_http_parser http;
  comm_xml_request r = comm_parse_xml(http, wire);
  ASSERT_EQ(r.status, comm_xml_status::parsed) << r.error;
  // A parsed request consumes the whole HTTP message, headers included.
  EXPECT_EQ(r.consumed, wire.size());
  EXPECT_EQ(r.framing, comm_framing_xml);
  EXPECT_EQ(r.identifier, "42");
  // Keys compare without regard to case: AMOUNT replaces amount in its place.
  EXPECT_EQ(keys_of(r.request), "v_action=txnrequest;amount=2.00;note=a < b;");
  EXPECT_TRUE(r.request.contains("V_ACTION"));
}

TEST(XmlParse, ATransactionWithoutKeysIsStillParsed) {
  comm_http_parser http;
  // A Trans whose children all have children of their own still parses, with an identifier and an
  // empty request.
  comm_xml_request r = comm_parse_xml(http, post("<TrevalaTrans><Trans identifier='9'><a><b/></a></Trans></TrevalaTrans>"));
  EXPECT_EQ(r.status, comm_xml_status::parsed);
  EXPECT_EQ(r.identifier, "9");
  EXPECT_TRUE(r.request.empty());
}

TEST(XmlParse, Errors) {
  const std::string not_one = "Multiple XML transactions detected! Only one XML transaction is allowed";
  const struct {
    std::string wire;
    std::string error;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "No content returned"},
      {"GET / HTTP/1.1\r\n\r\n", "No content returned"},
      {post("<TrevalaTrans><Trans identifier='1'>"), "Could not parse XML data"},
      {post("not xml"), "Could not parse XML data"},
      {post("<TrevalaTrans><Trans identifier='1'/><Trans identifier='2'/></TrevalaTrans>"), not_one},
      {post("<TrevalaTrans></TrevalaTrans>"), not_one},
      {post("<Other><Trans identifier='1'/></Other>"), not_one},
      {post("<TrevalaTrans><Trans><a>1</a></Trans></TrevalaTrans>"), "XML transaction missing identifier"},
      {post("<TrevalaTrans><Trans identifier=''/></TrevalaTrans>"), "XML transaction missing identifier"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n<x/>", "invalid content length"},
      {"GET / HTTP/3\r\n", "unsupported HTTP version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    comm_http_parser http;
    comm_xml_request r = comm_parse_xml(http, c.wire);
    ASSERT_EQ(r.status, comm_xml_status::error);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.consumed, c.wire.size());
    EXPECT_EQ(r.identifier, "");  // errors are answered with an empty identifier
    EXPECT_TRUE(r.request.empty());
  }
}

TEST(XmlParse, WaitsForTheWholeMessage) {
  const std::string wire = post("<TrevalaTrans><Trans identifier='1'><v_action>ping</v_action></Trans></TrevalaTrans>");
  comm_http_parser http;
  // Each prefix, down to one byte short, is incomplete and consumes nothing, so the caller keeps
  // its bytes. The same parser object then takes the full message.
  for (std::size_t n : {std::size_t{3}, std::size_t{30}, wire.size() - 1}) {
    comm_xml_request r = comm_parse_xml(http, std::string_view(wire).substr(0, n));
    EXPECT_EQ(r.status, comm_xml_status::incomplete);
    EXPECT_EQ(r.consumed, 0u);
  }
  comm_xml_request r = comm_parse_xml(http, wire);
  ASSERT_EQ(r.status, comm_xml_status::parsed);
  EXPECT_EQ(keys_of(r.request), "v_action=ping;");
}

TEST(XmlParse, ChunkedBody) {
  // Chunk sizes are hex (0x15 is 21 bytes) and split tags mid-name, so the body is joined before
  // the XML is parsed. The consumed count includes the final zero-size chunk.
  const std::string wire =
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "15\r\n<TrevalaTrans><Trans \r\n"
      "20\r\nidentifier=\"c\"><v_action>ping</v\r\n"
      "17\r\n_action></Trans></Treva\r\n"
      "7\r\nlaTrans\r\n"
      "1\r\n>\r\n0\r\n\r\n";
  comm_http_parser http;
  comm_xml_request r = comm_parse_xml(http, wire);
  ASSERT_EQ(r.status, comm_xml_status::parsed) << r.error;
  EXPECT_EQ(r.identifier, "c");
  EXPECT_EQ(keys_of(r.request), "v_action=ping;");
  EXPECT_EQ(r.consumed, wire.size());
}

TEST(XmlParse, TwoRequestsInOneSegmentAreBothTaken) {
  const std::string first = post("<TrevalaTrans><Trans identifier='1'><a>1</a></Trans></TrevalaTrans>");
  const std::string second = post("<TrevalaTrans><Trans identifier='2'><b>2</b></Trans></TrevalaTrans>");
  std::string buffered = first + second;
  comm_http_parser http;
  std::vector<std::string> got;
  // Each call consumes only its own message, so erasing the consumed bytes leaves the next request
  // at the front of the buffer.
  while (!buffered.empty()) {
    comm_xml_request r = comm_parse_xml(http, buffered);
    ASSERT_EQ(r.status, comm_xml_status::parsed);
    got.push_back(r.identifier + ":" + keys_of(r.request));
    buffered.erase(0, r.consumed);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:a=1;", "2:b=2;"}));
}

// The reply header up to the Content-Length value; the body's size and the content type follow it.
const std::string reply_head_fmt = "HTTP/1.0 200 OK\r\nServer: KHTTP v1.1.0\r\nContent-Length: ";

TEST(XmlWrite, KeyValueReply) {
  base::Buffer out;
  // Text escapes & and < but leaves quotes. A name character that is not allowed becomes _xHHHH_,
  // as with a space, a leading digit or any colon. An underscore that would start such a form is
  // escaped itself (_x005F_), so a name cannot pass as already escaped. An empty key is left out,
  // and an empty value still gets open and close tags.
  base::Dict reply{{"v_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"msg", "a<b & \"c\""}, {"empty", ""},
                   {"bad key", "escaped"}, {"1st", "escaped"}, {"xmlns:p", "urn:x"}, {"", "left out"},
                   {"a:b", "colon"}, {"a_x003A_b", "looks escaped"}};
  comm_write_io_xml_kvs(out, "7", reply);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<TrevalaResp>\n"
      "  <DataTransferStatus code=\"SUCCESS\" />\n"
      "  <Resp identifier=\"7\">\n"
      "    <v_errorcode>SUCCESS</v_errorcode>\n"
      "    <code>AUTH</code>\n"
      "    <msg>a&lt;b &amp; \"c\"</msg>\n"
      "    <empty></empty>\n"
      "    <bad_x0020_key>escaped</bad_x0020_key>\n"
      "    <_x0031_st>escaped</_x0031_st>\n"
      "    <xmlns_x003A_p>urn:x</xmlns_x003A_p>\n"
      "    <a_x003A_b>colon</a_x003A_b>\n"
      "    <a_x005F_x003A_b>looks escaped</a_x005F_x003A_b>\n"
      "  </Resp>\n"
      "</TrevalaResp>\n";
  EXPECT_EQ(out.view(), reply_head_fmt + std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + body);
}

TEST(XmlWrite, CsvReplyAndEmptyIdentifier) {
  base::Buffer out;
  // The writer appends, leaving what the buffer holds before the reply.
  out.append("earlier");  // appended after what the buffer holds
  // An empty identifier is written as an empty attribute, and the CSV text goes whole into
  // DataBlock, after a SUCCESS code.
  comm_write_io_xml_csv(out, "", "name,type\nd1,rba\n");
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<TrevalaResp>\n"
      "  <DataTransferStatus code=\"SUCCESS\" />\n"
      "  <Resp identifier=\"\">\n"
      "    <code>SUCCESS</code>\n"
      "    <DataBlock>name,type\nd1,rba\n</DataBlock>\n"
      "  </Resp>\n"
      "</TrevalaResp>\n";
  EXPECT_EQ(out.view(),
            "earlier" + reply_head_fmt + std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + body);
}

TEST(XmlWrite, RepliesAreWellFormedUtf8) {
  // A payment server's Latin-1 text and control bytes, and a POS identifier with a control
  // character, echoed.
  base::Buffer out;
  // Bytes that are not UTF-8 are read as Latin-1 and written as UTF-8, so 0xE9 becomes 0xC3 0xA9.
  // Control bytes are dropped from text and the identifier, though CR and LF stay in the
  // DataBlock. In a name, a control byte is escaped as _x0001_. Both replies land back to back in
  // one buffer.
  base::Dict reply{{"verbiage", "APPROVED\x01 Caf\xe9"}, {"caf\xe9", "\xa3" "5"}, {"\x01", "a control"}};
  comm_write_io_xml_kvs(out, "a\x01" "b", reply);
  comm_write_io_xml_csv(out, "\x02", "name\x03\r\nCaf\xe9\r\n");
  const std::string kvs_body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<TrevalaResp>\n"
      "  <DataTransferStatus code=\"SUCCESS\" />\n"
      "  <Resp identifier=\"ab\">\n"
      "    <verbiage>APPROVED Caf\xc3\xa9</verbiage>\n"
      "    <caf\xc3\xa9>\xc2\xa3" "5</caf\xc3\xa9>\n"
      "    <_x0001_>a control</_x0001_>\n"
      "  </Resp>\n"
      "</TrevalaResp>\n";
  const std::string csv_body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<TrevalaResp>\n"
      "  <DataTransferStatus code=\"SUCCESS\" />\n"
      "  <Resp identifier=\"\">\n"
      "    <code>SUCCESS</code>\n"
      "    <DataBlock>name\r\nCaf\xc3\xa9\r\n</DataBlock>\n"
      "  </Resp>\n"
      "</TrevalaResp>\n";
  auto http = [](const std::string& body) {
    return reply_head_fmt + std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + body;
  };
  EXPECT_EQ(out.view(), http(kvs_body) + http(csv_body));
}

TEST(XmlWrite, RepliesReadBack) {
  base::Buffer out;
  base::Dict reply{{"verbiage", "x\"<>&'y"}, {"ünï", "utf-8 ok"}};
  comm_write_io_xml_kvs(out, "id \"q\" <&>", reply);
  // Reading the reply back proves that Content-Length matches the body and that quotes, <, & and
  // non-ASCII names come through both parsers unchanged.
  comm_http_parse_result http = comm_http_parse(out.view());
  ASSERT_EQ(http.state, comm_http_state::complete);
  EXPECT_EQ(http.consumed, out.size());
  base::XmlDocument doc;
  ASSERT_TRUE(doc.parse(http.message.content));
  EXPECT_EQ(doc.select_text("TrevalaResp/Resp/@identifier"), "id \"q\" <&>");
  EXPECT_EQ(doc.select_text("TrevalaResp/Resp/verbiage"), "x\"<>&'y");
  EXPECT_EQ(doc.select_text("TrevalaResp/Resp/ünï"), "utf-8 ok");
}

}  // namespace

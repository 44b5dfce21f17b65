// The POS side's second framing: an HTTP/1.x GET or POST whose body is one XML transaction,
// answered by an HTTP/1.0 response whose body is an XML reply.
//
// Request body:
//   <TrevalaTrans><Trans identifier="7"><v_action>ping</v_action>...</Trans></TrevalaTrans>
// Each child element of Trans whose only child node is text gives one request key (the text
// trimmed of white space); other children are ignored.
//
// Reply body:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <TrevalaResp>
//     <DataTransferStatus code="SUCCESS" />
//     <Resp identifier="7"><v_errorcode>SUCCESS</v_errorcode>...</Resp>
//   </TrevalaResp>
// with one element per reply key in the reply's order, or, for a CSV reply, <code>SUCCESS</code>
// and <DataBlock>the CSV text</DataBlock>.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/dict.h"
#include "service/core/http_message.h"

// The framing kind of a connection state that this framing serves (1 is STX/FS/ETX).
inline constexpr int comm_framing_xml = 2;

// As the STX/FS/ETX parser: 0 incomplete, 1 a request taken out, 2 error.
enum class comm_xml_status { incomplete = 0, parsed = 1, error = 2 };

struct comm_xml_request {
  comm_xml_status status = comm_xml_status::incomplete;
  // Bytes to drop from the front of the connection's buffer: the HTTP message (bytes after it
  // stay for the next request), or everything looked at when the HTTP message itself was bad.
  // 0 while incomplete.
  std::size_t consumed = 0;
  int framing = comm_framing_xml;
  std::string identifier;    // parsed: the Trans identifier, echoed in the reply
  base::Dict request{true};  // parsed: the request keys, compared without regard to case
  std::string error;         // error: the text answered with INVALID_USE
};

// comm_parse_xml: looks for one request at the front of `buffered` (everything the connection
// has received and not yet consumed); `http` is the connection's HTTP parser, which keeps its
// progress between calls (see comm_http_parser for the contract). Errors, each with its bytes
// consumed:
//   the HTTP parser's texts (bad first line, bad Content-Length, bad chunk, message too large);
//   "No content returned"                     the message has no body;
//   "Could not parse XML data"                the body is not well-formed XML;
//   "Multiple XML transactions detected! Only one XML transaction is allowed"
//                                             not exactly one TrevalaTrans/Trans (none too);
//   "XML transaction missing identifier"      Trans without a non-empty identifier.
// A parsed request with no keys is still `parsed`; the caller decides what that means.
comm_xml_request comm_parse_xml(comm_http_parser& http, std::string_view buffered);

// comm_write_io_xml_kvs / comm_write_io_xml_csv: append one HTTP reply to `out`. The
// identifier is the request's ("" when it is not known). The document is always well-formed
// UTF-8 and stays well-formed for a namespace-aware reader: the identifier, the values and the
// CSV text are taken as base::xml_text() makes them (text that is not UTF-8 is read as
// Latin-1; characters XML cannot hold are dropped), and each reply key is the element name
// base::xml_element_name() makes of it: a key that is a name without ':' as it is, any other
// with each character that cannot stand there written _xHHHH_ ("xmlns:p" -> "xmlns_x003A_p",
// "3ds" -> "_x0033_ds"), and an '_' that would read back as such an escape written _x005F_
// ("a_x003A_b" -> "a_x005F_x003A_b"). An empty key is left out.
void comm_write_io_xml_kvs(base::Buffer& out, std::string_view identifier, const base::Dict& reply);
void comm_write_io_xml_csv(base::Buffer& out, std::string_view identifier, std::string_view csv);

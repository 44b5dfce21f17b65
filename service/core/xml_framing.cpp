/*
 * Turns one buffered HTTP message into an XML request, and builds XML replies wrapped in HTTP
 * responses. comm_parse_xml runs the connection's HTTP parser, then checks in turn for a body,
 * well-formed XML, exactly one TrevalaTrans/Trans and a non-empty identifier, sending every
 * failure through failed(). Both writers build the document with reply_document and wrap it with
 * append_reply. Working copies of the reply document, the response text and the request values are
 * wiped once used.
 */
#include "service/core/xml_framing.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/xml.h"

namespace {

constexpr std::string_view text_no_content = "No content returned";
constexpr std::string_view text_bad_xml = "Could not parse XML data";
constexpr std::string_view text_not_one = "Multiple XML transactions detected! Only one XML transaction is allowed";
constexpr std::string_view text_no_identifier = "XML transaction missing identifier";

// consumed is kept, so the caller still drops the rejected message's bytes, while identifier and
// request are cleared so no partial request outlives an error.
comm_xml_request failed(comm_xml_request r, std::string_view text) {
  r.status = comm_xml_status::error;
  r.error.assign(text);
  r.identifier.clear();
  r.request.clear();
  return r;
}

// The reply document: one element per key of `reply`, or the CSV text in a DataBlock.
std::string reply_document(std::string_view identifier, const base::Dict* reply, std::string_view csv) {
  base::XmlDocument doc;
  doc.set_declaration("UTF-8");
  base::XmlNode root = doc.set_root("TrevalaResp");
  root.add_element("DataTransferStatus").set_attribute("code", "SUCCESS");
  base::XmlNode resp = root.add_element("Resp");
  resp.set_attribute("identifier", identifier);
  if (reply) {
    for (const base::Dict::Entry& e : *reply) {
      // A payment server's key that is no element name a namespace-aware POS takes ("xmlns:p",
      // "3ds", a Latin-1 one) is written with _xHHHH_ escapes rather than break the document.
      const std::string name = base::xml_element_name(e.key);
      // A key whose converted name is empty, such as an empty key, gets no element.
      if (!name.empty()) resp.add_element(name).set_text(e.value);
    }
  } else {
    resp.add_element("code").set_text("SUCCESS");
    resp.add_element("DataBlock").set_text(csv);
  }
  return doc.to_text(base::XmlDocument::Style::indented);
}

void append_reply(base::Buffer& out, std::string document) {
  comm_http_t http;
  http.set_version(0);
  http.set_resp_code(200, "OK");
  http.set_content(document);
  // The by-value copy of the document is wiped before the response is generated.
  base::secure_wipe(document);
  std::optional<std::string> text = http.gen_resp();
  // When no response text can be generated, nothing is appended to out.
  if (!text) return;
  out.append(*text);
  base::secure_wipe(*text);
}

}  // namespace

comm_xml_request comm_parse_xml(comm_http_parser& http, std::string_view buffered) {
  comm_xml_request r;
  comm_http_parse_result msg = http.parse(buffered);
  // Returns incomplete with consumed 0, so the buffer is left whole and the parser resumes from
  // its kept progress on the next call.
  if (msg.state == comm_http_state::need_more) return r;
  // Set before any check, so every error below still drops the whole HTTP message.
  r.consumed = msg.consumed;
  if (msg.state == comm_http_state::error) return failed(std::move(r), msg.error);

  if (msg.message.content.empty()) return failed(std::move(r), text_no_content);
  base::XmlDocument doc;
  if (!doc.parse(msg.message.content)) return failed(std::move(r), text_bad_xml);
  std::vector<base::XmlNode> trans = doc.select("TrevalaTrans/Trans");
  // Zero matches and two or more both give the "multiple" text.
  if (trans.size() != 1) return failed(std::move(r), text_not_one);
  r.identifier = trans.front().attribute("identifier");
  if (r.identifier.empty()) return failed(std::move(r), text_no_identifier);

  for (const base::XmlNode& child : trans.front().children()) {
    std::string name = child.name();
    std::optional<std::string> text = child.only_text();
    // Children holding more than one text node, such as nested elements, give no text and add no
    // key.
    if (!name.empty() && text) r.request.set(name, base::trim_space(*text));
    if (text) base::secure_wipe(*text);
  }
  r.status = comm_xml_status::parsed;
  return r;
}

void comm_write_io_xml_kvs(base::Buffer& out, std::string_view identifier, const base::Dict& reply) {
  append_reply(out, reply_document(identifier, &reply, {}));
}

void comm_write_io_xml_csv(base::Buffer& out, std::string_view identifier, std::string_view csv) {
  // A null dict selects the CSV branch with its code and DataBlock elements.
  append_reply(out, reply_document(identifier, nullptr, csv));
}

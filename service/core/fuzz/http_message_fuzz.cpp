// Feeds arbitrary bytes to the HTTP message parser as a connection would, in random splits,
// and checks what it reports: need_more consumes nothing, nothing consumes more than it was
// given, a message never passes the cap, and the messages do not depend on how the bytes were
// split (up to the first error or the first message without a declared length, whose end
// depends on what had arrived). Complete messages also go through the XML request parser.
// The same bytes, cut into an identifier and reply keys and values, go through the XML reply
// writers: whatever they hold, the reply is one HTTP message whose body is clean UTF-8 XML
// that pugixml parses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/dict.h"
#include "base/testing/fuzz_check.h"
#include "base/text.h"
#include "base/xml.h"
#include "service/core/http_message.h"
#include "service/core/xml_framing.h"

namespace {

struct event {
  comm_http_state state;
  std::size_t consumed;  // complete only
  std::string text;      // content or error
  bool open_ended;       // a body without declared length: it depends on what had arrived
  bool operator==(const event&) const = default;
};

bool length_undeclared(const comm_http_t& m) {
  std::optional<std::string> coding = m.header("Transfer-Encoding");
  if (coding) {
    const std::size_t first = coding->find_first_not_of(" \t");
    const std::size_t last = coding->find_last_not_of(" \t");
    if (first != std::string::npos && base::iequals(coding->substr(first, last - first + 1), "chunked")) return false;
  }
  return !m.header("Content-Length");
}

// Drains every result out of `buffered`; returns false after an event that ends comparison.
bool drain(comm_http_parser& parser, std::string& buffered, std::size_t cap, std::vector<event>& events) {
  for (;;) {
    comm_http_parse_result r = parser.parse(buffered);
    FUZZ_CHECK(r.consumed <= buffered.size());
    if (r.state == comm_http_state::need_more) {
      FUZZ_CHECK(r.consumed == 0);
      return true;
    }
    FUZZ_CHECK(r.consumed > 0);
    if (r.state == comm_http_state::complete) {
      FUZZ_CHECK(r.consumed <= cap);
      FUZZ_CHECK(r.message.complete);
      FUZZ_CHECK(r.message.content.size() <= r.consumed);
      const bool open_ended = length_undeclared(r.message);
      events.push_back({r.state, r.consumed, r.message.content, open_ended});
      buffered.erase(0, r.consumed);
      if (open_ended) return false;
    } else {
      FUZZ_CHECK(!r.error.empty());
      FUZZ_CHECK(r.consumed == buffered.size());
      events.push_back({r.state, 0, r.error, false});
      buffered.clear();
      return false;
    }
  }
}

std::vector<event> run(const std::string& input, const std::vector<std::size_t>& pieces, std::size_t cap) {
  comm_http_parser parser(cap);
  std::vector<event> events;
  std::string buffered;
  std::size_t fed = 0;
  std::size_t next_piece = 0;
  while (fed < input.size()) {
    std::size_t n = pieces.empty() ? input.size() : pieces[next_piece++ % pieces.size()];
    if (n > input.size() - fed) n = input.size() - fed;
    buffered.append(input, fed, n);
    fed += n;
    if (!drain(parser, buffered, cap, events)) break;
  }
  return events;
}

void check_reply_body(const base::Buffer& out) {
  const comm_http_parse_result http = comm_http_parse(out.view());
  FUZZ_CHECK(http.state == comm_http_state::complete);
  FUZZ_CHECK(http.consumed == out.size());
  const std::string& body = http.message.content;
  FUZZ_CHECK(base::xml_text(body) == body);  // valid UTF-8, only characters XML can carry
  base::XmlDocument doc;
  FUZZ_CHECK(doc.parse(body));
  FUZZ_CHECK(doc.select("TrevalaResp/Resp").size() == 1);
}

void check_reply_writers(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string identifier = fdp.ConsumeRandomLengthString(32);
  base::Dict reply(true);
  while (fdp.remaining_bytes() > 0) {
    std::string key = fdp.ConsumeRandomLengthString(16);
    reply.set(key, fdp.ConsumeRandomLengthString(64));
  }
  base::Buffer kvs;
  comm_write_io_xml_kvs(kvs, identifier, reply);
  check_reply_body(kvs);
  // Every key but an empty one has its element, and no element name has a prefix that a
  // namespace-aware POS would find undeclared.
  std::size_t named = 0;
  for (const base::Dict::Entry& e : reply) named += e.key.empty() ? 0 : 1;
  base::XmlDocument doc;
  FUZZ_CHECK(doc.parse(comm_http_parse(kvs.view()).message.content));
  const std::vector<base::XmlNode> elements = doc.select("TrevalaResp/Resp/*");
  FUZZ_CHECK(elements.size() == named);
  for (const base::XmlNode& element : elements) FUZZ_CHECK(element.name().find(':') == std::string::npos);
  base::Buffer csv;
  comm_write_io_xml_csv(csv, identifier, std::string(reinterpret_cast<const char*>(data), size));
  check_reply_body(csv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_reply_writers(data, size);
  FuzzedDataProvider fdp(data, size);
  const std::size_t cap = fdp.ConsumeIntegralInRange<std::size_t>(16, 8192);
  std::vector<std::size_t> pieces;
  const std::size_t piece_count = fdp.ConsumeIntegralInRange<std::size_t>(1, 8);
  for (std::size_t i = 0; i < piece_count; ++i) pieces.push_back(fdp.ConsumeIntegralInRange<std::size_t>(1, 64));
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  const std::vector<event> whole = run(input, {}, cap);
  const std::vector<event> split = run(input, pieces, cap);
  // Compare up to the first message whose body had no declared length: its end, and whether
  // it fits under the cap, depend on what had arrived. Errors are compared, then end the run.
  bool open_ended = false;
  std::size_t i = 0;
  for (; i < whole.size() && i < split.size(); ++i) {
    if (whole[i].open_ended || split[i].open_ended) {
      open_ended = true;
      break;
    }
    FUZZ_CHECK(whole[i] == split[i]);
  }
  if (!open_ended) FUZZ_CHECK(whole.size() == split.size());

  comm_http_parser http(cap);
  comm_xml_request r = comm_parse_xml(http, input);
  FUZZ_CHECK(r.consumed <= input.size());
  FUZZ_CHECK((r.status == comm_xml_status::incomplete) == (r.consumed == 0));
  return 0;
}

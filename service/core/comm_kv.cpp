#include "service/core/comm_kv.h"

#include "base/text.h"

namespace {

constexpr std::string_view framing_bytes{"\x02\x1c\x03", 3};

std::string without_framing_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (framing_bytes.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// Moves a finished frame into the connection's buffer; the text may hold card data.
void append_wiped(base::Buffer& out, std::string& frame) {
  out.append(frame);
  base::secure_wipe(frame);
}

}  // namespace

comm_std_request comm_parse_std(trevala::FrameParser& parser) {
  comm_std_request r;
  const trevala::ParseEvent ev = parser.next();
  switch (ev.status) {
    case trevala::ParseStatus::incomplete:
      break;
    case trevala::ParseStatus::error:
      r.status = comm_std_status::error;
      r.error.assign(ev.error);
      r.fatal = ev.error == trevala::kErrTooLarge;
      if (r.fatal) r.identifier.assign(ev.id);
      break;
    case trevala::ParseStatus::frame:
      r.status = comm_std_status::parsed;
      r.identifier.assign(ev.id);
      if (trevala::is_ping(ev.body)) {
        r.request.set("v_action", "ping");
      } else {
        trevala::parse_kv_body(ev.body, r.request);
      }
      break;
  }
  // The request lives on in the dictionary only: its frame is wiped now, not when the POS
  // sends its next request, which may be never on a connection kept open.
  parser.wipe_consumed();
  return r;
}

void comm_write_io_std_kvs(base::Buffer& out, std::string_view identifier, const base::Dict& reply) {
  std::string frame;
  if (trevala::append_kv_frame(frame, identifier, reply).empty()) {
    append_wiped(out, frame);
    return;
  }
  base::Dict fit(reply.caseless());
  for (const base::Dict::Entry& e : reply) {
    if (trevala::check_kv_pair(e.key, e.value).empty()) fit.set(e.key, e.value);
  }
  const std::string id = without_framing_bytes(identifier);
  if (trevala::append_kv_frame(frame, id, fit).empty()) append_wiped(out, frame);
}

void comm_write_io_std_csv(base::Buffer& out, std::string_view identifier, std::string_view csv) {
  std::string frame;
  if (trevala::append_raw_frame(frame, identifier, csv).empty()) {
    append_wiped(out, frame);
    return;
  }
  // Refused for a framing byte, or for an "=" in its first line, which the reply keeps as it is.
  frame.push_back(trevala::kStx);
  frame.append(without_framing_bytes(identifier));
  frame.push_back(trevala::kFs);
  std::string body = without_framing_bytes(csv);
  frame.append(body);
  base::secure_wipe(body);
  frame.push_back(trevala::kEtx);
  append_wiped(out, frame);
}

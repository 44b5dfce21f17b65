#include "libtrevala/kv_codec.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace trevala {

namespace {

// A set of bytes as a 256-entry table: one load per byte scanned, where find_first_of calls
// memchr over the set for every byte of the text.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  bool any_in(std::string_view s) const {
    for (char c : s) {
      if (in_[static_cast<unsigned char>(c)]) return true;
    }
    return false;
  }

 private:
  bool in_[256] = {};
};

constexpr ByteSet kFramingBytes{std::string_view("\x02\x1c\x03", 3)};
constexpr ByteSet kKeyForbidden{std::string_view("\x02\x1c\x03=\r\n", 6)};
constexpr ByteSet kQuoted{std::string_view("\"\r\n", 3)};

bool is_eol(char c) { return c == '\r' || c == '\n'; }

bool has_framing_byte(std::string_view s) { return kFramingBytes.any_in(s); }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The first line that is not empty, without its line end.
std::string_view first_line(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_eol(body[start])) ++start;
  std::size_t end = start;
  while (end < body.size() && !is_eol(body[end])) ++end;
  return body.substr(start, end - start);
}

// Error texts name the key, with control bytes shown as '?' so the text stays one line.
std::string shown(std::string_view key) {
  std::string s(key);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return s;
}

std::string check_key(std::string_view key) {
  if (key.empty()) return "Empty key";
  if (kKeyForbidden.any_in(key) || key.front() == ' ' || key.back() == ' ') {
    return "Invalid key \"" + shown(key) + "\"";
  }
  return {};
}

bool needs_quotes(std::string_view value) {
  return kQuoted.any_in(value) || (!value.empty() && (value.front() == ' ' || value.back() == ' '));
}

// A frame is never left to grow on its own: a block that std::string gives up while growing is
// freed as it is, with the frame so far (passwords, card data) in it. When a larger block is
// needed, the bytes move to it and the old one is wiped.
void reserve_wiped(std::string& out, std::size_t more) {
  const std::size_t need = out.size() + more;
  if (need <= out.capacity()) return;
  std::string bigger;
  bigger.reserve(need);
  bigger.append(out);
  base::secure_wipe(out);
  out.swap(bigger);
}

// Appends to a frame being built; a frame that outgrows its reservation (doubled quotes) at
// least doubles.
void put(std::string& out, std::string_view bytes) {
  if (out.capacity() - out.size() < bytes.size()) reserve_wiped(out, std::max(bytes.size(), out.size()));
  out.append(bytes);
}
void put(std::string& out, char c) { put(out, std::string_view(&c, 1)); }

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    put(out, value);
    return;
  }
  put(out, '"');
  for (char c : value) {
    if (c == '"') put(out, '"');
    put(out, c);
  }
  put(out, '"');
}

}  // namespace

// --- FrameParser ---------------------------------------------------------------------------

void FrameParser::feed(std::string_view bytes) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (skipping_) {
    // The tail of an oversized frame is never buffered: drop up to its ETX, or up to an STX
    // that starts the next frame.
    const std::size_t end = bytes.find_first_of(std::string_view("\x02\x03", 2));
    if (end == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(bytes[end] == kEtx ? end + 1 : end);
  }
  buf_.append(bytes);
}

void FrameParser::reset() {
  wipe(buf_);
  pos_ = 0;
  scanned_ = 0;
  skipping_ = false;
}

ParseEvent FrameParser::error(std::string_view text, std::size_t dropped, std::string_view id) {
  ParseEvent ev;
  ev.status = ParseStatus::error;
  ev.error = text;
  ev.dropped = dropped;
  ev.id = id;
  return ev;
}

ParseEvent FrameParser::next() {
  const std::size_t size = buf_.size();
  if (pos_ >= size) return {};
  const char* data = buf_.data();

  if (data[pos_] != kStx) {
    std::size_t n = 1;
    if (options_.skip_garbage_runs) {
      const void* stx = std::memchr(data + pos_, kStx, size - pos_);
      n = (stx ? static_cast<const char*>(stx) : data + size) - (data + pos_);
    }
    pos_ += n;
    return error(kErrMissingStx, n);
  }

  // Find the frame's ETX, and any STX before it, past what earlier calls already scanned.
  const std::size_t from = pos_ + 1 + scanned_;
  const void* etx_p = std::memchr(data + from, kEtx, size - from);
  const std::size_t etx = etx_p ? static_cast<std::size_t>(static_cast<const char*>(etx_p) - data) : size;
  const void* stx_p = std::memchr(data + from, kStx, etx - from);
  if (stx_p) {
    const std::size_t stx = static_cast<std::size_t>(static_cast<const char*>(stx_p) - data);
    const std::size_t n = stx - pos_;
    pos_ = stx;
    scanned_ = 0;
    return error(kErrMissingEtx, n);
  }

  // The identifier of the frame starting at `begin`, when its FS lies before `end`.
  auto id_before = [&](std::size_t begin, std::size_t end) -> std::string_view {
    const void* fs = std::memchr(data + begin + 1, kFs, end - begin - 1);
    if (!fs) return {};
    return {data + begin + 1, static_cast<std::size_t>(static_cast<const char*>(fs) - (data + begin + 1))};
  };

  if (etx == size) {
    scanned_ = size - pos_ - 1;
    if (size - pos_ < options_.max_frame) return {};
    // Its ETX can only come later, so the frame is over the limit already.
    const std::size_t begin = pos_;
    pos_ = size;
    scanned_ = 0;
    skipping_ = true;
    return error(kErrTooLarge, size - begin, id_before(begin, size));
  }

  const std::size_t begin = pos_;
  const std::size_t length = etx - begin + 1;
  pos_ = etx + 1;
  scanned_ = 0;
  if (length > options_.max_frame) return error(kErrTooLarge, length, id_before(begin, etx));

  const std::string_view id = id_before(begin, etx);
  if (id.empty()) return error(kErrMissingFs, length);
  ParseEvent ev;
  ev.status = ParseStatus::frame;
  ev.id = id;
  const std::size_t body_start = begin + 1 + id.size() + 1;
  ev.body = std::string_view(data + body_start, etx - body_start);
  return ev;
}

// --- Bodies --------------------------------------------------------------------------------

BodyKind body_kind(std::string_view body) {
  const std::string_view line = first_line(body);
  if (line.empty() || line.find('=') != std::string_view::npos) return BodyKind::kv;
  return BodyKind::raw;
}

bool is_ping(std::string_view body) { return base::iequals(body, "PING"); }

void parse_kv_body(std::string_view body, base::Dict& out) {
  const std::size_t n = body.size();
  SecureString unquoted;  // a quoted value with doubled quotes, collapsed
  std::size_t i = 0;
  while (i < n) {
    if (is_eol(body[i])) {
      ++i;
      continue;
    }
    const std::size_t line = i;
    while (i < n && body[i] != '=' && !is_eol(body[i])) ++i;
    if (i == n || body[i] != '=') continue;  // no "=": the line is skipped
    const std::string_view key = trim_spaces(body.substr(line, i - line));
    ++i;

    std::size_t q = i;
    while (q < n && (body[q] == ' ' || body[q] == '\t')) ++q;
    std::string_view value;
    if (q < n && body[q] == '"') {
      const std::size_t start = q + 1;
      bool doubled = false;
      std::size_t end = start;
      for (; end < n; ++end) {
        if (body[end] != '"') continue;
        if (end + 1 < n && body[end + 1] == '"') {
          doubled = true;
          ++end;
          continue;
        }
        break;
      }
      value = body.substr(start, end - start);
      if (doubled) {
        unquoted.clear();
        for (std::size_t k = 0; k < value.size(); ++k) {
          unquoted.push_back(value[k]);
          if (value[k] == '"') ++k;  // the second of a pair
        }
        value = std::string_view(unquoted.data(), unquoted.size());
      }
      i = end;
      while (i < n && !is_eol(body[i])) ++i;  // bytes after the closing quote are ignored
    } else {
      const std::size_t start = i;
      while (i < n && !is_eol(body[i])) ++i;
      value = trim_spaces(body.substr(start, i - start));
    }
    if (!key.empty()) out.set(key, value);
  }
  wipe(unquoted);
}

// --- Writing -------------------------------------------------------------------------------

std::string append_kv_frame(std::string& out, std::string_view id, const base::Dict& body) {
  if (has_framing_byte(id)) return "Identifier holds a framing byte";
  std::size_t size = id.size() + 3;
  for (const auto& e : body) {
    if (auto err = check_kv_pair(e.key, e.value); !err.empty()) return err;
    size += e.key.size() + e.value.size() + 5;  // room for "=", CR LF and a pair of quotes
  }
  reserve_wiped(out, size);
  put(out, kStx);
  put(out, id);
  put(out, kFs);
  for (const auto& e : body) {
    put(out, e.key);
    put(out, '=');
    append_value(out, e.value);
    put(out, "\r\n");
  }
  put(out, kEtx);
  return {};
}

std::string check_kv_pair(std::string_view key, std::string_view value) {
  if (auto err = check_key(key); !err.empty()) return err;
  if (has_framing_byte(value)) return "Value of \"" + shown(key) + "\" holds a framing byte";
  return {};
}

std::string append_raw_frame(std::string& out, std::string_view id, std::string_view body) {
  if (has_framing_byte(id)) return "Identifier holds a framing byte";
  if (has_framing_byte(body)) return "Raw body holds a framing byte";
  if (first_line(body).find('=') != std::string_view::npos) return "Raw body's first line holds \"=\"";
  reserve_wiped(out, id.size() + body.size() + 3);
  out.push_back(kStx);
  out.append(id);
  out.push_back(kFs);
  out.append(body);
  out.push_back(kEtx);
  return {};
}

// --- Responses -----------------------------------------------------------------------------

Response::~Response() { base::secure_wipe(raw); }

Response decode_response(std::string_view body) {
  Response r;
  r.kind = body_kind(body);
  if (r.kind == BodyKind::raw) {
    r.raw.assign(body);
  } else {
    parse_kv_body(body, r.values);
  }
  return r;
}

std::string wire_id(std::uint64_t n) { return std::to_string(n); }

}  // namespace trevala

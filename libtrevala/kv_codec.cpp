#include "libtrevala/kv_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <string.h>  // explicit_bzero

#include "base/text.h"

namespace trevala {

namespace {

// What a byte means to the writer, one table load per byte scanned (find_first_of would call
// memchr over a set for every byte of the text).
enum ByteClass : unsigned char {
  kFraming = 1,    // STX, FS, ETX: never inside a frame
  kNotInKey = 2,   // "=", CR, LF (and the framing bytes)
  kNeedsQuote = 4  // '"', CR, LF: the value is written quoted
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (char c : {kStx, kFs, kEtx}) table[static_cast<unsigned char>(c)] = kFraming | kNotInKey;
  table['='] = kNotInKey;
  table['\r'] = kNotInKey | kNeedsQuote;
  table['\n'] = kNotInKey | kNeedsQuote;
  table['"'] = kNeedsQuote;
  return table;
}();

// The classes of all bytes of s, or-ed.
unsigned classify(std::string_view s) {
  unsigned classes = 0;
  for (char c : s) classes |= kByteClass[static_cast<unsigned char>(c)];
  return classes;
}

bool is_eol(char c) { return c == '\r' || c == '\n'; }

bool has_framing_byte(std::string_view s) { return (classify(s) & kFraming) != 0; }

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
  if ((classify(key) & kNotInKey) != 0 || key.front() == ' ' || key.back() == ' ') {
    return "Invalid key \"" + shown(key) + "\"";
  }
  return {};
}

// Whether a value of these byte classes is written quoted.
bool needs_quotes(std::string_view value, unsigned classes) {
  return (classes & kNeedsQuote) != 0 || (!value.empty() && (value.front() == ' ' || value.back() == ' '));
}

// The error of a value of these byte classes, or empty.
std::string check_value(std::string_view key, unsigned classes) {
  if ((classes & kFraming) != 0) return "Value of \"" + shown(key) + "\" holds a framing byte";
  return {};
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

char* put(char* at, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());  // an empty view may hold no pointer
  return at + bytes.size();
}

}  // namespace

// --- FrameParser ---------------------------------------------------------------------------

void FrameParser::wipe_consumed() {
  if (pos_ == 0) return;
  const std::size_t size = buf_.size();
  if (pos_ >= size) {
    // The block goes back; the wiping allocator clears it as it is freed.
    SecureString().swap(buf_);
  } else {
    // The bytes still to come move to the front; everything behind them is cleared, the
    // consumed bytes and the old places of the moved ones.
    const std::size_t rest = size - pos_;
    std::memmove(buf_.data(), buf_.data() + pos_, rest);
    explicit_bzero(buf_.data() + rest, size - rest);
    buf_.resize(rest);
  }
  pos_ = 0;
  cleared_ = 0;
}

void FrameParser::feed(std::string_view bytes) {
  wipe_consumed();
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
  cleared_ = 0;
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

void FrameParser::clear_consumed() {
  if (pos_ <= cleared_) return;
  explicit_bzero(buf_.data() + cleared_, pos_ - cleared_);
  cleared_ = pos_;
}

ParseEvent FrameParser::next() {
  // Cleared in place: moving what is left to the front waits for the next feed(), so a read
  // holding many frames is not moved once per frame.
  clear_consumed();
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

namespace {

// append_kv_frame, with the check of each pair left out when `checked` (the caller has made it).
std::string write_kv_frame(std::string& out, std::string_view id, const base::Dict& body, bool checked) {
  if (has_framing_byte(id)) return "Identifier holds a framing byte";
  // First every pair is checked and the exact size counted, so that the frame is written into
  // one block of its own size.
  std::size_t size = id.size() + 3;
  for (const auto& e : body) {
    if (!checked) {
      if (auto err = check_key(e.key); !err.empty()) return err;
    }
    const unsigned classes = classify(e.value);
    if (!checked) {
      if (auto err = check_value(e.key, classes); !err.empty()) return err;
    }
    size += e.key.size() + e.value.size() + 3;  // "=", CR LF
    if (needs_quotes(e.value, classes)) {
      size += 2 + static_cast<std::size_t>(std::count(e.value.begin(), e.value.end(), '"'));
    }
  }
  reserve_wiped(out, size);
  const std::size_t start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  *at++ = kStx;
  at = put(at, id);
  *at++ = kFs;
  for (const auto& e : body) {
    at = put(at, e.key);
    *at++ = '=';
    const std::string_view value = e.value;
    if (!needs_quotes(value, classify(value))) {
      at = put(at, value);
    } else {
      *at++ = '"';
      for (char c : value) {
        if (c == '"') *at++ = '"';
        *at++ = c;
      }
      *at++ = '"';
    }
    *at++ = '\r';
    *at++ = '\n';
  }
  *at = kEtx;
  return {};
}

}  // namespace

std::string append_kv_frame(std::string& out, std::string_view id, const base::Dict& body) {
  return write_kv_frame(out, id, body, false);
}

std::string append_checked_kv_frame(std::string& out, std::string_view id, const base::Dict& body) {
  return write_kv_frame(out, id, body, true);
}

std::string check_kv_pair(std::string_view key, std::string_view value) {
  if (auto err = check_key(key); !err.empty()) return err;
  return check_value(key, classify(value));
}

bool kv_pair_travels(std::string_view key, std::string_view value) {
  return !key.empty() && (classify(key) & kNotInKey) == 0 && key.front() != ' ' && key.back() != ' ' &&
         (classify(value) & kFraming) == 0;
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

/*
 * Parses HTTP/1.0 and 1.1 messages (GET or POST requests, or responses) out of a buffer that grows
 * between calls, and builds responses. comm_http_parser is a state machine: the blank phase skips
 * separators, head takes lines until an empty one, then start_body picks chunked, a declared
 * length, or the rest of the buffer. Offsets into the buffer persist across calls, so each call
 * must pass the earlier bytes unchanged with new ones appended. After a complete or error result
 * the parser resets to offset 0, so the caller must erase the consumed bytes first. comm_http_t
 * wipes its content on destruction and assignment.
 */
#include "service/core/http_message.h"

#include <utility>

#include "base/text.h"

namespace {

// Generated responses name the service's HTTP layer in a "Server" header.
constexpr std::string_view server_header = "Server: KHTTP v1.1.0\r\n";

// The texts a POS gets when its HTTP message is refused.
constexpr std::string_view text_bad_version = "unsupported HTTP version";
constexpr std::string_view text_bad_request_line = "invalid HTTP request line";
constexpr std::string_view text_bad_status_line = "invalid HTTP status line";
constexpr std::string_view text_bad_length = "invalid content length";
constexpr std::string_view text_bad_chunk_size = "invalid chunk size";
constexpr std::string_view text_bad_chunk_data = "invalid chunk data";

// Example: max 8192 gives "message too large (more than 8192 bytes)".
std::string text_too_large(std::size_t max) {
  return "message too large (more than " + std::to_string(max) + " bytes)";
}

// Example: ("need more bytes", 10, 4) gives "need more bytes, expecting 10 have 4".
std::string text_expecting(std::string_view what, std::size_t expecting, std::size_t have) {
  return std::string(what) + ", expecting " + std::to_string(expecting) + " have " + std::to_string(have);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Trims only spaces and tabs; a CR is kept.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::iequals(s.substr(0, prefix.size()), prefix);
}

// Case-insensitive search, trying each start offset in turn; an empty needle matches at 0.
std::size_t ifind(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (base::iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Refuses text that would split a generated head into extra lines.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A decimal number with an optional sign and blanks around it. Digits past `limit` saturate
// there, so a huge value cannot overflow; callers compare against their own maximum.
struct decimal {
  bool ok = false;
  bool negative = false;
  std::uint64_t value = 0;
};

// Example: " -12 " gives ok, negative, 12; "+" or "" gives ok false; "1 2" fails on the inner
// blank.
decimal parse_decimal(std::string_view text, std::uint64_t limit) {
  decimal d;
  text = trim_blanks(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    d.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return d;
  for (char c : text) {
    if (c < '0' || c > '9') return d;
    // Once value passes limit it stops growing, so the result stays between limit+1 and limit*10+9
    // and callers test for more than their maximum.
    d.value = d.value > limit ? d.value : d.value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  d.ok = true;
  // So "-0" reads as plain 0.
  if (d.value == 0) d.negative = false;
  return d;
}

// A chunk size line: hexadecimal digits, anything from ";" on ignored. None when invalid.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line, std::uint64_t limit) {
  // Example: "1A;ext" keeps "1A", then 1 and 1*16+10 give 26.
  line = trim_blanks(line.substr(0, line.find(';')));
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Saturates like parse_decimal; the caller's size check refuses the result.
    value = value > limit ? value : value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Takes the line that ends at `lf` and begins at `start`, without its CR.
std::string_view line_at(std::string_view buffered, std::size_t start, std::size_t lf) {
  // lf must be at or after start.
  std::string_view line = buffered.substr(start, lf - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// ---- comm_http_t ----------------------------------------------------------------------------

comm_http_t::~comm_http_t() { base::secure_wipe(content); }

// Goes through a copy and the move assignment, so the old content is wiped there.
comm_http_t& comm_http_t::operator=(const comm_http_t& other) {
  if (this != &other) {
    comm_http_t copy(other);
    *this = std::move(copy);
  }
  return *this;
}

comm_http_t& comm_http_t::operator=(comm_http_t&& other) noexcept {
  if (this != &other) {
    // Wiped before being replaced, so the old text is not left in the freed buffer.
    base::secure_wipe(content);
    version = other.version;
    is_request = other.is_request;
    method = std::move(other.method);
    path = std::move(other.path);
    status_code = other.status_code;
    reason = std::move(other.reason);
    headers = std::move(other.headers);
    content = std::move(other.content);
    head_length = other.head_length;
    complete = other.complete;
  }
  return *this;
}

// With replace, every header of that name, in any case, goes and the new one is appended at the
// end.
bool comm_http_t::set_header(std::string_view name, std::string_view value, bool replace) {
  if (name.empty() || has_line_break(name) || has_line_break(value)) return false;
  if (replace) {
    std::erase_if(headers, [&](const comm_http_header& h) { return base::iequals(h.name, name); });
  }
  headers.push_back({std::string(name), std::string(value)});
  return true;
}

std::optional<std::string> comm_http_t::header(std::string_view name, std::size_t index) const {
  for (const comm_http_header& h : headers) {
    // index counts only matching headers: index 1 gives the second "Content-Length".
    if (base::iequals(h.name, name) && index-- == 0) return h.value;
  }
  return std::nullopt;
}

// Absent or invalid text gives 0, so 0 cannot be told apart from a real zero.
std::int32_t comm_http_t::header_int(std::string_view name, std::size_t index) const {
  std::optional<std::string> text = header(name, index);
  if (!text) return 0;
  constexpr std::uint64_t int32_limit = 2147483648u;
  decimal d = parse_decimal(*text, int32_limit);
  // Example: "2147483648" equals the limit and is not negative, so gives 0; "-2147483648" passes.
  if (!d.ok || d.value > int32_limit || (!d.negative && d.value == int32_limit)) return 0;
  // Negating in 64 bits keeps -2147483648 from overflowing.
  return d.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(d.value))
                    : static_cast<std::int32_t>(d.value);
}

// Keeps Content-Length in step: 5 bytes give "Content-Length: 5".
void comm_http_t::set_content(std::string_view bytes) {
  base::secure_wipe(content);
  content.assign(bytes);
  set_header("Content-Length", std::to_string(content.size()), true);
}

bool comm_http_t::set_resp_code(int code, std::string_view reason_text) {
  // A reason is required because gen_resp returns none without one.
  if (code < 0 || reason_text.empty() || has_line_break(reason_text)) return false;
  status_code = code;
  reason.assign(reason_text);
  return true;
}

bool comm_http_t::set_version(int v) {
  if (v != 0 && v != 1) return false;
  version = v;
  return true;
}

// Content-Length appears only if set_content or a caller added it; Content-Type defaults to
// text/plain.
std::optional<std::string> comm_http_t::gen_resp() {
  if (reason.empty()) return std::nullopt;
  std::string out = "HTTP/";
  out += version == 1 ? "1.1" : "1.0";
  out += ' ';
  out += std::to_string(status_code);
  out += ' ';
  out += reason;
  out += "\r\n";
  out += server_header;
  for (const comm_http_header& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (!header("Content-Type")) out += "Content-Type: text/plain\r\n";
  out += "\r\n";
  // Marks where content starts in the output.
  head_length = out.size();
  out += content;
  return out;
}

// ---- comm_http_parser -----------------------------------------------------------------------

void comm_http_parser::reset() {
  // Every offset returns to 0, so the next parse starts at the buffer's first byte.
  phase_ = phase::blank;
  seen_ = 0;
  start_ = 0;
  line_start_ = 0;
  scan_ = 0;
  head_lines_ = 0;
  body_at_ = 0;
  body_length_ = 0;
  error_.clear();
  msg_ = comm_http_t();
}

comm_http_parse_result comm_http_parser::fail(std::string_view buffered, std::string text) {
  comm_http_parse_result r;
  r.state = comm_http_state::error;
  // The whole buffer counts as consumed: the caller drops it all and parsing starts over.
  r.consumed = buffered.size();
  r.error = std::move(text);
  reset();
  return r;
}

comm_http_parse_result comm_http_parser::finish(std::size_t end, std::string detail) {
  comm_http_parse_result r;
  r.state = comm_http_state::complete;
  r.consumed = end;
  r.detail = std::move(detail);
  // msg_ is moved out, then reset gives a fresh message.
  msg_.complete = true;
  r.message = std::move(msg_);
  reset();
  return r;
}

bool comm_http_parser::take_first_line(std::string_view line) {
  // The version may stand anywhere in the line, in any case.
  if (ifind(line, "HTTP/1.1") != std::string_view::npos) {
    msg_.version = 1;
  } else if (ifind(line, "HTTP/1.0") != std::string_view::npos) {
    msg_.version = 0;
  } else {
    error_ = text_bad_version;
    return false;
  }

  for (std::string_view method : {"GET", "POST"}) {
    if (!istarts_with(line, method)) continue;
    std::string_view rest = line.substr(method.size());
    std::size_t end = ifind(rest, " HTTP");
    if (end == std::string_view::npos) {
      error_ = text_bad_request_line;
      return false;
    }
    msg_.is_request = true;
    msg_.method.assign(line.substr(0, method.size()));
    // Example: "POST /x HTTP/1.1" leaves rest " /x HTTP/1.1", end 3, path "/x".
    msg_.path.assign(trim_blanks(rest.substr(0, end)));
    return true;
  }

  // A status line: "HTTP/1.1 200 OK", the code after the version and a blank.
  int code = 0;
  // Reads up to three digits after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
  for (std::size_t i = 9; i < 12 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    code = code * 10 + (line[i] - '0');
  }
  if (code == 0) {
    error_ = text_bad_status_line;
    return false;
  }
  msg_.status_code = code;
  // "HTTP/1.1 200 OK" gives reason "OK".
  if (line.size() > 13) msg_.reason.assign(line.substr(13));
  return true;
}

bool comm_http_parser::take_head_line(std::string_view line) {
  // The first line is the start line; later ones are headers.
  if (head_lines_++ == 0) return take_first_line(line);
  // The caller passes only non-empty lines, so front() is valid.
  if (is_blank(line.front())) {
    // A folded line continues the value of the header before it.
    if (!msg_.headers.empty()) {
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
      msg_.headers.back().value.append(line);
    }
    return true;
  }
  std::size_t colon = line.find(':');
  // A line without a colon is skipped; the value keeps trailing blanks.
  if (colon == std::string_view::npos) return true;
  std::string_view name = trim_blanks(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  if (!name.empty()) msg_.headers.push_back({std::string(name), std::string(value)});
  return true;
}

bool comm_http_parser::start_body(std::size_t head_end) {
  // Measured from start_, after the separators skipped ahead of the message.
  msg_.head_length = head_end - start_;
  line_start_ = scan_ = body_at_ = head_end;

  if (!msg_.is_request && msg_.status_code == 100) {
    // An interim "100 Continue" has no body: the message we want follows it.
    start_ = head_end;
    head_lines_ = 0;
    msg_ = comm_http_t();
    phase_ = phase::blank;
    return true;
  }

  std::optional<std::string> coding = msg_.header("Transfer-Encoding");
  // Only a whole value of "chunked" counts; "gzip, chunked" falls through to Content-Length.
  if (coding && base::iequals(trim_blanks(*coding), "chunked")) {
    // Chunked wins over any Content-Length, as in HTTP/1.1.
    phase_ = phase::chunk_size;
    return true;
  }

  // Several Content-Length headers must agree, or the body's end would be a guess.
  std::optional<std::uint64_t> length;
  for (const comm_http_header& h : msg_.headers) {
    if (!base::iequals(h.name, "Content-Length")) continue;
    decimal d = parse_decimal(h.value, max_message_);
    if (!d.ok || d.negative || (length && *length != d.value)) {
      error_ = text_bad_length;
      return false;
    }
    length = d.value;
  }
  // Refused before any body byte arrives when head plus declared length passes the cap.
  if (length && too_large(head_end + *length)) {
    error_ = text_too_large(max_message_);
    return false;
  }
  phase_ = phase::body;
  // Without a length the sentinel selects the rest-of-buffer body.
  body_length_ = length ? static_cast<std::size_t>(*length) : rest_of_buffer;
  return true;
}

comm_http_parse_result comm_http_parser::parse(std::string_view buffered) {
  // A shorter buffer can only be a new one; a rewritten buffer of equal or greater size goes
  // undetected.
  if (buffered.size() < seen_) reset();
  seen_ = buffered.size();

  for (;;) {
    switch (phase_) {
      case phase::blank: {
        std::size_t i = start_;
        while (i < buffered.size() && (buffered[i] == '\r' || buffered[i] == '\n' || buffered[i] == ' ')) ++i;
        start_ = i;
        if (too_large(i)) return fail(buffered, text_too_large(max_message_));
        // All separators so far: start_ keeps the position for the next call.
        if (i == buffered.size()) return {};
        line_start_ = scan_ = i;
        phase_ = phase::head;
        break;
      }

      case phase::head:
      case phase::chunk_size:
      case phase::trailer: {
        // Resumes at scan_ so bytes already searched are not searched again.
        std::size_t lf = buffered.find('\n', scan_);
        if (lf == std::string_view::npos) {
          scan_ = buffered.size();
          // A line that never ends still runs into the cap.
          if (too_large(buffered.size())) return fail(buffered, text_too_large(max_message_));
          return {};
        }
        std::string_view line = line_at(buffered, line_start_, lf);
        line_start_ = scan_ = lf + 1;
        if (too_large(line_start_)) return fail(buffered, text_too_large(max_message_));

        if (phase_ == phase::head) {
          // An empty line ends the head only after the start line was taken.
          if (line.empty() && head_lines_ > 0) {
            if (!start_body(line_start_)) return fail(buffered, error_);
          } else if (line.empty() || !take_head_line(line)) {
            return fail(buffered, error_.empty() ? std::string(text_bad_version) : error_);
          }
        } else if (phase_ == phase::chunk_size) {
          std::optional<std::uint64_t> size = parse_chunk_size(line, max_message_);
          if (!size) return fail(buffered, std::string(text_bad_chunk_size));
          // A zero-size chunk ends the data; trailer lines are read until an empty one.
          if (*size == 0) {
            phase_ = phase::trailer;
          } else {
            // Checked per chunk, so the whole message stays under the cap.
            if (too_large(line_start_ + *size)) return fail(buffered, text_too_large(max_message_));
            body_at_ = line_start_;
            body_length_ = static_cast<std::size_t>(*size);
            phase_ = phase::chunk_data;
          }
        } else if (line.empty()) {
          // The empty line after the last chunk and its (unused) trailer fields.
          return finish(line_start_);
        }
        break;
      }

      case phase::chunk_data: {
        const std::size_t end = body_at_ + body_length_;
        std::size_t next;
        // Needs the byte after the data; LF alone or CRLF ends a chunk.
        if (buffered.size() <= end) return {};
        if (buffered[end] == '\n') {
          next = end + 1;
        } else if (buffered[end] == '\r') {
          if (buffered.size() <= end + 1) return {};
          if (buffered[end + 1] != '\n') return fail(buffered, std::string(text_bad_chunk_data));
          next = end + 2;
        } else {
          return fail(buffered, std::string(text_bad_chunk_data));
        }
        // Appended only once its terminator is seen, so a repeated call never appends a chunk
        // twice.
        msg_.content.append(buffered.substr(body_at_, body_length_));
        line_start_ = scan_ = next;
        phase_ = phase::chunk_size;
        break;
      }

      case phase::body: {
        const std::size_t have = buffered.size() - body_at_;
        if (body_length_ == rest_of_buffer) {
          // Without a length the body is whatever has arrived with the head.
          if (too_large(buffered.size())) return fail(buffered, text_too_large(max_message_));
          msg_.content.assign(buffered.substr(body_at_));
          return finish(buffered.size());
        }
        // Example: length 10 with 4 bytes gives detail "need more bytes, expecting 10 have 4".
        if (have < body_length_) {
          comm_http_parse_result r;
          r.detail = text_expecting("need more bytes", body_length_, have);
          return r;
        }
        msg_.content.assign(buffered.substr(body_at_, body_length_));
        // Extra bytes stay in the buffer for the next message; the detail notes them.
        return finish(body_at_ + body_length_,
                      have > body_length_ ? text_expecting("more bytes in buffer", body_length_, have) : "");
      }
    }
  }
}

// One call on a complete text: a message still short of bytes gives a wait result.
comm_http_parse_result comm_http_parse(std::string_view text, std::size_t max_message) {
  comm_http_parser parser(max_message);
  return parser.parse(text);
}

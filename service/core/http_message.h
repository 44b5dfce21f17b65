// The service's small HTTP/1.x message object and its incremental parser, used by the XML
// framing of the POS side (service/core/xml_framing.h).
//
// comm_http_t is one message, request or response: it parses from the wire and generates a
// response. comm_http_parser cuts one message at a time out of a connection's buffered bytes
// and tells the caller how many of them the message took, so that bytes following a message
// stay for the next one.
//
// Message bodies may hold card data: every body a message frees is wiped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A message that is not complete within this many bytes (head and body as sent) is refused,
// so that a connection cannot make the service hold an ever-growing request.
inline constexpr std::size_t comm_http_max_message = 1u << 20;

struct comm_http_header {
  std::string name;
  std::string value;
};

class comm_http_t {
public:
  comm_http_t() = default;
  comm_http_t(const comm_http_t&) = default;
  comm_http_t(comm_http_t&& other) noexcept = default;
  comm_http_t& operator=(const comm_http_t& other);
  comm_http_t& operator=(comm_http_t&& other) noexcept;
  ~comm_http_t();

  // comm_http_set_header: appends a header; with `replace` every header of that name (any
  // case) goes first. An empty name, or a CR or LF in the name or value (which would end the
  // line early on the wire), is refused with false.
  bool set_header(std::string_view name, std::string_view value, bool replace);
  // comm_http_get_header_str: the index-th header of that name (any case), none when absent.
  std::optional<std::string> header(std::string_view name, std::size_t index = 0) const;
  // comm_http_get_header_int: the same read as a signed 32-bit decimal number; 0 when absent,
  // not a number, or out of range.
  std::int32_t header_int(std::string_view name, std::size_t index = 0) const;

  // comm_http_set_content: copies the body and sets Content-Length (replacing any).
  void set_content(std::string_view bytes);
  // comm_http_set_resp_code: refuses a negative code or an empty reason with false.
  bool set_resp_code(int code, std::string_view reason);
  // comm_http_set_version: 1 for HTTP/1.1, 0 for HTTP/1.0; anything else is refused.
  bool set_version(int version);

  // comm_http_gen_resp: status line, "Server", the headers in order, "Content-Type:
  // text/plain" when no content type is set, an empty line and the body. None without a
  // reason text. Sets head_length.
  std::optional<std::string> gen_resp();
  // comm_http_get_resp_len: head length (as last generated) plus body length.
  std::size_t resp_len() const { return head_length + content.size(); }

  int version = 1;          // 1 HTTP/1.1, 0 HTTP/1.0
  bool is_request = false;  // a GET or POST request line rather than a status line
  std::string method;       // "GET" or "POST" as sent (requests)
  std::string path;         // requests
  int status_code = 0;      // responses
  std::string reason;       // responses
  std::vector<comm_http_header> headers;
  std::string content;
  std::size_t head_length = 0;  // status line and headers: as parsed, or as last generated
  bool complete = false;        // the body has been taken in full
};

// What one look at the buffered bytes found.
enum class comm_http_state {
  need_more,  // not a whole message yet; nothing consumed
  complete,   // `message` is whole; it took the first `consumed` bytes
  error,      // the bytes are not a message we take; all of them are consumed
};

struct comm_http_parse_result {
  comm_http_state state = comm_http_state::need_more;
  // Bytes to drop from the front of the buffer: the message (with any blank bytes before it
  // and any "100 Continue" responses it followed), or, on error, everything looked at.
  std::size_t consumed = 0;
  comm_http_t message;  // complete only
  std::string error;    // error only: the text the POS gets
  // A note for the log: "need more bytes, expecting N have M", or "more bytes in buffer,
  // expecting N have M" when a complete message was followed by more bytes (they are kept).
  std::string detail;
};

// comm_http_parse, incremental. Each call looks at everything buffered and not yet consumed;
// between calls the caller only appends to that buffer, until a result other than need_more,
// after which it drops `consumed` bytes from the front and the next call starts a new message.
// Work done on earlier calls is kept, so a message arriving a byte at a time costs time in
// proportion to its length. A call with fewer bytes than the one before starts afresh.
//
// The message, in order:
//  - CR, LF and spaces before it are skipped;
//  - the first line must name "HTTP/1.1" or "HTTP/1.0" (any case); one beginning with GET or
//    POST (any case) is a request whose path runs up to " HTTP", any other is a status line
//    whose three-digit code follows the first nine characters and whose reason starts at the
//    fourteenth; a first line that fails this is an error as soon as it is complete;
//  - "name: value" header lines, a line starting with a space or tab continuing the previous
//    value, other lines ignored, up to an empty line (CR before LF is dropped);
//  - a response with status 100 has no body and is skipped;
//  - the body: "Transfer-Encoding: chunked" decodes chunks (hexadecimal size, ";" and what
//    follows ignored, then that many bytes and a line end) up to a chunk of size 0 and the
//    empty line that ends its trailer; else Content-Length bytes (negative or not a number is
//    an error, 0 an empty body); else, without Content-Length, every byte already after the
//    head;
//  - a message (with the blank bytes before it) longer than max_message is an error, found as
//    soon as its declared length or its buffered bytes pass the cap.
class comm_http_parser {
public:
  explicit comm_http_parser(std::size_t max_message = comm_http_max_message) : max_message_(max_message) {}

  comm_http_parse_result parse(std::string_view buffered);
  void reset();

private:
  enum class phase { blank, head, body, chunk_size, chunk_data, trailer };
  // body_length_ when there is no Content-Length: the body is whatever follows the head.
  static constexpr std::size_t rest_of_buffer = static_cast<std::size_t>(-1);

  comm_http_parse_result fail(std::string_view buffered, std::string text);
  comm_http_parse_result finish(std::size_t end, std::string detail = {});
  bool take_first_line(std::string_view line);
  // Takes one non-empty head line; false when it makes the message invalid (error_ set).
  bool take_head_line(std::string_view line);
  // The head is complete: chooses how the body is framed; false on error (error_ set).
  bool start_body(std::size_t head_end);
  // Offsets count from the front of the buffer, so the cap covers blank bytes before the
  // message and skipped interim responses too.
  bool too_large(std::size_t end) const { return end > max_message_; }

  std::size_t max_message_;
  phase phase_ = phase::blank;
  std::size_t seen_ = 0;         // buffered size at the last call
  std::size_t start_ = 0;        // where the current message begins
  std::size_t line_start_ = 0;   // next line (head, chunk size or trailer) to take
  std::size_t scan_ = 0;         // how far the search for that line's end has looked
  std::size_t head_lines_ = 0;   // head lines taken so far
  std::size_t body_at_ = 0;      // body, or the current chunk's data
  std::size_t body_length_ = 0;  // Content-Length, or the current chunk's size
  std::string error_;
  comm_http_t msg_;
};

// One-shot form of the parser over text that holds the whole message.
comm_http_parse_result comm_http_parse(std::string_view text, std::size_t max_message = comm_http_max_message);

// The key=value wire: one request or response is one frame
//
//   STX (0x02) | identifier (>= 1 byte) | FS (0x1C) | body | ETX (0x03)
//
// with no length field and no check byte. The identifier is chosen by the sender of a request
// and echoed unchanged in its response. A body is key=value lines, or (responses only) a raw
// comma-separated text, recognised by a first line without "=". The POS side of the service,
// the payment-server client library and the tester all speak it through this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "libtrevala/wiping_allocator.h"

namespace trevala {

inline constexpr char kStx = '\x02';
inline constexpr char kFs = '\x1c';
inline constexpr char kEtx = '\x03';

// Frames longer than this (STX to ETX inclusive) are dropped with kErrTooLarge.
inline constexpr std::size_t kMaxFrameSize = std::size_t{1} << 20;

// Error texts of the parser, exactly as the POS side answers them.
inline constexpr std::string_view kErrMissingStx = "Missing STX";
inline constexpr std::string_view kErrMissingEtx = "Missing ETX";
inline constexpr std::string_view kErrMissingFs = "Missing FS";
inline constexpr std::string_view kErrTooLarge = "Frame too large";

enum class ParseStatus {
  incomplete,  // every buffered byte is part of a frame still arriving; feed more
  frame,       // one frame consumed: id and body are set
  error,       // bytes dropped: error and dropped are set
};

struct ParseEvent {
  ParseStatus status = ParseStatus::incomplete;
  std::string_view id;    // frame; also set for kErrTooLarge when the identifier had arrived
  std::string_view body;  // frame: everything between FS and ETX
  std::string_view error;
  std::size_t dropped = 0;
};

// Incremental frame reader. Bytes may arrive in any split; call next() until it answers
// incomplete after every feed(). The views of an event stay valid until the next feed(), next()
// or wipe_consumed(), each of which first wipes the bytes of the events already returned: a
// frame (a password, a card number) is gone from the parser once its reader is done with it,
// not only once newer bytes have pushed it out.
//
// Resynchronisation: a byte outside a frame is dropped with kErrMissingStx (one byte per error,
// or the whole run up to the next STX with skip_garbage_runs); an STX before the ETX of the
// frame that it interrupts drops that frame with kErrMissingEtx, so a cut frame never swallows
// the complete one behind it; a frame with no FS or an empty identifier is dropped with
// kErrMissingFs; a frame over max_frame is dropped with kErrTooLarge as soon as that is
// certain, and its remaining bytes are skipped up to its ETX without further errors.
class FrameParser {
public:
  struct Options {
    std::size_t max_frame = kMaxFrameSize;
    bool skip_garbage_runs = false;
  };

  FrameParser() : FrameParser(Options{}) {}
  explicit FrameParser(Options options) : options_(options) {}
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;
  ~FrameParser() { wipe(buf_); }

  void feed(std::string_view bytes);
  ParseEvent next();
  // For a reader that takes one event and returns before calling next() again: wipes what the
  // events so far consumed (their views end here). A parser left holding nothing gives its
  // block back.
  void wipe_consumed();

  // Bytes held that belong to no finished frame yet.
  std::size_t buffered() const { return buf_.size() - pos_; }
  void reset();

private:
  ParseEvent error(std::string_view text, std::size_t dropped, std::string_view id = {});
  // Zeroes the consumed bytes not zeroed yet, where they are.
  void clear_consumed();

  Options options_;
  SecureString buf_;
  std::size_t pos_ = 0;      // first byte not yet consumed
  std::size_t cleared_ = 0;  // the bytes before it are zero (cleared_ <= pos_)
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold neither ETX nor STX (past the first)
  bool skipping_ = false;    // dropping the tail of an oversized frame
};

// --- Bodies --------------------------------------------------------------------------------

enum class BodyKind { kv = 1, raw = 2 };

// A response body whose first non-empty line has no "=" is raw text; everything else,
// including an empty body, is key=value.
BodyKind body_kind(std::string_view body);

// A request body of exactly "PING" (any case) is the ping action.
bool is_ping(std::string_view body);

// Adds the body's key=value lines to `out` (a key given twice keeps its last value; whether
// keys compare without regard to case is the dictionary's choice). Lines end at CR, LF or
// CR LF; empty lines and lines without "=" are skipped, so are lines with an empty key.
// Spaces (not tabs) around keys and plain values are trimmed. A value that starts with a
// double quote after the "=" and any spaces or tabs runs to the next undoubled double quote,
// across line ends, with "" standing for "; the rest of its line is ignored. An unterminated
// quoted value keeps everything after its opening quote.
void parse_kv_body(std::string_view body, base::Dict& out);

// --- Writing -------------------------------------------------------------------------------
//
// Each writer appends one whole frame to `out` and returns an empty text, or leaves `out`
// untouched and returns the reason. Framing bytes (STX, FS, ETX) are refused everywhere, so
// no value can end a frame early or start another. The identifier may be empty: the POS side
// answers a frame whose identifier it could not read that way.

// Key lines "key=value" CR LF in the dictionary's order. A value holding a double quote, CR or
// LF, or starting or ending with a space, is written quoted with inner quotes doubled, so that
// every value reads back unchanged. Keys must be non-empty and hold no "=", CR, LF, or
// leading or trailing space.
std::string append_kv_frame(std::string& out, std::string_view id, const base::Dict& body);

// append_kv_frame for a body whose every pair has passed check_kv_pair (the identifier is still
// checked): a pair that was not checked may end the frame early.
std::string append_checked_kv_frame(std::string& out, std::string_view id, const base::Dict& body);

// The check append_kv_frame makes of each pair: an empty text, or the reason it cannot travel.
std::string check_kv_pair(std::string_view key, std::string_view value);
// The same check, answering only whether the pair travels.
bool kv_pair_travels(std::string_view key, std::string_view value);

// A raw (comma-separated) body, written unchanged. Its first non-empty line must hold no "=",
// or the receiver would read it as key=value lines.
std::string append_raw_frame(std::string& out, std::string_view id, std::string_view body);

// --- Responses -----------------------------------------------------------------------------

// A decoded response body: key/value pairs (caseless keys, wire order) or raw text.
struct Response {
  BodyKind kind = BodyKind::kv;
  base::Dict values{true};
  std::string raw;

  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();
};

Response decode_response(std::string_view body);

// The identifier a client gives its n-th transaction on a connection: the decimal number.
std::string wire_id(std::uint64_t n);

}  // namespace trevala

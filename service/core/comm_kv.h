// The POS side's default framing: one request or reply is one STX/FS/ETX frame
//
//   STX (0x02) | identifier (>= 1 byte) | FS (0x1C) | body | ETX (0x03)
//
// whose body is "PING" (any case) or key=value lines; the reply echoes the identifier and
// carries key=value lines or a raw CSV text. Frames are cut and bodies read and written by the
// payment-server client library's codec (libtrevala/kv_codec.h), which both sides of the wire
// share; this file puts the POS side's rules on top of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/dict.h"
#include "libtrevala/kv_codec.h"

// The framing kind of a request, kept with it so that its reply goes out the same way
// (comm_framing_xml, 2, is in xml_framing.h).
inline constexpr int comm_framing_none = 0;
inline constexpr int comm_framing_std = 1;

// As the XML parser: 0 incomplete, 1 a request taken out, 2 error.
enum class comm_std_status { incomplete = 0, parsed = 1, error = 2 };

struct comm_std_request {
  comm_std_status status = comm_std_status::incomplete;
  std::string identifier;    // parsed, and "Frame too large" when the identifier had arrived
  base::Dict request{true};  // parsed: the request keys, compared without regard to case
  std::string error;         // error: the text answered with INVALID_USE
  // error: the request passed the size cap; the connection is closed after the answer, since
  // the rest of that request is still on its way.
  bool fatal = false;
};

// comm_parse_std: the next event of `parser`. A frame whose body is exactly "PING" (any case)
// gives the one key v_action = "ping"; any other body is read as key=value lines (a body
// without any gives a parsed request with no keys: the caller answers it INVALID_USE). Errors
// are the codec's: "Missing STX", "Missing ETX", "Missing FS", "Frame too large" (fatal). The
// bytes it consumed are wiped from the parser before it returns.
comm_std_request comm_parse_std(trevala::FrameParser& parser);

// comm_write_io_std_kvs / comm_write_io_std_csv: append one reply frame to `out`.
//
// A frame cannot carry STX, FS or ETX inside it, nor a key holding "=" or a line end: a reply
// pair that cannot travel is left out, so that the rest of the reply (its result above all)
// still reaches the POS. For the same reason, framing bytes are dropped from a CSV text.
// Values holding a double quote, CR or LF, or starting or ending with a space, go quoted.
void comm_write_io_std_kvs(base::Buffer& out, std::string_view identifier, const base::Dict& reply);
void comm_write_io_std_csv(base::Buffer& out, std::string_view identifier, std::string_view csv);

// The ID TECH readers' code vocabulary: NAK error codes with their texts (by reader) and the
// library result each maps to, and the EMV response codes of the transaction replies.
#pragma once

#include "base/cursor.h"
#include "libnorvik/core/kd_types.h"

#include <cstdint>
#include <string_view>

// The code of a NAK reply (first byte 15 already read or not: the two bytes after the NAK byte),
// big-endian; 0 when they cannot be read. Reads from the cursor's position, which must be at
// the NAK byte; consumes nothing.
std::uint16_t KD_nga_nak_err_code(const base::Cursor& reply);

// The text of a NAK code for the Spectrum Pro (type 4) or the Augusta (type 5); every text begins
// with its category in brackets. "unrecognized NAK error code" for an unlisted code; other device
// types get a text saying only the two readers are supported.
std::string_view KD_nga_err_code_to_string(std::uint16_t code, KD_dev_type_t type);
// KD_nga_nak_to_string: the code read from a NAK reply (cursor at the NAK byte), then its text.
std::string_view KD_nga_nak_to_string(const base::Cursor& reply, KD_dev_type_t type);

// The library result a NAK code stands for; 12 GENERICFAIL for codes without a row.
KD_result_t KD_nga_err_code_to_result(std::uint16_t code);

// The EMV response code of a transaction reply.
//   search true:  the two value bytes after DF EE 25 02 anywhere in the unread bytes (the cursor
//                 does not move);
//   search false: the next two bytes (consumed).
// code = b1 + ((b0 << 8) & 0xFC00), flag A = b0 bit 0, flag B = b0 bit 1. false when missing.
bool KD_nga_read_response_code(base::Cursor& reply, bool search, std::uint16_t& code, bool& flag_a, bool& flag_b);

// "APPROVED", "GO ONLINE", ...; "<UNKNOWN>" for an unlisted code.
std::string_view KD_nga_response_code_to_string(std::uint16_t code);

// EMV response codes the result parsers act on.
enum KD_nga_response_t : std::uint16_t {
  KD_NGA_RC_APPROVED_OFFLINE = 0x0000,
  KD_NGA_RC_DECLINED_OFFLINE = 0x0001,
  KD_NGA_RC_APPROVED = 0x0002,
  KD_NGA_RC_DECLINED = 0x0003,
  KD_NGA_RC_GO_ONLINE = 0x0004,
  KD_NGA_RC_FALLBACK_SWIPE = 0x0007,
  KD_NGA_RC_TIMEOUT = 0x0008,
  KD_NGA_RC_EMV_STARTED = 0x0010,
  KD_NGA_RC_NON_EMV_SWIPE = 0x0011,
  KD_NGA_RC_INVALID_ARG = 0x1001,  // also what a bad or cancelled PIN gives on continue
  KD_NGA_RC_MSR_FAILED = 0x3007,
  KD_NGA_RC_NO_MATCHING_APP = 0x5005,
  KD_NGA_RC_CARD_COM_ERROR = 0x5025,
};

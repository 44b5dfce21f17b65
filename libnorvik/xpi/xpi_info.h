// The terminal's identity replies, read as functions of their body alone (the bytes after the
// reply's id and command), and the device information flow that asks for them.
//
//   S95  status(2)  model word ... FS  version FS  library(9) kernel(9) serial(16) FS ...
//        more than 89 bytes and at least 4 fields after the status
//   E00  (answered by ('E', 1)) the encryption type: "NOE" or "TRA"
//   E14  code(2)  key id
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What an S95 reply says. The fields are listed in the order they are read; reading stops at
// the first failure, so `fields` holds what came before it.
struct KD_xpi_info_reply_t {
  std::vector<std::pair<std::string_view, std::string>> fields;  // information dictionary entries
  std::optional<std::uint32_t> model;  // KD_xpi_model_t, once the model word was read
  std::int32_t version = 0;  // hundredths, once the version was accepted
  std::string serial;        // trimmed, once read
  KD_result_t result = KD_RESULT_SUCCESS;  // the failure
  std::string error;
};
KD_xpi_info_reply_t KD_xpi_parse_info(std::string_view body);

// What an E00 reply says: 1 none, 2 TRA, 0 anything else; `code` is the text as received.
struct KD_xpi_encryption_reply_t {
  std::uint32_t type = 0;  // KD_xpi_encryption_t
  std::string code;
};
KD_xpi_encryption_reply_t KD_xpi_parse_encryption(std::string_view body);

// What an E14 reply says.
struct KD_xpi_keyid_reply_t {
  std::int64_t code = -1;  // -1: no code
  std::string keyid;       // at most 63 characters
};
KD_xpi_keyid_reply_t KD_xpi_parse_keyid(std::string_view body);

// "Device infomation": S95, E00, and E14 only with TRA. Fills the driver's record; a terminal
// that is not supported, or another terminal than the one opened before, fails it.
KD_flow_def_t KD_dev_xpi_flow_deviceinfo();

// XPI reply codes: the two-digit response code of the EMV card replies, of the swipe and keyed
// replies and of the configuration-file replies, turned into a device result and an "error"
// text, one table per family.
//
// Each family has a function of the message alone (for tests and fuzzing) and one that takes
// the next message from the device, stops the operation timeout, and sets the result. Both
// answer a state-machine status for the calling state: 5 wait (no message yet), 4 error (result
// and text set, message taken), 1 go on (the caller continues with the message).
#pragma once

#include "libnorvik/core/kd_types.h"
#include "libnorvik/xpi/xpi_message.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One row of a code table: the device result and "error" text of a code. A row with result 1
// SUCCESS lets the caller go on.
struct KD_xpi_code_row_t {
  std::int64_t code;  // -1: the code could not be read
  KD_result_t result;
  std::string_view text;
};

// What a reply says.
struct KD_xpi_reply_t {
  int status = 5;                      // 1 go on, 4 error
  std::int64_t code = -1;
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;                   // with status 4
  std::size_t body = 0;                // with status 1: where the caller reads on
};

// "C31", "C33", "C34" and "C36" replies, whole: the id, the code, then the body. A lone EOT is
// a cancel.
KD_xpi_reply_t KD_xpi_emv_reply(std::span<const std::uint8_t> message);
// Swipe and keyed replies, from their code on (after the id and command).
KD_xpi_reply_t KD_xpi_msr_keyed_reply(std::span<const std::uint8_t> body);
// Configuration-file replies, from their code on (after the id and command).
KD_xpi_reply_t KD_xpi_file_reply(std::span<const std::uint8_t> body);

// The same on the device. On status 1 `message` holds the message, read up to after the code,
// and `code` (EMV) the code: the EMV flows tell 0 from 21.
int KD_dev_xpi_response_emv(KD_dev_t* dev, std::int64_t* code, KD_xpi_msg_t* message);
int KD_dev_xpi_response_msr_keyed(KD_dev_t* dev, KD_xpi_msg_t* message);
// Takes the reply with KD_dev_xpi_get_response(dev, id, command); the message is always taken.
int KD_dev_xpi_response_file(KD_dev_t* dev, int id, std::int64_t command);

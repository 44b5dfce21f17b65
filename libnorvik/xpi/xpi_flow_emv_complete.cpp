// "EMV complete": the issuer scripts of the host's answer (C25, one per script: tag 71 first,
// then 72), then the completion (C34) with the host's decision.
#include "base/codec.h"
#include "base/cursor.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"
#include "libtagwise/tlv.h"

#include <cstdio>

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;
// State ids used in NextId jumps; they must match the add_state numbers given at the end of the
// file.
constexpr base::StateId kScript = 2;
constexpr base::StateId kCompletion = 4;
// The script length travels as three digits.
constexpr std::size_t kMaxScriptBytes = 999;
// What the terminal is told when the host's answer is missing: could not go online.
constexpr std::string_view kNoHostAnswer = "8A025A33";

constexpr std::string_view kScriptFailed = "Failed to load issuer script";
constexpr std::string_view kBadIcc = "Failed to parse icc data";

struct Decision {
  std::string_view arc;  // tag 8A, hex
  std::uint8_t byte;
};
// Compared case-insensitively in st_completion; an absent 8A, or one that matches no row, gives
// kOtherDecision.
constexpr Decision kDecisions[] = {
    {"3030", 0},  // "00": approved
    {"5A33", 3},  // "Z3": the host could not be reached
};
constexpr std::uint8_t kOtherDecision = 1;  // declined

int st_starting(KD_dev_t*, NextId*) { return kNextAlt; }

// Sends one issuer script per pass and deletes its tag from the stored answer, so the loop with
// st_script_reply ends once no 71 or 72 is left. Since 71 is tried first on each pass, every 71
// script goes out before any 72. An answer that does not parse goes straight to completion.
int st_script(KD_dev_t* dev, NextId* next) {
  std::string error;
  auto tlv = K_tlv_parse_tlv(dev->store.get_text(KD_XPI_KEY_ICC_RESPONSE).value_or(""), error);
  if (!tlv) {
    *next = kCompletion;
    return kNext;
  }
  std::string_view tag = "71";
  auto script = K_tlv_tag_get_data_raw(*tlv, tag);
  // tag is reassigned so that the command and the removal below both use the tag actually found.
  if (!script) script = K_tlv_tag_get_data_raw(*tlv, tag = "72");
  if (!script) {
    *next = kCompletion;
    return kNext;
  }
  // The value is hex text, two characters per byte: 2000 characters are 1000 bytes, which is over
  // the limit and fails the flow.
  if (script->size() / 2 > kMaxScriptBytes) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", kScriptFailed.data());
    return kError;
  }
  char length[24];
  std::snprintf(length, sizeof length, "%03zu", script->size() / 2);
  std::string command = "C25";
  // Example: a 10-byte script under 71 gives "C2571001010" followed by its 20 hex characters.
  command.append(tag).append("0").append("01").append(length).append(*script);
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, command, kTimeoutMs);
  // Storing the answer without this tag is what ends the loop; otherwise the same script would be
  // sent again on every pass.
  K_tlv_tag_remove(*tlv, tag);
  dev->store.set_text(KD_XPI_KEY_ICC_RESPONSE, K_tlv_output_tlv("", *tlv, error).value_or(""));
  return kNext;
}

int st_script_reply(KD_dev_t* dev, NextId* next) {
  auto msg = KD_dev_xpi_get_response(dev, 'C', 25).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  base::Cursor c(msg->bytes.bytes().subspan(msg->pos));
  // A missing or unreadable code is an empty optional, which also differs from 0 and fails the
  // flow.
  if (c.read_uint(2, base::UintKind::ascii) != 0u) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", kScriptFailed.data());
    return kError;
  }
  *next = kScript;
  return kNext;
}

// With no stored answer, or one that does not parse, both the decision and the tags sent come from
// kNoHostAnswer.
int st_completion(KD_dev_t* dev, NextId*) {
  std::string icc(dev->store.get_text(KD_XPI_KEY_ICC_RESPONSE).value_or(""));
  if (icc.empty()) icc = kNoHostAnswer;
  std::string error;
  auto tlv = K_tlv_parse_tlv(icc, error);
  if (!tlv) tlv = K_tlv_parse_tlv(kNoHostAnswer, error);
  const auto arc = K_tlv_tag_get_data_raw(*tlv, "8A");
  std::uint8_t decision = kOtherDecision;
  for (const Decision& d : kDecisions) {
    if (arc && base::iequals(*arc, d.arc)) decision = d.byte;
  }
  const std::string host = K_tlv_output_tlv("8A|91", *tlv, error).value_or("");
  base::Buffer p;
  // Body: C1 01 and the decision, C1 01 00, then E1, a one-byte length and the host tags. For
  // example, 8A with 2 bytes and 91 with 10 take 4 + 12 = 16 bytes, so the length byte is 0x10.
  p.append(std::string_view("\xC1\x01", 2));
  p.push_back(decision);
  p.append(std::string_view("\xC1\x01\x00", 3));
  p.push_back(0xE1);
  p.push_back(static_cast<std::uint8_t>(host.size() / 2));
  p.add_hex_decoded(host);
  KD_messaging_clear_pending_messages(dev);
  KD_dev_xpi_add_buf_message(dev, "C34", std::move(p), true);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

// A status other than 1 from KD_dev_xpi_response_emv is handed back as is; code 21 means a swipe
// arrived where the chip reply was expected.
int st_completion_reply(KD_dev_t* dev, NextId*) {
  std::int64_t code = -1;
  KD_xpi_msg_t msg;
  const int status = KD_dev_xpi_response_emv(dev, &code, &msg);
  if (status != 1) return status;
  KD_xpi_card_read_t card;
  if (code == 21) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
    return kError;
  }
  if (!KD_xpi_read_c34(msg.cursor().rest(), card)) {
    KD_dev_xpi_set_result(dev, KD_RESULT_BADREAD, "%s", kBadIcc.data());
    return kError;
  }
  KD_icc_set(KD_dev_results(dev), card.tlv, false);
  return kNext;
}

}  // namespace

// Skips two leading bytes, parses the rest as TLV and renames a C2 whose value is not "00" to
// 9F5B. out is written only when the whole conversion succeeds.
bool KD_xpi_read_c34(std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out) {
  base::Cursor c(rest);
  if (!c.skip(2)) return false;
  std::string error;
  auto tlv = K_tlv_parse_tlv(base::hex_encode(c.rest()), error);
  if (!tlv) return false;
  if (const auto results = K_tlv_tag_get_data_raw(*tlv, "C2"); results && *results != "00") {
    const std::string value(*results);
    K_tlv_tag_remove(*tlv, "C2");
    tlv->set("9F5B", value);
  }
  auto text = K_tlv_output_tlv("", *tlv, error);
  if (!text) return false;
  out.tlv = std::move(*text);
  return true;
}

KD_flow_def_t KD_dev_xpi_flow_emv_complete() {
  static const auto def = Builder("EMV complete")
                              .add_state(1, "Starting", st_starting, KD_dev_xpi_cleanup_emv_state())
                              .add_state(kScript, "Sending C25", st_script)
                              .add_state(3, "Processing response", st_script_reply)
                              .add_state(kCompletion, "Sending C32", st_completion)
                              .add_state(5, "Processing response", st_completion_reply)
                              .build();
  return def;
}

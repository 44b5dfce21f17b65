/*
 * Reads fields at fixed offsets of the terminal's "33." EMV and "09." card-status message bodies,
 * and gives the EMV flow states the steps they share. A waiting state drains its queue through
 * handle_queued, which passes each message to a handler for that state, and answer turns the
 * Outcome into the state's return value. The unexpected count on the driver record, reset when a
 * flow is installed, limits stray messages for each operation. merge_icc keeps the result's "icc"
 * and the store's KD_RBA_KEY_EMV_TLV the same.
 */
#include "libnorvik/rba/rba_emv.h"

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"

namespace {

// In a body such as "01.00…" the status sits at 3 and 4, so the step letter is at 5+32=37 and data
// tags start at 8.
constexpr std::size_t kStatusAt = 3;     // after the sub-type and its separator
constexpr std::size_t kStepAt = 5 + 32;  // after the status and 32 characters
constexpr std::size_t kTagsAt = 5 + 3;   // after the status and 3 characters
constexpr std::size_t kCardStatusLetterAt = 6;

// Nothing when fewer than two characters remain at `at` or either is not a digit; a 4-character
// body therefore has no status, and "33" reads as 33.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at) {
  if (text.size() < at + 2) return std::nullopt;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return static_cast<unsigned>((a - '0') * 10 + (b - '0'));
}

}  // namespace

std::optional<unsigned> KD_rba_emv_sub_type(std::string_view body) { return two_digits(body, 0); }

std::optional<unsigned> KD_rba_emv_status(std::string_view body) { return two_digits(body, kStatusAt); }

std::optional<char> KD_rba_emv_step(std::string_view body) {
  // A body of exactly 37 characters has no step letter; 38 is the least that gives one.
  if (body.size() <= kStepAt) return std::nullopt;
  return body[kStepAt];
}

std::string_view KD_rba_emv_tags(std::string_view body) {
  return body.size() > kTagsAt ? body.substr(kTagsAt) : std::string_view();
}

std::optional<char> KD_rba_card_status_letter(std::string_view body) {
  if (body.size() <= kCardStatusLetterAt) return std::nullopt;
  return body[kCardStatusLetterAt];
}

namespace rba {

std::string emv_resume(char letter, bool with_timeout) {
  // With 'X' and no timeout the text is "33.09.0000" FS "X" FS FS, 14 characters in all.
  std::string message = "33.09.0000";
  message.append(1, kFs).append(1, letter).append(2, kFs);
  if (with_timeout) message.append("36000").append(2, kFs);
  return message;
}

int answer(const Outcome& o, NextId* next) {
  if (o.next) *next = o.next;
  return o.status;
}

Outcome unexpected(KD_dev_t* dev, const KD_rba_msg_t* msg) {
  if (msg != nullptr) KD_rba_log_unexpected_response(dev, msg->id, msg->payload.size());
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  // Without a driver record nothing is counted and the step always waits; otherwise the 33rd stray
  // message of an operation fails it.
  if (rba == nullptr || ++rba->unexpected <= KD_RBA_MAX_UNEXPECTED) return stay();
  return fail(dev, KD_RESULT_DEVICE_ERROR, "Too many unexpected messages from the device");
}

Outcome handle_queued(KD_dev_t* dev, std::uint64_t stay_ms, Outcome (*on_emv)(KD_dev_t*, std::string_view body),
                      Outcome (*on_removed)(KD_dev_t*)) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    // Stopped for every message and restarted only when the state keeps waiting and stay_ms is
    // nonzero, so a leaving outcome or a zero period leaves the timer stopped.
    KD_op_timeout_stop(dev);
    Outcome o;
    if (msg->id == kIdEmv) {
      o = on_emv(dev, msg->body());
    } else if (msg->id == kIdCardRemoved) {
      o = on_removed(dev);
    } else {
      o = unexpected(dev, &*msg);
    }
    if (o.leave) return o;
    if (stay_ms != 0) KD_op_timeout_start(dev, stay_ms);
  }
  return stay();
}

int removal_done(KD_dev_t*, int status, NextId*) { return status == kDone ? kDone : kError; }

KD_rba_tags_result_t merge_icc(KD_dev_t* dev, std::string_view body) {
  KD_rba_tags_result_t converted = KD_dev_rba_tags_to_tlv(dev, KD_rba_emv_tags(body));
  base::Dict& results = KD_dev_results(dev);
  // The conversion result is returned even when it carries an error, so the caller can pass it to
  // record; the store key is set only when the results hold an "icc" text.
  KD_icc_set(results, converted.tlv, true);
  if (const std::string* icc = results.get("icc")) dev->store.set_text(KD_RBA_KEY_EMV_TLV, *icc);
  return converted;
}

bool take_acks(KD_dev_t* dev) {
  if (!dev->fan) return false;
  auto& queue = dev->fan->read_queue;
  // Only ACK entries are erased and the rest keep their order; with no fan the answer is false.
  const auto acks = std::erase_if(queue, [](const KD_messaging_fan_t::Entry& e) { return e.ack; });
  return acks > 0;
}

void record(KD_dev_t* dev, const KD_rba_tags_result_t& converted) {
  if (converted.error.empty()) {
    KD_dev_rba_set_result(dev, converted.result, nullptr);
  } else {
    KD_dev_rba_set_result(dev, converted.result, "%s", converted.error.c_str());
  }
}

bool nothing_recorded(const KD_dev_t* dev) {
  return dev->result == KD_RESULT_NONE || dev->result == KD_RESULT_SUCCESS;
}

bool store_flag(const KD_dev_t* dev, std::uint64_t key) { return dev->store.get_bool(key).value_or(false); }

bool result_yes(KD_dev_t* dev, std::string_view key) { return base::is_true(KD_dev_results(dev).get_or(key)); }

}  // namespace rba

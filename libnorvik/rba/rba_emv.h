// What the EMV flows (start, continue, complete, start cancel) share: the readers of the
// terminal's "33." EMV messages and "09." card-status messages, the EMV messages they send,
// and the step that merges a message's tags into the operation's "icc".
//
// A "33." body is the 2-digit sub-type, a separator, a 2-digit status, then per sub-type:
//   01 (status)           32 characters, then the step letter the terminal stopped at
//   02, 03, 05 (data)     two characters and FS, then the tag text (rba_tags.h)
#pragma once

#include "libnorvik/rba/rba_steps.h"
#include "libnorvik/rba/rba_tags.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- Readers (functions of the body alone) ----

// The sub-type: the body's first two characters as a decimal number.
std::optional<unsigned> KD_rba_emv_sub_type(std::string_view body);
// The status: the two decimal digits after the sub-type and its separator.
std::optional<unsigned> KD_rba_emv_status(std::string_view body);
// The step letter of a status message: 32 characters after the status.
std::optional<char> KD_rba_emv_step(std::string_view body);
// The tag text of a data message (02, 03, 05): everything after the status and 3 characters.
std::string_view KD_rba_emv_tags(std::string_view body);
// The letter of a "09." card-status message after its 6 characters ('R': the reader asks for
// the card again, or has no card).
std::optional<char> KD_rba_card_status_letter(std::string_view body);

namespace rba {

// EMV sub-types.
inline constexpr unsigned kEmvInit = 0;
inline constexpr unsigned kEmvStatus = 1;
inline constexpr unsigned kEmvTrack2 = 2;
inline constexpr unsigned kEmvAuthRequest = 3;
inline constexpr unsigned kEmvDecision = 5;
inline constexpr unsigned kEmvResumeReply = 9;

// More message ids.
inline constexpr std::int64_t kIdPaymentType = 4;
inline constexpr std::int64_t kIdCardRequest = 23;
inline constexpr std::int64_t kIdCardRequestOnGuard = 87;
inline constexpr std::int64_t kIdCancelPole = 15;

// Timer periods of the EMV flows.
inline constexpr std::uint64_t kEmvStepMs = 150000;  // a step that waits for the card holder or the card
inline constexpr std::uint64_t kEmvLongMs = 90000;   // the terminal finishing a step of its own

// "33.09.0000" FS <letter> FS FS, and with "36000" FS FS behind it for continue.
std::string emv_resume(char letter, bool with_timeout);

// What handling one message decided: keep waiting in the state, or leave it with a state
// result (and the next id that goes with it).
struct Outcome {
  bool leave = false;
  int status = kWait;
  NextId next;
};
inline Outcome stay() { return {}; }
inline Outcome leave(int status, NextId next = {}) { return {true, status, next}; }
inline Outcome fail(KD_dev_t* dev, KD_result_t result, const char* text) {
  KD_dev_rba_set_result(dev, result, "%s", text);
  return leave(kError);
}
// The state's answer for an outcome.
int answer(const Outcome& o, NextId* next);

// A message of no use to the step waiting (logged when it has an id): the step waits on, its
// timer started afresh by the caller, until the operation has had KD_RBA_MAX_UNEXPECTED of them;
// then the step fails with DEVICE_ERROR, so that a terminal sending stray messages cannot hold it
// for ever.
inline constexpr std::uint32_t KD_RBA_MAX_UNEXPECTED = 32;
Outcome unexpected(KD_dev_t* dev, const KD_rba_msg_t* msg);

// Every queued message: "33." to `on_emv`, "09." (the card gone) to `on_removed`, others logged
// as unexpected; the first outcome that leaves ends it. After a message that leaves the state
// waiting the timer runs for `stay_ms` (0: none).
Outcome handle_queued(KD_dev_t* dev, std::uint64_t stay_ms, Outcome (*on_emv)(KD_dev_t*, std::string_view body),
                      Outcome (*on_removed)(KD_dev_t*));

// A card-removal sub-machine's result: done stays done, anything else ends the flow in error.
int removal_done(KD_dev_t* dev, int status, NextId* next);

// Converts a data message's tags and merges what they gave into the result's "icc", which is
// copied to key 18; answers the conversion's code and text.
KD_rba_tags_result_t merge_icc(KD_dev_t* dev, std::string_view body);

// True once an ACK is queued: the ACK markers are taken and the messages stay queued, in order,
// for the states after.
bool take_acks(KD_dev_t* dev);

// Records a conversion's code and text (no text for success).
void record(KD_dev_t* dev, const KD_rba_tags_result_t& converted);

// The recorded result is still the one the operation started with.
bool nothing_recorded(const KD_dev_t* dev);

bool store_flag(const KD_dev_t* dev, std::uint64_t key);
bool result_yes(KD_dev_t* dev, std::string_view key);

}  // namespace rba

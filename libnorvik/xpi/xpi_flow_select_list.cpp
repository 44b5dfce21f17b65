// "Select list": the prompt and up to four choices (S13); the chosen choice's value goes under
// the result key of key 20. The reply is "S13" and a two-digit code.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"

#include "base/cursor.h"

namespace {

constexpr std::uint64_t kTimeoutMs = 150000;
// The prompt is laid out as two lines of nine characters, and each choice label is cut to nine
// characters as well.
constexpr std::size_t kPromptLines = 2;
constexpr std::size_t kLineChars = 9;
// At most four choices are sent, matching reply codes 10 to 13.
constexpr std::size_t kMaxChoices = 4;
// At least three FS follow the prompt's choices. For example, one choice gives label, FS, FS, FS.
constexpr std::size_t kMinFields = 3;
constexpr std::uint64_t kFirstChoice = 10;
// st_response returns to this state to ask again after a reply with no selection.
constexpr base::StateId kRequest = 1;

// Reply codes that are not choices; -1 is the code KD_xpi_read_list uses when the two digits
// cannot be read.
constexpr KD_xpi_code_row_t kCodes[] = {
    {-1, KD_RESULT_DEVICE_ERROR, "Missing response code"},
    {1, KD_RESULT_DEVICE_ERROR, "Could not determine selection"},
    {2, KD_RESULT_TIMEOUT, "Timeout"},
    {3, KD_RESULT_CANCEL, "Canceled"},
    {4, KD_RESULT_CORRECTION, "corection selected"},
};

// Fails as INVALIDUSE before anything is sent when no choices were set up.
int st_request(KD_dev_t* dev, NextId*) {
  const base::Dict* choices = dev->store.get_object<base::Dict>(KD_XPI_KEY_CHOICES);
  if (choices == nullptr || choices->empty()) {
    KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "No items to show in list");
    return kError;
  }
  KD_messaging_clear_pending_messages(dev);
  const KD_xpi_prompts_t* prompts = KD_xpi_prompts(dev->store);
  base::Buffer p;
  KD_dev_xpi_append_display_message(p, prompts != nullptr && !prompts->empty() ? prompts->front() : "", kPromptLines,
                                    kLineChars, false);
  std::size_t shown = 0;
  // Labels (the dict keys) go out in iteration order, and st_response indexes the same dict from
  // begin(), so a reply position matches the stored value.
  for (auto it = choices->begin(); it != choices->end() && shown < kMaxChoices; ++it, ++shown) {
    p.append(std::string_view(it->key).substr(0, kLineChars));
    p.push_back(kXpiFs);
  }
  for (; shown < kMinFields; ++shown) p.push_back(kXpiFs);
  KD_dev_xpi_add_buf_message(dev, "S13", std::move(p), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

int st_response(KD_dev_t* dev, NextId* next) {
  const auto msg = KD_dev_xpi_take_reply(dev);
  if (!msg) return kWait;
  const std::string_view m = msg->bytes.view();
  if (KD_xpi_is_eot(m)) return KD_dev_xpi_apply(dev, KD_xpi_outcome_t::fail(KD_RESULT_CANCEL, "Canceled"));
  int choice = 0;
  // The "S13" prefix is stripped, and the min keeps replies shorter than three bytes from going
  // out of range.
  const KD_xpi_outcome_t outcome = KD_xpi_read_list(m.substr(std::min<std::size_t>(3, m.size())), choice);
  if (!outcome.ok()) return KD_dev_xpi_apply(dev, outcome);
  // Code 00 yields choice 0, so the request is sent again until KD_xpi_ask_again refuses; the flow
  // then fails with "No selection made".
  if (choice == 0) {
    if (!KD_xpi_ask_again(dev->store)) {
      return KD_dev_xpi_apply(dev, KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, "No selection made"));
    }
    *next = kRequest;
    return kNext;
  }
  const base::Dict* choices = dev->store.get_object<base::Dict>(KD_XPI_KEY_CHOICES);
  const std::string key(dev->store.get_text(KD_XPI_KEY_OP_KIND).value_or("entred"));
  // A code for a position with no choice, e.g. 13 when only two choices were shown, fails here.
  if (choices == nullptr || static_cast<std::size_t>(choice) > choices->size()) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
    return kError;
  }
  // Choice 2 stores the second entry's value under the key taken from KD_XPI_KEY_OP_KIND.
  KD_dev_results(dev).set(key, (choices->begin() + (choice - 1))->value);
  return kNext;
}

}  // namespace

// Two ASCII digits are read: 00 means no selection, and 10 to 13 are choices 1 to 4, e.g. 11 gives
// 2. Other codes are looked up in kCodes, and anything else is "Unknown return code". choice stays
// 0 on every failure.
KD_xpi_outcome_t KD_xpi_read_list(std::string_view body, int& choice) {
  choice = 0;
  base::Cursor c(body);
  const auto read = c.read_uint(2, base::UintKind::ascii);
  const std::int64_t code = read ? static_cast<std::int64_t>(*read) : -1;
  if (code == 0) return {};
  if (code >= static_cast<std::int64_t>(kFirstChoice) && code < static_cast<std::int64_t>(kFirstChoice + kMaxChoices)) {
    choice = static_cast<int>(code - kFirstChoice) + 1;
    return {};
  }
  for (const KD_xpi_code_row_t& row : kCodes) {
    if (row.code == code) return KD_xpi_outcome_t::fail(row.result, std::string(row.text));
  }
  return KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, "Unknown return code");
}

KD_flow_def_t KD_dev_xpi_flow_select_from_list() {
  static const auto def = Builder("Select list")
                              .add_state(kRequest, "Sending request", st_request)
                              .add_state(2, "Processing response", st_response)
                              .build();
  return def;
}

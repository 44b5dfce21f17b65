// What the cardholder types: the numeric entries of the "21.0" family (keyed CVV and ZIP, the
// input operation, a security code typed in clear) and the PIN, encrypted ("31.") or clear.
//
// CVV, ZIP and the clear security code keep their digits exactly as entered: a code "012" or
// a ZIP "02134" read as a number would lose its leading zero.
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies_entry.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>
#include <string_view>

namespace {

using namespace rba;

// Builds small two-state flows, a send then a read, from a table of request descriptions. Each
// NumericEntry holds the "21.0" message's bounds, prompt and mask, plus the result key and error
// texts; read_entry checks the reply's status and text before storing it. The input flow picks its
// row from the stored input type, so its send and read states must both see the same type. The PIN
// flow checks the PIN type and account first, then runs one of two sub-machines: the "31." PIN
// request or the clear security code entry. Every failure sets a result text and returns kError.
constexpr std::uint64_t kEntryMs = 150000;
constexpr std::int64_t kIdEntry = 21;
constexpr std::int64_t kIdPin = 31;

// One "21.0" request and how its reply is kept.
struct NumericEntry {
  // Seven characters: for CVV "0304155" is minimum 03, maximum 04 and prompt 155.
  std::string_view lengths_prompt;  // minimum and maximum in 2 digits each, the prompt number
  std::string_view mask;
  std::string_view key;  // result key
  bool digits;           // digits only (else any non-empty text)
  // Text for a reply whose status is '0' but whose text fails the check.
  const char* bad_value;
  // Text for a reply whose status cannot be parsed.
  const char* no_status;
};

constexpr NumericEntry kCvv{"0304155", "%z%m3%M4", "cv", true, "Could not determine cvv",
                            "Could not parse input response"};
constexpr NumericEntry kZip{"0509249", "%z%m5%M9", "zip", true, "Could not determine zip",
                            "Could not parse input response"};
// Stored under "pin", 1 to 20 digits.
constexpr NumericEntry kSecurityCode{"0120233", "%z%m1%M20", "pin", true, "Could not determine pin",
                                     "Could not parse response"};
// By input type 1-3.
constexpr NumericEntry kInputs[] = {
    {"0110202", "%m10%M10%dl%f(%o   %f) %o   %f-%o    ", "input", false, "Could not determine input",
     "Could not parse response"},
    {"0120235", "%m1%M20", "input", false, "Could not determine input", "Could not parse response"},
    {"0509251", "%m5%M9", "input", false, "Could not determine input", "Could not parse response"},
};

const NumericEntry* input_entry(const KD_dev_t* dev) {
  const std::uint64_t type = dev->store.get_uint(KD_RBA_KEY_INPUT_TYPE).value_or(0);
  // Types 1 to 3 map to rows 0 to 2, so type 2 gives kInputs[1]; type 0, meaning none stored, or
  // anything above 3 gives nullptr.
  return type >= 1 && type <= std::size(kInputs) ? &kInputs[type - 1] : nullptr;
}

void send_entry(KD_dev_t* dev, const NumericEntry& entry) {
  // For CVV this builds "21.00304155", a field separator, then "%z%m3%M4".
  std::string message = "21.0";
  message.append(entry.lengths_prompt).append(1, kFs).append(entry.mask);
  send(dev, message, kEntryMs);
}

// Returns kWait until a reply with id 21 arrives. Status '0' goes on to the text check, '1' is a
// cancel, and any other status is a device error.
int read_entry(KD_dev_t* dev, const NumericEntry& entry) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdEntry);
  if (!reply) return kWait;
  const KD_rba_entry_reply_t parsed = KD_rba_entry_reply(reply->body());
  if (!parsed.status) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", entry.no_status);
    return kError;
  }
  switch (*parsed.status) {
    case '0':
      break;
    case '1':
      KD_dev_rba_set_result(dev, KD_RESULT_CANCEL, "Canceled");
      return kError;
    default:
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Bad response (%c)", *parsed.status);
      return kError;
  }
  // Digit rows are checked digit by digit; the input rows accept any non-empty text.
  const bool valid = entry.digits ? KD_rba_all_digits(parsed.text) : !parsed.text.empty();
  if (!valid) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", entry.bad_value);
    return kError;
  }
  KD_dev_results(dev).set(entry.key, parsed.text);
  return kNext;
}

// Templating on a reference to a constant row gives each row its own plain function with the
// signature the builder takes.
template <const NumericEntry& Entry>
int st_send(KD_dev_t* dev, NextId*) {
  send_entry(dev, Entry);
  return kNext;
}

template <const NumericEntry& Entry>
int st_read(KD_dev_t* dev, NextId*) {
  return read_entry(dev, Entry);
}

int st_send_input(KD_dev_t* dev, NextId*) {
  const NumericEntry* entry = input_entry(dev);
  if (entry == nullptr) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Missing input type");
    return kError;
  }
  send_entry(dev, *entry);
  return kNext;
}

// Reads the row for the stored input type, the one st_send_input has already checked.
int st_read_input(KD_dev_t* dev, NextId*) { return read_entry(dev, *input_entry(dev)); }

// ---- PIN ----

bool dukpt(const KD_dev_t* dev) {
  return dev->store.get_uint(KD_RBA_KEY_PIN_TYPE).value_or(0) == KD_PIN_TYPE_DUKPT;
}

int st_choose_pin(KD_dev_t* dev, NextId*) {
  const std::uint64_t type = dev->store.get_uint(KD_RBA_KEY_PIN_TYPE).value_or(0);
  // 0 is also what a missing key yields, so an unset type fails here.
  if (type == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
    return kError;
  }
  // Only the security code goes without an account; every other type needs a non-empty one.
  if (type == KD_PIN_TYPE_SECCODE) return kNext;
  if (dev->store.get_text(KD_RBA_KEY_PIN_ACCOUNT).value_or("").empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Account required for this pin type");
    return kError;
  }
  return kNext;
}

int st_send_pin(KD_dev_t* dev, NextId*) {
  // The message carries the card number: built in one block and wiped once sent.
  const std::string_view account = dev->store.get_text(KD_RBA_KEY_PIN_ACCOUNT).value_or("");
  std::string message;
  // 7 for "31.D*14" or "31.M*14", two separators and 3 for "PIN": exactly the appended size, so a
  // 16-digit account gives 28 and the string is never reallocated before it is wiped.
  message.reserve(7 + 1 + account.size() + 1 + 3);
  // 'D' when the type is DUKPT, 'M' otherwise.
  message.append(dukpt(dev) ? "31.D*14" : "31.M*14").append(1, kFs).append(account).append(1, kFs);
  message += "PIN";
  send(dev, message, kEntryMs);
  base::secure_wipe(message);
  return kNext;
}

int st_read_pin(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdPin);
  if (!reply) return kWait;
  const std::string_view body = reply->body();
  // The first character is the status digit; the PIN block data follows it.
  if (body.empty() || body[0] < '0' || body[0] > '9') {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse response");
    return kError;
  }
  switch (body[0]) {
    case '0':
      break;
    case '1':
      KD_dev_rba_set_result(dev, KD_RESULT_CANCEL, "Canceled");
      return kError;
    case '3':
      KD_dev_rba_set_result(dev, KD_RESULT_GENERICFAIL, "PIN key not loaded");
      return kError;
    case '7':
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Account mismatch");
      return kError;
    default:
      // Covers '2', '4' to '6', '8' and '9', logged as their number.
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Bad response (%lld)",
                            static_cast<long long>(body[0] - '0'));
      return kError;
  }
  const bool is_dukpt = dukpt(dev);
  const KD_rba_pin_block_t block = KD_rba_pin_block(body.substr(1), is_dukpt);
  if (block.error != nullptr) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", block.error);
    return kError;
  }
  base::Dict& results = KD_dev_results(dev);
  results.set("pin", block.pin);
  // The key serial number exists only for DUKPT, so other types leave "ksn" unset.
  if (is_dukpt) results.set("ksn", block.ksn);
  return kNext;
}

bool seccode(const KD_dev_t* dev) {
  return dev->store.get_uint(KD_RBA_KEY_PIN_TYPE).value_or(0) == KD_PIN_TYPE_SECCODE;
}

// One of the two branches runs: the other's state is skipped.
bool pre_encrypted(KD_dev_t* dev, int* status, NextId*) {
  // A hook returning true lets its sub-machine run. For a security code this returns false with
  // kNext, so state 2 is passed over and state 3 runs.
  if (!seccode(dev)) return true;
  *status = kNext;
  return false;
}

bool pre_clear(KD_dev_t* dev, int* status, NextId*) {
  // The mirror case: for every type but the security code, state 3 is passed over after state 2.
  if (seccode(dev)) return true;
  *status = kNext;
  return false;
}

KD_flow_def_t numeric_flow(const char* name, int (*send_fn)(KD_dev_t*, NextId*),
                           int (*read_fn)(KD_dev_t*, NextId*)) {
  // State 1 sends and moves on; state 2 waits until its reply comes.
  return Builder(name, 0, kFlagDefault)
      .add_state(1, "Sending request", send_fn)
      .add_state(2, "Processing response", read_fn)
      .build();
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_keyed_cvv() {
  // Built once, on the first call, and then shared by every later call.
  static const KD_flow_def_t def = numeric_flow("Keyed CVV", st_send<kCvv>, st_read<kCvv>);
  return def;
}

KD_flow_def_t KD_dev_rba_flow_keyed_zip() {
  static const KD_flow_def_t def = numeric_flow("Keyed ZIP", st_send<kZip>, st_read<kZip>);
  return def;
}

KD_flow_def_t KD_dev_rba_flow_input() {
  static const KD_flow_def_t def = numeric_flow("Input", st_send_input, st_read_input);
  return def;
}

KD_flow_def_t KD_dev_rba_flow_pin_unenc() {
  static const KD_flow_def_t def =
      numeric_flow("PIN - unencrypted", st_send<kSecurityCode>, st_read<kSecurityCode>);
  return def;
}

KD_flow_def_t KD_dev_rba_flow_pin_enc() {
  static const KD_flow_def_t def = numeric_flow("PIN - encrypted", st_send_pin, st_read_pin);
  return def;
}

KD_flow_def_t KD_dev_rba_flow_pin() {
  // State 1 rejects a missing type or account before either sub-machine sends anything to the
  // terminal.
  static const KD_flow_def_t def =
      Builder("PIN", 0, kFlagDefault)
          .add_state(1, "Determining PIN type", st_choose_pin)
          .add_sub_machine(2, "Encrypted PIN", KD_dev_rba_flow_pin_enc(), pre_encrypted)
          .add_sub_machine(3, "Unencrypted PIN", KD_dev_rba_flow_pin_unenc(), pre_clear)
          .build();
  return def;
}

// The exported operations: each checks its arguments, starts through the engine with its log
// name and detail line, and hands its arguments to the driver's slot. The shared steps are in
// dispatch(); each operation reads like its row in a table: name, detail line, checks, slot.

#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_ops.h"

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Wraps a device's driver slots as exported operations. Each asynchronous operation here except
// KD_dev_delay first rejects a null device or callback, then opens through KD_op_start with a flag
// for whether the slot exists, a log name and a printf-style detail line. It then hands off to
// dispatch, which refuses a failed start or bad arguments, calls the slot synchronously and, on
// success, registers the completion callback with KD_op_run. KD_dev_delay runs its own checks and
// timer instead. The immediate functions at the end read or set device fields, or call a slot,
// without starting an operation. Files read from disk for upload are capped at kMaxUploadFile, 10
// MiB (10 × 1024 × 1024).
constexpr std::size_t kMaxUploadFile = 10485760;  // bytes read by KD_dev_upload_file

const char* yes_no(bool flag) { return flag ? "YES" : "NO"; }

// printf arguments for a string_view.
#define SV(v) static_cast<int>((v).size()), (v).data()

// Log detail lines always use the English name, whatever language the device is set to.
std::string_view trantype_text(KD_trantype_t type) { return KD_trantype_to_str(KD_LANG_EN, type); }

// What follows KD_op_start: a refused start, or arguments found bad after it, are returned (and
// logged); otherwise the slot is called through `call`, and its 1 starts the operation with the
// caller's callback (and, for payments, the EMV-status callback).
template <class Call>
KD_result_t dispatch(KD_dev_t* dev, KD_result_t start, KD_done_cb_t cb, void* arg, Call call, bool args_ok = true,
                     KD_emvstatus_cb_t emv_cb = nullptr) {
  // The start result is passed through unchanged, so a missing slot or a busy device reports
  // whatever KD_op_start decided.
  if (start != KD_RESULT_SUCCESS) return KD_op_start_result(dev, start, false);
  // Bad arguments are only rejected after the start, so the attempt still appears in the log under
  // its operation name.
  if (!args_ok) return KD_op_start_result(dev, KD_RESULT_INVALIDUSE, false);
  const KD_result_t answer = call();
  // A slot that refuses leaves no callback registered, and its own code is what the caller gets
  // back.
  if (answer != KD_RESULT_SUCCESS) return KD_op_start_result(dev, answer, false);
  // The EMV-status callback and its argument are written only when one is given, and only after
  // the slot accepted, so a refused payment leaves the fields unchanged.
  if (emv_cb != nullptr) {
    dev->emvstatus_cb = emv_cb;
    dev->emvstatus_arg = arg;
  }
  // The caller's callback is registered only here, after every check has passed. Any earlier
  // return means cb will not be called for this attempt.
  KD_op_run(dev, cb, arg);
  return KD_op_start_result(dev, KD_RESULT_SUCCESS, true);
}

// These checks return directly without going through KD_op_start, so a null device or callback
// produces no log line.
bool invalid(const KD_dev_t* dev, KD_done_cb_t cb) { return dev == nullptr || cb == nullptr; }

// A driver without a caps slot reports no capabilities at all, which makes every capability test
// against the result fail.
std::uint32_t caps_of(KD_dev_t* dev) { return dev->ops.caps != nullptr ? dev->ops.caps(dev) : 0; }

bool all_digits(std::string_view text) {
  // An empty string is rejected, so empty entries between bars are not taken as zero.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  // Opening at the end makes tellg report the file size, which sizes the buffer in one step.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // tellg returns -1 on failure, which the size check below rejects.
  const std::streamoff size = in.tellg();
  // A larger file is refused rather than cut: a truncated upload would be a corrupt file.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxUploadFile) return false;
  out.resize(static_cast<std::size_t>(size));
  // The position must be rewound to the start, or the read would begin at the end and fail.
  in.seekg(0);
  // This is false on a short read, so a file that shrank after being measured is reported as
  // unreadable.
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

}  // namespace

// ---- Asynchronous operations ----

KD_result_t KD_dev_heartbeat(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.heartbeat != nullptr, "heartbeat", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.heartbeat(dev); });
}

KD_result_t KD_dev_remove_card(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.remove_card != nullptr, "remove card", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.remove_card(dev); });
}

KD_result_t KD_dev_load(KD_dev_t* dev, bool full, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.load != nullptr, "device load", "Full load: %s", yes_no(full));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.load(dev, full); });
}

KD_result_t KD_dev_get_loadidentifier(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.get_loadid != nullptr, "get device load identifier", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.get_loadid(dev); });
}

KD_result_t KD_dev_loas(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.loas != nullptr, "loas", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.loas(dev); });
}

KD_result_t KD_dev_info(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.info != nullptr, "device info", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.info(dev); });
}

KD_result_t KD_dev_print(KD_dev_t* dev, std::span<const std::uint8_t> data, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.print != nullptr, "print", "Data len: %zu bytes", data.size());
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.print(dev, data); });
}

KD_result_t KD_dev_upload_file_data(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name,
                                    KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.upload_file != nullptr, "upload file data",
                                 "Data len: %zu bytes, filename (device): %.*s", data.size(), SV(device_name));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.upload_file(dev, data, device_name); });
}

KD_result_t KD_dev_upload_file(KD_dev_t* dev, const std::string& path, std::string_view device_name, KD_done_cb_t cb,
                               void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.upload_file != nullptr, "upload file",
                                 "filename: %s, filename (device): %.*s", path.c_str(), SV(device_name));
  // The start is checked here, before the file is read, so a refused or busy device never touches
  // the disk. The second check inside dispatch then passes.
  if (start != KD_RESULT_SUCCESS) return KD_op_start_result(dev, start, false);
  std::vector<std::uint8_t> data;
  // A file that cannot be opened, is larger than 10 MiB or fails to read is reported as NOTFOUND
  // after the start has been logged.
  if (!read_file(path, data)) return KD_op_start_result(dev, KD_RESULT_NOTFOUND, false);
  // The buffer lives in this frame, and dispatch calls the slot synchronously, so the data stays
  // valid for the whole slot call.
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.upload_file(dev, data, device_name); });
}

KD_result_t KD_dev_display_string(KD_dev_t* dev, std::string_view text, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start =
      KD_op_start(dev, dev->ops.display_string != nullptr, "display string", "Message: %.*s", SV(text));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.display_string(dev, text); });
}

KD_result_t KD_dev_display_message(KD_dev_t* dev, KD_msg_t id, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // An unknown id gives an empty string, and display_string has no argument check, so the
  // operation goes ahead and shows nothing.
  return KD_dev_display_string(dev, KD_msg_to_string_dev(dev, id).value_or(""), cb, arg);
}

KD_result_t KD_dev_confirm(KD_dev_t* dev, std::string_view prompt, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.confirm != nullptr, "confirm", "Prompt: %.*s", SV(prompt));
  // An empty prompt is refused with INVALIDUSE after the start is logged.
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.confirm(dev, prompt); }, !prompt.empty());
}

KD_result_t KD_dev_confirm_msg(KD_dev_t* dev, KD_msg_t id, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // An id with no text becomes an empty prompt, which KD_dev_confirm then refuses with INVALIDUSE.
  return KD_dev_confirm(dev, KD_msg_to_string_dev(dev, id).value_or(""), cb, arg);
}

KD_result_t KD_dev_macverify(KD_dev_t* dev, std::string_view data, std::string_view mac, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // Only the lengths of the MAC data and the MAC go into the log, never their contents.
  const auto start = KD_op_start(dev, dev->ops.macverify != nullptr, "MAC verify",
                                 "macdata: <%zu bytes>, mac: <%zu bytes>", data.size(), mac.size());
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.macverify(dev, data, mac); });
}

KD_result_t KD_dev_macgen(KD_dev_t* dev, std::string_view data, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start =
      KD_op_start(dev, dev->ops.macgen != nullptr, "MAC generate", "macdata: <%zu bytes>", data.size());
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.macgen(dev, data); });
}

KD_result_t KD_dev_load_ms_keys(KD_dev_t* dev, std::string_view pin_key, std::string_view mac_key,
                                std::string_view data_key, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // Only the key lengths are logged, never the key material.
  const auto start = KD_op_start(dev, dev->ops.load_ms_keys != nullptr, "master/session key load",
                                 "pin: <%zu bytes>, mac: <%zu bytes>, dec: <%zu bytes>", pin_key.size(),
                                 mac_key.size(), data_key.size());
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.load_ms_keys(dev, pin_key, mac_key, data_key); });
}

KD_result_t KD_dev_signature(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.signature != nullptr, "signature", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.signature(dev); });
}

KD_result_t KD_dev_nonfinancial_swipe(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.nonfinancial_swipe != nullptr, "nonfinancial swipe", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.nonfinancial_swipe(dev); });
}

KD_result_t KD_dev_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                                 KD_done_cb_t cb, KD_emvstatus_cb_t emv_cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto type_text = trantype_text(type);
  const auto ifaces = KD_interface_to_string(interfaces);
  const auto start = KD_op_start(dev, dev->ops.payment_begin != nullptr, "payment begin",
                                 "type: %.*s, amount: %llu, interfaces: %.*s", SV(type_text),
                                 static_cast<unsigned long long>(amount), SV(ifaces));
  // Both a zero amount and an empty interface mask are refused.
  bool ok = amount != 0 && interfaces != 0;
  // Capabilities are queried only when the start succeeded and the basic checks passed, so a
  // refused start never calls the caps slot.
  if (start == KD_RESULT_SUCCESS && ok) {
    const std::uint32_t caps = caps_of(dev);
    // Each requested interface needs its matching EMV capability. For example, CONTACT|CONTACTLESS
    // on a device reporting only KD_CAPS_EMV_CONTACT fails the contactless test and is refused
    // with INVALIDUSE.
    if ((interfaces & KD_INTERFACE_CONTACT) && !(caps & KD_CAPS_EMV_CONTACT)) ok = false;
    if ((interfaces & KD_INTERFACE_CONTACTLESS) && !(caps & KD_CAPS_EMV_CONTACTLESS)) ok = false;
  }
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.payment_begin(dev, type, amount, interfaces); }, ok,
                  emv_cb);
}

KD_result_t KD_dev_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                                 std::int64_t card_wait_ms, KD_done_cb_t cb, KD_emvstatus_cb_t emv_cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto type_text = trantype_text(type);
  const auto ifaces = KD_interface_to_string(interfaces);
  const auto start = KD_op_start(dev, dev->ops.payment_start != nullptr, "payment start",
                                 "type: %.*s, amount: %llu, interfaces: %.*s, timeout: %lldms", SV(type_text),
                                 static_cast<unsigned long long>(amount), SV(ifaces),
                                 static_cast<long long>(card_wait_ms));
  // Unlike payment_begin, a zero amount is accepted here, and no capability check is made; only an
  // empty interface mask is refused.
  return dispatch(
      dev, start, cb, arg, [&] { return dev->ops.payment_start(dev, type, amount, interfaces, card_wait_ms); },
      interfaces != 0, emv_cb);
}

KD_result_t KD_dev_payment_start_cancel(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.payment_start_cancel != nullptr, "payment start cancel", nullptr);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.payment_start_cancel(dev); });
}

KD_result_t KD_dev_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit, KD_done_cb_t cb,
                                    KD_emvstatus_cb_t emv_cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.payment_continue != nullptr, "payment continue",
                                 "amount: %llu, isdebit: %s", static_cast<unsigned long long>(amount), yes_no(debit));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.payment_continue(dev, amount, debit); }, true, emv_cb);
}

KD_result_t KD_dev_payment_complete(KD_dev_t* dev, std::string_view icc, KD_done_cb_t cb, KD_emvstatus_cb_t emv_cb,
                                    void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // An empty ICC string is replaced with a fixed TLV string and logged as a failure to connect, so
  // the slot and the offline test always see data.
  if (icc.empty()) {
    icc = "8A025A33";
    KD_dev_log(dev, KD_LOG_INFO, "Complete has no icc data, assume failed to connect");
  }
  // Whether the card went online is worked out from the ICC data, including the replacement above,
  // and passed to the slot as a flag.
  const bool offline = KD_icc_could_not_go_online(icc);
  const auto start =
      KD_op_start(dev, dev->ops.payment_complete != nullptr, "payment complete", "icc: <%zu bytes>", icc.size());
  // The decoded TLV detail is logged only after a successful start, so a refused attempt does not
  // dump the card data.
  if (start == KD_RESULT_SUCCESS) KD_dev_log_tlv_str(dev, KD_LOG_DETAIL, icc);
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.payment_complete(dev, icc, offline); }, true, emv_cb);
}

KD_result_t KD_dev_set_datetime(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // The loop's clock is read once, so the timestamp in the log is exactly the one handed to the
  // slot.
  const std::int64_t now = dev->loop->now();
  const auto start =
      KD_op_start(dev, dev->ops.set_datetime != nullptr, "Set datetime", "ts: %lld", static_cast<long long>(now));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.set_datetime(dev, now); });
}

KD_result_t KD_dev_load_e2e_keys(KD_dev_t* dev, std::string_view package, bool reload, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto start = KD_op_start(dev, dev->ops.e2e_load != nullptr, "e2e load", "Package: <%zu bytes>, reload: %s",
                                 package.size(), yes_no(reload));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.e2e_load(dev, package, reload); });
}

KD_result_t KD_dev_cardclass(KD_dev_t* dev, std::uint32_t classes, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const std::string names = KD_cardclasses_to_string(classes);
  const auto start = KD_op_start(dev, dev->ops.cardclass != nullptr, "card class", "classes: %s", names.c_str());
  // An empty class mask is refused with INVALIDUSE after the start is logged.
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.cardclass(dev, classes); }, classes != 0);
}

KD_result_t KD_dev_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                                 KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // A kind of 1 selects the tip percentages, and any other kind selects the cashback amounts.
  const auto field = KD_load_get_configfield(dev->load.get(),
                                             kind == 1 ? KD_CONFIGFIELD_TIP_PERCENTS : KD_CONFIGFIELD_CASHBACK_AMOUNTS);
  // A missing or empty field returns DEVICENOTLOADED before any operation starts, so nothing is
  // logged under "select amount".
  if (!field || field->empty()) return KD_RESULT_DEVICENOTLOADED;

  constexpr std::size_t kMaxPresets = 6;
  std::vector<std::uint64_t> presets;
  std::size_t counted = 0;
  bool other = false;
  std::string_view rest = *field;
  // The field is split on '|'. Each entry that is all digits and parses to a value above zero is
  // counted, but only the first six are kept. For example, "5|10|0|other|abc|15" gives presets {5,
  // 10, 15} with other set to true, because the 0 is skipped and "abc" is ignored.
  for (;;) {
    const auto bar = rest.find('|');
    const std::string_view entry = rest.substr(0, bar);
    std::uint64_t value = 0;
    if (all_digits(entry)) {
      // Digits that overflow 64 bits make from_chars report out of range, so such an entry is
      // neither counted nor kept.
      const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), value);
      if (ec == std::errc() && value > 0) {
        ++counted;
        if (presets.size() < kMaxPresets) presets.push_back(value);
      }
    } else if (!entry.empty() && (entry[0] == 'o' || entry[0] == 'O')) {
      other = true;  // "other", in any case, and anything else starting with the letter
    }
    // A trailing bar leaves a final empty entry, which is simply ignored on the next pass.
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  std::string list;
  for (const std::uint64_t p : presets) {
    if (!list.empty()) list += '|';
    list += std::to_string(p);
  }
  // The detail line shows the kept presets and both counts. For example, eight valid entries are
  // logged as "(6 of 8)", with only the first six passed to the slot.
  const auto start = KD_op_start(dev, dev->ops.select_amount != nullptr, "select amount", "Amounts: %s (%zu of %zu)",
                                 list.c_str(), presets.size(), counted);
  return dispatch(dev, start, cb, arg,
                  [&] { return dev->ops.select_amount(dev, kind, type, amount, presets, other); });
}

KD_result_t KD_dev_input(KD_dev_t* dev, KD_input_type_t type, KD_done_cb_t cb, void* arg) {
  // KD_INPUT_TYPE_NONE is refused before any start, so nothing is logged for it.
  if (invalid(dev, cb) || type == KD_INPUT_TYPE_NONE) return KD_RESULT_INVALIDUSE;
  const auto name = KD_inputtype_to_str(type);
  const auto start = KD_op_start(dev, dev->ops.input != nullptr, "input", "type: %.*s", SV(name));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.input(dev, type); });
}

KD_result_t KD_dev_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto name = KD_pin_type_to_string(type);
  // Only the account's length is logged, never the account itself.
  const auto start = KD_op_start(dev, dev->ops.pin != nullptr, "pin", "account: <%zu bytes>, type: %.*s",
                                 account.size(), SV(name));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.pin(dev, account, type); });
}

KD_result_t KD_dev_keyed(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify,
                         KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto type_text = trantype_text(type);
  const auto verify_text = KD_keyedverify_to_string(verify);
  const auto start = KD_op_start(dev, dev->ops.keyed != nullptr, "keyed", "trantype: %.*s, amount: %llu, verify: %.*s",
                                 SV(type_text), static_cast<unsigned long long>(amount), SV(verify_text));
  return dispatch(dev, start, cb, arg, [&] { return dev->ops.keyed(dev, type, amount, verify); });
}

KD_result_t KD_dev_set_language(KD_dev_t* dev, KD_lang_t lang, bool transaction, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  const auto code = KD_lang_to_string(lang);
  const auto start = KD_op_start(dev, dev->ops.set_lang != nullptr, "set language", "Setting %s language to %.*s",
                                 transaction ? "transaction" : "default", SV(code));
  // The slot takes no language argument, so the fields are set before the call for the slot to
  // read from the device. Because this runs inside the lambda, it happens only after a successful
  // start.
  return dispatch(dev, start, cb, arg, [&] {
    dev->current_lang = lang;
    // A transaction language changes only the current language and leaves the default alone.
    if (!transaction) dev->default_lang = lang;
    return dev->ops.set_lang(dev);
  });
}

KD_result_t KD_dev_delay(KD_dev_t* dev, std::uint64_t ms, KD_done_cb_t cb, void* arg) {
  if (invalid(dev, cb)) return KD_RESULT_INVALIDUSE;
  // The start is logged at the current depth before the checks, so a refused delay still has a log
  // entry.
  KD_dev_log_op_start(dev, kd::depth(dev), "delay", "Delay for %llu ms", static_cast<unsigned long long>(ms));
  // This check repeats, by hand, the busy and not-open checks that the other operations get from
  // KD_op_start.
  if (dev->op_running) return KD_op_start_result(dev, KD_RESULT_OPRUNNING, false);
  if (!dev->io || !dev->connected) return KD_op_start_result(dev, KD_RESULT_NOTOPEN, false);
  // The device is marked busy before the callback is pushed, so no second operation can start
  // while the delay runs.
  dev->op_running = true;
  kd::push(dev, cb, arg);
  dev->core->delay_period_ms = ms;
  // No driver slot is involved; the device's own timer measures the delay, and the period is also
  // stored on the core.
  dev->delay_timer.start(ms);
  dev->result = KD_RESULT_SUCCESS;
  return KD_op_start_result(dev, KD_RESULT_SUCCESS, true);
}

// ---- Immediate ----

std::uint32_t KD_dev_capabilities(KD_dev_t* dev) {
  // A null device reports no capabilities, the same answer a driver without a caps slot gives.
  if (dev == nullptr) return 0;
  KD_dev_log(dev, KD_LOG_INFO, "REQUEST Device capabilities");
  return caps_of(dev);
}

KD_result_t KD_dev_update_pole(KD_dev_t* dev, std::string_view text) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  // No operation is started and no busy check is made, so the pole display can be updated while
  // another operation is running.
  if (dev->ops.update_pole == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  return dev->ops.update_pole(dev, text);
}

KD_load_t* KD_dev_get_ld(KD_dev_t* dev) { return dev != nullptr ? dev->load.get() : nullptr; }

void KD_dev_set_ld(KD_dev_t* dev, const KD_load_t* ld, bool merge) {
  if (dev == nullptr) return;
  // With merge true, ld is folded into the existing load through KD_load_merge. Otherwise the
  // device's load is replaced by KD_load_duplicate(ld).
  if (merge) {
    KD_load_merge(dev->load, ld);
  } else {
    dev->load = KD_load_duplicate(ld);
  }
}

bool KD_dev_needs_reboot(KD_dev_t* dev) {
  if (dev == nullptr) return false;
  KD_dev_log(dev, KD_LOG_INFO, "Dev needs reboot?");
  KD_dev_log(dev, KD_LOG_DETAIL, dev->needs_reboot ? "Dev NEEDs reboot" : "Dev does NOT need reboot");
  return dev->needs_reboot;
}

bool KD_isop_running(KD_dev_t* dev) {
  if (dev == nullptr) return false;
  KD_dev_log(dev, KD_LOG_INFO, "Is op running?");
  KD_dev_log(dev, KD_LOG_DETAIL, "Op is %srunning", dev->op_running ? "" : "NOT ");
  return dev->op_running;
}

KD_result_t KD_dev_set_current_language(KD_dev_t* dev, KD_lang_t lang) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  const auto code = KD_lang_to_string(lang);
  KD_dev_log(dev, KD_LOG_INFO, "set current language");
  KD_dev_log(dev, KD_LOG_DETAIL, "Setting current language to %.*s", SV(code));
  // Only the field is set here and no driver slot is called, unlike KD_dev_set_language, so the
  // device hears of the change on its next use of the field.
  dev->current_lang = lang;
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_dev_set_default_language(KD_dev_t* dev, KD_lang_t lang) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  const auto code = KD_lang_to_string(lang);
  KD_dev_log(dev, KD_LOG_INFO, "set default language");
  KD_dev_log(dev, KD_LOG_DETAIL, "Setting default language to %.*s", SV(code));
  // This leaves the current language alone, so an ongoing transaction keeps its language.
  dev->default_lang = lang;
  return KD_RESULT_SUCCESS;
}

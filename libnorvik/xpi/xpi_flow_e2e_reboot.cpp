// After the terminal's reboot at the end of an E2E key load (KD_mark_auto_reboot): "Load E2E
// keys open after reboot" puts the line back to normal messaging and opens the terminal; "Load
// E2E keys resume after reboot" sets the terminal id and the encryption mode, checks that the
// package's key id is the one in use, and refreshes the device information. The download
// record (key 26) ends with them.
#include "base/buffer.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_download.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_info.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;
constexpr std::uint64_t kTermIdTimeoutMs = 150000;
constexpr std::size_t kTermIdChars = 8;
// Jump target when the record has no terminal id to send.
constexpr base::StateId kSetEncryption = 5;

KD_xpi_download_t* record(KD_dev_t* dev) { return KD_dev_xpi_download(dev); }

// Same as in the load flow: the text passes through %s.
int fail(KD_dev_t* dev, KD_result_t result, const std::string& text) {
  KD_dev_xpi_set_result(dev, result, "%s", text.c_str());
  return kError;
}

// ---- Load E2E keys open after reboot ----

int st_reset_messaging(KD_dev_t* dev, NextId*) {
  // The line leaves download framing and 9600 baud before the open sub-machine talks to the
  // terminal.
  KD_dev_xpi_normal_messaging(dev);
  return kNext;
}

int post_reopen(KD_dev_t* dev, int status, NextId*) {
  const KD_xpi_download_t* rec = record(dev);
  // The record survives only when the load finished, since only then is the resume flow registered
  // and it needs keyid and termid; a failed open still removes an unfinished record.
  if (rec == nullptr || !rec->finished) dev->store.remove(KD_XPI_KEY_DOWNLOAD);
  // Any end of the open other than kDone fails this flow.
  return status == kDone ? kNext : kError;
}

KD_flow_def_t flow_open_after_reboot() {
  static const auto def = Builder("Load E2E keys open after reboot")
                              .add_state(1, "Resetting messaging handler", st_reset_messaging)
                              .add_sub_machine(2, "Opening...", KD_dev_xpi_flow_open(), nullptr, post_reopen)
                              .build();
  return def;
}

// ---- Load E2E keys resume after reboot ----

std::string_view termid(KD_dev_t* dev) {
  // Empty without a record, which also skips the terminal id step.
  const KD_xpi_download_t* rec = record(dev);
  return rec != nullptr ? std::string_view(rec->termid) : std::string_view();
}

int st_send_termid(KD_dev_t* dev, NextId* next) {
  if (termid(dev).empty()) {
    *next = kSetEncryption;
    return kNext;
  }
  base::Buffer params;
  params.append("TID");
  params.push_back(kXpiFs);
  // Right-justified to 8 characters and padded with 0: a terminal id 1234 goes out as TID, FS,
  // 00001234.
  params.add_str_just(termid(dev), kTermIdChars, base::Justify::right, '0');
  KD_dev_xpi_add_buf_message(dev, "E16", std::move(params), false);
  // The terminal gets 150 seconds for this reply instead of 5.
  KD_op_timeout_start(dev, kTermIdTimeoutMs);
  return kNext;
}

struct TermIdCode {
  std::int64_t code;
  std::string_view text;
};
// -1 stands for a reply whose two digits could not be read.
constexpr TermIdCode kTermIdCodes[] = {
    {-1, "Could not parse card entry response"},
    {1, "Invalid Parameter Name. Name contains unexpected characters"},
    {2, "Invalid Parameter Value. Value field contains unexpected characters or length exceeds specified limit"},
    {3, "Failure. XPI has failed to store the parameter name and its value. This error is very unlikely to occur "
        "and may occur only if XPI runs out of memory to store the parameter and its value. Report this error to "
        "Verifone"},
};

int st_termid_reply(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_response(dev, 'E', 16).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  base::Cursor cursor = msg->cursor();
  const auto read = cursor.read_uint(2, base::UintKind::ascii);
  // Example: 00 goes on, 02 fails with the invalid value text, and 07 fails as unknown response
  // code (7).
  const std::int64_t code = read ? static_cast<std::int64_t>(*read) : -1;
  if (code == 0) return kNext;
  for (const TermIdCode& row : kTermIdCodes) {
    if (row.code == code) return fail(dev, KD_RESULT_DEVICE_ERROR, std::string(row.text));
  }
  KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Setting termid failed, unknown response code (%lld)",
                        static_cast<long long>(code));
  return kError;
}

int st_set_encryption(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  // The reply is taken as E11 and must echo TRA.
  KD_xpi_send_command(dev, "E10TRA", kTimeoutMs);
  return kNext;
}

int st_encryption_reply(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_response(dev, 'E', 11).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  // Compared without regard to case, on the first three characters of the reply's rest.
  if (!base::iequals(msg->rest().substr(0, 3), "TRA")) {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not set encryption mode to TRA");
  }
  // Recorded so later steps see the terminal as TRA even before the device info refresh.
  if (KD_xpi_data_t* data = KD_dev_xpi(dev)) data->encryption = KD_XPI_ENCRYPTION_TRA;
  return kNext;
}

int st_ask_keyid(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "E14", kTimeoutMs);
  return kNext;
}

int st_check_updated(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_response(dev, 'E', 14).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  const KD_xpi_keyid_reply_t reply = KD_xpi_parse_keyid(msg->rest());
  if (reply.code != 0) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not pull keyid");
  if (!KD_xpi_keyid_readable(reply.keyid)) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read keyid");
  const KD_xpi_download_t* rec = record(dev);
  // Without a record the wanted key id is empty.
  const std::string wanted = rec != nullptr ? rec->keyid : std::string();
  // A mismatch sets the error result but returns kDone, ending the flow at once, so the device
  // info refresh and screen reset do not run.
  if (reply.keyid != wanted) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR,
                          "Encryption key not updated. Keyid (%s) does not match package (%s).", reply.keyid.c_str(),
                          wanted.c_str());
    return kDone;
  }
  return kNext;
}

int st_forget_download(KD_dev_t* dev, int, NextId*) {
  // Drops the download record whatever the reason, which ends its life after the resume.
  dev->store.remove(KD_XPI_KEY_DOWNLOAD);
  return kDone;
}

KD_flow_def_t cleanup_download_data() {
  static const auto def = Builder("Cleaning up download mode data")
                              .add_state(1, "Cleaning up download mode data", st_forget_download)
                              .build();
  return def;
}

KD_flow_def_t flow_resume() {
  // States start at 3; cleanup_download_data is attached to the first state, so the record is
  // removed when this flow ends.
  static const auto def =
      Builder("Load E2E keys resume after reboot", 0, kFlagDefaultWithCleanup)
          .add_state(3, "Setting terminal id", st_send_termid, cleanup_download_data())
          .add_state(4, "Setting terminal id", st_termid_reply)
          .add_state(kSetEncryption, "Setting encryption mode", st_set_encryption)
          .add_state(6, "Setting encryption mode", st_encryption_reply)
          .add_state(7, "Checking if key id was updated", st_ask_keyid)
          .add_state(8, "Checking if key id was updated", st_check_updated)
          .add_sub_machine(9, "Refreshing device info", KD_dev_xpi_flow_deviceinfo())
          .add_sub_machine(10, "Resetting screen", KD_dev_xpi_flow_reset())
          .build();
  return def;
}

KD_result_t install(KD_dev_t* dev, KD_flow_def_t def) {
  // A null device returns INVALIDUSE and installs nothing.
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_set_flow(dev, std::move(def));
  return KD_RESULT_SUCCESS;
}

}  // namespace

// Registered by st_exit_download as the reboot handler: reconnects through the open flow.
KD_result_t KD_dev_xpi_e2e_open_reboot(KD_dev_t* dev) { return install(dev, flow_open_after_reboot()); }

// Registered only when the load finished; runs the resume flow.
KD_result_t KD_dev_xpi_e2e_reboot_resume(KD_dev_t* dev) { return install(dev, flow_resume()); }

// File uploads: the "Upload file" sub-flow every file the driver puts on a terminal goes
// through (the "62." chunks of the data prepared under keys 33, 40 and 41, each ACKed, then the
// terminal's verdict), and the upload-file operation, which checks the device file name first.
//
// An ".ogz" file is a software package: the terminal installs it and restarts. The operation
// then completes through the engine's reboot handling, once the terminal is open again, and the
// next open of the device object is a first open.
#include "base/buffer.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_steps.h"

#include <algorithm>
#include <string>

namespace {

using namespace rba;

constexpr std::int64_t kIdFileWrite = 62;
constexpr std::uint64_t kChunkMs = 5000;
constexpr std::uint64_t kPackageMs = 200000;  // the terminal installs a package before it answers

constexpr std::size_t kMaxBaseName = 12;
constexpr std::size_t kExtension = 3;

// ---- Upload sub-flow ----

int st_verify(KD_dev_t* dev, NextId*) {
  const auto* data = dev->store.get_object<base::Buffer>(KD_RBA_KEY_SEND_DATA);
  if (data != nullptr && !data->empty()) return kNext;
  dev->store.remove(KD_RBA_KEY_SEND_DATA);  // nothing to send succeeds without a message
  return kDone;
}

int st_send_chunk(KD_dev_t* dev, NextId* next) {
  if (!KD_dev_rba_add_file_upload_message(dev)) {
    KD_op_timeout_start(dev, kChunkMs);
    return kNext;
  }
  const bool package = dev->store.get_bool(KD_RBA_KEY_UPLOAD_OGZ).value_or(false);
  KD_op_timeout_start(dev, package ? kPackageMs : kChunkMs);
  *next = kChunkVerdict;
  return kNext;
}

// The caller's post callback records what a refusal means to it.
int st_verdict(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdFileWrite);
  if (!reply) return kWait;
  return KD_rba_upload_accepted(reply->body()) ? kDone : kError;
}

// ---- Upload-file operation ----

const char* name_problem(std::string_view name) {
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
  });
  // A control byte would break the "62." header (an FS ends the name).
  if (!printable) return "Filename contains invalid characters";
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "Filename is missing extension";
  if (dot > kMaxBaseName) return "Filename cannot exceed 12 characters";
  if (name.size() - dot - 1 != kExtension) return "Filename extension must be 3 characters";
  return nullptr;
}

int st_check_name(KD_dev_t* dev, NextId*) {
  const std::string name(dev->store.get_text(KD_RBA_KEY_UPLOAD_NAME).value_or(""));
  if (const char* problem = name_problem(name)) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "%s", problem);
    return kError;
  }
  if (dev->store.get_bool(KD_RBA_KEY_UPLOAD_OGZ).value_or(false)) {
    // The terminal restarts once the package is in: the next open must read it afresh, and
    // the engine reconnects and reopens (open_reboot) before it completes the operation.
    KD_dev_rba(dev)->opened_once = false;
    KD_mark_auto_reboot(dev, nullptr, nullptr);
  }
  return kNext;
}

bool pre_please_wait(KD_dev_t* dev, int*, NextId*) {
  set_display_text(dev, KD_MSG_PLEASE_WAIT);
  return true;
}

int post_upload_file(KD_dev_t* dev, int status, NextId*) {
  if (status == kDone) return kNext;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload file");
  return kError;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_upload() {
  static const KD_flow_def_t def = Builder("Upload file", 0, kFlagDefault)
                                       .add_state(1, "Verifying data", st_verify)
                                       .add_state(kSendChunk, "Sending data", st_send_chunk)
                                       .add_state(kChunkAck, "Parsing fast response", st_chunk_ack)
                                       .add_state(kChunkVerdict, "Parsing final response", st_verdict)
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_upload_file() {
  static const KD_flow_def_t def =
      Builder("Upload file", 0, kFlagDefault)
          .add_state(1, "Starting file upload", st_check_name)
          .add_sub_machine(2, "Display wait message", KD_dev_rba_flow_display_string(), pre_please_wait)
          .add_sub_machine(3, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload_file)
          .build();
  return def;
}

// "Load E2E keys begin": installs an end-to-end encryption key package (key 25) on the
// terminal. The terminal takes the package's files only in its download mode (other framing,
// 9600 baud, xpi_download.h); leaving it with "S" makes the terminal reboot and apply them.
// The engine's reboot handling then reconnects and resumes (xpi_flow_e2e_reboot.cpp).
//
// The key material only passes through: it is never logged, and the copies the flow makes are
// wiped when freed.
#include "base/buffer.h"
#include "base/frame.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_download.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_info.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

#include <algorithm>
#include <ctime>

namespace {

// Each command and each download message restarts this timeout for its answer.
constexpr std::uint64_t kTimeoutMs = 5000;
// The terminal answers ENQ within this; the answer ends the wait earlier.
constexpr std::uint64_t kEnqWaitMs = 500;
constexpr std::uint32_t kNormalBaud = 115200;
constexpr std::uint32_t kDownloadBaud = 9600;
// Message shown on the terminal while the keys load; pre_display turns it into the prompt.
constexpr KD_msg_t kLoadingMessage = static_cast<KD_msg_t>(56);

// States the flow jumps to.
constexpr base::StateId kCheckKeyId = 3;
constexpr base::StateId kEnterDownload = 5;
// Same number as kCheckKeyId, but a state of the file sub-machine, which numbers its own states.
constexpr base::StateId kSendFileData = 3;   // of the file sub-machine
constexpr base::StateId kCloseFile = 5;

const base::Dict* package(KD_dev_t* dev) { return dev->store.get_object<base::Dict>(KD_XPI_KEY_E2E_PACKAGE); }
KD_xpi_download_t* record(KD_dev_t* dev) { return KD_dev_xpi_download(dev); }
// An absent flag counts as false, so the key id check runs unless a reload is asked for.
bool reload(KD_dev_t* dev) { return dev->store.get_bool(KD_XPI_KEY_LOAD_FLAG).value_or(false); }

// The text goes through %s, so a percent sign in it is printed, not read as a format.
int fail(KD_dev_t* dev, KD_result_t result, const std::string& text) {
  KD_dev_xpi_set_result(dev, result, "%s", text.c_str());
  return kError;
}

// ---- Messaging of the two modes ----

void set_baud(KD_dev_t* dev, std::uint32_t baud) {
  // Without an io nothing is set; a failed speed change is only logged and the flow goes on.
  if (dev->io && dev->io->set_baud(baud) != base::IoResult::ok) {
    KD_dev_log(dev, KD_LOG_WARN, "Could not set the serial speed to %u", baud);
  }
}

// The speed changes even without a fan; only the framing hooks need one. messaging_type is left as
// is, unlike in KD_dev_xpi_normal_messaging.
void download_messaging(KD_dev_t* dev) {
  set_baud(dev, kDownloadBaud);
  if (!dev->fan) return;
  dev->fan->wrapper = KD_dev_xpi_ddl_wrapper_etx;
  dev->fan->unwrapper = KD_dev_xpi_ddl_unwrapper;
}

// Each download message has its own framing: the wrapper is chosen as it is queued.
void send_download(KD_dev_t* dev, const base::Buffer& payload, bool with_etx) {
  if (dev->fan) dev->fan->wrapper = with_etx ? KD_dev_xpi_ddl_wrapper_etx : KD_dev_xpi_ddl_wrapper_noetx;
  KD_messaging_add_message(dev, payload.bytes());
  // Restarted per message, so each packet's ACK gets the full 5 seconds.
  KD_op_timeout_start(dev, kTimeoutMs);
}

// ENQ, "S" and "U" go to the line as single bytes, outside the framing.
void write_raw(KD_dev_t* dev, std::uint8_t byte) {
  // Bypasses the message queue and its framing: the byte is appended and written at once.
  dev->write_buf.push_back(byte);
  KD_dev_write(dev);
}

// ---- Load E2E File ----

void forget_file(KD_xpi_download_t& rec) {
  // Leaves max_data, keyid, termid and finished alone; those outlive a single file.
  rec.data.clear();
  rec.name.clear();
  rec.offset = 0;
}

int st_file_start(KD_dev_t* dev, NextId*) {
  KD_xpi_download_t* rec = record(dev);
  if (rec == nullptr) return kError;
  // A file with no data or no name ends the sub-machine with kDone, which post_file counts as
  // success, so that file is skipped.
  if (rec->data.empty() || rec->name.empty()) {
    forget_file(*rec);
    return kDone;
  }
  rec->offset = 0;
  std::tm local{};
  // The open message carries the size, the name and the local time taken from the loop's clock.
  const std::time_t now = static_cast<std::time_t>(dev->loop->now());
  localtime_r(&now, &local);
  const auto start = KD_xpi_ddl_open_message(rec->data.size(), rec->name, local);
  if (!start) return kError;
  send_download(dev, *start, true);
  // The name is not needed once the open message is built; the data stays for st_file_data.
  rec->name.clear();
  return kNext;
}

int st_file_data(KD_dev_t* dev, NextId* next) {
  KD_xpi_download_t* rec = record(dev);
  // Without a packet size no data could go: the file would be closed short.
  if (rec == nullptr || rec->max_data == 0) return kError;
  // Example: 1000 bytes with max_data 252 go as chunks at offsets 0, 252 and 504 of 252 bytes and
  // one at 756 of 244; offset 1000 then ends the data and jumps to kCloseFile.
  if (rec->offset >= rec->data.size()) {
    rec->data.clear();
    rec->offset = 0;
    *next = kCloseFile;
    return kNext;
  }
  const std::size_t count = std::min<std::uint64_t>(rec->max_data, rec->data.size() - rec->offset);
  send_download(dev, KD_xpi_ddl_data_message(static_cast<std::uint32_t>(rec->offset),
                                             rec->data.bytes().subspan(rec->offset, count)),
                false);
  rec->offset += count;
  return kNext;
}

int st_file_data_ack(KD_dev_t* dev, NextId* next) {
  const int status = KD_xpi_st_wait_ack(dev, next);
  // Without this jump the machine would run on to state 5 and close the file after one chunk; each
  // ACK loops back for the next chunk.
  if (status == kNext) *next = kSendFileData;
  return status;
}

int st_file_close(KD_dev_t* dev, NextId*) {
  // The record is emptied before C is queued; state 6 then waits for its ACK.
  if (KD_xpi_download_t* rec = record(dev)) forget_file(*rec);
  send_download(dev, base::Buffer(std::string_view("C")), true);
  return kNext;
}

// The pre step of a file state: the file's bytes and name into the record (none for an empty
// value: the sub-machine then ends at once).
template <std::size_t File>
bool pre_file(KD_dev_t* dev, int*, NextId*) {
  // File indexes kXpiE2eFiles, 0 to 5 for sub-machines 10 to 15. It always lets the sub-machine
  // run: a missing record makes st_file_start fail, and an empty file value leaves the record
  // emptied by forget_file, so st_file_start skips it.
  KD_xpi_download_t* rec = record(dev);
  const base::Dict* items = package(dev);
  if (rec == nullptr || items == nullptr) return true;
  forget_file(*rec);
  const KD_xpi_e2e_file_t& file = kXpiE2eFiles[File];
  auto data = KD_xpi_e2e_file_data(*items, file);
  if (data && !data->empty()) {
    rec->data = std::move(*data);
    rec->name = file.file_name;
  }
  return true;
}

int post_file(KD_dev_t* dev, int status, NextId*) {
  // Any end but kDone marks the load unfinished, so the exit cleanup sends U and no resume is
  // registered.
  if (status == kDone) return kNext;
  if (KD_xpi_download_t* rec = record(dev)) rec->finished = false;
  return fail(dev, KD_RESULT_DEVICE_ERROR, "File upload failed");
}

// ---- Exit download mode ----

int st_exit_download(KD_dev_t* dev, int reason, NextId*) {
  if (reason == kReasonError) {
    // The operation failed or was cancelled: only the library leaves download mode, and no
    // reboot will need the record.
    KD_dev_xpi_normal_messaging(dev);
    dev->store.remove(KD_XPI_KEY_DOWNLOAD);
    return kDone;
  }
  // On any other end, a finished load sends S and registers both the reboot-time open and the
  // resume; an unfinished one sends U and registers only the open.
  const KD_xpi_download_t* rec = record(dev);
  const bool finished = rec != nullptr && rec->finished;
  write_raw(dev, finished ? 'S' : 'U');
  KD_mark_auto_reboot(dev, KD_dev_xpi_e2e_open_reboot, finished ? KD_dev_xpi_e2e_reboot_resume : nullptr);
  return kDone;
}

// Attached as cleanup to state 6 of the load flow, the state that waits for the terminal to accept
// download mode.
KD_flow_def_t cleanup_exit_download() {
  static const auto def = Builder("Exit download mode")
                              .add_state(1, "Exit download mode", st_exit_download)
                              .build();
  return def;
}

// ---- Load E2E keys begin ----

int st_check_package(KD_dev_t* dev, NextId*) { return KD_dev_xpi_apply(dev, KD_xpi_check_e2e_package(package(dev))); }

bool pre_display(KD_dev_t* dev, int*, NextId*) {
  // The prompts are replaced by the single loading text, empty when the message is not found; the
  // display flow removes them after use.
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, kLoadingMessage).value_or(""));
  return true;
}

int post_display(KD_dev_t* dev, int status, NextId* next) {
  if (status != kDone) return kError;
  const KD_xpi_data_t* data = KD_dev_xpi(dev);
  // Only a TRA terminal without the reload flag is asked for its key id first; with the flag set,
  // the load always enters download mode.
  const bool ask = !reload(dev) && data != nullptr && data->encryption == KD_XPI_ENCRYPTION_TRA;
  *next = ask ? kCheckKeyId : kEnterDownload;
  return kNext;
}

int st_ask_keyid(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "E14", kTimeoutMs);
  return kNext;
}

// The terminal holding the package's key id already needs nothing more: the operation ends
// well without entering download mode.
int st_compare_keyid(KD_dev_t* dev, NextId* next) {
  const auto msg = KD_dev_xpi_get_response(dev, 'E', 14).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  const KD_xpi_keyid_reply_t reply = KD_xpi_parse_keyid(msg->rest());
  // A failed key id query goes on to state 5, kEnterDownload, which is the next state anyway.
  if (reply.code != 0) return kNext;
  if (!KD_xpi_keyid_readable(reply.keyid)) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read keyid");
  const base::Dict* items = package(dev);
  // Without a package, or with a different key id, the keys are loaded.
  if (items == nullptr || reply.keyid != items->get_or("KEYID", "")) {
    *next = kEnterDownload;
    return kNext;
  }
  KD_dev_log(dev, KD_LOG_INFO, "The terminal holds the package's key id already");
  return kDone;
}

int st_enter_download(KD_dev_t* dev, NextId*) {
  const base::Dict* items = package(dev);
  // The record takes KEYID and TERMID from the package, empty when absent; after the reboot the
  // resume flow sets the terminal id and checks the key id against them.
  auto& rec = dev->store.emplace_object<KD_xpi_download_t>(KD_XPI_KEY_DOWNLOAD);
  if (items != nullptr) {
    rec.keyid = items->get_or("KEYID", "");
    rec.termid = items->get_or("TERMID", "");
  }
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "*01P00", kTimeoutMs);
  return kNext;
}

int st_download_entered(KD_dev_t* dev, NextId* next) {
  const int status = KD_xpi_st_wait_ack(dev, next);
  if (status == kNext) {
    // Unfinished until st_mark_finished: an end before state 16 makes the exit send U.
    if (KD_xpi_download_t* rec = record(dev)) rec->finished = false;
  }
  return status;
}

int st_download_messaging(KD_dev_t* dev, NextId*) {
  // Switched only after state 6 took the ACK under the normal handlers; from here messages use
  // download framing at 9600 baud.
  download_messaging(dev);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

int st_send_enq(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  // The delay restarts so the ENQ wait counts from this write.
  KD_op_delay_reset(dev);
  write_raw(dev, kXpiEnq);
  return kNext;
}

int st_enq_wait(KD_dev_t* dev, NextId*) {
  if (KD_op_delay(dev, kEnqWaitMs) == 1) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

int st_packet_size(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_message(dev).message;
  if (!msg) {
    KD_op_timeout_start(dev, kTimeoutMs);
    return kWait;
  }
  KD_op_timeout_stop(dev);
  const KD_xpi_packet_size_t answer = KD_xpi_parse_packet_size(msg->bytes.view());
  if (!answer.outcome.ok()) return KD_dev_xpi_apply(dev, answer.outcome);
  KD_dev_log(dev, KD_LOG_INFO, "Packet size = %lld bytes", static_cast<long long>(answer.size));
  // Example: a packet size of 256 leaves max_data 252 bytes of file data per message; st_file_data
  // refuses a max_data of 0.
  if (KD_xpi_download_t* rec = record(dev)) rec->max_data = answer.size - 4;
  return kNext;
}

int st_mark_finished(KD_dev_t* dev, NextId*) {
  // Read by the exit cleanup to choose S over U, and by the reopen after the reboot, which keeps
  // the record only when this is set.
  if (KD_xpi_download_t* rec = record(dev)) rec->finished = true;
  return kNext;
}

}  // namespace

// Open, ACK, data, ACK looping back to data until all is sent, close, ACK.
KD_flow_def_t KD_dev_xpi_flow_e2e_load_file() {
  static const auto def = Builder("Load E2E File")
                              .add_state(1, "Uploading file", st_file_start)
                              .add_state(2, "Uploading file", KD_xpi_st_wait_ack)
                              .add_state(kSendFileData, "Uploading file", st_file_data)
                              .add_state(4, "Uploading file", st_file_data_ack)
                              .add_state(kCloseFile, "Uploading file", st_file_close)
                              .add_state(6, "Uploading file", KD_xpi_st_wait_ack)
                              .build();
  return def;
}

KD_flow_def_t KD_dev_xpi_flow_e2e_load() {
  // Built once and shared by the six file sub-machines; each pre_file loads a different file into
  // the record first.
  const auto file = KD_dev_xpi_flow_e2e_load_file();
  static const auto def =
      Builder("Load E2E keys begin", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Determining E2E package type", st_check_package)
          .add_sub_machine(2, "Display message", KD_dev_xpi_flow_display_string(), pre_display, post_display,
                           KD_dev_xpi_cleanup_cancel())
          .add_state(kCheckKeyId, "Checking if encryption is set", st_ask_keyid)
          .add_state(4, "Checking if encryption is set", st_compare_keyid)
          .add_state(kEnterDownload, "Entering download mode", st_enter_download)
          .add_state(6, "Entering download mode", st_download_entered, cleanup_exit_download())
          .add_state(7, "Setting messaging handler for download mode", st_download_messaging)
          .add_state(8, "Determining max packet size", st_send_enq)
          .add_state(8, "Determining max packet size", st_enq_wait)
          .add_state(9, "Determining max packet size", st_packet_size)
          .add_sub_machine(10, "Uploading Certif", file, pre_file<0>, post_file)
          .add_sub_machine(11, "Uploading SponsorCert", file, pre_file<1>, post_file)
          .add_sub_machine(12, "Uploading Key P7S", file, pre_file<2>, post_file)
          .add_sub_machine(13, "Uploading Keyid P7S", file, pre_file<3>, post_file)
          .add_sub_machine(14, "Uploading Key", file, pre_file<4>, post_file)
          .add_sub_machine(15, "Uploading Keyid", file, pre_file<5>, post_file)
          .add_state(16, "Marking upload as finished", st_mark_finished)
          .build();
  return def;
}

KD_xpi_download_t* KD_dev_xpi_download(KD_dev_t* dev) {
  // Null for a null device or when no download record is stored.
  return dev != nullptr ? dev->store.get_object<KD_xpi_download_t>(KD_XPI_KEY_DOWNLOAD) : nullptr;
}

void KD_dev_xpi_normal_messaging(KD_dev_t* dev) {
  // Undoes download_messaging and also restores fan messaging and 115200 baud; used after a failed
  // load and after the reboot.
  dev->messaging_type = KD_MESSAGING_FAN;
  set_baud(dev, kNormalBaud);
  if (!dev->fan) return;
  dev->fan->wrapper = KD_messaging_fan_wrap;
  dev->fan->unwrapper = KD_dev_xpi_unwrapper;
}

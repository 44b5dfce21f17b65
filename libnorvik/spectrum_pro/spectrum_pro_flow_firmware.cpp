// Firmware update of one of the reader's two processors, the K21 hub or the MAXQ1050, chosen by
// the file name: a start with the version and size, the image in blocks (256 bytes first, then
// 4096), one in flight at a time, and a finish while the reader writes the new firmware.

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <algorithm>
#include <string>

namespace {

// The first image block is always 256 bytes and every later block is at most 4096 bytes;
// st_send_block cuts the image this way and block_count counts only the later blocks.
constexpr std::size_t kFirstBlock = 256;
constexpr std::size_t kBlock = 4096;
// Blocks after the first, as the reader counts them: (size - 256) / 4096 rounded up.
constexpr std::size_t kBlockRounding = kBlock - kFirstBlock - 1;
// A block count of 65536 or more is refused before anything is sent, so at most 65535 blocks can
// follow the first.
constexpr std::size_t kMaxBlocks = 0x10000;
constexpr std::string_view kStartFixed = "01000000000400";
// The version sent at the start is the file name up to ".BIN", matched case-sensitively; if the
// name has no ".BIN", the whole name is used.
constexpr std::string_view kVersionEnd = ".BIN";
// After the finish ack, the flow still waits this long, 1.5 s, on the reader's force delay timer.
constexpr std::uint64_t kFinishDelayMs = 1500;

// One row per processor: the file name prefix that selects it, the command type that send puts
// before each step's command, and the reply type that the replies are checked against.
struct Target {
  std::string_view name_prefix;
  std::string_view command_type;
  std::uint8_t reply_type;
  const char* log;
};
constexpr Target kTargets[] = {
    {"SP K21 APP V", "72", KD_SP_REPLY_72, "Updating firmware for K21 Hub (Spectrum Pro)"},
    {"SP MAX APP V", "76", KD_SP_REPLY_76, "Updating firmware for Maxq1050 processor (Spectrum Pro)"},
};

// resends, interval_ms and timeout_ms go unchanged to KD_spectrum_pro_send_standard_request_ex;
// reply_id and name are what the matching receive state checks and logs.
struct Step {
  std::string_view command;  // after the type
  std::uint16_t reply_id;
  std::uint32_t resends;
  std::uint64_t interval_ms;
  std::uint64_t timeout_ms;
  const char* name;
};
constexpr Step kStart{"4680", 0x80, 3, 500, 2000, "receive start update ack"};
constexpr Step kData{"4681", 0x81, 3, 1500, 6000, "receive send block ack"};
// The reader writes the new firmware before it answers.
constexpr Step kFinish{"4682", 0x82, 3, 60000, 240000, "receive finish update ack"};

// The image is read from the device store; if KD_SP_KEY_FW_IMAGE is absent, an empty span results,
// which st_start_update refuses.
std::span<const std::uint8_t> image(KD_dev_t* dev) { return dev->store.get_bytes(KD_SP_KEY_FW_IMAGE).value_or(std::span<const std::uint8_t>{});
}

// Example: a 10000-byte image gives (10000 + 3839) / 4096 = 3 blocks after the first, of 4096,
// 4096 and 1552 bytes; 4352 bytes give 1 and 4353 bytes give 2.
std::size_t block_count(std::size_t size) { return (size + kBlockRounding) / kBlock; }

// Returns the reply type stored by st_start_update; the K21 type is assumed until one is stored.
std::uint8_t reply_type(KD_dev_t* dev) {
  return static_cast<std::uint8_t>(dev->store.get_uint(KD_SP_KEY_FW_REPLY).value_or(KD_SP_REPLY_72));
}

// The full command is the target's type from the store ("72" if none is stored yet) followed by
// the step's command, so st_start_update must store the target before any later step sends.
int send(KD_dev_t* dev, const Step& step, std::string_view body) {
  std::string command(dev->store.get_text(KD_SP_KEY_FW_COMMAND).value_or("72"));
  command += step.command;
  return KD_spectrum_pro_send_standard_request_ex(dev, command, body, step.resends, step.interval_ms,
                                                  step.timeout_ms);
}

int st_start_update(KD_dev_t* dev, NextId*) {
  const auto data = image(dev);
  // An image of 256 bytes or less has no data after the first block and is refused.
  if (data.size() <= kFirstBlock) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "invalid firmware file, file is partial or empty");
    return kError;
  }
  if (block_count(data.size()) >= kMaxBlocks) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "invalid firmware file, file too large (too many 4KiB blocks)");
    return kError;
  }
  const std::string name(dev->store.get_text(KD_SP_KEY_FW_NAME).value_or(""));
  const Target* target = nullptr;
  // The prefixes differ, so at most one target matches; a name that matches none is refused below.
  for (const Target& t : kTargets) {
    if (name.starts_with(t.name_prefix)) target = &t;
  }
  if (target == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE,
                        "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] is K21 "
                        "or MAX");
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "%s", target->log);
  // These four keys carry state between the states: the command and reply types read by send and
  // reply_type, and the two counters that st_send_block advances from zero.
  dev->store.set_text(KD_SP_KEY_FW_COMMAND, target->command_type);
  dev->store.set_uint(KD_SP_KEY_FW_REPLY, target->reply_type);
  dev->store.set_uint(KD_SP_KEY_FW_BYTES_SENT, 0);
  dev->store.set_uint(KD_SP_KEY_FW_BLOCKS_SENT, 0);

  // Example: "SP K21 APP V1.02.003.BIN" gives the version "SP K21 APP V1.02.003".
  const std::string_view version = std::string_view(name).substr(0, name.find(kVersionEnd));
  // The start body holds the version's length, the version as hex text, the fixed part and then
  // the image size.
  std::string body;
  KD_nga_write_len(body, version.size());
  buf_addbyteshex(body, base::as_bytes(version));
  body += kStartFixed;
  KD_nga_write_len_ex(body, data.size(), 4);
  return send(dev, kStart, body);
}

int st_receive_start(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_receive_response_ignore_body(dev, reply_type(dev), kStart.reply_id, kStart.name);
}

int st_send_block(KD_dev_t* dev, NextId*) {
  const auto data = image(dev);
  const std::uint64_t sent = dev->store.get_uint(KD_SP_KEY_FW_BYTES_SENT).value_or(0);
  const std::uint64_t number = dev->store.get_uint(KD_SP_KEY_FW_BLOCKS_SENT).value_or(0);
  // Either nothing is left to send or the image is too short for the 256-byte first block, so the
  // state was reached out of order.
  if (sent >= data.size() || (number == 0 && data.size() < kFirstBlock)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "File upload ended unexpectedly (probable bug in lnv)");
    return kError;
  }
  // Trace for a 10000-byte image: block 0 sends 256 bytes, blocks 1 and 2 send 4096 bytes each,
  // and block 3 sends the remaining 1552, after which bytes sent equals the size.
  const std::size_t length = number == 0 ? kFirstBlock : std::min<std::size_t>(kBlock, data.size() - sent);
  // The log counts from 0 and takes its total from block_count, which leaves out the first block,
  // so for 10000 bytes the last block logs as "3 of 3".
  KD_dev_log(dev, KD_LOG_DEBUG, "Sending firmware data block %d of %d", static_cast<int>(number),
             static_cast<int>(block_count(data.size())));
  std::string body;
  // Each image byte becomes two hex characters.
  body.reserve(8 + 2 * length);
  KD_nga_write_len(body, number);
  KD_nga_write_len(body, length);
  buf_addbyteshex(body, data.subspan(sent, length));
  const int status = send(dev, kData, body);
  // The counters move on before status is returned, so the next st_send_block starts right after
  // this block.
  dev->store.set_uint(KD_SP_KEY_FW_BYTES_SENT, sent + length);
  dev->store.set_uint(KD_SP_KEY_FW_BLOCKS_SENT, number + 1);
  return status;
}

// Blocks are sent until the image is all sent.
constexpr base::StateId kSendBlock = 3;

int st_receive_block(KD_dev_t* dev, NextId* next) {
  const int status = KD_spectrum_pro_receive_empty_response(dev, reply_type(dev), kData.reply_id, kData.name);
  if (status != kNext) return status;
  // While bytes remain, the flow jumps back to kSendBlock; once all are sent, *next is left as it
  // is and the flow goes on to the finish command.
  if (dev->store.get_uint(KD_SP_KEY_FW_BYTES_SENT).value_or(0) < image(dev).size()) *next = kSendBlock;
  return kNext;
}

// The finish carries no body; its long interval and timeout cover the time the reader spends
// writing.
int st_finish(KD_dev_t* dev, NextId*) { return send(dev, kFinish, {}); }

int st_receive_finish(KD_dev_t* dev, NextId*) {
  const int status = KD_spectrum_pro_receive_empty_response(dev, reply_type(dev), kFinish.reply_id, kFinish.name);
  // Only a successful ack starts the delay that st_wait_finish waits on.
  if (status == kNext) KD_spectrum_pro(dev)->force_delay_timer.start(kFinishDelayMs);
  return status;
}

int st_wait_finish(KD_dev_t* dev, NextId*) {
  // kWait keeps the flow in this state until the timer runs out.
  return KD_spectrum_pro(dev)->force_delay_timer.running() ? kWait : kNext;
}

}  // namespace

// Appends the bytes as hex text, two characters per byte, after whatever out already holds.
void buf_addbyteshex(std::string& out, std::span<const std::uint8_t> bytes) { out += base::hex_encode(bytes); }

KD_flow_def_t KD_spectrum_pro_flow_update_fw() {
  // Built once and kept in a static; states 3 and 4 repeat through kSendBlock until the whole
  // image is sent.
  static const auto def = Builder("update firmware")
                              .add_state(1, "Sending start update command", st_start_update)
                              .add_state(2, "Receiving start update ack", st_receive_start)
                              .add_state(kSendBlock, "Sending data block", st_send_block)
                              .add_state(4, "Receiving send data block ack", st_receive_block)
                              .add_state(5, "Sending finish update command", st_finish)
                              .add_state(6, "Receiving finish update command ack", st_receive_finish)
                              .add_state(7, "Waiting for update to finish processing", st_wait_finish)
                              .build();
  return def;
}

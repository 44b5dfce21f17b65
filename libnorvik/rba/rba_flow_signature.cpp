// "Signature": the cardholder signs on the terminal ("20."); the pen data are then read from
// the terminal's variables, the block count first ("29.10000712"), then each block
// ("29.1000070" + n, at most 9), and turned into a TIFF image returned Base64-encoded under
// "image".
//
// Ends that leave no image are successes, for the caller to judge: a count of 0, the terminal
// holding no data ("29.6"), an empty or undecodable point stream. A count reply that cannot be
// read fails like a count above 9, so a broken reply never passes for "nothing was signed".
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies_entry.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

constexpr std::uint64_t kSignMs = 150000;
constexpr std::int64_t kIdSignature = 20;
constexpr std::uint64_t kMaxBlocks = 9;
constexpr std::size_t kImageLineChars = 72;

// The state that requests the next block, while blocks are left.
constexpr base::StateId kRequestBlock = 5;

base::Buffer& collected(KD_dev_t* dev) { return *dev->store.get_object<base::Buffer>(KD_RBA_KEY_SIG_DATA); }

std::uint64_t next_block(const KD_dev_t* dev) { return dev->store.get_uint(KD_RBA_KEY_SIG_NEXT_BLOCK).value_or(0); }

int st_request_signature(KD_dev_t* dev, NextId*) {
  dev->store.set_int(KD_RBA_KEY_SIG_BLOCKS, 0);
  dev->store.set_uint(KD_RBA_KEY_SIG_NEXT_BLOCK, 0);
  dev->store.emplace_object<base::Buffer>(KD_RBA_KEY_SIG_DATA);
  const std::string_view prompt = KD_msg_to_string_dev(dev, KD_MSG_PLEASE_SIGN).value_or("");
  send(dev, "20." + KD_rba_message_text(prompt), kSignMs);
  return kNext;
}

int st_signature_status(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdSignature);
  if (!reply) return kWait;
  const std::string_view body = reply->body();
  if (body.empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Status not returned");
    return kError;
  }
  switch (body[0]) {
    case '0':
      return kNext;
    case '1':
      KD_dev_rba_set_result(dev, KD_RESULT_CANCEL, "Canceled");
      return kError;
    default:
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Device error");
      return kError;
  }
}

int st_request_count(KD_dev_t* dev, NextId*) {
  send(dev, "29.10000712", kRequestMs);
  return kNext;
}

int st_count(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdVariable);
  if (!reply) return kWait;
  const std::optional<std::uint64_t> count = KD_rba_sig_count_reply(reply->body());
  if (count == 0u) return kDone;
  if (!count || *count > kMaxBlocks) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned");
    return kError;
  }
  dev->store.set_int(KD_RBA_KEY_SIG_BLOCKS, static_cast<std::int64_t>(*count));
  return kNext;
}

int st_request_block(KD_dev_t* dev, NextId*) {
  send(dev, "29.1000070" + std::to_string(next_block(dev)), kRequestMs);
  return kNext;
}

// A late reply to an earlier read is dropped, and the wait for ours starts again (taking the
// reply stopped the timer).
int st_block(KD_dev_t* dev, NextId* next) {
  const std::uint64_t index = next_block(dev);
  std::optional<KD_rba_msg_t> reply;
  KD_rba_sig_block_reply_t block;
  for (;;) {
    reply = take_reply(dev, kIdVariable);
    if (!reply) return kWait;
    block = KD_rba_sig_block_reply(reply->body(), index);
    if (block.kind != KD_rba_sig_block_reply_t::other) break;
    KD_op_timeout_start(dev, kRequestMs);
  }
  switch (block.kind) {
    case KD_rba_sig_block_reply_t::block:
    case KD_rba_sig_block_reply_t::other:  // taken care of above
      break;
    case KD_rba_sig_block_reply_t::no_data:
      return kDone;
    case KD_rba_sig_block_reply_t::error:
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Error getting signature data");
      return kError;
    case KD_rba_sig_block_reply_t::empty:
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Error reading response");
      return kError;
  }
  collected(dev).append(block.data);
  dev->store.set_uint(KD_RBA_KEY_SIG_NEXT_BLOCK, index + 1);
  const auto blocks = static_cast<std::uint64_t>(dev->store.get_int(KD_RBA_KEY_SIG_BLOCKS).value_or(0));
  if (index + 1 < blocks) *next = kRequestBlock;
  return kNext;
}

int st_process(KD_dev_t* dev, NextId*) {
  const base::Buffer& data = collected(dev);
  if (data.empty()) return kDone;
  const std::optional<base::Bytes> image = sigcaputil_sigcap_to_image(SIGCAP_IN_INGENICO, data.bytes(), SIGCAP_OUT_TIFF);
  if (!image) return kDone;
  KD_dev_results(dev).set("image", base::base64_encode(*image, kImageLineChars));
  return kDone;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_signature() {
  static const KD_flow_def_t def =
      Builder("Signature", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Requesting signature", st_request_signature, KD_dev_rba_cleanup_reset())
          .add_state(2, "Waiting for signature data", st_signature_status)
          .add_state(3, "Requesting the number of signature data blocks", st_request_count)
          .add_state(4, "Waiting for the number of signature data blocks", st_count)
          .add_state(kRequestBlock, "Requesting signature data block", st_request_block)
          .add_state(6, "Waiting for signature data block", st_block)
          .add_state(7, "Processing signature data", st_process)
          .build();
  return def;
}

// What the TCPX flows' request and receive states have in common.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

// Queues the message, starts the operation timeout and moves on at once; the reply is read in a
// later state.
int KD_tcpx_request(KD_dev_t* dev, std::string_view id, std::string_view payload, std::uint64_t timeout_ms) {
  KD_tcpx_add_message_str(dev, id, payload);
  KD_op_timeout_start(dev, timeout_ms);
  return kNext;
}

// A failed read has already recorded its error, so kError is enough. With no message yet the state
// waits, and the timeout keeps running until a reply stops it.
int KD_tcpx_receive_reply(KD_dev_t* dev, std::string_view name, KD_tcpx_reply_t& reply) {
  KD_tcpx_read_t read = KD_tcpx_get_basic_message(dev, name);
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  KD_op_timeout_stop(dev);
  reply.id = read.id();
  reply.status = read.rec.byte_b;
  reply.data = std::move(read.data);
  return kNext;
}

int KD_tcpx_receive_card_reply(KD_dev_t* dev, std::string_view name, KD_tcpx_card_reply_t& reply) {
  const KD_tcpx_read_t read = KD_tcpx_get_card_message(dev, name);
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  KD_op_timeout_stop(dev);
  reply.command = read.rec.byte_a;
  reply.status = read.rec.byte_b;
  return kNext;
}

// Printable ASCII (0x20-0x7E) is returned as is; any other byte becomes '?'.
char KD_tcpx_status_char(std::uint8_t status) {
  return status >= 0x20 && status < 0x7F ? static_cast<char>(status) : '?';
}

std::string KD_tcpx_message(const KD_dev_t* dev, KD_msg_t id) {
  // A message id without text gives an empty string.
  return std::string(KD_msg_to_string_dev(dev, id).value_or(""));
}

// The last EMV stage: the host's answer goes to VEGA with GO ONLINE (or "unable to go online"),
// and VEGA's stop brings the card's final answer and tags.
#include "base/state_machine_def.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

// There is no state 1. kAck follows each send, and kTags is reached only from a stop packet.
enum State : base::StateId { kSend = 2, kTags = 3, kAck = 4, kReceive = 5 };

// Sent as the GO ONLINE code when the host answered. In that case the host's tags follow as data.
constexpr std::uint8_t kOnlineCode = 1;
// Sent as the GO ONLINE code, with no data, when the store flags the host as unreachable.
constexpr std::uint8_t kUnreachableCode = 0xA2;
constexpr std::uint64_t kCompleteTimeoutMs = 5000;

constexpr const char* kChipError = "error communicating with chip";
// Rows handed to KD_tcpx_emv_stop and matched on the stop packet's code. Codes 0x02 and 0x04 are
// marked for tags and 0x03 for decline. The rest fail with the result and text shown.
constexpr KD_tcpx_stop_row_t kStops[] = {
    {0x00, KD_tcpx_stop_t::fail, KD_RESULT_CANCEL, "canceled"},
    {0x03, KD_tcpx_stop_t::decline, KD_RESULT_SUCCESS, ""},
    {0x02, KD_tcpx_stop_t::tags, KD_RESULT_SUCCESS, ""},
    {0x04, KD_tcpx_stop_t::tags, KD_RESULT_SUCCESS, ""},
    {0x9C, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xA1, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xA9, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xAA, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0x9F, KD_tcpx_stop_t::fail, KD_RESULT_CARDREMOVED, "chip card removed prematurely"},
};

// Both sends route the flow to kAck, so VEGA's acknowledgement is read before any further packet.
int st_send(KD_dev_t* dev, NextId* next) {
  *next = kAck;
  if (dev->store.get_bool(KD_TCPX_KEY_HOST_UNREACHABLE).value_or(false)) {
    return KD_vega_send_emv_str(dev, KD_VEGA_EMV_GO_ONLINE, kUnreachableCode, {}, 0);
  }
  base::Buffer data;
  const std::string_view icc = dev->store.get_text(KD_TCPX_KEY_HOST_ICC).value_or("");
  // The host's ICC text is converted to VEGA's TLV form. If conversion fails, nothing is sent and
  // the flow ends in error.
  if (!KD_vega_convert_tlv_from_std(dev, data, icc, "emv complete (host)")) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "error reading tags returned in GO ONLINE response from host: %s",
                      "not valid TLV");
    return kError;
  }
  const int r = KD_vega_send_emv_buf(dev, KD_VEGA_EMV_GO_ONLINE, kOnlineCode, data, 0);
  // The converted host tags are dropped from the buffer as soon as the send has been made.
  data.clear();
  return r;
}

int st_tags(KD_dev_t* dev, NextId*) {
  const int r = KD_tcpx_emv_stage_tags(dev, "emv complete (card)", "error parsing TLV tag from EMV complete results");
  // kDone ends the whole flow once the card's final tags are stored, instead of going on to the
  // next state.
  return r == kNext ? kDone : r;
}

int st_ack(KD_dev_t* dev, NextId*) {
  return KD_tcpx_emv_receive_ack(dev, "send during EMV COMPLETE", kCompleteTimeoutMs);
}

int st_receive(KD_dev_t* dev, NextId* next) {
  const KD_vega_emv_read_t emv = KD_tcpx_emv_receive(dev, "receive response in EMV COMPLETE");
  if (!emv.has_packet()) return emv.answer();
  const std::uint8_t scode = emv.scode;
  // The timeout is stopped as soon as any packet arrives, before its code is checked.
  KD_op_timeout_stop(dev);
  if (scode != KD_VEGA_EMV_STOP_TRANSACTION) return KD_tcpx_emv_unexpected(dev, scode);
  KD_tcpx_stop_t what{};
  // The flow goes on to kTags only when KD_tcpx_emv_stop returns kNext. Any other answer is passed
  // back unchanged.
  const int s = KD_tcpx_emv_stop(dev, kStops, "EMV complete exited early (rcode 0x%02X)", &what);
  if (s == kNext) *next = kTags;
  return s;
}

// A one-state flow that runs the EMV cancel. It is attached to the send state as that state's
// extra flow.
KD_flow_def_t cleanup() {
  static const auto def = Builder("cleanup").add_sub_machine(1, "cancel EMV txn", KD_tcpx_flow_emv_cancel()).build();
  return def;
}

}  // namespace

// Built once in a static and returned by value on every call.
KD_flow_def_t KD_tcpx_flow_emv_complete() {
  static const auto def = Builder("emv complete")
                              .add_state(kSend, "sending host response to GO ONLINE", st_send, cleanup())
                              .add_state(kTags, "handling end of transaction tags", st_tags)
                              .add_state(kAck, "receiving ack to command sent to VEGA", st_ack)
                              .add_state(kReceive, "receiving message from VEGA", st_receive)
                              .build();
  return def;
}

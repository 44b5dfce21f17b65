// The VEGA transport: packets, sending with resends, acknowledgements, the sequence rules and
// the async queue.
#include "libnorvik/tcpx/kd_vega.h"

#include "base/frame.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"

namespace {

// Builds, sends and receives the VEGA packets that ride in "F1" messages, and applies their
// sequence-id rules. Our EMV packets take in_seq_id, and a resend timer drives rewrites until
// KD_vega_receive_ack sees the matching acknowledgement and advances in_seq_id. VEGA's EMV packets
// set out_seq_id and are acknowledged at once. KD_vega_receive_async runs inside the message read
// to drop repeats, acknowledge, and either deliver a packet or park it in the async queue.
// KD_vega_take_queued later hands queued packets out in arrival order, using delivered_out_seq_id
// to skip repeats. KD_vega_session_reset clears all of this shared per-device state.
constexpr std::string_view kVegaId = "F1";
constexpr std::string_view kSender = "VANTREL";
constexpr std::string_view kReceiver = "VEGA";
// 1 type + 1 seq + 1 status + 1 version + 12 sender + 12 receiver + 1 scode + 1 code + 2 data
// length = 32.
constexpr std::size_t kEmvHeader = 32;   // an EMV packet's bytes after its length, without the data
// 1 type + 1 status + 1 version + 12 sender + 12 receiver = 27, with no sequence id and no data.
constexpr std::size_t kSyncLength = 27;  // a synchronous message's bytes after its length

// Expands a string_view into the int length and pointer that a "%.*s" format expects, because
// views need not be null-terminated.
#define SV(v) static_cast<int>((v).size()), (v).data()

struct Name {
  std::uint8_t code;
  std::string_view text;
};

constexpr Name kScodes[] = {
    {KD_VEGA_EMV_INIT, "EMV_INIT"},
    {KD_VEGA_EMV_INQUIRE_EMV, "EMV_INQUIRE_EMV"},
    {KD_VEGA_EMV_START, "EMV_START"},
    {KD_VEGA_EMV_SELECT_APPLICATION, "EMV_SELECT_APPLICATION"},
    {KD_VEGA_EMV_SELECT_LANGUAGE, "EMV_SELECT_LANGUAGE"},
    {KD_VEGA_EMV_GET_AMOUNT, "EMV_GET_AMOUNT"},
    {KD_VEGA_EMV_CONFIRM, "EMV_CONFIRM"},
    {KD_VEGA_EMV_GET_ONLINE_PIN, "EMV_GET_ONLINE_PIN"},
    {KD_VEGA_EMV_RELEASE_SSA, "EMV_RELEASE_SSA"},
    {KD_VEGA_EMV_GET_PREVIOUS_AMOUNT, "EMV_GET_PREVIOUS_AMOUNT"},
    {KD_VEGA_EMV_GO_ONLINE, "EMV_GO_ONLINE"},
    {KD_VEGA_EMV_AS_REQUESTED, "EMV_AS_REQUESTED"},
    {KD_VEGA_EMV_STOP_TRANSACTION, "EMV_STOP_TRANSACTION"},
    {KD_VEGA_EMV_CALL_BACK, "EMV_CALL_BACK"},
    {KD_VEGA_EMV_GET_VERSIONS, "EMV_GET_VERSIONS"},
    {KD_VEGA_EMV_PASS_ICC_CVM_LIST, "EMV_PASS_ICC_CVM_LIST"},
    {KD_VEGA_EMV_UPDATE_DATA_ITEM, "EMV_UPDATE_DATA_ITEM"},
    {KD_VEGA_EMV_DO_PROPRIETARY_CVM, "EMV_DO_PROPRIETARY_CVM"},
    {KD_VEGA_EMV_PREPARE_CONTACTLESS, "EMV_PREPARE_CONTACTLESS"},
    {KD_VEGA_EMV_START_CONTACTLESS, "EMV_START_CONTACTLESS"},
    {KD_VEGA_EMV_GET_INITDATA_SHA1, "EMV_GET_INITDATA_SHA1"},
    {KD_VEGA_EMV_CLESS_PROCESS_SCRIPTS, "EMV_CLESS_PROCESS_SCRIPTS"},
    {KD_VEGA_EMV_INIT_PAYWAVE_DRL, "EMV_INIT_PAYWAVE_DRL"},
    {KD_VEGA_EMV_CLESS_DATA_EXCHANGE, "EMV_CLESS_DATA_EXCHANGE"},
    {KD_VEGA_EMV_MOBILE_PHONE_MESSAGE, "EMV_MOBILE_PHONE_MESSAGE"},
    {KD_VEGA_EMV_LOG_FILE, "EMV_LOG_FILE"},
    {KD_VEGA_EMV_INIT_PAYPASS3_PARAM, "EMV_INIT_PAYPASS3_PARAM"},
    {KD_VEGA_EMV_SERVICE_NONE, "EMV_SERVICE_NONE"},
};

// Statuses of a failed acknowledgement (type 6).
constexpr Name kAckStatuses[] = {
    {1, "communications with EMV app failed"},
    {2, "EMV app not found"},
    {3, "no open session found (session table failure)"},
    {4, "unknown message version"},
    {5, "ACK error, packet out of sequence or ACK packet received with wrong seq ID"},
    {6, "incoming packet out of sequence"},
};

// Scans linearly and returns the first row whose code matches, or the fallback for a code not in
// the table.
template <std::size_t N>
std::string_view lookup(const Name (&table)[N], std::uint8_t code, std::string_view fallback) {
  for (const Name& row : table) {
    if (row.code == code) return row.text;
  }
  return fallback;
}

// Status 0 and version 1, then the names, first in their fields and zero-filled.
void add_header_tail(base::Buffer& b) {
  // Appends 26 bytes: status, version, then two 12-byte name fields. EMV and synchronous packets
  // share these bytes after their own leading fields.
  b.push_back(0);
  b.push_back(KD_VEGA_VERSION);
  b.add_str_just(kSender, KD_VEGA_NAME_SIZE, base::Justify::left, '\0');
  b.add_str_just(kReceiver, KD_VEGA_NAME_SIZE, base::Justify::left, '\0');
}

// Computes the u8 arithmetic modulo 256, so previous(0) is 255. Repeat detection for
// acknowledgements relies on this after in_seq_id wraps.
std::uint8_t previous(std::uint8_t seq) { return static_cast<std::uint8_t>(seq - 1); }

bool is_emv(const KD_tcpx_msg_t& rec) { return rec.kind == KD_TCPX_MSG_VEGA_EMV; }

}  // namespace

// ---- Packets ----

base::Buffer KD_vega_emv_packet(std::uint8_t seq_id, std::uint8_t scode, std::uint8_t code,
                                std::span<const std::uint8_t> data) {
  base::Buffer b;
  // The length counts everything after itself. For example, 10 data bytes give 42, while the inner
  // data length written below stays 10 and is little-endian.
  b.add_uintbin(data.size() + kEmvHeader, 2);
  b.push_back(KD_VEGA_EMV);
  b.push_back(seq_id);
  add_header_tail(b);
  b.push_back(scode);
  b.push_back(code);
  b.add_uintbin(data.size(), 2, base::Endian::little);
  b.append(data);
  return b;
}

base::Buffer KD_vega_ack_packet(std::uint8_t seq_id) {
  base::Buffer b;
  // Length 2 covers just the type byte and the acknowledged sequence id.
  b.add_uintbin(2, 2);
  b.push_back(KD_VEGA_ACK);
  b.push_back(seq_id);
  return b;
}

base::Buffer KD_vega_sync_packet(std::uint8_t type) {
  base::Buffer b;
  b.add_uintbin(kSyncLength, 2);
  b.push_back(type);
  add_header_tail(b);
  return b;
}

std::string_view KD_vega_scode_to_str(std::uint8_t scode) { return lookup(kScodes, scode, "<unknown scode>"); }

std::string_view KD_vega_ack_status_to_str(std::uint8_t status) {
  return lookup(kAckStatuses, status, "unknown error");
}

// ---- Sending ----

void KD_vega_write_async(KD_dev_t* dev, std::span<const std::uint8_t> message) {
  // A null device or an empty message writes nothing.
  if (dev == nullptr || message.empty()) return;
  // Appends the frame directly to the write buffer, skipping the framed-message queue and its
  // ACK/NAK. Resends go through here.
  base::add_frame(dev->write_buf, message);
  KD_dev_write(dev);
}

int KD_vega_send_emv(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, std::span<const std::uint8_t> data,
                     std::uint64_t resend_ms) {
  KD_tcpx_data_t* tcpx = KD_tcpx_data(dev);
  if (tcpx == nullptr) return kError;
  // Checks the size before anything is queued, so an oversize request leaves the sequence id,
  // queue and timer untouched.
  if (data.size() > KD_VEGA_MAX_DATA) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "too much data in send command (%llu bytes), max is 498",
                      static_cast<unsigned long long>(data.size()));
    return kError;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "Send EMV command (in_seq_id == %d)", tcpx->in_seq_id);
  // Any VEGA packets still parked from earlier steps are discarded, because a new command starts a
  // fresh exchange and a later take must not hand back stale traffic.
  if (!tcpx->async_queue.empty()) {
    KD_dev_log(dev, KD_LOG_WARN, "Unexpected async messages remain in queue, flushed %d messages before send",
               static_cast<int>(tcpx->async_queue.size()));
    tcpx->async_queue.clear();
  }
  // The packet carries the current in_seq_id. That id only advances when KD_vega_receive_ack
  // accepts the acknowledgement, so every resend repeats the same id.
  KD_tcpx_add_message_buf(dev, kVegaId, KD_vega_emv_packet(tcpx->in_seq_id, scode, code, data));
  // A resend_ms of 0 selects the 300 ms default. The interval is stored because receive_ack
  // restarts the timer with it.
  tcpx->resend_interval_ms = resend_ms != 0 ? resend_ms : KD_VEGA_RESEND_MS;
  tcpx->resend_count = 0;
  tcpx->async_resend_timer.start(tcpx->resend_interval_ms);
  return kNext;
}

int KD_vega_send_emv_hex(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, std::string_view hex,
                         std::uint64_t resend_ms) {
  base::Buffer data;
  // Bad hex fails here, so nothing is sent and no sequence state changes.
  if (!data.add_hex_decoded(hex)) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "invalid hex data in send command");
    return kError;
  }
  return KD_vega_send_emv(dev, scode, code, data.bytes(), resend_ms);
}

int KD_vega_send_emv_str(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, std::string_view text,
                         std::uint64_t resend_ms) {
  return KD_vega_send_emv(dev, scode, code, base::as_bytes(text), resend_ms);
}

int KD_vega_send_emv_buf(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, const base::Buffer& data,
                         std::uint64_t resend_ms) {
  return KD_vega_send_emv(dev, scode, code, data.bytes(), resend_ms);
}

void KD_vega_send_ack(KD_dev_t* dev) {
  const KD_tcpx_data_t* tcpx = KD_tcpx_data(dev);
  if (tcpx == nullptr) return;
  // Before any EMV packet from VEGA has been seen, out_seq_id is empty and the acknowledgement
  // carries 0.
  const std::uint8_t seq = tcpx->out_seq_id.value_or(0);
  KD_dev_log(dev, KD_LOG_DEBUG, "Send EMV ACK (out_seq_id == %d)", seq);
  KD_tcpx_add_message_buf(dev, kVegaId, KD_vega_ack_packet(seq));
}

int KD_vega_send_sync_message(KD_dev_t* dev, std::uint8_t type) {
  if (dev == nullptr) return kError;
  KD_tcpx_add_message_buf(dev, kVegaId, KD_vega_sync_packet(type));
  // Synchronous messages have no resend timer; only this operation timeout bounds the wait for
  // VEGA's reply.
  KD_op_timeout_start(dev, KD_VEGA_SYNC_TIMEOUT_MS);
  return kNext;
}

// ---- Receiving ----

int KD_vega_receive_ack(KD_dev_t* dev, std::string_view name) {
  KD_tcpx_data_t* tcpx = KD_tcpx_data(dev);
  // Take mode means VEGA packets go straight to this reader instead of the async queue, unless the
  // queue already holds some.
  const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, name, KD_tcpx_async_t::take);
  if (read.failed()) return kError;
  // No message can mean the resend timer fired. A stopped timer with resend_count below the
  // maximum triggers one rewrite of last_emv_command.
  if (!read.has_message()) {
    // The timer's firing ran the flow: time to write the packet again, KD_VEGA_MAX_RESENDS times
    // at most; the operation timeout ends the wait.
    if (!tcpx->async_resend_timer.running() && tcpx->resend_count < KD_VEGA_MAX_RESENDS) {
      ++tcpx->resend_count;
      KD_dev_log(dev, KD_LOG_INFO, "No EMV ACK RECEIVED -- RESEND! (in_seq_id == %d)", tcpx->in_seq_id);
      KD_vega_write_async(dev, tcpx->last_emv_command.bytes());
      // With the maximum of 20, the 20th resend leaves the timer stopped. resend_count then equals
      // the maximum, so later waits only return kWait.
      if (tcpx->resend_count < KD_VEGA_MAX_RESENDS) {
        tcpx->async_resend_timer.start(tcpx->resend_interval_ms);
      } else {
        KD_dev_log(dev, KD_LOG_WARN, "No EMV ACK after %u resends, waiting for the operation timeout",
                   KD_VEGA_MAX_RESENDS);
      }
    }
    return kWait;
  }
  const KD_tcpx_msg_t& rec = read.rec;
  if (rec.kind != KD_TCPX_MSG_VEGA_ACK) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed: invalid response message type", SV(name));
    return kError;
  }
  // A type 6 packet fails only with a non-zero status; type 6 with status 0 is accepted like a
  // plain acknowledgement. For example, status 5 is logged as the out-of-sequence text with
  // "(0x05)".
  if (rec.byte_a == KD_VEGA_ACK_STATUS && rec.byte_b != 0) {
    const std::string_view text = KD_vega_ack_status_to_str(rec.byte_b);
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s ack failed (vega): %.*s (0x%02X)", SV(name), SV(text),
                      rec.byte_b);
    return kError;
  }
  // Stopping the timer here keeps the next empty read from rewriting a packet that has already
  // been acknowledged.
  ++tcpx->in_seq_id;  // wraps at 256
  tcpx->async_resend_timer.stop();
  return kNext;
}

KD_vega_emv_read_t KD_vega_receive_emv(KD_dev_t* dev, std::string_view name) {
  KD_vega_emv_read_t emv;
  KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, name, KD_tcpx_async_t::take);
  // Passes the read's status through unchanged, so the caller sees either a wait or a recorded
  // failure.
  if (!read.has_message()) {
    emv.status = read.status;
    return emv;
  }
  const KD_tcpx_msg_t& rec = read.rec;
  if (rec.kind != KD_TCPX_MSG_VEGA_EMV) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed: invalid response message type", SV(name));
    emv.status = KD_tcpx_read_status_t::failed;
    return emv;
  }
  emv.status = KD_tcpx_read_status_t::message;
  emv.scode = rec.byte_a;
  emv.code = rec.byte_b;
  // Zero data bytes leave emv.data empty rather than holding an empty buffer.
  if (!read.data.empty()) emv.data = std::move(read.data);
  return emv;
}

int KD_vega_receive_sync_response(KD_dev_t* dev, std::uint8_t type, std::string_view name, std::uint8_t* status) {
  if (status == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "%.*s failed: get_message given bad function params", SV(name));
    return kError;
  }
  *status = 1;
  // VEGA's own packets may come first: they wait in the queue for the flow's next EMV read.
  const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, name, KD_tcpx_async_t::queue);
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  const KD_tcpx_msg_t& rec = read.rec;
  // Any message ends the operation timeout, even one that fails the checks below.
  KD_op_timeout_stop(dev);
  if (rec.kind != KD_TCPX_MSG_VEGA_SYNC) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed: invalid response message type", SV(name));
    return kError;
  }
  // VEGA replies with the type it was sent; a different type means the reply belongs to another
  // request.
  if (rec.byte_a != type) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed: command ID mismatch", SV(name));
    return kError;
  }
  *status = rec.byte_b;
  return kNext;
}

void KD_vega_session_reset(KD_dev_t* dev) {
  KD_tcpx_data_t* tcpx = KD_tcpx_data(dev);
  if (tcpx == nullptr) return;
  // The id is set to 0 rather than emptied, so the first EMV packet of a session is sent with seq
  // 0.
  tcpx->in_seq_id = 0;
  tcpx->out_seq_id.reset();
  tcpx->delivered_out_seq_id.reset();
  tcpx->async_queue.clear();
}

// ---- Sequence rules and the async queue ----

KD_vega_receipt_t KD_vega_receive_async(KD_dev_t* dev, KD_tcpx_parsed_t& msg, std::string_view name,
                                        KD_tcpx_async_t async) {
  KD_tcpx_data_t* tcpx = KD_tcpx_data(dev);
  // The sequence checks run before the parse-failure check below, so an EMV packet with a parse
  // error has still updated out_seq_id and been acknowledged.
  const std::uint8_t seq = msg.rec.seq_id;
  if (is_emv(msg.rec)) {
    // Compares an optional with a u8, so before any VEGA packet has been seen nothing counts as a
    // repeat. A repeat is acknowledged again because VEGA keeps resending until an acknowledgement
    // reaches it.
    if (tcpx->out_seq_id == seq) {
      KD_dev_log(dev, KD_LOG_INFO, "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring", seq);
      KD_vega_send_ack(dev);
      return KD_vega_receipt_t::dropped;
    }
    tcpx->out_seq_id = seq;
    KD_vega_send_ack(dev);
  } else {
    // in_seq_id has already advanced past an acknowledged packet. For example, with in_seq_id 0,
    // an acknowledgement for 255 is a late repeat and is dropped, while one for 3 is a protocol
    // error.
    if (seq == previous(tcpx->in_seq_id)) {
      KD_dev_log(dev, KD_LOG_INFO, "Received DUPLICATE EMV ACK (in_seq_id == %d), ignoring", tcpx->in_seq_id);
      return KD_vega_receipt_t::dropped;
    }
    if (seq != tcpx->in_seq_id) {
      const std::string reason = "received ACK out-of-order, expected " + std::to_string(tcpx->in_seq_id) +
                                 " but got " + std::to_string(seq);
      KD_tcpx_protocol_error(dev, name, "vega_ack", reason);
      return KD_vega_receipt_t::failed;
    }
  }
  if (msg.failed()) {
    KD_tcpx_protocol_error(dev, name, msg.error_class, msg.error_reason);
    return KD_vega_receipt_t::failed;
  }
  if (msg.rec.session_closed != 0) KD_dev_log(dev, KD_LOG_INFO, "VEGA has closed the EMV session");

  // Once anything waits in the queue, newer packets queue behind it even for a take reader, so
  // they cannot overtake older ones.
  if (!tcpx->async_queue.empty() || async == KD_tcpx_async_t::queue) {
    // A repeat of the packet queued last (the same kind: requests and acknowledgements count
    // their ids apart).
    if (!tcpx->async_queue.empty()) {
      const KD_tcpx_msg_t& last = tcpx->async_queue.back().rec;
      if (last.kind == msg.rec.kind && last.seq_id == seq) {
        KD_dev_log(dev, KD_LOG_INFO, "Dropped DUPLICATE EMV message from queue (seq_id == %d)", seq);
        return KD_vega_receipt_t::dropped;
      }
    }
    // Stores a copy of the data, since msg's buffer belongs to the current read.
    tcpx->async_queue.push_back({msg.rec, base::Buffer(msg.data())});
    if (is_emv(msg.rec)) {
      KD_dev_log(dev, KD_LOG_DEBUG, "Queueing EMV request (out_seq_id == %d)", seq);
    } else {
      KD_dev_log(dev, KD_LOG_DEBUG, "Queueing EMV ACK (in_seq_id == %d)", tcpx->in_seq_id);
    }
    return KD_vega_receipt_t::queued;
  }
  if (is_emv(msg.rec)) {
    KD_dev_log(dev, KD_LOG_DEBUG, "Receiving EMV request directly (out_seq_id == %d)", seq);
    // Records the id handed to a flow, which KD_vega_take_queued uses to recognise a later queued
    // copy of the same request.
    tcpx->delivered_out_seq_id = seq;
  } else {
    KD_dev_log(dev, KD_LOG_DEBUG, "Receiving EMV ACK directly (in_seq_id == %d)", tcpx->in_seq_id);
  }
  return KD_vega_receipt_t::deliver;
}

std::optional<KD_tcpx_saved_msg_t> KD_vega_take_queued(KD_dev_t* dev) {
  KD_tcpx_data_t* tcpx = KD_tcpx_data(dev);
  // Loops so that repeats at the head are skipped and the next real packet is returned in the same
  // call. A null device or an empty queue gives nullopt.
  while (tcpx != nullptr && !tcpx->async_queue.empty()) {
    KD_tcpx_saved_msg_t entry = std::move(tcpx->async_queue.front());
    tcpx->async_queue.pop_front();
    const std::uint8_t seq = entry.rec.seq_id;
    // in_seq_id may have advanced after this acknowledgement was queued, which makes it a repeat
    // of one already accepted.
    if (!is_emv(entry.rec) && seq == previous(tcpx->in_seq_id)) {
      KD_dev_log(dev, KD_LOG_INFO, "Ignoring queued DUPLICATE EMV ack (in_seq_id == %d)", tcpx->in_seq_id);
      continue;
    }
    // A request counts as a repeat when the same id was the last handed to a flow. (Its arrival
    // already made it VEGA's last packet, so comparing with that would drop every request
    // that had to wait in the queue.)
    if (is_emv(entry.rec) && tcpx->delivered_out_seq_id == seq) {
      KD_dev_log(dev, KD_LOG_INFO, "Ignoring queued DUPLICATE EMV request (out_seq_id == %d)", seq);
      continue;
    }
    if (is_emv(entry.rec)) tcpx->delivered_out_seq_id = seq;
    // Marks the record so the caller can tell it came from the queue and not from the line.
    entry.rec.from_queue = 1;
    return entry;
  }
  return std::nullopt;
}

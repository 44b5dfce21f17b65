// Sending and receiving TCPX messages, and their traffic log.
#include "libnorvik/tcpx/tcpx_message.h"

#include "base/text.h"
#include "libnorvik/core/kd_log_redact.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/kd_vega.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kCardId = "F0";
constexpr std::string_view kVegaId = "F1";
constexpr std::uint8_t kFullStop = '.';

bool is_packed(std::string_view id) { return id == kCardId || id == kVegaId; }

// Printf arguments for a string_view.
#define SV(v) static_cast<int>((v).size()), (v).data()

// "<what> (CONVERTED FROM P1.6):" and the bytes before packing (after unpacking), 16 a row, each
// row opened by its offset. Card messages carry track data and card numbers, VEGA messages EMV
// tags: the dump shows them masked.
void log_p16(KD_dev_t* dev, const char* what, std::span<const std::uint8_t> frame) {
  const std::vector<std::uint8_t> bytes = KD_log_redact_card_data_tagged(frame);
  std::string text;
  char cell[24];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(cell, sizeof cell, "\n    %04zX ", i);
      text += cell;
    }
    std::snprintf(cell, sizeof cell, " %02X", bytes[i]);
    text += cell;
    if (i % 16 == 7) text += ' ';
  }
  KD_dev_log(dev, KD_LOG_IO, "%s (CONVERTED FROM P1.6):%s", what, text.c_str());
  base::secure_wipe(text);
}

// The next message of the line. A terminal that line-ACKs our asynchronous packets leaves an ACK
// marker for each in the read queue, and two markers in a row make the core's read answer
// nothing although a message may wait behind them: so reading goes on while entries remain
// (each such read takes one marker).
std::optional<base::Buffer> next_from_line(KD_dev_t* dev) {
  auto message = KD_messaging_get_message(dev);
  while (!message && KD_messaging_has_read_messages(dev)) message = KD_messaging_get_message(dev);
  return message;
}

KD_tcpx_read_t read_failed() { return {.status = KD_tcpx_read_status_t::failed}; }

KD_tcpx_read_t read_message(KD_tcpx_msg_t rec, base::Buffer data) {
  return {.status = KD_tcpx_read_status_t::message, .rec = rec, .data = std::move(data)};
}

KD_tcpx_read_t read_message(KD_tcpx_saved_msg_t saved) { return read_message(saved.rec, std::move(saved.data)); }

// The next message, which must be of `kind`; VEGA traffic that comes meanwhile is queued.
KD_tcpx_read_t get_reply(KD_dev_t* dev, KD_tcpx_kind_t kind, std::string_view name) {
  KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, name, KD_tcpx_async_t::queue);
  if (read.has_message() && read.rec.kind != kind) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed: invalid response message type", SV(name));
    return read_failed();
  }
  return read;
}

}  // namespace

// ---- Sending ----

void KD_tcpx_add_message(KD_dev_t* dev, std::string_view id, std::span<const std::uint8_t> data) {
  if (dev == nullptr || id.size() != 2) return;
  base::Buffer message;
  message.append(id);
  message.push_back(kFullStop);
  if (!is_packed(id)) {
    message.append(data);
    KD_messaging_add_message(dev, message.bytes());
    return;
  }
  KD_tcpx_p16_pack(data, message);
  // The third byte of a VEGA packet is its type.
  const bool async = id == kVegaId && data.size() >= 3 && data[2] >= KD_VEGA_EMV && data[2] <= KD_VEGA_ACK_STATUS;
  log_p16(dev, async ? "WRITE ASYNC" : "WRITE", data);
  if (!async) {
    KD_messaging_add_message(dev, message.bytes());
    return;
  }
  if (data[2] == KD_VEGA_EMV) {
    if (KD_tcpx_data_t* tcpx = KD_tcpx_data(dev)) tcpx->last_emv_command = message;
  }
  KD_vega_write_async(dev, message.bytes());
}

void KD_tcpx_add_message_buf(KD_dev_t* dev, std::string_view id, const base::Buffer& data) {
  KD_tcpx_add_message(dev, id, data.bytes());
}

void KD_tcpx_add_message_str(KD_dev_t* dev, std::string_view id, std::string_view text) {
  KD_tcpx_add_message(dev, id, base::as_bytes(text));
}

void KD_tcpx_add_card_message(KD_dev_t* dev, std::uint8_t command, std::uint8_t sub,
                              std::span<const std::uint8_t> data) {
  base::Buffer payload;
  if (!payload.add_uintbin(data.size() + 4, 2)) {
    KD_dev_log(dev, KD_LOG_ERROR, "Card command %u/%u not sent: %zu bytes of data", command, sub, data.size());
    return;
  }
  payload.push_back(command);
  payload.add_uintbin(0, 2);
  payload.push_back(sub);
  payload.append(data);
  KD_tcpx_add_message(dev, kCardId, payload.bytes());
}

void KD_tcpx_add_card_message_buf(KD_dev_t* dev, std::uint8_t command, std::uint8_t sub, const base::Buffer& data) {
  KD_tcpx_add_card_message(dev, command, sub, data.bytes());
}

void KD_tcpx_add_card_message_str(KD_dev_t* dev, std::uint8_t command, std::uint8_t sub, std::string_view text) {
  KD_tcpx_add_card_message(dev, command, sub, base::as_bytes(text));
}

// ---- Receiving ----

void KD_tcpx_protocol_error(KD_dev_t* dev, std::string_view name, std::string_view cls, std::string_view reason) {
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed (%.*s): %.*s", SV(name), SV(cls), SV(reason));
}

KD_tcpx_read_t KD_tcpx_get_any_message(KD_dev_t* dev, std::string_view name, KD_tcpx_async_t async) {
  if (KD_tcpx_data(dev) == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "%.*s failed: get_message given bad function params", SV(name));
    return read_failed();
  }
  const bool take_async = async == KD_tcpx_async_t::take;
  for (;;) {
    auto raw = next_from_line(dev);
    if (!raw) {
      // The line is quiet: a reader that takes VEGA traffic gets what waits in the queue.
      if (!take_async) return {};
      auto saved = KD_vega_take_queued(dev);
      return saved ? read_message(std::move(*saved)) : KD_tcpx_read_t{};
    }
    KD_tcpx_parsed_t msg = KD_tcpx_parse_message(raw->bytes());
    if (is_packed(std::string_view(msg.rec.id, std::strlen(msg.rec.id)))) log_p16(dev, "READ", msg.payload.bytes());
    if (msg.failed() && !msg.error_late) {
      KD_tcpx_protocol_error(dev, name, msg.error_class, msg.error_reason);
      return read_failed();
    }
    if (msg.rec.kind == KD_TCPX_MSG_VEGA_EMV || msg.rec.kind == KD_TCPX_MSG_VEGA_ACK) {
      switch (KD_vega_receive_async(dev, msg, name, async)) {
        case KD_vega_receipt_t::deliver:
          break;
        case KD_vega_receipt_t::dropped:
          continue;
        case KD_vega_receipt_t::queued:
          if (!take_async) continue;
          if (auto saved = KD_vega_take_queued(dev)) return read_message(std::move(*saved));
          continue;
        case KD_vega_receipt_t::failed:
          return read_failed();
      }
    }
    return read_message(msg.rec, base::Buffer(msg.data()));
  }
}

KD_tcpx_read_t KD_tcpx_get_card_message(KD_dev_t* dev, std::string_view name) {
  return get_reply(dev, KD_TCPX_MSG_CARD, name);
}

KD_tcpx_read_t KD_tcpx_get_basic_message(KD_dev_t* dev, std::string_view name) {
  return get_reply(dev, KD_TCPX_MSG_GENERIC, name);
}

void KD_tcpx_flush_reads(KD_dev_t* dev) {
  while (next_from_line(dev)) {
  }
  if (KD_tcpx_data_t* tcpx = KD_tcpx_data(dev)) tcpx->async_queue.clear();
}

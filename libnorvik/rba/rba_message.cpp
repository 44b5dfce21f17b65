#include "libnorvik/rba/rba_message.h"

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace {

// The upload flag character of an ".ogz" file (a terminal software package) and of any other.
constexpr char kOgzFile = '0';
constexpr char kOtherFile = '1';

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool ends_with_ogz(std::string_view name) {
  return name.size() >= 4 && base::iequals(name.substr(name.size() - 4), ".ogz");
}

}  // namespace

std::optional<std::int64_t> KD_rba_msg_id(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2 || !is_digit(payload[0]) || !is_digit(payload[1])) return std::nullopt;
  return (payload[0] - '0') * 10 + (payload[1] - '0');
}

void KD_dev_rba_send(KD_dev_t* dev, std::string_view message) { KD_messaging_add_message(dev, base::as_bytes(message)); }

KD_rba_read_t KD_dev_rba_get_message(KD_dev_t* dev) {
  KD_rba_read_t read;
  if (KD_dev_rba(dev) == nullptr) return read;
  // An item without a valid id is dropped without a log line. The next item is looked at at
  // once: a reply that came in the same read would otherwise wait for a read that may never
  // come.
  for (;;) {
    KD_fan_read_t item = KD_messaging_fan_get_message(dev);
    read.ack = read.ack || item.ack;
    if (!item.message) return read;
    if (const auto id = KD_rba_msg_id(item.message->bytes())) {
      read.message = KD_rba_msg_t{*id, std::move(*item.message)};
      return read;
    }
  }
}

KD_rba_read_t KD_dev_rba_get_response(KD_dev_t* dev, std::int64_t wanted) {
  KD_rba_read_t read;
  for (;;) {
    KD_rba_read_t next = KD_dev_rba_get_message(dev);
    read.ack = read.ack || next.ack;
    if (next.message && wanted != -1 && next.message->id == wanted) {
      read.message = std::move(next.message);
      return read;
    }
    if (!next.message && !next.ack) return read;
    if (next.message) KD_rba_log_unexpected_response(dev, next.message->id, next.message->payload.size());
  }
}

bool KD_dev_rba_get_ack(KD_dev_t* dev) { return KD_dev_rba_get_response(dev, -1).ack; }

void KD_rba_log_unexpected_response(KD_dev_t* dev, std::int64_t id, std::size_t length, KD_rba_reply_part_t part) {
  if (dev == nullptr || id < 0 || length == 0) return;
  const char* sub = part == KD_rba_reply_part_t::sub_type ? "sub-" : "";
  KD_dev_log(dev, KD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", sub,
             static_cast<long long>(id), length);
}

void KD_dev_rba_set_result(KD_dev_t* dev, KD_result_t result, const char* format, ...) {
  if (KD_dev_rba_t* rba = KD_dev_rba(dev)) rba->result_recorded = true;
  va_list args;
  va_start(args, format);
  KD_dev_set_result_v(dev, result, "RBA", format, args);
  va_end(args);
}

// ---- Print ----

void KD_dev_rba_prepare_print_data(KD_dev_t* dev, std::span<const std::uint8_t> data) {
  dev->store.remove(KD_RBA_KEY_CHUNK_COUNTER);  // a new transfer starts with its first chunk
  // The print text travels inside "91." frames: an ETX in it would end the frame early and the
  // terminal would refuse every send of it.
  base::Buffer text;
  text.reserve(data.size());
  for (const std::uint8_t b : data) {
    if (!KD_rba_is_framing_byte(b)) text.push_back(b);
  }
  dev->store.emplace_object<base::Buffer>(KD_RBA_KEY_SEND_DATA, std::move(text));
}

bool KD_dev_rba_add_print_message(KD_dev_t* dev) {
  auto* data = dev->store.get_object<base::Buffer>(KD_RBA_KEY_SEND_DATA);
  if (data == nullptr || data->empty()) return true;
  const bool started = dev->store.get_uint(KD_RBA_KEY_CHUNK_COUNTER).value_or(0) != 0;
  const bool more = data->size() > rba::kPrintChunk;
  char flag;
  if (!started) {
    flag = more ? '1' : '0';
    dev->store.set_uint(KD_RBA_KEY_CHUNK_COUNTER, 1);
  } else {
    flag = more ? '2' : '3';
  }
  base::Buffer message("91.");
  message.push_back(static_cast<std::uint8_t>(flag));
  message.append(data->take(rba::kPrintChunk).bytes());
  KD_messaging_add_message(dev, message.bytes());
  if (!data->empty()) return false;
  dev->store.remove(KD_RBA_KEY_SEND_DATA);
  return true;
}

// ---- File upload ----

base::Buffer KD_dev_rba_encode_8bit(std::span<const std::uint8_t> data) {
  base::Buffer out;
  out.reserve(data.size() + data.size() / 8);
  for (const std::uint8_t b : data) {
    if (b < 0x20) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(b + 0x20));
    } else if (b == 0xFF) {
      out.push_back(0xFF);
      out.push_back(0xFF);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

void KD_dev_rba_prepare_file_upload_data(KD_dev_t* dev, std::span<const std::uint8_t> data,
                                         std::string_view device_name) {
  dev->store.set_bool(KD_RBA_KEY_UPLOAD_OGZ, ends_with_ogz(device_name));
  dev->store.set_text(KD_RBA_KEY_UPLOAD_NAME, base::to_upper(device_name));
  auto& encoded = dev->store.emplace_object<base::Buffer>(KD_RBA_KEY_SEND_DATA, KD_dev_rba_encode_8bit(data));
  KD_dev_log(dev, KD_LOG_TRACE, "UPLOAD total bytes: %zu", encoded.size());
}

bool KD_dev_rba_add_file_upload_message(KD_dev_t* dev) {
  auto* data = dev->store.get_object<base::Buffer>(KD_RBA_KEY_SEND_DATA);
  if (data == nullptr || data->empty()) return true;
  std::optional<std::string> name;
  if (const auto stored = dev->store.get_text(KD_RBA_KEY_UPLOAD_NAME)) name.emplace(*stored);
  base::Buffer message("62.");
  std::size_t capacity = rba::kUploadChunk;
  std::uint64_t counter;
  if (name) {
    // The first chunk carries the name too. It says "more follows" only when the data do not
    // fit beside the name: a chunk flagged so with nothing after it would leave the terminal
    // waiting for the rest.
    capacity = name->size() < rba::kUploadChunk ? rba::kUploadChunk - name->size() : 0;
    message.push_back(data->size() > capacity ? '1' : '0');
    counter = 1;
  } else {
    message.push_back(data->size() > rba::kUploadChunk ? '2' : '3');
    counter = dev->store.get_uint(KD_RBA_KEY_CHUNK_COUNTER).value_or(0);
  }
  // Sequence numbers run 01..99 and then start again at 01; 00 is never sent.
  std::uint64_t sequence = counter % 100;
  if (sequence == 0) sequence = 1;
  dev->store.set_uint(KD_RBA_KEY_CHUNK_COUNTER, sequence + 1);
  message.push_back('8');
  message.add_uint_dec(sequence, 2);
  message.append("0000");
  message.push_back(dev->store.get_bool(KD_RBA_KEY_UPLOAD_OGZ).value_or(false) ? kOgzFile : kOtherFile);
  message.push_back('1');
  if (name) {
    message.append(*name);
    message.push_back(rba::kFs);
  }
  message.append(data->take(capacity).bytes());
  KD_messaging_add_message(dev, message.bytes());
  KD_dev_log(dev, KD_LOG_TRACE, "UPLOAD bytes remaining: %zu", data->size());
  dev->store.remove(KD_RBA_KEY_UPLOAD_NAME);
  if (!data->empty()) return false;
  dev->store.remove(KD_RBA_KEY_SEND_DATA);
  return true;
}

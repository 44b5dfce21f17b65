// Arbitrary bytes from the terminal through the framed messaging into the RBA message layer:
// get_response with the wanted id from the first byte, then get_ack on what is left. Every
// message handed out has the id asked for and two digits in front; the queue ends empty.
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_message.h"

#include <cstdlib>

namespace {

KD_dev_t* device() {
  static base::EventLoop loop;
  static std::unique_ptr<KD_dev_t> dev =
      KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
  return dev.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  KD_dev_t* dev = device();
  const std::int64_t wanted = data[0] < 100 ? data[0] : -1;
  dev->read_buf.append(std::span(data + 1, size - 1));
  KD_messaging_fan_record_message(dev);
  while (auto reply = KD_dev_rba_get_response(dev, wanted).message) {
    if (reply->id != wanted || reply->payload.size() < 2) std::abort();
    if (reply->payload[0] - '0' != wanted / 10 || reply->payload[1] - '0' != wanted % 10) std::abort();
    base::Cursor body = reply->cursor();
    while (body.read_text_until(0x1C)) {
    }
  }
  KD_dev_rba_get_ack(dev);
  if (KD_messaging_has_read_messages(dev)) std::abort();
  KD_messaging_clear_pending_messages(dev);
  return 0;
}

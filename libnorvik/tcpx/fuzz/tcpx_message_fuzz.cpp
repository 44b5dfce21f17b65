// Arbitrary bytes as a TCPX terminal's input: framing, P1.6 unpacking, classification, the VEGA
// sequence rules and the async queue, read until nothing is left. Every read must take something
// or find nothing, so the reading ends within a bound; readers that leave VEGA traffic to the
// queue never get VEGA packets, and in the end the queue is empty.
#include <fuzzer/FuzzedDataProvider.h>

#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/kd_vega.h"

#include <cstdlib>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

KD_dev_t* device() {
  static base::EventLoop loop{base::ClockMode::manual};
  static std::unique_ptr<KD_dev_t> dev = [] {
    KD_init();
    return KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_TCPX, "/dev/null", nullptr, 0, nullptr);
  }();
  return dev.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KD_dev_t* dev = device();
  check(dev != nullptr);
  KD_tcpx_data_t& tcpx = *KD_tcpx_data(dev);
  FuzzedDataProvider in(data, size);

  // A fresh start from the input's own sequence state.
  KD_messaging_clear_pending_messages(dev);
  KD_vega_session_reset(dev);
  tcpx.in_seq_id = in.ConsumeIntegral<std::uint8_t>();
  if (in.ConsumeBool()) tcpx.out_seq_id = in.ConsumeIntegral<std::uint8_t>();
  const auto queue_only_pattern = in.ConsumeIntegral<std::uint32_t>();
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  dev->read_buf.append(bytes);
  KD_messaging_record_message(dev);
  // Each read takes a line entry (a message or an ACK marker) or a queued one, or finds nothing;
  // every queued entry came from the line, so reading ends within twice the line's entries (a
  // run of ACK markers counting each of its markers).
  std::size_t entries = 0;
  for (const auto& e : dev->fan->read_queue) entries += e.ack ? e.acks : 1;
  const std::size_t bound = 2 * entries + 2;
  std::size_t reads = 0;
  const auto read = [&](bool queue_only) {
    check(++reads <= bound);
    const KD_tcpx_read_t message =
        KD_tcpx_get_any_message(dev, "fuzz", queue_only ? KD_tcpx_async_t::queue : KD_tcpx_async_t::take);
    if (message.has_message()) {
      check(message.rec.kind <= KD_TCPX_MSG_VEGA_ACK);
      check(!queue_only || message.rec.from_queue == 0);
      check(!queue_only || message.rec.kind < KD_TCPX_MSG_VEGA_EMV);
    }
    return message.status != KD_tcpx_read_status_t::none;  // true: it took something
  };
  // Readers that queue VEGA traffic and readers that take it, as the input says, until the line is quiet; then the
  // plain readers take what waits in the queue.
  for (std::size_t i = 0; read((queue_only_pattern >> (i % 32)) & 1); ++i) {
  }
  while (read(false)) {
  }
  check(tcpx.async_queue.empty());
  check(!KD_messaging_has_read_messages(dev));
  dev->write_buf.clear();
  dev->results.reset();
  return 0;
}

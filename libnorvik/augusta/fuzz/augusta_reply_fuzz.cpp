// Arbitrary bytes as what an Augusta sends back: display output messages, the firmware, kernel,
// model, serial number and load id replies, the card status, the bootloader status; and as a
// firmware file through its checks. No crash, no read past the data.
#include "base/cursor.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_frame.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using base::Bytes;

struct Device {
  Device() {
    KD_init();
    dev = KD_create(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "", nullptr, 0);
    if (!dev) std::abort();
  }
  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
};

void fresh(KD_dev_t* dev) {
  dev->results.reset();
  dev->result = KD_RESULT_SUCCESS;
  dev->store.clear();
  dev->read_buf.clear();
  KD_augusta(dev)->info.clear();
}

using Parse = KD_result_t (*)(KD_dev_t*, base::Cursor&, std::string&);

KD_result_t parse_loadid(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  const KD_result_t r = KD_augusta_parse_loadid(dev, in, false, error);
  // The TLV reader records its own failure in the device.
  if (r != KD_RESULT_SUCCESS && error.empty()) error = KD_dev_results(dev).get_or("error", "");
  return r;
}

KD_result_t parse_status(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  std::uint32_t block_size = 0;
  const KD_result_t r = KD_augusta_parse_bootloader_status(dev, in, block_size, error);
  if (r == KD_RESULT_SUCCESS && (block_size < 1024 || block_size % 1024 != 0)) std::abort();
  return r;
}

void parse(KD_dev_t* dev, Parse p, std::span<const std::uint8_t> bytes) {
  fresh(dev);
  base::Cursor in(bytes);
  std::string error;
  const KD_result_t r = p(dev, in, error);
  // A failure always says what failed.
  if (r != KD_RESULT_SUCCESS && r != KD_RESULT_DEVICE_SWAPPED && error.empty()) std::abort();
  if (in.pos() > bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device d;
  KD_dev_t* dev = d.dev.get();
  const std::span<const std::uint8_t> bytes(data, size);

  for (const Parse p : {KD_augusta_parse_firmware, KD_augusta_parse_kernel, KD_augusta_parse_model,
                        KD_augusta_parse_serial, parse_loadid, parse_status}) {
    parse(dev, p, bytes);
  }

  for (const Bytes& message : {Bytes(bytes.begin(), bytes.end()), [&] {
         Bytes out{'I', 'r', 0x01};
         out.insert(out.end(), bytes.begin(), bytes.end());
         return out;
       }()}) {
    fresh(dev);
    base::Cursor in(message);
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
    const int kind = KD_augusta_check_for_output_message(in, dev, "fuzz", codes, texts);
    if (kind < 0 || kind > KD_AUGUSTA_OUTPUT_NONE || codes.size() != texts.size()) std::abort();
    if (in.pos() > message.size()) std::abort();
  }

  std::string error;
  std::string version;
  const KD_result_t checked = KD_augusta_check_firmware_file(bytes, error, &version);
  if ((checked == KD_RESULT_SUCCESS) != error.empty() || version.size() > 255) std::abort();

  if (size < 60000) {
    // As a reply in the input of a reply state: the card status check.
    fresh(dev);
    KD_nga_frame_append(dev->read_buf, bytes);
    KD_augusta_reply_t reply;
    const int status = KD_augusta_receive_reply(dev, "fuzz", {}, reply);
    if (status == kNext && reply.body > reply.message.size()) std::abort();
    KD_messaging_idtech_stop_resending(KD_augusta(dev)->messenger.get());
  }
  return 0;
}

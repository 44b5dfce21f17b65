// The XPI identity replies (S95, E00 and E14) read from arbitrary bodies: the first byte picks
// the reply, the rest is its body.
#include "libnorvik/xpi/xpi_info.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const KD_xpi_info_reply_t reply = KD_xpi_parse_info(body);
      if (reply.result == KD_RESULT_SUCCESS && (reply.serial.empty() || reply.fields.size() != 5)) std::abort();
      if (reply.result != KD_RESULT_SUCCESS && reply.error.empty()) std::abort();
      break;
    }
    case 1: {
      const KD_xpi_encryption_reply_t reply = KD_xpi_parse_encryption(body);
      if (reply.code.size() > 3) std::abort();
      break;
    }
    default: {
      const KD_xpi_keyid_reply_t reply = KD_xpi_parse_keyid(body);
      if (reply.keyid.size() > 63) std::abort();
      break;
    }
  }
  return 0;
}

// Arbitrary card and VEGA data of a sale: the first byte is a status, the rest the data, read as a
// swipe record, an insert reply, VEGA's application list and the VEGA TLV of the call back and of
// the end of a stage. Each must answer within its own rules.
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t status = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  const KD_tcpx_swipe_t swipe = KD_tcpx_parse_swipe(status, rest);
  check(swipe.result == KD_RESULT_SUCCESS ? swipe.error.empty() : !swipe.error.empty() && swipe.trackdata.empty());
  // Each track adds its two marks to at most its own bytes.
  check(swipe.trackdata.size() <= rest.size() + 4);

  const KD_tcpx_insert_t insert = KD_tcpx_parse_insert(status, rest);
  check(insert.result == KD_RESULT_SUCCESS || !insert.error.empty());

  if (const auto list = KD_tcpx_parse_aid_list(rest)) {
    std::size_t total = 0;
    for (const std::string& entry : *list) {
      check(!entry.empty());
      total += entry.size() + 1;
    }
    check(total <= rest.size());
  }

  if (const auto tlv = KD_tcpx_vega_tlv_to_std(nullptr, rest, "fuzz")) {
    check(tlv->size() % 2 == 0);
  }
  return 0;
}

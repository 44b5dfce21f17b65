// Download mode on arbitrary input: the unwrapper over bytes arriving in arbitrary reads, the
// ENQ answer parser, and the E2E package split and checks. Nothing crashes, nothing is read past
// the input, every loop ends.
//
// The first byte picks the part (low two bits) and the size of each read (the rest), the others
// are the input.
#include "libnorvik/xpi/fuzz/xpi_unwrap_drive.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_download.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void packet_size(std::string_view text) {
  const KD_xpi_packet_size_t got = KD_xpi_parse_packet_size(text);
  // A size that is taken always leaves room for data and fits W's length.
  if (got.outcome.ok() && (got.size < 5 || got.size - 4 > kXpiMaxPacketData)) std::abort();
  if (!got.outcome.ok() && got.size != 0) std::abort();
}

void package(std::string_view text) {
  const auto items = KD_xpi_split_e2e_package(text);
  const KD_xpi_outcome_t checked = KD_xpi_check_e2e_package(items ? &*items : nullptr);
  if (!checked.ok() && checked.error.empty()) std::abort();
  if (!checked.ok() || !items) return;
  for (const KD_xpi_e2e_file_t& file : kXpiE2eFiles) {
    if (!KD_xpi_e2e_file_data(*items, file)) std::abort();  // the check decoded them all
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] & 3) {
    case 0:
    case 1:
      xpi_fuzz::drive_unwrapper(KD_dev_xpi_ddl_unwrapper, rest, static_cast<std::size_t>(data[0] >> 2) + 1);
      break;
    case 2:
      packet_size(text);
      break;
    default:
      package(text);
      break;
  }
  return 0;
}

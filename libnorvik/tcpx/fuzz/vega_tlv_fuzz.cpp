// VEGA TLV reading on arbitrary bytes, and the round trip standard -> VEGA -> standard of what
// the standard reading accepts. A failed read leaves the parser where it was; what converts
// comes back with the same tags and values.
#include "base/text.h"
#include "libnorvik/tcpx/kd_vega.h"
#include "libtagwise/tlv.h"

#include <cstdlib>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Cursor parser(std::span<const std::uint8_t>(data, size));
  std::string standard;
  for (;;) {
    const std::size_t before = parser.pos();
    std::size_t header = 0, value = 0;
    if (!KD_vega_read_next_tlv_buf(parser, standard, &header, &value)) {
      check(parser.pos() == before);
      break;
    }
    check(parser.pos() == before + header + value);
  }

  std::string error;
  const auto tlv = K_tlv_parse_tlv(standard, error);
  if (!tlv) return 0;
  base::Buffer vega;
  check(KD_vega_convert_tlv_from_std(nullptr, vega, standard, "fuzz"));
  base::Cursor again(vega.bytes());
  std::string back;
  while (KD_vega_read_next_tlv_buf(again, back, nullptr, nullptr)) {
  }
  check(again.at_end());
  // Nothing left (every tag skipped, or all of length 0) reads as no tags.
  const auto round = back.empty() ? std::optional<base::Dict>(base::Dict(true)) : K_tlv_parse_tlv(back, error);
  check(round.has_value());
  std::size_t kept = 0;
  for (const auto& [tag, value] : *tlv) {
    if (tag.size() > 4 || value.size() / 2 > 0xFFFF) continue;  // not convertible: skipped
    ++kept;
    const std::string* got = round->get(tag);
    check(got != nullptr && base::iequals(*got, value));
  }
  check(round->size() == kept);
  return 0;
}

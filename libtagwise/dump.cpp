// The dump of a TLV dictionary for logs.
#include "libtagwise/tlv.h"

#include "base/text.h"
#include "libtagwise/ber.h"

#include <algorithm>
#include <array>

namespace tagwise {
namespace {

// Tags whose values are cardholder data: shown as "*" so that a log never holds them.
constexpr std::array<std::uint32_t, 10> kCardholderTags{
    0x56,    // Track 1 Equivalent Data
    0x57,    // Track 2 Equivalent Data
    0x5A,    // Application Primary Account Number (PAN)
    0x5F20,  // Cardholder Name
    0x5F24,  // Application Expiration Date
    0x99,    // Transaction PIN Data
    0x9F0B,  // Cardholder Name Extended
    0x9F1F,  // Track 1 Discretionary Data
    0x9F20,  // Track 2 Discretionary Data
    0x9F6B,  // Track 2 Data (contactless magnetic-stripe mode)
};

bool is_cardholder_data(std::uint32_t tag) {
  return std::find(kCardholderTags.begin(), kCardholderTags.end(), tag) != kCardholderTags.end();
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace
}  // namespace tagwise

bool K_tlv_tag_is_cardholder_data(std::string_view tag) {
  return tagwise::is_cardholder_data(K_tlv_tag_from_str(tag));
}

std::string K_tlv_dump_tags(const base::Dict& tlv) {
  std::string out = "(" + std::to_string(tlv.size()) + " TLV tag" + (tlv.size() == 1 ? "" : "s") + "):";
  std::string text;
  for (const auto& [key, value] : tlv) {
    K_tlv_tag_get_data(tlv, key, text);
    if (K_tlv_tag_is_cardholder_data(key)) std::fill(text.begin(), text.end(), '*');
    out.append("\n    ");
    tagwise::append_padded(out, key, 6);
    out.append("- ");
    tagwise::append_padded(out, K_tlv_tag_name(key).value_or("UNKNOWN TAG"), 58);
    out.append(" - ");
    out.append(text);
  }
  base::secure_wipe(text);
  return out;
}

// Feeds arbitrary text, and the hex of arbitrary bytes, to the parser. The parser accepts only
// hex text, and every dictionary it accepts must write out and parse back to the same entries in
// the same order; output with the input as a tag list, and the dump, must not fault.
#include "libtagwise/tlv.h"

#include "base/codec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool same_entries(const base::Dict& a, const base::Dict& b) {
  if (a.size() != b.size()) return false;
  auto ib = b.begin();
  for (const auto& e : a) {
    if (e.key != ib->key || e.value != ib->value) return false;
    ++ib;
  }
  return true;
}

void check(std::string_view text) {
  std::string error;
  const auto d = K_tlv_parse_tlv(text, error);
  // Hex is checked as the text is read, yet must agree with a check of the whole text: nothing
  // but hex is accepted, and a text that is not hex fails as such.
  const bool hex = base::is_hex(text);
  if (!d) {
    if (error.empty() || (!hex && error != "input must be hex-encoded")) std::abort();
    return;
  }
  if (!hex) std::abort();
  const auto out = K_tlv_output_tlv({}, *d, error);
  if (!out) {
    // Only an input of nothing but empty items gives a dictionary with nothing to write.
    if (!d->empty() || error != "None of the specified tags were found") std::abort();
  } else {
    const auto back = K_tlv_parse_tlv(*out, error);
    if (!back || !same_entries(*d, *back)) std::abort();
    for (const auto& e : *d) {
      const auto len = K_tlv_tag_get_data_length(*d, e.key);
      if (!len || out->find(e.key + *len + e.value) == std::string::npos) std::abort();
    }
  }
  (void)K_tlv_output_tlv(text, *d, error);
  (void)K_tlv_dump_tags(*d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(raw);
  check(base::hex_encode(base::as_bytes(raw)));
  return 0;
}

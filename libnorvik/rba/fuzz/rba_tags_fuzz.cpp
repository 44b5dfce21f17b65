// Arbitrary EMV message bodies through the tag-text conversion, for every encryption type and
// with and without an EMV transaction open; the TLV it gives back converts to tag text again.
#include "base/testing/fuzz_check.h"
#include "libnorvik/rba/rba_tags.h"
#include "libtagwise/tlv.h"

#include <string>
#include <string_view>

namespace {

constexpr std::uint32_t kEncryptions[] = {0, 1, 2, 3, 4, 5};

void convert(std::string_view body, std::uint32_t encryption, bool emv_state) {
  KD_rba_tags_ctx_t ctx;
  ctx.encryption = encryption;
  ctx.emv_state = emv_state;
  base::Dict result(true);
  const KD_rba_tags_result_t out = KD_rba_tags_to_tlv(body, ctx, result);
  // A failure has its text; a success has none, and its TLV reads back.
  FUZZ_CHECK((out.result == KD_RESULT_SUCCESS) == out.error.empty());
  if (out.tlv.empty()) return;
  std::string error;
  const auto tlv = K_tlv_parse_tlv(out.tlv, error);
  FUZZ_CHECK(tlv.has_value());
  // Every tag kept goes back to tag text.
  std::string list;
  for (const base::Dict::Entry& e : *tlv) list.append(list.empty() ? "*" : "|*").append(e.key);
  if (!list.empty()) FUZZ_CHECK(KD_rba_dict_to_rba_tags(*tlv, list, error).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const std::uint32_t encryption : kEncryptions) {
    convert(body, encryption, false);
    convert(body, encryption, true);
  }
  return 0;
}

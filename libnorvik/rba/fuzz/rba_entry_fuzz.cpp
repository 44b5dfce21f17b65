// Arbitrary replies to what the cardholder types: keyed-entry card data under every
// encryption type and verification mask, numeric entry "21.", the choice forms "24." and PIN
// entry "31." under DUKPT and a master key, and the signature reads "29." (block count, and
// each block, whose data go through the conversion to an image). A parser that fails says why
// and sets nothing.
#include "base/dict.h"
#include "base/testing/fuzz_check.h"
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/rba/rba_card.h"
#include "libnorvik/rba/rba_replies_entry.h"

#include <string>
#include <string_view>

namespace {

constexpr std::uint32_t kEncryptions[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::uint32_t kMasks[] = {0, 1, 2, 3, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const KD_rba_card_reply_t card = KD_rba_card_reply(body);
  for (const std::uint32_t encryption : kEncryptions) {
    for (const std::uint32_t mask : kMasks) {
      base::Dict result(true);
      std::string error;
      const bool ok = KD_rba_keyed_account(encryption, mask, card.data, result, error);
      FUZZ_CHECK(ok == error.empty());
      if (!ok) FUZZ_CHECK(result.empty());
    }
  }
  const KD_rba_entry_reply_t entry = KD_rba_entry_reply(body);
  FUZZ_CHECK(entry.status.has_value() == !body.empty());
  FUZZ_CHECK(entry.text.size() + (body.empty() ? 0 : 1) == body.size());
  const KD_rba_selection_reply_t selection = KD_rba_selection_reply(body);
  if (selection.selection) FUZZ_CHECK(selection.status.has_value());
  for (const bool dukpt : {true, false}) {
    const KD_rba_pin_block_t pin = KD_rba_pin_block(body, dukpt);
    if (pin.error != nullptr) {
      FUZZ_CHECK(pin.pin.empty() && pin.ksn.empty());
    } else {
      FUZZ_CHECK(!pin.pin.empty() && pin.pin.size() <= 31);
      FUZZ_CHECK(dukpt || pin.ksn.empty());
    }
  }
  const std::optional<std::uint64_t> count = KD_rba_sig_count_reply(body);
  if (count) FUZZ_CHECK(body.starts_with("20000712") && body.size() > 8 && body[8] >= '0' && body[8] <= '9');
  for (std::uint64_t index = 0; index < 10; ++index) {
    const KD_rba_sig_block_reply_t block = KD_rba_sig_block_reply(body, index);
    FUZZ_CHECK((block.kind == KD_rba_sig_block_reply_t::empty) == body.empty());
    if (block.kind != KD_rba_sig_block_reply_t::block) {
      FUZZ_CHECK(block.data.empty());
      continue;
    }
    const std::string prefix = "2000070" + std::to_string(index);
    FUZZ_CHECK(body.starts_with(prefix) && block.data.size() == body.size() - prefix.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data.data());
    const auto image = sigcaputil_sigcap_to_image(SIGCAP_IN_INGENICO, {bytes, block.data.size()}, SIGCAP_OUT_TIFF);
    if (image) FUZZ_CHECK(!image->empty());
  }
  return 0;
}

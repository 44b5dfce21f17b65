// Arbitrary card replies ("23." / "87." bodies) through the card-data parsers of every
// encryption type and the On-Guard parser for tracks and keyed accounts: a parser that fails
// says why and sets nothing; one that succeeds sets the keys of its layout.
#include "base/testing/fuzz_check.h"
#include "libnorvik/rba/rba_card.h"

#include <string>
#include <string_view>

namespace {

constexpr std::uint32_t kEncryptions[] = {0, 1, 2, 3, 4, 5, 6};

void check(bool ok, const std::string& error, const base::Dict& result) {
  FUZZ_CHECK(ok == error.empty());
  if (!ok) FUZZ_CHECK(result.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const KD_rba_card_reply_t reply = KD_rba_card_reply(body);
  FUZZ_CHECK(reply.status.has_value() == !body.empty());
  FUZZ_CHECK(reply.data.size() + 2 == body.size() || (body.size() < 3 && reply.data.empty()));
  for (const std::uint32_t encryption : kEncryptions) {
    base::Dict result(true);
    std::string error;
    const bool ok = KD_rba_card_data(encryption, reply.data, result, error);
    check(ok, error, result);
    if (ok && encryption != 4) FUZZ_CHECK(result.contains("trackdata") || result.contains("e_trackdata"));
  }
  for (const bool track : {true, false}) {
    base::Dict result(true);
    std::string error;
    check(KD_rba_parse_enc_onguard(body, track, result, error), error, result);
  }
  return 0;
}

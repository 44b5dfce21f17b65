// Arbitrary load-data values through the EMV configuration generators: every field of a contact
// and a contactless AID, of their RID and of the terminal, and a key, take pieces of the input.
// Whatever the values, each document (contact, contactless, PAN retrieval) parses back as XML
// and keeps its fixed skeleton.
#include "base/testing/fuzz_check.h"
#include "base/xml.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba_config_xml.h"

#include <string>
#include <string_view>

namespace {

constexpr KD_emvfield_t kLastField = KD_EMVFIELD_LOAD_ID;

// The next piece of the input, up to a 0x00 byte.
std::string_view take(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view piece = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return piece;
}

void check(const std::string& text, std::string_view first_branch) {
  base::XmlDocument doc;
  FUZZ_CHECK(doc.parse(text));
  FUZZ_CHECK(doc.root().name() == "tlvtree");
  FUZZ_CHECK(doc.select(std::string("/tlvtree/node[@tag='0x0']/node[@tag='") + std::string(first_branch) + "']").size() ==
             1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ld = KD_load_create();
  // The ids come from the input too, so that odd and unusual AIDs reach the generators.
  const std::string aid = "A0000000041010" + std::string(take(input).substr(0, 4));
  const char* ids[] = {"A0000000031010", "A000000003", "", "A00000002501"};
  for (std::uint32_t field = 1; field <= kLastField && !input.empty(); ++field) {
    for (const char* id : ids) {
      KD_load_set_emvfield(ld.get(), id, static_cast<KD_emvfield_t>(field), take(input), field % 2 == 0);
    }
    KD_load_set_emvfield(ld.get(), aid, static_cast<KD_emvfield_t>(field), take(input), true);
  }
  const std::string rid = std::string(take(input).substr(0, 10));
  const std::string index = std::string(take(input).substr(0, 2));
  const std::string_view modulus = take(input);
  const std::string_view exponent = take(input);
  KD_load_add_capk(ld.get(), rid, index, modulus, exponent, take(input));

  check(KD_rba_gen_contact_xml(ld.get()), "0x1300");
  check(KD_rba_gen_cless_xml(ld.get(), false), "0xBF918804");
  check(KD_rba_gen_cless_xml(ld.get(), true), "0xBF918804");
  return 0;
}

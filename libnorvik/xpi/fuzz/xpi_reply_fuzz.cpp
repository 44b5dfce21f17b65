// The replies of the payment and prompt commands read from arbitrary bytes: the first byte picks
// the reader, the rest is the reply's body as the flow hands it over.
#include "libnorvik/xpi/xpi_replies.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void check(const KD_xpi_outcome_t& o) {
  if (o.status != 1 && o.status != 4) std::abort();
  if (o.status == 4 && (o.error.empty() || o.result == KD_RESULT_SUCCESS)) std::abort();
}

base::Dict clear_card() {
  base::Dict out(true);
  out.set("trackdata", "%B4111^X?;4111=25?");
  out.set("account", "4111");
  out.set("icc", "57134111111111111111D25121010000000000000F");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Dict out(true);
  KD_xpi_card_read_t card;
  switch (data[0] % 12) {
    case 0:
      KD_xpi_read_c31(0, bytes, card);
      break;
    case 1:
      if (KD_xpi_read_c31(21, bytes, card) && card.trackdata.empty()) std::abort();
      break;
    case 2:
      KD_xpi_read_c33(bytes, card);
      break;
    case 3:
      KD_xpi_read_c36(bytes, card);
      break;
    case 4:
      KD_xpi_read_c34(bytes, card);
      break;
    case 5:
      check(KD_xpi_read_swipe(body, out));
      break;
    case 6:
      check(KD_xpi_read_keyed(body, out));
      break;
    case 7:
      check(KD_xpi_read_pin(body, out));
      break;
    case 8: {
      bool empty = false;
      check(KD_xpi_read_input(body, "input", out, empty));
      break;
    }
    case 9:
      check(KD_xpi_read_confirm(body, out));
      break;
    case 10: {
      int choice = 0;
      check(KD_xpi_read_list(body, choice));
      if (choice < 0 || choice > 4) std::abort();
      break;
    }
    default: {
      out = clear_card();
      std::string decoded;
      const KD_xpi_outcome_t o = KD_xpi_read_e07(body, out, &decoded);
      check(o);
      // Once the block was read, no clear card data are left, whatever it held.
      if (!decoded.empty() && (out.contains("trackdata") || out.contains("account"))) std::abort();
      break;
    }
  }
  return 0;
}

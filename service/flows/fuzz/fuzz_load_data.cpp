// Arbitrary payment-server answers through the processing of the EMV load data: three
// comma-separated bodies (CAPKs, AIDs, card parameters) and one key=value answer (terminal
// parameters), into one load data object that must stay consistent.
//
// Input: the four answers separated by 0x00 bytes; key=value lines end at LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv.h"
#include "base/dict.h"
#include "service/flows/device_load_data.h"

namespace {

std::vector<std::string_view> split(std::string_view input, char sep, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const auto at = input.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  out.push_back(input);
  out.resize(parts);
  return out;
}

base::Dict key_values(std::string_view text) {
  base::Dict answer(true);
  for (std::string_view line : split(text, '\n', 64)) {
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) answer.set(line.substr(0, eq), line.substr(eq + 1));
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = split(input, '\0', 4);
  auto ld = KD_load_create();
  base::Csv rows;
  if (rows.parse(parts[0])) v_ld_add_capks(*ld, rows);
  if (rows.parse(parts[1])) v_ld_add_aids(*ld, rows);
  if (rows.parse(parts[2])) v_ld_add_cardparams(*ld, rows);
  v_ld_add_termparams(*ld, key_values(parts[3]));

  // Whatever went in reads back through the load data's own queries, and copies compare equal.
  for (const std::string& rid : KD_load_get_rids(ld.get())) {
    if (rid.size() != 10) __builtin_trap();
    for (const std::string& aid : KD_load_get_aids(ld.get(), rid, KD_LOAD_AIDS_CONTACT | KD_LOAD_AIDS_CONTACTLESS)) {
      KD_load_get_emvfields(ld.get(), aid, true);
    }
  }
  for (const std::string& rid : KD_load_capks_rids(ld.get())) {
    for (const std::string& index : KD_loaddata_capk_key_indexes(ld.get(), rid)) {
      if (!KD_load_capk_modulus(ld.get(), rid, index)) __builtin_trap();
    }
  }
  const auto copy = KD_load_duplicate(ld.get());
  if (!(*copy == *ld)) __builtin_trap();
  return 0;
}

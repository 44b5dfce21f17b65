// Feeds arbitrary text to the CSV reader. Whatever parses must write back to text that
// parses again to the same cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Csv csv;
  if (!csv.parse(text, nullptr, {.max_bytes = 1 << 20})) return 0;
  for (std::size_t r = 0; r < csv.row_count(); ++r) (void)csv.cell(r, "name");

  base::Csv again;
  if (!again.parse(csv.to_text())) std::abort();
  if (again.header() != csv.header() || again.row_count() != csv.row_count()) std::abort();
  for (std::size_t r = 0; r < csv.row_count(); ++r) {
    if (again.row(r) != csv.row(r)) std::abort();
  }
  return 0;
}

// Parses arbitrary bytes as a TIFF file. Whatever parses must write, and the written file must
// parse again to the same directories. The bitmap conversion runs on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libnorvik/core/kd_ops.h"
#include "libnorvik/core/kd_tiff.h"

namespace {

bool same(const K_TIFF_File& a, const K_TIFF_File& b) {
  if (a.directories.size() != b.directories.size()) return false;
  for (std::size_t d = 0; d < a.directories.size(); ++d) {
    const auto& x = *a.directories[d];
    const auto& y = *b.directories[d];
    if (x.image != y.image || x.entries.size() != y.entries.size()) return false;
    for (std::size_t i = 0; i < x.entries.size(); ++i) {
      const auto& e = x.entries[i];
      const auto& f = y.entries[i];
      if (e.tag != f.tag || e.type != f.type || e.count != f.count || e.values != f.values) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  (void)KD_helper_tiffimage_to_bitstring(bytes, width, height);

  auto file = K_TIFF_Parse(bytes);
  if (!file) return 0;
  const auto written = K_TIFF_Write(file.get());
  if (!written) std::abort();
  const auto again = K_TIFF_Parse(*written);
  if (!again || !same(*file, *again)) std::abort();
  return 0;
}

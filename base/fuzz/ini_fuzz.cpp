// Feeds arbitrary text to the INI reader. Whatever parses must write back to text that
// parses again to the same settings, also after set() and remove() on its keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Ini ini;
  if (!ini.parse(text)) return 0;

  base::Ini again;
  if (!again.parse(ini.to_text()) || !again.same_values(ini)) std::abort();

  // Rewrite every value through set() (quoting it afresh) and read the result back.
  for (const auto& section : ini.sections()) {
    for (const auto& e : ini.entries(section)) {
      (void)again.set(section, e.key, e.value + " ");  // a key set() refuses stays as read
    }
  }
  base::Ini third;
  if (!third.parse(again.to_text()) || !third.same_values(again)) std::abort();

  // Removed keys stay removed after a write and a read, duplicates in the file included.
  bool drop = false;
  for (const auto& section : ini.sections()) {
    for (const auto& e : ini.entries(section)) {
      if ((drop = !drop)) third.remove(section, e.key);
    }
  }
  base::Ini fourth;
  if (!fourth.parse(third.to_text()) || !fourth.same_values(third)) std::abort();
  return 0;
}

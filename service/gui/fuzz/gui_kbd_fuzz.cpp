// Feeds arbitrary Latin-1 text to the card-reader parser, as a wedge reader could type it:
// no crash, no read out of bounds (the sanitizers watch), and only the documented keys, in
// one of the combinations a style stores.
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "service/gui/kbd_parse.h"

namespace {

#define check(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

bool has(const base::Dict& d, std::string_view key) { return d.contains(key); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  base::Dict out;
  kbd::parseKeyboardData(text, out);

  static const std::set<std::string_view> documented = {
      kbd::KEY_E_TRACKDATA, kbd::KEY_E_ID,   kbd::KEY_TRACKDATA, kbd::KEY_E_DATAFIELD,
      kbd::KEY_E_DATAFIELDFMT, kbd::KEY_EXPDATE, kbd::KEY_STREET, kbd::KEY_ZIP};
  check(!out.empty());
  for (const auto& e : out) check(documented.count(e.key) == 1);

  if (has(out, kbd::KEY_E_DATAFIELD)) {
    // A keyed record: its three keys, optionally the keyed fields, nothing of a swipe.
    check(has(out, kbd::KEY_E_DATAFIELDFMT) && has(out, kbd::KEY_E_ID));
    check(*out.get(kbd::KEY_E_DATAFIELDFMT) == "account=null=cv");
    check(!has(out, kbd::KEY_TRACKDATA) && !has(out, kbd::KEY_E_TRACKDATA));
    if (has(out, kbd::KEY_EXPDATE)) check(out.get(kbd::KEY_EXPDATE)->size() == 4);
  } else {
    check(!has(out, kbd::KEY_E_DATAFIELDFMT) && !has(out, kbd::KEY_EXPDATE) && !has(out, kbd::KEY_STREET) &&
          !has(out, kbd::KEY_ZIP));
    // Encrypted or clear tracks, never both.
    check(has(out, kbd::KEY_TRACKDATA) != has(out, kbd::KEY_E_TRACKDATA));
    // Text that is no record is stored whole.
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    if (!has(out, kbd::KEY_E_ID) && !typed.starts_with("02")) check(*out.get(kbd::KEY_TRACKDATA) == typed);
  }
  return 0;
}

// Feeds arbitrary Latin-1 text to the card-reader parser, as a wedge reader could type it:
// no crash, no read out of bounds (the sanitizers watch), and only the documented keys, in
// one of the combinations a style stores.
#include <QString>

#include <cstdint>
#include <set>
#include <string>

#include "base/testing/fuzz_check.h"
#include "service/gui/kbd_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  base::Dict out;
  kbd::parseKeyboardData(text, out);

  static const std::set<std::string_view> documented = {
      kbd::KEY_E_TRACKDATA,    kbd::KEY_E_ID,    kbd::KEY_TRACKDATA, kbd::KEY_E_DATAFIELD,
      kbd::KEY_E_DATAFIELDFMT, kbd::KEY_EXPDATE, kbd::KEY_STREET,    kbd::KEY_ZIP};
  FUZZ_CHECK(!out.empty());
  for (const auto& e : out) FUZZ_CHECK(documented.count(e.key) == 1);

  if (out.contains(kbd::KEY_E_DATAFIELD)) {
    // A keyed record: its three keys, optionally the keyed fields, nothing of a swipe.
    FUZZ_CHECK(out.contains(kbd::KEY_E_DATAFIELDFMT) && out.contains(kbd::KEY_E_ID));
    FUZZ_CHECK(*out.get(kbd::KEY_E_DATAFIELDFMT) == "account=null=cv");
    FUZZ_CHECK(!out.contains(kbd::KEY_TRACKDATA) && !out.contains(kbd::KEY_E_TRACKDATA));
    if (out.contains(kbd::KEY_EXPDATE)) FUZZ_CHECK(out.get(kbd::KEY_EXPDATE)->size() == 4);
  } else {
    for (std::string_view key : {kbd::KEY_E_DATAFIELDFMT, kbd::KEY_EXPDATE, kbd::KEY_STREET, kbd::KEY_ZIP}) {
      FUZZ_CHECK(!out.contains(key));
    }
    // Encrypted or clear tracks, never both.
    FUZZ_CHECK(out.contains(kbd::KEY_TRACKDATA) != out.contains(kbd::KEY_E_TRACKDATA));
    // Text that is no record is stored whole.
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    if (!out.contains(kbd::KEY_E_ID) && !typed.starts_with("02")) {
      FUZZ_CHECK(*out.get(kbd::KEY_TRACKDATA) == typed);
    }
  }
  return 0;
}

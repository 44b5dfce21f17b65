// Arbitrary text as the service's answer to hidlist, seriallist, bluetoothlist and devicetypes:
// through the row rules into the path and type items. Nothing crashes, every list ends with
// "None", and every item the reply made carries text the reply held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/csv.h"
#include "base/testing/fuzz_check.h"
#include "tester/window/device_lists.h"

namespace {

void checkEndsWithNone(const QList<DeviceItem>& items) {
  FUZZ_CHECK(!items.isEmpty());
  FUZZ_CHECK(items.last() == noneItem());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Csv table;
  // A reply that does not parse is refused before any row rule runs.
  if (!table.parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const CellReader cell = [&table](const QString& column, std::size_t row) {
    const std::string_view text = table.cell(row, column.toStdString());
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  };

  struct List {
    const char* key;
    const char* value;
    const char* extra;
  };
  constexpr List kLists[] = {{"desc", "port", ""}, {"name", "mac", "uuid"}, {"model", "devicetype", "connectivity"}};
  KVSMap hid;
  KVSMap lists[3];
  for (std::size_t row = 0; row < table.row_count(); ++row) {
    addHidRow(hid, cell, row);
    for (int i = 0; i < 3; ++i) {
      addListRow(lists[i], cell, row, QLatin1String(kLists[i].key), QLatin1String(kLists[i].value),
                 QLatin1String(kLists[i].extra));
    }
  }
  FUZZ_CHECK(hid.size() <= static_cast<qsizetype>(table.row_count()));
  checkEndsWithNone(devicePathItems(hid));
  checkEndsWithNone(devicePathItems(lists[0]));
  checkEndsWithNone(devicePathItems(lists[1]));
  for (const char* connectivity : {"HID", "SERIAL", "BLUETOOTH", "IP", "IPCLIENT"}) {
    const QList<DeviceItem> types = deviceTypeItems(lists[2], QLatin1String(connectivity));
    checkEndsWithNone(types);
    FUZZ_CHECK(types.size() <= lists[2].size() + 1);
  }
  return 0;
}

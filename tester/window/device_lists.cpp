/*
 * Turns the rows of a parsed reply, read through a `CellReader`, into maps, and those maps into
 * combo-box items. `addListRow` and `addHidRow` fill a map one row at a time, and a later row with
 * the same key replaces an earlier one. `devicePathItems` and `deviceTypeItems` then walk a map in
 * key order and append `noneItem()` last.
 */
#include "tester/window/device_lists.h"

#include <QStringList>

// Example: key "name"="R", value "mac"="m1", extra "uuid"="u1" gives "R"→"m1,u1"; if "uuid" is
// empty, it gives "R"→"m1".
void addListRow(KVSMap& result, const CellReader& cell, std::size_t row, const QString& keyColumn,
                const QString& valueColumn, const QString& extraColumn) {
  const QString first = cell(valueColumn, row);
  const QString second = extraColumn.isEmpty() ? QString() : cell(extraColumn, row);
  result.insert(cell(keyColumn, row), second.isEmpty() ? first : first + QLatin1Char(',') + second);
}

// Example: manufacturer "M", product "P", serial "42" gives "M - P (42)"→"42". With no serial the
// same row gives "M - P"→"None".
void addHidRow(KVSMap& result, const CellReader& cell, std::size_t row, KVSMap* deviceTypes) {
  const QString serial = cell(QStringLiteral("serialnum"), row);
  QStringList named;
  for (const char* column : {"manufacturer", "product"}) {
    if (QString text = cell(QLatin1String(column), row); !text.isEmpty()) named.append(text);
  }
  QString label = named.join(QStringLiteral(" - "));
  if (!serial.isEmpty()) {
    // The two-argument `arg` substitutes in one pass, so a "%1" inside the label or serial stays
    // literal text.
    label = label.isEmpty() ? QStringLiteral("(%1)").arg(serial) : QStringLiteral("%1 (%2)").arg(label, serial);
  }
  if (label.isEmpty()) return;
  result.insert(label, serial.isEmpty() ? QStringLiteral("None") : serial);
  if (!deviceTypes) return;
  // A later row of the same label replaces the earlier one, its type too.
  if (const QString type = cell(QStringLiteral("devicetype"), row); type.isEmpty()) {
    deviceTypes->remove(label);
  } else {
    deviceTypes->insert(label, type);
  }
}

DeviceItem noneItem() { return {QStringLiteral("None"), QStringLiteral("None")}; }

QList<DeviceItem> devicePathItems(const KVSMap& devices, const KVSMap& deviceTypes) {
  QList<DeviceItem> items;
  for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
    // A device with no entry in `deviceTypes` gets an empty type.
    items.append({it.key(), it.value(), deviceTypes.value(it.key())});
  }
  items.append(noneItem());
  return items;
}

QList<DeviceItem> deviceTypeItems(const KVSMap& types, const QString& connectivity) {
  QList<DeviceItem> items;
  for (auto it = types.cbegin(); it != types.cend(); ++it) {
    // Splitting with `KeepEmptyParts` always yields at least one part, so `takeLast` has an
    // element even for an empty value. Example: "PINPAD,HID|IP" matches "ip" and gives data
    // "PINPAD"; a value of just "X" gives empty data.
    QStringList parts = it.value().split(QLatin1Char(','), Qt::KeepEmptyParts);
    const QStringList connections = parts.takeLast().split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (connections.contains(connectivity, Qt::CaseInsensitive)) items.append({it.key(), parts.join(QLatin1Char(','))});
  }
  items.append(noneItem());
  return items;
}

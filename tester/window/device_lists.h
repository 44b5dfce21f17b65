// The service's device lists as the window shows them: the row rules that turn the rows of a
// comma-separated reply into a map, and the items of the path and type boxes made from those
// maps. Every list of items ends with the item "None".
#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <functional>

#include "tester/tester_types.h"

// One cell of a parsed reply by column name and data row; a missing one reads as empty.
using CellReader = std::function<QString(const QString& column, std::size_t row)>;

// A list action's row: the key column's cell maps to the value column's cell, followed by ","
// and the extra column's cell when an extra column is named and that cell is not empty. A later
// row with the same key replaces an earlier one.
void addListRow(KVSMap& result, const CellReader& cell, std::size_t row, const QString& keyColumn,
                const QString& valueColumn, const QString& extraColumn);
// A "hidlist" row: "<manufacturer> - <product> (<serialnum>)" maps to the serial number;
// without a serial number "<manufacturer> - <product>" maps to "None".
void addHidRow(KVSMap& result, const CellReader& cell, std::size_t row);

// A combo-box item: its display text and its data (Qt's user role).
struct DeviceItem {
  QString text;
  QString data;
  bool operator==(const DeviceItem&) const = default;
};

// The item "None" with the data "None".
DeviceItem noneItem();
// One item per device in ascending key order (text the key, data its value), then "None".
QList<DeviceItem> devicePathItems(const KVSMap& devices);
// The "devicetypes" map (model -> "<devicetype>,<connectivity list>"): one item per model, in
// ascending order, whose "|"-separated connectivity list (the value's last ","-part) names
// `connectivity` without regard to case; its data is the rest of the value. Then "None".
QList<DeviceItem> deviceTypeItems(const KVSMap& types, const QString& connectivity);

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
// A "hidlist" row: its label is the manufacturer and the product joined by " - " (either left
// out when empty), with " (<serialnum>)" after it when there is a serial number. The label maps
// to the serial number, or to "None" without one; a row naming nothing adds no device. With
// `deviceTypes`, the label maps there to the row's "devicetype" when it has one.
void addHidRow(KVSMap& result, const CellReader& cell, std::size_t row, KVSMap* deviceTypes = nullptr);

// A combo-box item: its display text, its data (Qt's user role) and, for a device that names
// it, its device type (kDeviceTypeRole).
struct DeviceItem {
  QString text;
  QString data;
  QString type;
  bool operator==(const DeviceItem&) const = default;
};
inline constexpr int kDeviceTypeRole = 0x0101;  // Qt::UserRole + 1

// The item "None" with the data "None".
DeviceItem noneItem();
// One item per device in ascending key order (text the key, data its value, type the one
// `deviceTypes` holds for it), then "None".
QList<DeviceItem> devicePathItems(const KVSMap& devices, const KVSMap& deviceTypes = {});
// The "devicetypes" map (model -> "<devicetype>,<connectivity list>"): one item per model, in
// ascending order, whose "|"-separated connectivity list (the value's last ","-part) names
// `connectivity` without regard to case; its data is the rest of the value. Then "None".
QList<DeviceItem> deviceTypeItems(const KVSMap& types, const QString& connectivity);

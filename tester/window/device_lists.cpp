#include "tester/window/device_lists.h"

#include <QStringList>

void addListRow(KVSMap& result, const CellReader& cell, std::size_t row, const QString& keyColumn,
                const QString& valueColumn, const QString& extraColumn) {
  const QString first = cell(valueColumn, row);
  const QString second = extraColumn.isEmpty() ? QString() : cell(extraColumn, row);
  result.insert(cell(keyColumn, row), second.isEmpty() ? first : first + QLatin1Char(',') + second);
}

void addHidRow(KVSMap& result, const CellReader& cell, std::size_t row) {
  const QString serial = cell(QStringLiteral("serialnum"), row);
  QString label = QStringLiteral("%1 - %2").arg(cell(QStringLiteral("manufacturer"), row), cell(QStringLiteral("product"), row));
  if (!serial.isEmpty()) label = QStringLiteral("%1 (%2)").arg(label, serial);
  result.insert(label, serial.isEmpty() ? QStringLiteral("None") : serial);
}

DeviceItem noneItem() { return {QStringLiteral("None"), QStringLiteral("None")}; }

QList<DeviceItem> devicePathItems(const KVSMap& devices) {
  QList<DeviceItem> items;
  for (auto it = devices.cbegin(); it != devices.cend(); ++it) items.append({it.key(), it.value()});
  items.append(noneItem());
  return items;
}

QList<DeviceItem> deviceTypeItems(const KVSMap& types, const QString& connectivity) {
  QList<DeviceItem> items;
  for (auto it = types.cbegin(); it != types.cend(); ++it) {
    QStringList parts = it.value().split(QLatin1Char(','), Qt::KeepEmptyParts);
    const QStringList connections = parts.takeLast().split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (connections.contains(connectivity, Qt::CaseInsensitive)) items.append({it.key(), parts.join(QLatin1Char(','))});
  }
  items.append(noneItem());
  return items;
}

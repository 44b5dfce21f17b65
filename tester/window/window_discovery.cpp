// Device discovery (the path and type lists from the service) and the settlement preset: the
// window's own queries, each waiting on the main thread with the progress page shown.
#include <QLineEdit>
#include <QTextEdit>

#include "tester/forms/settle_dialog.h"
#include "tester/window/device_lists.h"
#include "tester/window/vantrel_tester.h"

namespace {

// Each item keeps its data under the default role; a device's type goes under kDeviceTypeRole only
// when the item names one, so for other items that role reads back as an empty string in
// populateInfo.
void fillBox(QComboBox& box, const QList<DeviceItem>& items) {
  for (const DeviceItem& item : items) {
    box.addItem(item.text, item.data);
    if (!item.type.isEmpty()) box.setItemData(box.count() - 1, item.type, kDeviceTypeRole);
  }
}

}  // namespace

// Guards against a second query starting while one is waiting: a nested call returns false without
// running its body. Any populateInfo asked for meanwhile has been parked in populatePending and is
// posted afterwards.
template <typename Body>
bool VantrelTester::asQuery(Body body) {
  if (queryRunning) return false;
  queryRunning = true;
  body();
  queryRunning = false;
  // The lists may have grown.
  widenToContents();
  // Posted, not called, so the rerun starts after this stack has unwound and queryRunning is
  // already false; it then takes its own turn through asQuery.
  if (populatePending) {
    populatePending = false;
    QMetaObject::invokeMethod(this, &VantrelTester::runQueuedPopulateInfo, Qt::QueuedConnection);
  }
  return true;
}

void VantrelTester::runQueuedPopulateInfo() {
  // Queued while a query waits, it runs once that query is over rather than inside it.
  if (queryRunning) {
    populatePending = true;
    return;
  }
  populateInfo();
}

// Reruns discovery for the current connectivity and keeps the path the operator typed. With an
// empty connectivity list the index is -1 and nothing runs.
void VantrelTester::populateInfo() {
  const int index = ui.deviceDeviceConnectivity->currentIndex();
  if (index >= 0) populateInfo(index, true);
}

// Unlike the no-argument form, this one only reselects the old path among the new items instead of
// forcing its text back.
void VantrelTester::populateInfo(int index) { populateInfo(index, false); }

void VantrelTester::populateInfo(int index, bool keep_path) {
  // The three texts are read before the populate call, because it clears the path and type boxes.
  asQuery([&] {
    const QString connectivity = ui.deviceDeviceConnectivity->itemData(index).toString();
    const QString pathText = ui.deviceDevicePath->currentText();
    const QString typeText = ui.deviceDeviceType->currentText();

    using Populate = void (VantrelTester::*)();
    // Matched case-insensitively against the connectivity item's data, so "ser:" reaches
    // populateSerial. Data that matches no entry runs no populate and leaves both boxes as they
    // were.
    static const std::pair<const char*, Populate> kDispatch[] = {
        {"HID:", &VantrelTester::populateHID}, {"SER:", &VantrelTester::populateSerial},
        {"BT:", &VantrelTester::populateBluetooth}, {"IP:", &VantrelTester::populateIP},
        {"IPCLIENT:", &VantrelTester::populateIPClient}, {"None", &VantrelTester::populateNone},
    };
    for (const auto& [data, populate] : kDispatch) {
      if (connectivity.compare(QLatin1String(data), Qt::CaseInsensitive) == 0) {
        (this->*populate)();
        break;
      }
    }

    if (keep_path) {
      ui.deviceDevicePath->lineEdit()->setText(pathText);
    } else if (const int found = ui.deviceDevicePath->findText(pathText, Qt::MatchFixedString); found >= 0) {
      ui.deviceDevicePath->setCurrentIndex(found);
    }
    // A text set in code fires no editingFinished: the typed path becomes an item here.
    commitDevicePathData();
    // A device that names its type takes that type; the remembered one stays only where the
    // chosen device names none.
    const QString deviceType = ui.deviceDevicePath->currentData(kDeviceTypeRole).toString();
    // The device's type is looked up in the type items' data (the default role). The remembered
    // type text is matched case-insensitively, so "hid" finds "HID".
    const int found = deviceType.isEmpty() ? ui.deviceDeviceType->findText(typeText, Qt::MatchFixedString)
                                           : ui.deviceDeviceType->findData(deviceType);
    // No match leaves the type box where the fill put it.
    if (found >= 0) ui.deviceDeviceType->setCurrentIndex(found);
  });
}

void VantrelTester::populateHID() {
  // The action "hidlist" sends this to populateGetHIDData, which also returns the device types, so
  // the column names stay empty.
  populateDeviceList(QStringLiteral("hidlist"), {}, {}, {}, QStringLiteral("HID"));
}

void VantrelTester::populateSerial() {
  populateDeviceList(QStringLiteral("seriallist"), QStringLiteral("desc"), QStringLiteral("port"), {},
                     QStringLiteral("SERIAL"));
}

void VantrelTester::populateBluetooth() {
  populateDeviceList(QStringLiteral("bluetoothlist"), QStringLiteral("name"), QStringLiteral("mac"),
                     QStringLiteral("uuid"), QStringLiteral("BLUETOOTH"));
}

void VantrelTester::populateIP() { populateTypesOnly(QStringLiteral("IP")); }

void VantrelTester::populateIPClient() { populateTypesOnly(QStringLiteral("IPCLIENT")); }

// The progress page stays up until both lists are filled. Any failure ends on the error result
// page, since setInputPage is reached only without an error.
void VantrelTester::populateDeviceList(const QString& action, const QString& keyColumn, const QString& valueColumn,
                                       const QString& extraColumn, const QString& typeName) {
  setProgressPage({}, testplan_test_t());
  // Cleared before the query, so a failed device list leaves the path box empty.
  ui.deviceDevicePath->clear();
  bool error = false;
  KVSMap deviceTypes;
  const KVSMap devices = action == QLatin1String("hidlist")
                             ? populateGetHIDData(error, deviceTypes)
                             : populateGetData(action, keyColumn, valueColumn, extraColumn, error);
  // A failed device list leaves the type list as it was.
  if (error) return;
  fillBox(*ui.deviceDevicePath, devicePathItems(devices, deviceTypes));
  // A second query, made only once the device list has succeeded.
  populateDeviceTypes(typeName, error);
  if (!error) setInputPage();
}

// For IP and IPCLIENT no device list is queried, only the types.
void VantrelTester::populateTypesOnly(const QString& typeName) {
  setProgressPage({}, testplan_test_t());
  ui.deviceDevicePath->clear();
  bool error = false;
  populateDeviceTypes(typeName, error);
  // The path list holds "None" whatever became of the types.
  fillBox(*ui.deviceDevicePath, {noneItem()});
  if (!error) setInputPage();
}

void VantrelTester::populateDeviceTypes(const QString& connectivity, bool& error) {
  // Cleared first, so a failed type query leaves this box empty.
  ui.deviceDeviceType->clear();
  const KVSMap types = populateGetData(QStringLiteral("devicetypes"), QStringLiteral("model"),
                                       QStringLiteral("devicetype"), QStringLiteral("connectivity"), error);
  if (error) return;
  fillBox(*ui.deviceDeviceType, deviceTypeItems(types, connectivity));
}

KVSMap VantrelTester::populateGetData(const QString& action, const QString& keyColumn, const QString& valueColumn,
                                      const QString& extraColumn, bool& error) {
  QString text;
  const KVSMap result =
      ::populateGetData(connectionFields(), globals, action, keyColumn, valueColumn, extraColumn, text, queryLimitMs);
  // Failure is judged by a non-empty error text alone. The result is still returned, and callers
  // stop on error.
  error = !text.isEmpty();
  if (error) showQueryError(text);
  return result;
}

KVSMap VantrelTester::populateGetHIDData(bool& error, KVSMap& deviceTypes) {
  QString text;
  const KVSMap result = ::populateGetHIDData(connectionFields(), globals, text, queryLimitMs, &deviceTypes);
  error = !text.isEmpty();
  if (error) showQueryError(text);
  return result;
}

// The error text replaces the result view, and Rename is hidden because no log set was written.
void VantrelTester::showQueryError(const QString& error) {
  // A query's error page has no receipt to print.
  receiptText.clear();
  showResultText(error);
  setResultPage(false);
}

// Fetches the batch totals, lets the operator pick one in the settle dialog, and turns the pick
// into a passthrough request in the key/value table. Cancelling the dialog simply returns to the
// form.
void VantrelTester::fillSettle() {
  asQuery([&] {
    setProgressPage({}, testplan_test_t());
    QString error;
    const QList<QHash<QString, QString>> batches = getBatchTotals(connectionFields(), globals, error, queryLimitMs);
    if (error.isEmpty()) {
      SettleDialog dialog(batches, this);
      if (testerUi.exec(dialog) == QDialog::Accepted) {
        const auto [batch, sub] = dialog.getBatch();
        // "-1" in either the batch or the sub means nothing was picked; this is reported like a
        // query error.
        if (batch == QLatin1String("-1") || sub == QLatin1String("-1")) {
          error = QStringLiteral("No batch selected");
        } else {
          KVSMap request{{QStringLiteral("batch"), batch}, {QStringLiteral("sub"), sub}};
          if (dialog.isForceSettle()) {
            request.insert(QStringLiteral("action"), QStringLiteral("admin"));
            request.insert(QStringLiteral("admin"), QStringLiteral("forcesettle"));
          } else {
            request.insert(QStringLiteral("action"), QStringLiteral("settle"));
          }
          // The table is emptied before the action changes, so only the request's rows remain.
          // Nothing is sent here.
          KVSClear();
          selectAction(QStringLiteral("passthrough"));
          for (auto it = request.cbegin(); it != request.cend(); ++it) KVSInsert(it.key(), it.value());
        }
      }
    }
    if (!error.isEmpty()) {
      showQueryError(error);
    } else {
      setInputPage();
    }
  });
}

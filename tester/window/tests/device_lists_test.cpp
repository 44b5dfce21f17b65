// The service's device lists: reply rows through the row rules, and the path and type items
// the window shows for them.
#include "tester/window/device_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "base/csv.h"
#include "tester/testing/qt_print.h"

namespace {

// The rows of a CSV reply (header first), read the way the client library reads cells.
struct Reply {
  // A parse failure is reported, but the case goes on with whatever the table holds.
  explicit Reply(const char* csv) { EXPECT_TRUE(table.parse(csv)); }
  CellReader cells() const {
    // The lambda captures this, so the returned CellReader must not outlive its Reply.
    return [this](const QString& column, std::size_t row) {
      return QString::fromLatin1(std::string(table.cell(row, column.toStdString())));
    };
  }
  base::Csv table;
};

// Flattens each item to "text=data", so a whole list compares in one EXPECT_EQ.
QStringList shown(const QList<DeviceItem>& items) {
  QStringList out;
  for (const DeviceItem& item : items) out << item.text + "=" + item.data;
  return out;
}

// Feeds every row through addListRow with the given key, value and extra column names, collecting
// all of them into one map.
KVSMap listRows(const char* csv, const char* key, const char* value, const char* extra) {
  const Reply reply(csv);
  KVSMap result;
  for (std::size_t row = 0; row < reply.table.row_count(); ++row) {
    addListRow(result, reply.cells(), row, QLatin1String(key), QLatin1String(value), QLatin1String(extra));
  }
  return result;
}

TEST(DeviceLists, PathItems) {
  // Expected lists are sorted by label with "None=None" last. The serial case shows a repeated
  // description keeping the later port. The HID case shows empty name parts dropped, a serial
  // number alone still naming a device, and an all-empty row adding nothing.
  struct Case {
    const char* name;
    const char* csv;
    bool hid;
    const char* key;
    const char* value;
    const char* extra;
    QStringList items;
  } cases[] = {
      {"HID: the serial number in the label and as the data, else None",
       "manufacturer,product,serialnum\r\nID TECH,Spectrum Pro,SN1\r\nIngenico,iPP320,\r\n", true, "", "", "",
       {"ID TECH - Spectrum Pro (SN1)=SN1", "Ingenico - iPP320=None", "None=None"}},
      {"serial: two ports of one description leave the later", "desc,port\r\nUSB,/dev/ttyUSB0\r\nCOM,/dev/ttyS0\r\nUSB,/dev/ttyUSB1\r\n",
       false, "desc", "port", "", {"COM=/dev/ttyS0", "USB=/dev/ttyUSB1", "None=None"}},
      {"Bluetooth: the UUID after a comma when there is one", "name,mac,uuid\r\nPen,00:22,\r\nPad,00:11,u-1\r\n", false,
       "name", "mac", "uuid", {"Pad=00:11,u-1", "Pen=00:22", "None=None"}},
      {"no devices", "desc,port\r\n", false, "desc", "port", "", {"None=None"}},
      {"HID: an empty part of the name is left out; a row naming nothing is no device",
       "manufacturer,product,serialnum\r\nID TECH,,AUG1\r\n,iPP320,SN2\r\n,,SN3\r\nMagTek,,\r\n,,\r\n", true, "", "", "",
       {"(SN3)=SN3", "ID TECH (AUG1)=AUG1", "MagTek=None", "iPP320 (SN2)=SN2", "None=None"}},
      {"missing columns read as empty", "other\r\nx\r\n", true, "", "", "", {"None=None"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVSMap devices;
    // HID rows go through addHidRow, which takes no column names; the other kinds use listRows
    // with the case's columns.
    if (c.hid) {
      const Reply reply(c.csv);
      for (std::size_t row = 0; row < reply.table.row_count(); ++row) addHidRow(devices, reply.cells(), row);
    } else {
      devices = listRows(c.csv, c.key, c.value, c.extra);
    }
    EXPECT_EQ(shown(devicePathItems(devices)), c.items);
  }
}

TEST(DeviceLists, TypeItems) {
  // The Odd row's quoted type holds a comma that must survive as data, and Spectrum Pro lists
  // "hid" in lower case.
  const KVSMap types = listRows(
      "model,devicetype,connectivity\r\n"
      "Lane 3000,ingenico_rba,SERIAL|IP\r\n"
      "Spectrum Pro,idtech_spectrum,hid|SERIAL\r\n"
      "Blank,blank_type,\r\n"
      "Odd,\"odd,type\",HID\r\n",
      "model", "devicetype", "connectivity");
  // HID matches both Odd and Spectrum Pro's lower-case "hid", so the connectivity match ignores
  // case. IP matches only Lane 3000 through "SERIAL|IP".
  struct Case {
    const char* connectivity;
    QStringList items;
  } cases[] = {
      {"HID", {"Odd=odd,type", "Spectrum Pro=idtech_spectrum", "None=None"}},
      {"SERIAL", {"Lane 3000=ingenico_rba", "Spectrum Pro=idtech_spectrum", "None=None"}},
      {"IP", {"Lane 3000=ingenico_rba", "None=None"}},
      {"BLUETOOTH", {"None=None"}},
      // A model with an empty connectivity cell is offered for none, not for an empty name.
      {"", {"None=None"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(deviceTypeItems(types, QLatin1String(c.connectivity))), c.items) << c.connectivity;
  }
}

}  // namespace

// The device registry: uids, in-use marks of devices and the dialog, kept devices, reap times
// through the transaction registry's reap, idle messages in the INI, and the service's own
// registry.
#include "service/core/devices.h"

#include <gtest/gtest.h>

#include "service/core/seams.h"
#include "service/core/startup.h"
#include "service/core/tests/devices_fixture.h"
#include "service/core/txn_service.h"

namespace {

using devices_test::DevicesTest;

// A uid is built from a connection prefix, then the address and a colon when an address is given,
// then the device type trimmed of surrounding whitespace. No connection bit, or more than one,
// gives UNK. An empty type still leaves the prefix and colon, as "HID:" shows.
TEST(DeviceUid, EveryConnectionWithAndWithoutAddress) {
  const struct {
    std::uint32_t conn;
    std::string_view address;
    std::string_view devicetype;
    std::string_view uid;
  } cases[] = {
      {KD_CONN_HID, "", "ingenico_rba", "HID:ingenico_rba"},
      {KD_CONN_HID, "SN0042", "ingenico_rba", "HID:SN0042:ingenico_rba"},
      {KD_CONN_SERIAL, "/dev/ttyACM0", "ingenico_rba", "SER:/dev/ttyACM0:ingenico_rba"},
      {KD_CONN_SERIAL, "", "verifone_vx", "SER:verifone_vx"},
      {KD_CONN_BLUETOOTH, "00:11:22:33:44:55", "ingenico_rba", "BT:00:11:22:33:44:55:ingenico_rba"},
      {KD_CONN_IP, "10.0.0.7:12000", "ingenico_rba", "IP:10.0.0.7:12000:ingenico_rba"},
      {KD_CONN_IPCLIENT, "lane3", "ingenico_rba", "IPCLIENT:lane3:ingenico_rba"},
      {KD_CONN_NONE, "x", "ingenico_rba", "UNK:x:ingenico_rba"},
      {KD_CONN_HID | KD_CONN_SERIAL, "", "ingenico_rba", "UNK:ingenico_rba"},
      {KD_CONN_HID, "", " \tidtech_augusta \r\n", "HID:idtech_augusta"},
      {KD_CONN_HID, "", "", "HID:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v_get_device_uid(c.conn, c.address, c.devicetype), c.uid) << c.uid;
  }
}

// Only one v_id holds a uid at a time. The holder may mark it again, but another v_id or an empty
// one is refused, and get_tran_uid reports the holder or nullopt.
TEST_F(DevicesTest, OneHolderAtATime) {
  const std::string uid = "SER:/dev/ttyACM0:ingenico_rba";
  const struct {
    const char* step;
    std::string_view v_id;
    bool marked;
    const char* holder;  // nullptr: free
  } steps[] = {
      {"A takes it", "A", true, "A"},
      {"B is refused", "B", false, "A"},
      {"A again", "A", true, "A"},
      {"empty v_id", "", false, "A"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(devices->inuse_mark(uid, s.v_id), s.marked);
    EXPECT_EQ(devices->get_tran_uid(uid), s.holder ? std::optional<std::string>(s.holder) : std::nullopt);
  }
  // An empty uid is never marked and never has a holder, and unmarking it does nothing.
  EXPECT_FALSE(devices->inuse_mark("", "A"));
  EXPECT_EQ(devices->get_tran_uid(""), std::nullopt);
  devices->inuse_unmark("");  // ignored

  // Unmarking also clears the reap time set just before it, and frees the uid for B.
  devices->update_reap_time(uid);
  devices->inuse_unmark(uid);
  EXPECT_EQ(devices->get_tran_uid(uid), std::nullopt);
  EXPECT_EQ(devices->get_reap_time(uid), 0);
  EXPECT_TRUE(devices->inuse_mark(uid, "B"));
  // Another uid of the same terminal is another entry.
  EXPECT_TRUE(devices->inuse_mark("HID:ingenico_rba", "A"));
}

// Destroying a record releases everything it held: its device uid mark, the reap time and the
// dialog mark. After that, B can take both.
TEST_F(DevicesTest, EndingRecordReleasesItsDeviceAndDialog) {
  v_txn_t& a = make_registered("A");
  a.device_uid = "HID:ingenico_rba";
  ASSERT_TRUE(devices->inuse_mark(a.device_uid, "A"));
  devices->update_reap_time(a.device_uid);
  // inuse_mark_gui grants the single dialog mark to one v_id. B is refused while A holds it.
  ASSERT_TRUE(devices->inuse_mark_gui(a));
  a.gui = true;

  v_txn_t& b = make_registered("B");
  EXPECT_FALSE(devices->inuse_mark_gui(b));
  EXPECT_TRUE(devices->inuse_mark_gui(a));  // the same v_id may mark it again

  v_txn_destroy(&a);
  EXPECT_EQ(devices->get_tran_uid("HID:ingenico_rba"), std::nullopt);
  EXPECT_EQ(devices->get_reap_time("HID:ingenico_rba"), 0);
  EXPECT_TRUE(devices->inuse_mark_gui(b));
  EXPECT_TRUE(devices->inuse_mark("HID:ingenico_rba", "B"));
}

// update_reap_time sets the deadline to start_time + 900. The reap runs every 300 s, so at 600 s
// the deadline has not passed. At 900 s the waiting txnstart is canceled and its reap time is
// cleared.
TEST_F(DevicesTest, ReapCancelsAWaitingTxnstartOnceItsTimeHasPassed) {
  v_txn_t& start = make_registered("S1", {}, V_ACTION_TXNSTART);
  start.device_uid = "IP:10.0.0.7:12000:ingenico_rba";
  ASSERT_TRUE(devices->inuse_mark(start.device_uid, "S1"));
  devices->update_reap_time(start.device_uid);
  EXPECT_EQ(devices->get_reap_time(start.device_uid), start_time + 900);
  // A request on another device without a reap time stays.
  v_txn_t& other = make_registered("R1", {}, V_ACTION_TXNREQUEST);
  other.device_uid = "HID:ingenico_rba";

  registry.start_reap_timer();  // every 300 s
  loop.advance(std::chrono::seconds(600));
  EXPECT_EQ(start.canceled, v_txn_cancel_t::RUNNING);
  loop.advance(std::chrono::seconds(300));
  EXPECT_EQ(start.canceled, v_txn_cancel_t::CANCELED);
  EXPECT_EQ(devices->get_reap_time(start.device_uid), 0);
  // R1 has no reap time, so the reap leaves it running.
  EXPECT_EQ(other.canceled, v_txn_cancel_t::RUNNING);
  // Still held by its record until that ends.
  EXPECT_EQ(devices->get_tran_uid(start.device_uid), "S1");
}

// set_device keeps one device per uid and returns the one it replaced, or nullptr when there was
// none. The caller owns whatever comes back, and passing nullptr clears the slot and hands the
// kept device back.
TEST_F(DevicesTest, KeptDevicesAreOwnedAndHandedBack) {
  terminal_up();
  v_txn_t& txn = make_registered("A");
  txn.device_uid = "IP:127.0.0.1:ingenico_rba";
  auto first = new_device();
  KD_dev_t* first_raw = first.get();

  EXPECT_EQ(devices->set_device(txn, std::move(first)), nullptr);
  EXPECT_EQ(devices->get_device(txn), first_raw);
  // Another record on the same uid finds it.
  v_txn_t& next = make_registered("B");
  next.device_uid = txn.device_uid;
  EXPECT_EQ(devices->get_device(next), first_raw);

  auto handed = devices->set_device(txn, new_device());
  EXPECT_EQ(handed.get(), first_raw);
  // The handed-back device is the caller's to destroy.
  KD_destroy(std::move(handed), nullptr, nullptr);
  auto cleared = devices->set_device(txn, nullptr);
  EXPECT_NE(cleared, nullptr);
  EXPECT_EQ(devices->get_device(txn), nullptr);

  // Without a uid nothing is kept.
  v_txn_t& none = make_registered("C");
  // A record without a device_uid keeps nothing. set_device hands the device straight back, and
  // get_device finds none.
  auto back = devices->set_device(none, std::move(cleared));
  EXPECT_NE(back, nullptr);
  EXPECT_EQ(devices->get_device(none), nullptr);

  // One is left kept, open: the registry destroys it on the way out.
  ASSERT_EQ(devices->set_device(txn, std::move(back)), nullptr);
  // The kept device is opened, so resetting the registry has to destroy an open device.
  kdtest::Done opened;
  ASSERT_EQ(KD_open(devices->get_device(txn), kdtest::Done::cb, &opened), KD_RESULT_SUCCESS);
  ASSERT_TRUE(loop.run_until([&] { return opened.count > 0; }));
  devices.reset();
}

// update_pole and cancel_op act on the record's device. With no device, op_running is false,
// cancel_op does nothing and update_pole returns KD_RESULT_INVALIDUSE.
TEST_F(DevicesTest, CancelAndPoleReachTheRecordsDevice) {
  terminal_up();
  auto dev = open_device();
  v_txn_t& txn = make_registered("A");
  txn.device = dev.get();
  EXPECT_FALSE(devices->op_running(txn));
  EXPECT_EQ(devices->update_pole(txn, "Total 1.00"), KD_RESULT_SUCCESS);
  EXPECT_EQ(kdtest::data(dev.get()).calls.back(), "update_pole(Total 1.00)");

  // Canceled before the loop has read the terminal's answer.
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), v_devices_event_done, v_devices_thunk(txn)), KD_RESULT_SUCCESS);
  EXPECT_TRUE(devices->op_running(txn));
  // Cancelling before the loop reads the terminal's answer makes the completion report
  // KD_RESULT_CANCEL instead of the heartbeat's reply.
  devices->cancel_op(txn);
  ASSERT_TRUE(loop.run_until([&] { return txn.dev_result != 0; }));
  EXPECT_EQ(txn.dev_result, KD_RESULT_CANCEL);

  v_txn_t& none = make_registered("B");
  EXPECT_FALSE(devices->op_running(none));
  devices->cancel_op(none);
  EXPECT_EQ(devices->update_pole(none, "x"), KD_RESULT_INVALIDUSE);
}

// Idle messages are stored under an [idle_message] section of the INI and survive a reload of the
// settings. Uids containing '=', brackets or a newline are refused, as is an empty uid, and the
// file stays byte for byte the same.
TEST_F(DevicesTest, IdleMessagesLiveInTheIniFile) {
  const std::string uid = "SER:/dev/ttyACM0:ingenico_rba";
  EXPECT_EQ(devices->get_idle_message(uid), std::nullopt);
  ASSERT_TRUE(devices->set_idle_message(uid, "Welcome, \"friend\""));
  EXPECT_NE(ini_text().find("[idle_message]"), std::string::npos) << ini_text();

  // Read back from the file itself.
  v_settings_destroy();
  ASSERT_TRUE(v_settings_init(ini_path()));
  EXPECT_EQ(devices->get_idle_message(uid), "Welcome, \"friend\"");

  const std::string before = ini_text();
  for (std::string_view bad : {"HID:a=b:ingenico_rba", "SER:[x]:ingenico_rba", "IP:a\nb:ingenico_rba", ""}) {
    EXPECT_FALSE(devices->set_idle_message(bad, "Hello")) << bad;
    EXPECT_EQ(devices->get_idle_message(bad), std::nullopt);
  }
  EXPECT_EQ(ini_text(), before);

  // Setting an empty message removes it, so it reads back as nullopt.
  ASSERT_TRUE(devices->set_idle_message(uid, ""));
  EXPECT_EQ(devices->get_idle_message(uid), std::nullopt);
}

// The service's registry between init and deinit, and the lnvdebug folder.
TEST_F(DevicesTest, ServiceRegistryIsTheTransactionRegistrysHook) {
  // With the fixture's registry gone, v_devices_init builds the service's own registry from the
  // INI. An lnvdebug of "", "true" or "Yes" makes no folder, while a path value has its folder
  // created.
  devices.reset();
  const std::string lnv = folder.file("lnv/logs");
  const struct {
    std::string value;
    bool folder_made;
  } cases[] = {{"", false}, {"true", false}, {"Yes", false}, {lnv, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::filesystem::remove_all(folder.file("lnv"));
    write_ini("[vantrel]\nport = 8123\nlnvdebug = " + c.value + "\n[trevala]\nhost = h\nport = 443\n");
    v_el_create();
    v_txn_init();
    v_devices_init();
    ASSERT_NE(v_devices(), nullptr);
    // Init installs the registry as the transaction registry's devices hook, and deinit clears
    // both.
    EXPECT_EQ(v_txn_registry()->hooks().devices, v_devices());
    EXPECT_EQ(std::filesystem::is_directory(lnv), c.folder_made);
    v_devices_deinit();
    EXPECT_EQ(v_devices(), nullptr);
    EXPECT_EQ(v_txn_registry()->hooks().devices, nullptr);
    v_devices_deinit();  // harmless twice
    v_txn_deinit();
    v_el_destroy();
  }
  // After v_txn_deinit there is no transaction registry, so init builds nothing and buffer logging
  // stays off.
  v_devices_init();  // without a transaction registry: nothing
  EXPECT_EQ(v_devices(), nullptr);
  EXPECT_FALSE(v_devices_is_buffer_logging());
}

}  // namespace

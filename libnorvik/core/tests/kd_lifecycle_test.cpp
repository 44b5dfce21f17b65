// Creating, opening, closing and destroying devices over real sockets and pseudo-terminals.
#include "kd_test_driver.h"

#include "base/bluetooth.h"
#include "base/hid.h"
#include "base/testing/held_port.h"

#include <unistd.h>

namespace kdtest {
namespace {

using faketerm::Fault;

// Types 0 and 6 have no driver, so KD_create returns null and the error text carries the type's
// number.
TEST(Create, RefusesUnknownTypesAndDriversNotBuilt) {
  base::EventLoop loop;
  std::string error;
  EXPECT_EQ(KD_create(loop, KD_CONN_IP, KD_dev_type_t{0}, "h:1", nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, "Unknown device type 0");
  EXPECT_EQ(KD_create(loop, KD_CONN_IP, KD_dev_type_t{6}, "h:1", nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, "Unknown device type 6");
  // Every driver is built now: a row without its create function stands for one that is not.
  KD_driver_t unbuilt = *KD_driver_find(KD_DEV_TYPE_IDTECH_AUGUSTA);
  unbuilt.create = nullptr;
  KD_driver_set_for_test(KD_DEV_TYPE_IDTECH_AUGUSTA, &unbuilt);
  // The refusal text names the driver by its short name, idtech_augusta.
  EXPECT_EQ(KD_create(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "", nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, "Device driver is not available: idtech_augusta");
  KD_driver_set_for_test(KD_DEV_TYPE_IDTECH_AUGUSTA, nullptr);
}

TEST(Create, DriverConstantsAndSupportedConnections) {
  // KD_supported_conns returns a set of KD_CONN_* bit flags (the fixture ORs them together at
  // 261), compared here as plain numbers. Changing a driver's connections changes these expected
  // values; a type with no driver, 9, gives 0.
  EXPECT_EQ(KD_supported_conns(KD_DEV_TYPE_INGENICO_RBA), 31u);
  EXPECT_EQ(KD_supported_conns(KD_DEV_TYPE_INGENICO_TCPX), 2u);
  EXPECT_EQ(KD_supported_conns(KD_DEV_TYPE_VERIFONE_VX), 2u);
  EXPECT_EQ(KD_supported_conns(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO), 3u);
  EXPECT_EQ(KD_supported_conns(KD_DEV_TYPE_IDTECH_AUGUSTA), 1u);
  EXPECT_EQ(KD_supported_conns(KD_dev_type_t{9}), 0u);
  EXPECT_EQ(KD_dev_model_rba(), "Ingenico RBA 14+");
  // The capability sets are pinned as exact numbers, so any change to a driver's constants shows
  // up here.
  EXPECT_EQ(KD_dev_generic_capabilities_rba(), 0xFFFFBu);
  EXPECT_EQ(KD_dev_generic_capabilities_tcpx(), 0x65241u);
  EXPECT_EQ(KD_dev_generic_capabilities_xpi(), 0x27FFBu);
  EXPECT_EQ(KD_dev_generic_capabilities_spectrum_pro(), 0x2F640u);
  EXPECT_EQ(KD_dev_generic_capabilities_augusta(), 0x28000u);
  EXPECT_EQ(KD_dev_manuf_spectrum_pro(), "ID TECH");
  EXPECT_EQ(KD_dev_model_augusta(), "ID TECH Augusta");
  EXPECT_EQ(KD_dev_messaging_type_xpi(), KD_MESSAGING_FAN);
  EXPECT_EQ(KD_dev_messaging_type_augusta(), KD_MESSAGING_NONE);
  // The RBA declares one vendor record with five product ids; TCPX declares none, so it cannot be
  // found over HID.
  ASSERT_EQ(KD_dev_hid_ids_rba().size(), 1u);
  EXPECT_EQ(KD_dev_hid_ids_rba()[0].vendor_id, 0x0B00);
  EXPECT_EQ(KD_dev_hid_ids_rba()[0].product_ids.size(), 5u);
  EXPECT_EQ(KD_dev_hid_ids_augusta()[0].product_ids[1], 0x3920);
  EXPECT_TRUE(KD_dev_hid_ids_tcpx().empty());
}

// Adds nothing to DeviceTest; it only groups the tests below.
class Lifecycle : public DeviceTest {};

TEST_F(Lifecycle, CreateCopiesTheLoadDataAndTheDriverSettings) {
  auto ld = KD_load_create();
  KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS, "10|15");
  std::string error;
  install_driver();
  // The load data, serial flags 0x10 and the error pointer are all passed at creation.
  dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "h:1", ld.get(), 0x10, &error);
  ASSERT_NE(dev, nullptr) << error;
  ASSERT_NE(dev->load, nullptr);
  // The device keeps its own copy of the load data, not the caller's object, so ld may be freed
  // after KD_create.
  EXPECT_NE(dev->load.get(), ld.get());
  EXPECT_EQ(KD_load_get_configfield(dev->load.get(), KD_CONFIGFIELD_TIP_PERCENTS), "10|15");
  EXPECT_EQ(dev->serial_flags, 0x10u);
  // 115200 was never passed to KD_create; the baud comes from the driver settings.
  EXPECT_EQ(dev->serial_baud, 115200u);
  EXPECT_EQ(dev->messaging_type, KD_MESSAGING_FAN);
  ASSERT_NE(dev->fan, nullptr);
  // create_ip puts a new device in dev, made without load data, so its load is null.
  create_ip();
  EXPECT_EQ(dev->load, nullptr);
}

TEST_F(Lifecycle, OpenRefusalsAnswerAtOnceWithTheirTexts) {
  // Allowing IP, serial and IP-client leaves HID and NONE as the unsupported cases, while the
  // others reach the connect step.
  config().conns = KD_CONN_IP | KD_CONN_SERIAL | KD_CONN_IPCLIENT;
  struct Case {
    std::uint32_t conn;
    std::string text;
    KD_result_t result;
    std::string error;
    std::string logged;
  };
  // Each refusal answers synchronously with a result and error text, and never calls back. For IP,
  // a missing port, an extra colon, 0, 65536, 70000, trailing letters and a negative number all
  // fail the same way. An empty logged text always matches in contains, so those rows check no log
  // line.
  const Case cases[] = {
      {KD_CONN_HID, "", KD_RESULT_DEVICECONNUNSUPPORTED, "Device does not support connection type",
       "KD OPEN: Device connection create FAIL: Device does not support connection type"},
      {KD_CONN_NONE, "", KD_RESULT_DEVICECONNUNSUPPORTED, "Device does not support connection type", ""},
      {KD_CONN_IP, "127.0.0.1", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_IP, "127.0.0.1:1:2", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_IP, "127.0.0.1:0", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_IP, "127.0.0.1:65536", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_IP, "127.0.0.1:70000", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_IP, "127.0.0.1:80x", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_IP, "127.0.0.1:-1", KD_RESULT_GENERICFAIL, "Device failed to open connection", ""},
      {KD_CONN_SERIAL, "/nonexistent/tty", KD_RESULT_GENERICFAIL, "Device failed to open connection",
       "Failed to connect via serial: "},
      {KD_CONN_IPCLIENT, "SN123", KD_RESULT_GENERICFAIL, "Device failed to open connection",
       "Client not connected"},
  };
  for (const Case& c : cases) {
    // A new device per case, so its open is numbered 1 as the log check expects.
    create(c.conn, c.text);
    Done done;
    std::string error;
    EXPECT_EQ(KD_open(dev.get(), Done::cb, &done, &error), c.result) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(dev->io, nullptr) << c.text;
    EXPECT_FALSE(dev->op_running) << c.text;
    const std::string lines = log();
    EXPECT_TRUE(contains(lines, "OP START (1): open")) << lines;
    EXPECT_TRUE(contains(lines, c.logged)) << lines;
    // Running the loop a little longer gives a late callback the chance to show up in done.count.
    settle(5);
    EXPECT_EQ(done.count, 0) << c.text;
  }
  // Serial without a speed fails before touching the port, without a text of its own.
  create(KD_CONN_SERIAL, "/dev/null");
  // With the baud cleared after creation, open fails with no serial connect text, which shows it
  // stops before opening the port.
  dev->serial_baud = 0;
  Done done;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_GENERICFAIL);
  EXPECT_FALSE(contains(log(), "Failed to connect via serial"));
  // A null device or a null callback is refused as invalid use. The error text is checked only
  // where an error pointer is passed.
  EXPECT_EQ(KD_open(nullptr, Done::cb, &done), KD_RESULT_INVALIDUSE);
  std::string error;
  EXPECT_EQ(KD_open(dev.get(), nullptr, nullptr, &error), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(error, "Invalid use");
}

TEST_F(Lifecycle, OpenCloseReopenAndDestroyOverTcp) {
  // A CLOSE rule with no replies lets the fake terminal take the close frame without answering it.
  term.add_rule({"CLOSE", {}, 0, {}});
  create_ip();
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_TRUE(dev->connected);
  EXPECT_TRUE(contains(log(), "KD OPEN: Device open SUCCESS"));

  Done again;
  std::string error;
  // A second open on a connected device is refused at once; the existing connection stays up.
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &again, &error), KD_RESULT_ALREADYOPEN);
  EXPECT_EQ(error, "Device is already open");
  EXPECT_TRUE(dev->connected);

  Done closed;
  // A return of 1 means the close was accepted; its result comes later, through the callback.
  EXPECT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(wait(closed));
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(dev->connected);
  EXPECT_EQ(dev->io, nullptr);
  EXPECT_FALSE(dev->op_running);
  // The test waits until the terminal sees the hang-up, so the reopen below is counted as its
  // second connection.
  ASSERT_TRUE(run_until([&] { return !term.connected(); }));

  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_EQ(term.connections(), 2u);
  EXPECT_EQ(term.frames(), (std::vector<std::string>{"OPEN", "CLOSE", "OPEN"}));

  Done gone;
  // The destroy runs as a loop task. std::move empties dev, and the terminal's last frame is the
  // close sent on the way down.
  loop.queue_task([&] { EXPECT_EQ(KD_destroy(std::move(dev), Done::cb, &gone), 1); });
  ASSERT_TRUE(wait(gone));
  EXPECT_EQ(gone.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(dev, nullptr);
  ASSERT_TRUE(run_until([&] { return !term.connected(); }));
  EXPECT_EQ(term.frames().back(), "CLOSE");
}

TEST_F(Lifecycle, OpenCloseReopenOverAPseudoTerminal) {
  // The process id makes the link name unique, so concurrent runs do not share a pseudo-terminal.
  const std::string link = ::testing::TempDir() + "kd_pty_" + std::to_string(::getpid());
  std::string error;
  ASSERT_TRUE(term.open_pty(link, error)) << error;
  term.add_rule({"CLOSE", {}, 0, {}});
  create(KD_CONN_SERIAL, link);
  // Two rounds show the serial port can be opened again after a close on the same device.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(open(), KD_RESULT_SUCCESS);
    EXPECT_EQ(dev->io->kind(), base::IoKind::serial);
    Done closed;
    EXPECT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
    ASSERT_TRUE(wait(closed));
    EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(dev->io, nullptr);
  }
  EXPECT_EQ(term.frames(), (std::vector<std::string>{"OPEN", "CLOSE", "OPEN", "CLOSE"}));
}

// Opening over HID follows the records in order. 0x1234 matches no attached device; 0x0B00 with
// products 0x71 and 0x74 matches the iPP320 (0x0B00, 0x74). So the Augusta is never opened, though
// it was added first.
TEST_F(Lifecycle, HidOpenTriesTheIdRecordsInOrder) {
  auto backend = std::make_shared<base::FakeHidBackend>();
  base::set_hid_backend(backend);
  auto augusta = backend->add_device({"/fake/a", 0x0ACD, 0x3920, "SN-A", "ID TECH", "Augusta"});
  auto rba = backend->add_device({"/fake/b", 0x0B00, 0x74, "SN-B", "Ingenico", "iPP320"});
  static constexpr std::uint16_t kNone[] = {0x1};
  static constexpr std::uint16_t kRba[] = {0x71, 0x74};
  static constexpr std::uint16_t kAugusta[] = {0x3920};
  static constexpr KD_hid_id_t kIds[] = {{0x1234, kNone}, {0x0B00, kRba}, {0x0ACD, kAugusta}};
  config().hid_ids = kIds;
  config().open_quiet = true;
  create(KD_CONN_HID, "");
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->io->kind(), base::IoKind::hid);
  EXPECT_TRUE(rba->opened());
  EXPECT_FALSE(augusta->opened());
  // A serial number picks the device; none attached with it fails with the base's text.
  create(KD_CONN_HID, "SN-A");
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_TRUE(augusta->opened());
  // No attached device has SN-Z; the open fails synchronously and the log holds the base's HID
  // connect text.
  create(KD_CONN_HID, "SN-Z");
  Done done;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_GENERICFAIL);
  EXPECT_TRUE(contains(log(), "Failed to connect via USB HID: "));
  // The device is dropped while the fake backend is still installed; only then is the backend
  // cleared.
  dev.reset();
  base::set_hid_backend(nullptr);
}

// An address alone opens. An address, service 1101 and a third part is refused before any connect
// attempt, so no bluetooth connect text is logged.
TEST_F(Lifecycle, BluetoothTakesAnAddressAndAnOptionalService) {
  auto backend = std::make_shared<base::FakeBluetoothBackend>();
  base::set_bluetooth_backend(backend);
  backend->add_device("00:11:22:33:44:55", "");
  config().open_quiet = true;
  create(KD_CONN_BLUETOOTH, "00:11:22:33:44:55");
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->io->kind(), base::IoKind::bluetooth);
  create(KD_CONN_BLUETOOTH, "00:11:22:33:44:55,1101,extra");
  Done done;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_GENERICFAIL);
  EXPECT_FALSE(contains(log(), "Failed to connect via bluetooth"));
  dev.reset();
  // A fake backend built with false fails the connect itself, and that failure's text is logged.
  base::set_bluetooth_backend(std::make_shared<base::FakeBluetoothBackend>(false));
  create(KD_CONN_BLUETOOTH, "00:11:22:33:44:55");
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_GENERICFAIL);
  EXPECT_TRUE(contains(log(), "Failed to connect via bluetooth: "));
  dev.reset();
  base::set_bluetooth_backend(nullptr);
}

// While the first open is still connecting, a second open is refused with OPRUNNING, and its
// callback never runs.
TEST_F(Lifecycle, SecondOpenWhileConnectingAnswersOperationRunning) {
  create_ip();
  Done first, second;
  std::string error;
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &first, &error), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &second, &error), KD_RESULT_OPRUNNING);
  EXPECT_EQ(error, "Device is opening by another caller");
  EXPECT_FALSE(dev->connected);
  ASSERT_TRUE(wait(first));
  EXPECT_EQ(first.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(second.count, 0);
}

// Here KD_open itself answers success; the failure comes through the callback, first as a BUSY
// reply to the open flow, then as a refused connect.
TEST_F(Lifecycle, OpenFailuresComeThroughTheCallback) {
  // The terminal answers the open flow with something else.
  term.clear_rules();
  term.add_rule({"OPEN", {"BUSY"}, 0, {}});
  create_ip();
  EXPECT_EQ(open(), KD_RESULT_GENERICFAIL);
  EXPECT_FALSE(dev->connected);
  EXPECT_EQ(dev->io, nullptr);
  EXPECT_TRUE(contains(log(), "KD OPEN: Device open FAIL"));

  // Nobody listens: the connect error's text.
  const base::testing::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  create(KD_CONN_IP, "127.0.0.1:" + std::to_string(closed.port()));
  Done done;
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
  EXPECT_FALSE(done.error().empty());
  EXPECT_FALSE(dev->op_running);
}

// Closing a device that was never opened still answers through the callback, not synchronously
// (count is 0 right after), and reports success. A null callback or a null device makes KD_close
// return 0.
TEST_F(Lifecycle, CloseOfADeviceNeverOpenedCompletesThroughTheCallback) {
  create_ip();
  Done closed;
  EXPECT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  EXPECT_EQ(closed.count, 0);
  ASSERT_TRUE(wait(closed));
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(contains(log(), "CLOSE: Device is not open"));
  EXPECT_EQ(KD_close(dev.get(), nullptr, nullptr), 0);
  EXPECT_EQ(KD_close(nullptr, Done::cb, &closed), 0);
}

TEST_F(Lifecycle, CloseDuringAnOperationDropsItsCallback) {
  term.add_rule({"CLOSE", {}, 0, {}});
  create_ip();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  // The silence fault keeps the terminal from answering, so the heartbeat is still outstanding
  // when the close comes.
  term.set_fault(Fault::silence, 1);
  Done ping, closed;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return term.frames().size() == 2; }));  // OPEN, PING
  EXPECT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(wait(closed));
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  // Moving the clock on 10 seconds would fire any resend or timeout still pending for the
  // heartbeat; its callback count stays 0.
  loop.advance(10000);
  settle();
  EXPECT_EQ(ping.count, 0);
  EXPECT_TRUE(contains(log(), "CLOSE OR DESTORY CALLED WHILE OP RUNNING! OP CALLBACK WILL NOT BE CALLED!"));
}

// A hang-up during an operation ends it with DEVICE_DISCONNECTED and marks the device closed.
// Later operations answer NOTOPEN until it is opened again.
TEST_F(Lifecycle, UnexpectedDisconnectEndsTheOperation) {
  create_ip();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  term.set_fault(Fault::silence, 1);
  Done ping;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return term.frames().size() == 2; }));  // OPEN, PING
  term.hang_up();
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_DEVICE_DISCONNECTED);
  EXPECT_EQ(ping.error(), "Device unexpectedly disconnected");
  EXPECT_FALSE(dev->connected);
  EXPECT_TRUE(contains(log(), "DISCONNECT: NOT expected"));
  // Closed now: operations answer NOTOPEN, and it opens again.
  EXPECT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_NOTOPEN);
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
}

TEST_F(Lifecycle, ImmediateDestroyLeavesNothingRunning) {
  create_ip();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  term.set_fault(Fault::silence, 1);
  Done ping;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return term.frames().size() == 2; }));  // the frame is out: resend and timeout timers run
  // Destroy with no callback still returns 1. A null device gives 0.
  EXPECT_EQ(KD_destroy(std::move(dev), nullptr, nullptr), 1);
  EXPECT_EQ(KD_destroy(nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(run_until([&] { return !term.connected(); }));
  // Sixty seconds of loop time would fire any timer left from the heartbeat; a zero count shows
  // none outlived the device.
  loop.advance(60000);
  settle();
  EXPECT_EQ(ping.count, 0);
}

TEST_F(Lifecycle, DestroyFromInsideItsOwnCallback) {
  create_ip();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  Done ping;
  // The destroy is called inside the heartbeat's own callback. The PONG reply is still delivered,
  // and dev ends up null.
  ping.then = [&](KD_result_t, base::Dict&) { EXPECT_EQ(KD_destroy(std::move(dev), nullptr, nullptr), 1); };
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.kvs.get_or("reply"), "PONG");
  EXPECT_EQ(dev, nullptr);
  ASSERT_TRUE(run_until([&] { return !term.connected(); }));

  // The same with a callback of its own: the close runs first, then the destroy's callback.
  create_ip();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  Done gone;
  // ping is reset so its count starts at zero, and it takes a then that calls destroy with a
  // callback of its own.
  ping = Done{};
  ping.then = [&](KD_result_t, base::Dict&) { EXPECT_EQ(KD_destroy(std::move(dev), Done::cb, &gone), 1); };
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(gone));
  EXPECT_EQ(gone.result, KD_RESULT_SUCCESS);
  // The heartbeat callback ran exactly once, before the destroy's callback reported success.
  EXPECT_EQ(ping.count, 1);
}

}  // namespace
}  // namespace kdtest

// Open and open after reboot, reboot, the clock and the LEDs against the simulated reader.

#include "augusta_rig.h"
#include "libnorvik/idtech/idtech_display.h"

namespace augtest {
namespace {

using Strings = std::vector<std::string>;

// This is the open of a reader with no transaction pending; the orphan test keeps all but the
// first entry, because that first serial request is the one a still-open transaction NAKs.
const Strings kOpenCommands = {"784602", "7831", "784602", "784620", "72460802", "72460201", "725301290130"};

TEST_F(AugustaTest, OpenIdentifiesTheReader) {
  make();
  // The loadid is the hex of this TLV's value bytes, so 'L', 'D', '1' becomes 4C4431.
  reader().terminal_tlvs = {idtechsim::tlv("9F4E", idtechsim::Bytes{'L', 'D', '1'})};
  const Done opened = open_device();
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  EXPECT_EQ(commands(), kOpenCommands);
  EXPECT_EQ(driver().info.get_or("serialnum"), kSerial);
  EXPECT_EQ(driver().info.get_or("device_fwver"), "1.01.020");
  EXPECT_EQ(driver().info.get_or("device_kernver"), "1.10.037");
  EXPECT_EQ(driver().info.get_or("device_model"), "IDAU-1300");
  EXPECT_EQ(driver().info.get_or("loadid"), "4C4431");
  EXPECT_TRUE(logged("Saving loadid from device: 4C4431"));
  EXPECT_FALSE(driver().no_datetime);
}

// A reader still in an EMV transaction NAKs its serial number request 6A01: the transaction is
// cancelled (and the reader given its time) before the reader is identified.
TEST_F(AugustaTest, OpenCancelsAnOrphanedTransactionFirst) {
  make();
  reader().emv_open = true;
  const Done opened = open_device();
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  // NAKed serial request, then the cancel and the bezel LED off; after that the whole normal open
  // follows, with the serial request sent again.
  Strings expected = {"784602", "724606", "724620000000"};
  expected.insert(expected.end(), kOpenCommands.begin() + 1, kOpenCommands.end());
  EXPECT_EQ(commands(), expected);
  // The firmware request comes at least 4000 ms after the cancel, which is the time the reader is
  // given.
  EXPECT_GE(times_of("7831")[0] - times_of("724606")[0], 4000u);
  EXPECT_TRUE(logged("Orphaned EMV transaction detected, resetting device to proper state"));
  // The cancel clears the transaction flag, so later slots see no open transaction.
  EXPECT_FALSE(store().get_bool(KD_AUGUSTA_KEY_EMV_STARTED).value_or(false));
  EXPECT_TRUE(logged("Saving loadid from device: <no terminal data loaded>"));
}

TEST_F(AugustaTest, FirmwareWithoutClockRefusesTheDateAtOnce) {
  idtechsim::Options o;
  // This firmware string sets no_datetime during the open, and set_datetime then fails at once
  // with no command sent.
  o.firmware = "ID TECH Augusta S USB-HID V1.02.001";
  make_open(o);
  EXPECT_TRUE(driver().no_datetime);
  EXPECT_EQ(driver().info.get_or("device_fwver"), "1.02.001");
  const std::size_t from = mark();
  Done done;
  EXPECT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  run_ms(100);
  EXPECT_TRUE(commands(from).empty());
}

TEST_F(AugustaTest, AnotherSerialNumberEndsTheOpenSwapped) {
  make_open();
  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(finished(closed));
  // Only the reported serial changes, so the fake HID backend still finds the device by its USB
  // identity.
  sim->options().serial = "AUG0000002";  // what the reader says of itself; its USB identity stays
  const std::size_t from = mark();
  const Done opened = open_device();
  EXPECT_EQ(opened.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(opened.error(), "Device swapped!");
  EXPECT_EQ(opened.get("serialnum_previous"), kSerial);
  EXPECT_EQ(opened.get("serialnum"), "AUG0000002");
  EXPECT_EQ(commands(from), kOpenCommands);  // identified completely
  // The stored serial stays the first one; the new serial is given only in the open's results.
  EXPECT_EQ(driver().info.get_or("serialnum"), kSerial);
}

TEST_F(AugustaTest, OpenFailsOnEmptyReplies) {
  struct Case {
    const char* prefix;
    const char* error;
  };
  const Case cases[] = {
      {"7831", "get firmware version failed: empty response"},
      {"784620", "get model number failed: empty response"},
      {"72460802", "get kernel version failed: empty response"},
      {"72460201", "response to request for terminal data incorrectly formatted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    make();
    // A bare ACK answers just one open step; each step has its own error, and the terminal data
    // step reports a format error instead of an empty one.
    sim->add_command({c.prefix, "empty", [](idtechsim::Sim&, auto, auto) { return idtechsim::Reply::ack(); }});
    const Done opened = open_device();
    EXPECT_EQ(opened.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(opened.error(), c.error);
    // TearDown stops the rig, so the next make starts a fresh reader without this override.
    TearDown();
  }
}

TEST_F(AugustaTest, RebootReopensWithoutSerialAndModel) {
  make_open();
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done, 30000));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // After the reboot command only the firmware, kernel and terminal data requests follow; the
  // serial, model and the other open commands are skipped.
  EXPECT_EQ(commands(from), (Strings{"784649", "7831", "72460802", "72460201"}));
  EXPECT_EQ(reader().reboots, 1);
}

TEST_F(AugustaTest, DateAndTime) {
  struct Case {
    std::int64_t now;
    KD_result_t result;
    std::string error;
    std::string command;
  };
  const Case cases[] = {
      {1420070400, KD_RESULT_SUCCESS, "", "785301500806" "150101" "000000" "00"},     // 2015-01-01 00:00:00
      {1700000000, KD_RESULT_SUCCESS, "", "785301500806" "231114" "221320" "00"},     // 2023-11-14 22:13:20
      {1419984000, KD_RESULT_INVALIDUSE, "timestamp year is out of range: 2014", ""},  // 2014-12-31
      {0, KD_RESULT_INVALIDUSE, "timestamp is invalid!", ""},
  };
  make_open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // The call itself always succeeds; the wall time set here decides the result reported through
    // the callback.
    loop.set_wall_time(c.now);
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.error(), c.error);
    // An accepted time goes after a fixed prefix as two digits each of year, month, day, hour,
    // minute and second, then 00; a refused time sends nothing.
    EXPECT_EQ(commands(from), c.command.empty() ? Strings{} : Strings{c.command});
  }
  // The reader's clock holds the last accepted time, because the two refused cases that follow it
  // send nothing.
  EXPECT_EQ(reader().clock, "231114221320");
  EXPECT_TRUE(logged("Resetting device time to: 01-01-2015 00:00:00"));
}

TEST_F(AugustaTest, LedFlowsGiveTheReaderTime) {
  struct Case {
    const char* name;
    KD_flow_def_t flow;
    const char* command;
    bool waits;
  };
  const Case cases[] = {
      {"bezel on", KD_augusta_flow_icc_led_on(), "72462001", true},
      {"bezel blink", KD_augusta_flow_icc_led_blink(), "7246200201F4", true},
      {"bezel off, delayed", KD_augusta_flow_icc_led_off(true), "724620000000", true},
      {"bezel off", KD_augusta_flow_icc_led_off(false), "724620000000", false},
      {"take stripe LED", KD_augusta_flow_msr_led_take(), "78530111080101000000000000", true},
      {"release stripe LED", KD_augusta_flow_msr_led_release(), "78530111080001000000000000", true},
  };
  make_open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this pause, the same LED command sent again inside the reader's window would not be
    // tested on its own.
    run_ms(2100);  // past the reader's window for a repeated command
    const std::size_t from = mark();
    const std::uint64_t start = loop.now_ms();
    Done done;
    ASSERT_EQ(run_flow(c.flow, done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(commands(from), Strings{c.command});
    // Flows that wait hold the operation for at least 50 ms; the plain bezel off returns sooner.
    if (c.waits) {
      EXPECT_GE(loop.now_ms() - start, 50u);
    } else {
      EXPECT_LT(loop.now_ms() - start, 50u);
    }
  }
  // Take then release leaves the stripe LED free.
  EXPECT_FALSE(reader().msr_led_taken);
  // The delayed bezel LED off waits the time under key 20 when it is set.
  run_ms(2100);
  // The delayed off waits the 500 ms under this key instead of its usual wait.
  store().set_uint(KD_AUGUSTA_KEY_LED_OFF_MS, 500);
  Done done;
  const std::uint64_t start = loop.now_ms();
  ASSERT_EQ(run_flow(KD_augusta_flow_icc_led_off(true), done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  EXPECT_GE(loop.now_ms() - start, 500u);
}

TEST_F(AugustaTest, DisplayOutputMessages) {
  make();
  struct Case {
    const char* name;
    idtechsim::Bytes message;
    int kind;
    std::vector<std::uint32_t> codes;
    std::string error;
  };
  // The length byte at index 3 is raised by one, so the declared length is longer than the body.
  idtechsim::Bytes short_length = idtechsim::output_message(3, {14});
  short_length[3] = static_cast<std::uint8_t>(short_length[3] + 1);
  const Case cases[] = {
      {"message", idtechsim::output_message(3, {14, 39}), KD_IDTECH_DISPLAY_MESSAGE, {14, 39}, ""},
      {"menu", idtechsim::output_message(1, {35}), KD_IDTECH_DISPLAY_MENU, {35}, ""},
      {"clear", idtechsim::output_message(16, {}), KD_IDTECH_DISPLAY_CLEAR, {}, ""},
      {"not one", idtechsim::Bytes{0x06, 0x00}, KD_AUGUSTA_OUTPUT_NONE, {}, ""},
      {"length", short_length, KD_AUGUSTA_OUTPUT_MALFORMED, {},
       "emv start response: length of output message is inconsistent"},
      {"no length", idtechsim::Bytes{'I', 'r', 0x01, 0x00}, KD_AUGUSTA_OUTPUT_MALFORMED, {},
       "emv start response: couldn't read overall length of output message"},
      {"unknown mode", idtechsim::Bytes{'I', 'r', 0x01, 0x01, 0x00, 0x07}, KD_AUGUSTA_OUTPUT_MALFORMED, {},
       "emv start response: unrecognized message display code 0x07"},
      {"no time-out", idtechsim::Bytes{'I', 'r', 0x01, 0x02, 0x00, 0x03, 0x05}, KD_AUGUSTA_OUTPUT_MALFORMED, {},
       "emv start response: output message is missing keypad entry timeout field length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the error result makes each case check only the error it sets.
    KD_dev_results(dev.get()).remove("error");
    // Sentinel contents show that a recognized message replaces the lists instead of appending to
    // them.
    std::vector<std::uint32_t> codes{99};
    std::vector<std::string> texts{"old"};
    base::Cursor in(std::span<const std::uint8_t>(c.message));
    EXPECT_EQ(KD_augusta_check_for_output_message(in, dev.get(), "emv start response", codes, texts), c.kind);
    if (c.kind != KD_AUGUSTA_OUTPUT_NONE && c.kind != KD_AUGUSTA_OUTPUT_MALFORMED) {
      EXPECT_EQ(codes, c.codes);
    }
    if (c.kind == KD_AUGUSTA_OUTPUT_NONE) {
      // When no output message is found the cursor stays at 0, so the caller can read the same
      // bytes as something else.
      EXPECT_EQ(in.pos(), 0u);
    }
    EXPECT_EQ(std::string(KD_dev_results(dev.get()).get_or("error", "")), c.error);
  }
}

}  // namespace
}  // namespace augtest

namespace augtest {
namespace {

// The poll timer belongs to the operation that started it: its end stops the timer, and a timer
// that fires with no flow installed completes nothing (a later operation, such as a reconnect,
// must not be ended by it).
TEST_F(AugustaTest, PollTimerDoesNotOutliveItsOperation) {
  make_open();
  // The LED on flow starts the timer for 50 ms; a NAK ends the flow before it fires.
  sim->set_fault({idtechsim::Fault::nak, -1, 0x9042});
  Done failed;
  ASSERT_EQ(run_flow(KD_augusta_flow_icc_led_on(), failed), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(failed));
  EXPECT_EQ(failed.result, KD_RESULT_GENERICFAIL);
  EXPECT_FALSE(driver().poll_timer.running());
  sim->clear_faults();

  // Fired while nothing runs: nothing happens.
  driver().poll_timer.start(10);
  run_ms(100);
  EXPECT_FALSE(dev->op_running);

  // Fired during an operation whose flow the timer did not start: the flow only runs once more
  // (it waits on its own reply), the operation goes on.
  sim->add_command({"7831", "slow", [](idtechsim::Sim&, auto, auto) { return idtechsim::Reply::none(); }});
  const std::size_t from = mark();
  Done reopened;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &reopened), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches("7831", 1, from, 10000));
  driver().poll_timer.start(10);
  run_ms(100);
  // The reboot is not completed by the timer: its callback has not run.
  EXPECT_EQ(reopened.count, 0);
}

}  // namespace
}  // namespace augtest

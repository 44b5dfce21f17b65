// Opening an XPI terminal: the commands in order, the device information and what it decides,
// against the simulator over a pseudo-terminal.
#include "xpi_rig.h"

#include "libnorvik/xpi/xpi_models.h"

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;

// Drives the open sequence against the simulator on a pseudo-terminal and checks what is sent,
// what the device information decides and what is reported. A good open sends, in order, the
// cancel S00200, the idle prompt, S01, the identity request S95 and the encryption request E00. It
// adds E14 for the key id only with TRA encryption. Capabilities stay 0 until an open reads the
// model, then follow that model's mask. Refusals leave the device unconnected, a changed serial on
// reopen is reported as a swap, and a silent terminal times the open out.
TEST_F(XpiDeviceTest, OpenCancelsSetsTheIdlePromptAndIdentifiesTheTerminal) {
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0u);  // nothing known before the first open
  // This prompt is longer than the 16 characters the terminal keeps.
  create("WELCOME TO THE STORE");
  const Done done = open();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // The idle prompt is cut to what the terminal shows; no key id without TRA.
  EXPECT_EQ(sim.received(), (Strings{"S00200", "Z8WELCOME TO THE S", "S01", "S95", "E00"}));
  EXPECT_EQ(sim.state().idle_prompt, "WELCOME TO THE S");
  EXPECT_EQ(sim.baud(), 115200u);

  Done info;
  ASSERT_EQ(KD_dev_info(dev.get(), Done::cb, &info), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(info));
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
  const base::Dict expected{{"device_manuf", "Verifone"}, {"device_app", "XPI"},      {"device_model", "mx915"},
                            {"device_appver", "8.24"},    {"device_kernver", "EMV7.0.3a"}, {"serialnum", "123-456-789"},
                            {"device_encryption", "None"}};
  EXPECT_EQ(info.kvs, expected);
  // The mask that the model table gives mx915.
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x27FFBu);

  Done loas;
  ASSERT_EQ(KD_dev_loas(dev.get(), Done::cb, &loas), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(loas));
  EXPECT_EQ(loas.get("loa"),
            "id,termtype,termcaps,addltermcaps\n1C,22,E0F8C8,F000F0A001\n2C,22,E0B8C8,F000F0A001\n"
            "5C,25,60D8C8,6000F05001\n7C,25,6098C8,6000F05001\n9C,22,E008C8,F000F0A001\n10C,22,E068C8,F000F0A001\n");
}

// A terminal still busy with a command ends it with an EOT right behind the cancel's ACK; the
// open goes on at once.
TEST_F(XpiDeviceTest, OpenOfABusyTerminalGoesOnAfterItsEot) {
  // The simulator is mid-command, so it follows the cancel's ACK with an EOT.
  sim.pending = "I02";
  const std::uint64_t start = loop.now_ms();
  const Done done = open();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(sim.received(), (Strings{"S00200", "Z8WELCOME", "S01", "S95", "E00"}));
  EXPECT_EQ(sim.sent().front(), "\x04");
  // The bound shows the open does not wait out a timeout for the busy command.
  EXPECT_LT(loop.now_ms() - start, 1000u);
}

TEST_F(XpiDeviceTest, TraEncryptionAlsoReadsTheKeyId) {
  std::string error;
  // A vx820 with TRA encryption: E14 is added, and the capabilities follow the vx820 mask.
  ASSERT_TRUE(sim.apply_line("--encryption TRA --keyid KID-77 --model vx820", error)) << error;
  const Done done = open();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(sim.received(), (Strings{"S00200", "Z8WELCOME", "S01", "S95", "E00", "E14"}));
  const auto* data = KD_dev_xpi(dev.get());
  EXPECT_EQ(data->info.get_or("device_encryption"), "TRA");
  EXPECT_EQ(data->info.get_or("device_encryption_keyid"), "KID-77");
  EXPECT_EQ(data->encryption, KD_XPI_ENCRYPTION_TRA);
  EXPECT_EQ(data->version, 824);
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x27FEBu);  // no signature capture on a vx820
}

// A terminal the driver cannot serve is refused, and the open fails.
TEST_F(XpiDeviceTest, DeviceInformationRefusals) {
  const std::string pad(100, ' ');
  struct Case {
    const char* name;
    const char* options;                 // simulator options
    std::string s95, e00, e14;           // replies replaced, when not empty
    KD_result_t result;
    std::string error;
    std::string info_key, info_value;    // what the information dictionary holds afterwards
  };
  // The "89 bytes" row is 89 bytes after its "00" status and fails the format check. The "three
  // fields" row is long enough with its padding, but only model and version end in a separator.
  // Rows that fail after a field was read still leave that field in the information dictionary.
  const Case cases[] = {
      {"version 8.22", "--appver 08.22", "", "", "", KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported xpi version: 8.22",
       "device_appver", "8.22"},
      {"unknown model", "--model mx999", "", "", "", KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: mx999",
       "device_model", "mx999"},
      {"89 bytes", "", "S9500mx915\x1c" "08.24\x1c" + std::string(77, 'A'), "", "", KD_RESULT_DEVICE_ERROR,
       "Invalid response format", "", ""},
      {"three fields", "", "S9500mx915\x1c" "08.24\x1c" + pad, "", "", KD_RESULT_DEVICE_ERROR,
       "Info parse failed: Not enough data.", "", ""},
      {"empty serial", "", "S9500mx915\x1c" "08.24\x1cLIB1.0.20EMV7.0.3a" + std::string(16, ' ') + "\x1c" + pad, "", "",
       KD_RESULT_DEVICE_ERROR, "Could not read serial number", "device_kernver", "EMV7.0.3a"},
      {"not ready", "--loading 1", "", "", "", KD_RESULT_DEVICE_ERROR, "Could not pull device info: 99", "", ""},
      {"encryption XYZ", "", "", "E01XYZ", "", KD_RESULT_DEVICE_UNSUPPORTED, "Encryption type: XYZ UNSUPPORTED",
       "device_encryption", "XYZ"},
      {"no key id", "--encryption TRA", "", "", "E1401", KD_RESULT_DEVICE_ERROR, "Could not pull key id",
       "device_encryption", "TRA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xpisim::XpiSim fresh(loop);  // a terminal of its own for each case
    std::string error;
    ASSERT_TRUE(fresh.terminal().open_pty("", error)) << error;
    ASSERT_TRUE(fresh.apply_line(c.options, error)) << error;
    if (!c.s95.empty()) fresh.replace_replies("S95", {c.s95});
    if (!c.e00.empty()) fresh.replace_replies("E00", {c.e00});
    if (!c.e14.empty()) fresh.replace_replies("E14", {c.e14});
    // The old device goes first. A device stays bound to the first terminal it met, so each case
    // needs a new device on its own pty path.
    dev.reset();
    std::string why;
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, fresh.terminal().pty_path(), nullptr, 0, &why);
    ASSERT_NE(dev, nullptr) << why;
    const Done done = open();
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.error(), c.error);
    // No refusal leaves the device connected.
    EXPECT_FALSE(dev->connected);
    if (!c.info_key.empty()) {
      EXPECT_EQ(KD_dev_xpi(dev.get())->info.get_or(c.info_key), c.info_value);
    }
  }
}

// A device stays bound to the terminal it met first.
TEST_F(XpiDeviceTest, AnotherTerminalOnTheSameDeviceIsReportedAsSwapped) {
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  Done closed;
  // The close finishes through its callback, which is pumped before the reopen.
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(pump_done(closed));
  // Only the serial changes between the two opens.
  sim.state().identity.serial = "999-999-999";
  const Done done = open();
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(done.error(), "Device swapped!");
  EXPECT_EQ(done.get("serialnum_previous"), "123-456-789");
  EXPECT_EQ(done.get("serialnum"), "999-999-999");
  // The stored information keeps the first serial; the new one appears only in the result.
  EXPECT_EQ(KD_dev_xpi(dev.get())->info.get_or("serialnum"), "123-456-789");
}

TEST_F(XpiDeviceTest, ASilentTerminalTimesTheOpenOutAfterFiveSeconds) {
  sim.set_fault(xpisim::Fault::silence);
  Done done;
  done.loop = &loop;
  const std::uint64_t start = loop.now_ms();
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(done, 10000, 50));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "timeout");
  // The open gives up between 5.0 and 5.2 seconds after it started.
  EXPECT_GE(done.at_ms - start, 5000u);
  EXPECT_LT(done.at_ms - start, 5200u);
  // While the terminal is silent, nothing is sent after the first cancel.
  EXPECT_EQ(sim.received(), Strings{"S00200"});
}

}  // namespace
}  // namespace xpitest

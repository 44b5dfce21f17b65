// Opening an RBA terminal: the first open and a reopen message by message, the reset at open in
// each of its ways, device information and its failures, the swap check, the IP-client open, and
// a settings write that is never answered.
#include "rba_rig.h"

#include "libnorvik/rba/rba_resources.h"

#include <sstream>

namespace rbatest {
namespace {

using Frames = std::vector<std::string>;

// "61." and the entries of a space-separated list "10.1 10.2 ...", FS between them.
std::string settings_read(std::string_view keys) {
  // Each whitespace-separated key is split at its first dot, and the two halves are joined with
  // GS; the entries are joined with FS, with no FS after the last one. For example, "10.1 7.15"
  // gives "61." then 10 GS 1 FS 7 GS 15.
  std::istringstream in{std::string(keys)};
  std::string out = "61.";
  std::string key;
  bool first = true;
  while (in >> key) {
    if (!first) out += rba::kFs;
    out += key.substr(0, key.find('.')) + rba::kGs + key.substr(key.find('.') + 1);
    first = false;
  }
  return out;
}

// The values the first write of a fresh terminal stores under 11.1 and 11.2, and the line it
// stores under 10.11; the tests compare these texts as whole strings.
const std::string kDebit = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
const std::string kCredit = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
const std::string kIdleLine = "VNAD.K3Z      50 1111111 00:00 24:00 101";

// A first open's last steps on an iPP350: which forms the terminal holds (it takes no
// HWCNF.PAR), then the CRC of its MSD parameter file.
const Frames kFormChecks = {"63./HOST/VNCSEL.K3Z", "63./HOST/VNASEL.K3Z", "63./HOST/VNCCOD.K3Z", "63./HOST/VNAD.K3Z",
                            "63./HOST/VNAD.PNG"};
// The MSD check names the path and then, after an FS, a "1".
const std::string kMsdCheck = "63./HOST/EMVCLESS.XML" + std::string(1, rba::kFs) + "1";

// Takes the list by value, appends the five form checks and then the MSD check, and returns the
// copy, because a first open ends with these frames.
Frames with_file_checks(Frames frames) {
  frames.insert(frames.end(), kFormChecks.begin(), kFormChecks.end());
  frames.push_back(kMsdCheck);
  return frames;
}

// The device file names of the "62." uploads among `frames`, in order (first chunks only).
std::vector<std::string> uploads(const Frames& frames) {
  // Only flags '0' and '1' are kept, since those are the chunks that carry the name. The name
  // starts at index 13, after "62.", the flag and nine more characters, and runs to the FS. For
  // example, "62.0801000011EMVCONTACT.XML" FS "<xml/>" gives "EMVCONTACT.XML".
  std::vector<std::string> names;
  for (const std::string& frame : frames) {
    if (!frame.starts_with("62.") || frame.size() < 13 || (frame[3] != '0' && frame[3] != '1')) continue;
    names.push_back(frame.substr(13, frame.find(rba::kFs) - 13));
  }
  return names;
}

// An iPP350 at 230004: every row but 7.34 and 7.35.
const std::string kSettingsRead = settings_read(
    "10.1 10.2 10.3 7.1 7.15 7.22 7.28 13.11 13.14 9.2 9.15 22.1 22.2 22.3 22.4 22.5 22.6 11.1 11.2 8.1 19.1 19.2 "
    "19.3 19.13 10.11");

// The settings write of that terminal without contactless load data.
std::string settings_write() {
  // Each entry is gs() of the key's two halves and its value, followed by an FS. The 10.11 idle
  // line comes last and has no FS after it, which matches the order of kSettingsRead.
  std::string out = "60.";
  const std::pair<const char*, std::string> values[] = {
      {"10.1", "1"},  {"10.2", "0"},  {"10.3", "2"},  {"7.1", "0"},   {"7.15", "1"},  {"7.22", "0"},
      {"7.28", "1"},  {"13.11", "1"}, {"13.14", "1"}, {"9.2", "1"},   {"9.15", "1"},  {"22.1", "1"},
      {"22.2", "1"},  {"22.3", "1"},  {"22.4", "1"},  {"22.5", "1"},  {"22.6", "1"},  {"11.1", kDebit},
      {"11.2", kCredit}, {"8.1", "1"}, {"19.1", "1"}, {"19.2", "1"},  {"19.3", "2"},  {"19.13", "0"},
  };
  for (const auto& [key, value] : values) {
    const std::string k = key;
    out += gs({k.substr(0, k.find('.')), k.substr(k.find('.') + 1), value}) + rba::kFs;
  }
  return out + gs({"10", "11", kIdleLine});
}

// A "07." reply of `fields` fields with the four the driver reads.
std::string unit_reply(std::string model, std::string serial, std::string version, std::string kernel,
                       std::size_t fields = 23) {
  // Fields start empty and are filled only where the vector reaches that index: model at 1, serial
  // at 2, version at 8 and kernel at 14. They are joined with FS. The default is 23 fields, and
  // DeviceInformationFailures shows that 22 are too few.
  std::vector<std::string> f(fields);
  if (fields > 1) f[1] = std::move(model);
  if (fields > 2) f[2] = std::move(serial);
  if (fields > 8) f[8] = std::move(version);
  if (fields > 14) f[14] = std::move(kernel);
  std::string out = "07.";
  for (std::size_t i = 0; i < f.size(); ++i) out += (i > 0 ? std::string(1, rba::kFs) : "") + f[i];
  return out;
}

// Creates an IP device but does not open it, so each test chooses how KD_open runs and reads its
// result from the Done callback.
class Open : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
  }
  // KD_open returning success only means the open has started; the outcome arrives later through
  // Done::cb.
  void start(Done& done) {
    std::string error;
    ASSERT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_SUCCESS) << error;
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void.
  Done open_result() {
    Done done;
    start(done);
    EXPECT_TRUE(wait(done));
    return done;
  }
  // Settles after the close callback so the next open starts with no traffic left in flight.
  void close() {
    Done closed;
    ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
    ASSERT_TRUE(wait(closed));
    settle();
  }
  // Opened once, closed, and the record cleared: the next open is a reopen.
  void opened_before() {
    open();
    close();
    sim.terminal().clear_record();
  }
};

// A first open runs a reset, device information, the stored serial read, the encryption read, the
// card status, two "29." reads, "15.8" and the settings read. No "60." write follows, because the
// default terminal already holds every setting, so no reboot is needed.
TEST_F(Open, FirstOpenOfADefaultTerminal) {
  open();
  EXPECT_EQ(frames(), with_file_checks({"00.0000", "07.", kStoredSerialRead, kEncryptionRead, kCardStatus,
                                        "29.00000409", "29.00000410", "15.8", kSettingsRead}));
  EXPECT_FALSE(dev->needs_reboot);
  // The ACK that opens the conversation comes first.
  EXPECT_EQ(sim.terminal().received().substr(0, 2), "\x06\x02");
  EXPECT_EQ(rba().info, (base::Dict{{"device_manuf", "Ingenico"},
                                    {"device_app", "RBA"},
                                    {"device_model", "iPP350"},
                                    {"serialnum", "12345678"},
                                    {"device_appver", "230004"},
                                    {"device_kernver", "526"},
                                    {"device_encryption", "None"}}));
  EXPECT_EQ(rba().model, KD_RBA_MODEL_IPP350);
  EXPECT_EQ(rba().version, 230004u);
  // 1 is the type for encryption value 0, "None", as the EncryptionTypes table shows.
  EXPECT_EQ(rba().encryption, 1u);
  EXPECT_TRUE(rba().may_run_trans);
  EXPECT_TRUE(rba().opened_once);
}

// On a fresh terminal the serial is written under 4.10 and the settings are written too, and each
// "60." write is followed in the frames by a "00.0000".
TEST_F(Open, FirstOpenOfAFreshTerminalStoresTheSerialAndWritesTheSettings) {
  set("--fresh");
  open();
  const Frames settings = {"00.0000",   "07.",         kStoredSerialRead, "60." + gs({"4", "10", "12345678"}),
                           "00.0000",   kEncryptionRead, kCardStatus,     "29.00000409",
                           "29.00000410", "15.8",        kSettingsRead,   settings_write(),
                           "00.0000"};
  // Checked first so the two iterator ranges below stay inside frames().
  ASSERT_GT(frames().size(), settings.size() + kFormChecks.size());
  EXPECT_EQ(Frames(frames().begin(), frames().begin() + settings.size()), settings);
  // Every form is missing: all go up from the highest id down, then the MSD file.
  EXPECT_EQ(Frames(frames().begin() + settings.size(), frames().begin() + settings.size() + kFormChecks.size()),
            kFormChecks);
  // The uploads run in the reverse of the check order, from VNAD.PNG back to VNCSEL.K3Z, and
  // EMVCLESS.XML goes last.
  EXPECT_EQ(uploads(frames()), (std::vector<std::string>{"VNAD.PNG", "VNAD.K3Z", "VNCCOD.K3Z", "VNASEL.K3Z",
                                                         "VNCSEL.K3Z", "EMVCLESS.XML"}));
  EXPECT_TRUE(contains(log(), "Need to upload form VNCSEL.K3Z"));
  EXPECT_TRUE(dev->needs_reboot);
  EXPECT_EQ(sim.state().files.count("HWCNF.PAR"), 0u);
  const auto logo = KD_rba_get_form_data(KD_RBA_FORM_LOGO, KD_RBA_MODEL_IPP350);
  ASSERT_TRUE(logo);
  EXPECT_EQ(sim.state().files["VNAD.PNG"].data, std::string(logo->begin(), logo->end()));
  // The terminal now holds what the driver wants: a second device object finds nothing to do.
  EXPECT_EQ(sim.state().config[rbasim::kStoredSerial], "12345678");
  EXPECT_EQ(sim.state().config[rbasim::ConfigKey(10, 11)], kIdleLine);
  close();
  // A new device object on the same simulator state: because the terminal already matches, the
  // open sends no "60." writes.
  recreate();
  sim.terminal().clear_record();
  open();
  for (const std::string& frame : frames()) EXPECT_FALSE(frame.starts_with("60.")) << frame;
}

// A reopen sends "11." first and skips device information, encryption, settings and the file
// checks. Statuses "00" and "15" go straight to the stored serial read, while "05" adds a reset
// and a card status read before it.
TEST_F(Open, ReopenResetsOnlyWhenTheTerminalIsBusy) {
  const struct {
    const char* status;
    Frames frames;
  } cases[] = {
      {"00", {"11.", kStoredSerialRead, "29.00000409", "29.00000410", "15.8"}},
      {"15", {"11.", kStoredSerialRead, "29.00000409", "29.00000410", "15.8"}},
      {"05", {"11.", "00.0000", kCardStatus, kStoredSerialRead, "29.00000409", "29.00000410", "15.8"}},
  };
  // Each row closes and clears the record, so frames() holds only the open of that row.
  opened_before();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sim.state().status = c.status;
    open();
    EXPECT_EQ(frames(), c.frames);
    close();
    sim.terminal().clear_record();
  }
}

// With only an ACK to the reset, the driver waits out 500 ms of quiet. At 499 ms nothing more has
// been sent, and at 500 ms the open goes on with "07.".
TEST_F(Open, ResetAtOpenAcceptsAnAckFollowedByQuiet) {
  sim.reset_ack_only = true;
  Done done;
  start(done);
  ASSERT_TRUE(run_until([&] { return !frames().empty(); }));
  settle();
  loop.advance(499);
  settle();
  EXPECT_EQ(frames(), Frames{"00.0000"});
  loop.advance(1);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  EXPECT_EQ(frames()[1], "07.");
}

// Stale messages arrive before the reset answer: the driver sends the reset a second time once the
// line is quiet, and then "07.".
TEST_F(Open, ResetAtOpenAcknowledgesStaleMessagesAndResetsAgainOnceQuiet) {
  sim.stale_before_reset = {"33.02.0000", "11.00", "09.0"};
  Done done;
  start(done);
  ASSERT_TRUE(advance_until([&] { return done.count > 0; }, 50, 1000));
  settle();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  ASSERT_GE(frames().size(), 3u);
  EXPECT_EQ((Frames{frames()[0], frames()[1], frames()[2]}), (Frames{"00.0000", "00.0000", "07."}));
  // Besides the ACK of each frame, the driver ACKed the stale messages once more.
  const std::string& in = sim.terminal().received();
  const auto acks = std::count(in.begin(), in.end(), '\x06');
  // The +1 allows for the ACK that opens the conversation, so the count must exceed one ACK per
  // frame the simulator sent plus that one.
  EXPECT_GT(acks, static_cast<long>(sim.terminal().sent().size()) + 1);
}

// Both the reset and its resend are left unanswered. Nothing has finished at 4999 ms, and at 5000
// ms the open fails with a timeout, having sent only those two frames.
TEST_F(Open, ResetAtOpenWithoutAnyAnswerTimesOut) {
  sim.terminal().set_fault(faketerm::Fault::withhold_ack);  // the resend after 3 s too
  Done done;
  start(done);
  ASSERT_TRUE(run_until([&] { return !frames().empty(); }));
  settle();
  loop.advance(4999);
  settle();
  EXPECT_EQ(done.count, 0);
  loop.advance(1);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.get("error"), "Device response timeout");
  EXPECT_EQ(frames(), (Frames{"00.0000", "00.0000"}));
}

// Version 130000 is supported but below 140000, so it cannot run transactions. The open stops
// after the encryption read, with no status, settings or file steps.
TEST_F(Open, AnOldVersionOpensWithResetAndDeviceInformationOnly) {
  set("--version 1300");
  open();
  EXPECT_EQ(frames(), (Frames{"00.0000", "07.", kStoredSerialRead, kEncryptionRead}));
  EXPECT_EQ(rba().version, 130000u);
  EXPECT_FALSE(rba().may_run_trans);
}

// Each row starts again from a new state and a recreated device that has been opened once, then
// changes the terminal. If the stored serial is gone, the open reports the unit's own serial next
// to the previous one. In both rows the open ends DEVICE_SWAPPED and leaves the device
// disconnected.
TEST_F(Open, ASwapEndsTheReopenWithBothSerialNumbers) {
  const struct {
    const char* name;
    std::function<void(rbasim::RbaSim&)> change;
    const char* serial;
  } cases[] = {
      {"another terminal", [](rbasim::RbaSim& s) { s.state().unit.serial = "87654321";
                                                   s.state().config[rbasim::kStoredSerial] = "87654321"; },
       "87654321"},
      {"no serial stored", [](rbasim::RbaSim& s) { s.state().config.erase(rbasim::kStoredSerial); }, "12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.state() = rbasim::make_state(rbasim::Unit{}, 0);
    recreate();
    opened_before();
    c.change(sim);
    const Done done = open_result();
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(done.get("error"), "Device swapped");
    EXPECT_EQ(done.get("serialnum_previous"), "12345678");
    EXPECT_EQ(done.get("serialnum"), c.serial);
    EXPECT_FALSE(dev->connected);
  }
}

// A ten-character serial causes no "60." write on the first open, and the reopen is not taken for
// a swap; the full ten characters come back as serialnum.
TEST_F(Open, ALongSerialNumberIsStoredAndComparedInFull) {
  set("--serial 1234567890");
  open();
  for (const std::string& frame : frames()) EXPECT_FALSE(frame.starts_with("60.")) << frame;
  close();
  sim.terminal().clear_record();
  open();
  EXPECT_EQ(rba().info.get_or("serialnum"), "1234567890");
}

// Each row replaces only the "07." reply. A blank serial fails like a missing one. "180" is too
// short to parse, like in VersionTexts, and " 0904 " is trimmed, then parsed as 9, 0, 4, which
// gives 90004, below the supported 100000.
TEST_F(Open, DeviceInformationFailures) {
  const struct {
    std::string reply;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {unit_reply("iPP350", "1", "2304", "526", 22), KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data."},
      {unit_reply("", "1", "2304", "526"), KD_RESULT_DEVICE_ERROR, "Could not read model"},
      {unit_reply("iXX999", "1", "2304", "526"), KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: iXX999"},
      {unit_reply("iPP350", " ", "2304", "526"), KD_RESULT_DEVICE_ERROR, "Could not read serialnum"},
      {unit_reply("iPP350", "1", "", "526"), KD_RESULT_DEVICE_ERROR, "Could not read rba version"},
      {unit_reply("iPP350", "1", "180", "526"), KD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: 180"},
      {unit_reply("iPP350", "1", " 0904 ", "526"), KD_RESULT_DEVICE_UNSUPPORTED, "RBA version not supported: 0904"},
      {unit_reply("iPP350", "1", "2304", ""), KD_RESULT_DEVICE_ERROR, "Could not read kernel version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sim.terminal().clear_rules();
    sim.replace_replies("07.", {c.reply});
    const Done done = open_result();
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    // A failed open leaves opened_once false, so the next row is still a first open.
    EXPECT_FALSE(rba().opened_once);
  }
  // 23 fields are enough; the model name is kept trimmed and still names its model.
  sim.terminal().clear_rules();
  sim.replace_replies("07.", {unit_reply("iSC250 ", " 12345678 ", "2304", "526")});
  open();
  EXPECT_EQ(rba().model, KD_RBA_MODEL_ISC250);
  EXPECT_EQ(rba().info.get_or("device_model"), "iSC250");
  EXPECT_EQ(rba().info.get_or("serialnum"), "12345678");
}

// A supported type is closed and recreated so the next row is a first open again. An unsupported
// one fails the open with its value and name in the error and logs "UNSUPPORTED".
TEST_F(Open, EncryptionTypes) {
  const struct {
    int value;
    const char* name;
    std::uint32_t type;  // 0: unsupported, the open fails
  } cases[] = {
      {0, "None", 1},          {2, "On-Guard", 4},        {7, "Vexora", 2},  {10, "TransArmor", 3},
      {11, "IngenicoDUKPT", 5}, {1, "Magtek MagneSafe", 0}, {4, "Voltage TEP1", 0}, {14, "NCR/Retalix", 0},
      {15, "Unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("--encryption " + std::to_string(c.value));
    const Done done = open_result();
    EXPECT_EQ(rba().info.get_or("device_encryption"), c.name);
    EXPECT_EQ(rba().encryption, c.type);
    if (c.type != 0) {
      EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
      close();
      recreate();
    } else {
      EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
      EXPECT_EQ(done.get("error"),
                "Unsupported encryption type (" + std::to_string(c.value) + "): " + c.name);
      EXPECT_TRUE(contains(log(), "UNSUPPORTED"));
    }
  }
  // A reply the driver cannot read.
  sim.replace_replies(kEncryptionRead, {"61.2" + gs({"91", "1", "x"})});
  const Done done = open_result();
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.get("error"), "Encryption value parse failed");
}

// Like an old version, this open stops after the encryption read, and the Done result carries the
// serial number.
TEST_F(Open, IpClientOpenReportsTheSerialNumber) {
  // The IP server's own device object of a dial-in terminal.
  dev->ipserver_device = true;
  const Done done = open_result();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("serialnum"), "12345678");
  EXPECT_EQ(frames(), (Frames{"00.0000", "07.", kStoredSerialRead, kEncryptionRead}));
}

// After the unanswered settings write, the open times out at 5000 ms and sends a reset while
// cleaning up.
TEST_F(Open, ASettingsWriteNeverAnsweredTimesOutAfterItsReset) {
  set("--fresh");
  sim.replace_replies("60.1", {});  // the settings write: ACKed, never answered
  Done done;
  start(done);
  ASSERT_TRUE(run_until([&] { return !frames().empty() && frames().back().starts_with("60.1"); }));
  settle();
  loop.advance(5000);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.get("error"), "timeout");
  EXPECT_EQ(frames().back(), "00.0000");  // the clean-up's reset

  // The terminal goes silent altogether: the clean-up's reset is not answered either, and the
  // open still ends.
  recreate();
  // A fresh state again, so that this open also reaches the "60.1" settings write.
  sim.state() = rbasim::make_fresh_state(rbasim::Unit{}, 0);
  sim.terminal().clear_record();
  Done silent;
  start(silent);
  ASSERT_TRUE(run_until([&] { return !frames().empty() && frames().back().starts_with("60.1"); }));
  // From here on, nothing is ACKed, so the clean-up's reset must also time out.
  sim.terminal().set_fault(faketerm::Fault::withhold_ack);
  settle();
  loop.advance(5000);
  ASSERT_TRUE(run_until([&] { return frames().back() == "00.0000"; }));
  settle();
  // Nothing is reported yet, because the open waits for the clean-up's reset to time out before it
  // ends; that takes a further 5000 ms.
  EXPECT_EQ(silent.count, 0);
  loop.advance(5000);
  ASSERT_TRUE(wait(silent));
  EXPECT_EQ(silent.result, KD_RESULT_TIMEOUT);
}

// Runs the first open over each connection type given to INSTANTIATE_TEST_SUITE_P.
class OpenOver : public RbaTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Serial and HID opens reach the same last frame, the MSD check, and read the same version as the
// IP open.
TEST_P(OpenOver, FirstOpen) {
  create(GetParam());
  open();
  EXPECT_EQ(sim.terminal().frames().back(), kMsdCheck);
  EXPECT_EQ(rba().info.get_or("device_appver"), "230004");
}

// Names each instance after its connection type through KD_conn_to_string.
INSTANTIATE_TEST_SUITE_P(Rba, OpenOver, ::testing::Values(KD_CONN_SERIAL, KD_CONN_HID),
                         [](const auto& info) { return std::string(KD_conn_to_string(info.param)); });

}  // namespace
}  // namespace rbatest

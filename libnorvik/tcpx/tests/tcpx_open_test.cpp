// Opening, closing and rebooting a TCPX terminal, and its VEGA session, against the simulated
// terminal: what goes on the line, what the device learns, and each way it fails.
#include "tcpx_test.h"

#include "libnorvik/tcpx/tcpx_flows.h"

#include <unistd.h>

namespace tcpxtest {
namespace {

// A message from the host in short: its id, then the sub-command of "5D" and "60", the VEGA packet
// type of "F1" and the card command of "F0".
std::string summary(const tcpxsim::Message& m) {
  // For "5D" and "60" the first data byte is the sub-command, e.g. "5D:4".
  if (m.id == "5D" || m.id == "60") return m.id + ":" + m.bytes.substr(0, 1);
  // For "F1" the third byte gives the packet type, e.g. "F1:2". An "F1" of two bytes or fewer
  // falls through to the bare id.
  if (m.id == "F1" && m.bytes.size() > 2) return "F1:" + std::to_string(static_cast<std::uint8_t>(m.bytes[2]));
  if (m.id == "F0") {
    const auto c = tcpxsim::parse_card_command(m.bytes);
    // A card command that does not parse shows as "F0:?", so a bad command still appears in the
    // list.
    return c ? "F0:" + std::to_string(c->command) + "," + std::to_string(c->sub) : "F0:?";
  }
  return m.id;
}

// Keeps the order in which the host sent the messages, which the tests compare.
std::vector<std::string> summaries(const std::vector<tcpxsim::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(summary(m));
  return out;
}

// The terminal answers "5D" "4" and "3" as usual and "5D" "5" with `contactless` (status, then data).
void answer_contactless(tcpxsim::TcpxSim& sim, std::string contactless) {
  // Sub-commands "4" and "3" get the usual status "0" reply from the simulator's config. Every
  // other "5D" gets `contactless` sent as it is, status byte first.
  sim.on("5D", [contactless](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) {
    if (m.bytes == "4") return s.send_reply("5D", '0', "4" + s.config().versions);
    if (m.bytes == "3") return s.send_reply("5D", '0', "3" + s.config().model);
    s.send(m.id, contactless);
  });
}

// Fixture whose tests open the device themselves. The flag is set before the base SetUp, which is
// where the opening would otherwise happen.
class Open : public TcpxTest {
protected:
  void SetUp() override {
    open_in_setup_ = false;
    TcpxTest::SetUp();
  }
};

TEST_F(Open, AsksInOrderAndKeepsWhatTheTerminalSaid) {
  // The cancel that opens the flow ignores the terminal's error.
  sim.config().status["50"] = '1';
  const Done opened = open();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  // The full order of what the host sent: cancel, serial number, versions, model, contactless
  // check, "60" with "0", and the VEGA session open.
  EXPECT_EQ(summaries(sim.from_host()),
            (std::vector<std::string>{"50", "51", "5D:4", "5D:3", "5D:5", "60:0", "F1:2"}));
  EXPECT_EQ(sim.from_host("51")[0].bytes, "S");

  Done info;
  // Device info arrives through the callback, so the result is awaited before the dictionary is
  // compared.
  ASSERT_EQ(KD_dev_info(dev.get(), Done::cb, &info), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(info));
  EXPECT_EQ(info.kvs, (base::Dict{{"serialnum", "12345678"},
                                  {"device_kernver", "04.21"},
                                  {"device_appver", "04.17"},
                                  {"device_model", "iPP320"},
                                  {"device_manuf", "Ingenico"},
                                  {"device_app", "TCPX"},
                                  {"device_has_contactless", "true"},
                                  {"loadid", ""}}));
  // The application version "04.17" is kept as the number 417, its digits without the point.
  EXPECT_EQ(tcpx().app_version, 417u);
  EXPECT_TRUE(tcpx().contactless);
  EXPECT_FALSE(KD_tcpx_is_unattended(dev.get()));
  EXPECT_TRUE(sim.session_open());
  const std::string lines = log();
  EXPECT_TRUE(contains(lines, "serialnum: '12345678'"));
  EXPECT_TRUE(contains(lines, "device_kernver: EMV DC Kernel 04.21"));
  EXPECT_TRUE(contains(lines, "device_appver: TCPX 04.17"));
  EXPECT_TRUE(contains(lines, "device_model: 'iPP320'\ndevice_manuf: Ingenico\ndevice_app: TCPX"));
  EXPECT_TRUE(contains(lines, "device_has_contactless: true"));
}

// A terminal that never answers: KD_open accepts the request at once, and the timeout arrives
// later through the callback.
TEST_F(Open, SilentTerminalTimesOut) {
  sim.line().set_fault(faketerm::Fault::silence);
  Done opened;
  std::string error;
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &opened, &error), KD_RESULT_SUCCESS) << error;
  ASSERT_TRUE(step_until(opened, 1000, 10));
  EXPECT_EQ(opened.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(opened.error(), "timeout");
}

// Serial numbers are remembered across close and reopen. A different serial on a later open is
// reported as a swap, not taken as the new one.
TEST_F(Open, SameTerminalKeepsItsSerialNumberAnotherIsASwap) {
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  ASSERT_EQ(close().result, KD_RESULT_SUCCESS);
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  EXPECT_EQ(tcpx().info.get_or("serialnum", ""), "12345678");
  ASSERT_EQ(close().result, KD_RESULT_SUCCESS);

  sim.config().serial = "87654321";
  const Done swapped = open();
  EXPECT_EQ(swapped.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(swapped.error(), "Device swapped!");
  EXPECT_EQ(swapped.get("serialnum_previous"), "12345678");
  EXPECT_EQ(swapped.get("serialnum"), "87654321");
  // The swap leaves the stored serial number unchanged; only the results carry the new one.
  EXPECT_EQ(tcpx().info.get_or("serialnum", ""), "12345678");
}

// The open flow run as an operation on the opened device, from no knowledge of the terminal.
class OpenFlow : public TcpxTest {
protected:
  // Clearing the info makes the open flow start from no knowledge of the terminal. The log is
  // drained so each case reads only its own lines.
  Done reopen() {
    tcpx().info.clear();
    log();
    return run(KD_tcpx_flow_open());
  }
};

// A handler installed for "51" stays for every later case, so the cases with their own reply must
// come last.
TEST_F(OpenFlow, SerialNumberForms) {
  const struct {
    const char* serial;  // what the terminal holds
    std::string reply;   // or the whole reply (status, data); the cases with one come last
    KD_result_t result;
    std::string value_or_error;
  } cases[] = {
      {"12345678", "", KD_RESULT_SUCCESS, "12345678"},
      {"  AB12  ", "", KD_RESULT_SUCCESS, "AB12"},
      {"ABCDEF 00000012", "", KD_RESULT_SUCCESS, "12ABCDEF"},
      {"ABCDEF 10000012", "", KD_RESULT_DEVICE_ERROR, "invalid serial number format (given: 'ABCDEF 10000012')"},
      {"AB CD", "", KD_RESULT_DEVICE_ERROR, "invalid serial number format (given: 'AB CD')"},
      {"AB CDE 00000012", "", KD_RESULT_DEVICE_ERROR, "invalid serial number format (given: 'AB CDE 00000012')"},
      {"", "0S" + std::string(15, '7'), KD_RESULT_DEVICE_ERROR, "serial number request failed"},
      {"", "1", KD_RESULT_DEVICE_ERROR, "serial number request failed"},
  };
  for (const auto& c : cases) {
    sim.config().serial = c.serial;
    if (!c.reply.empty()) {
      sim.on("51", [r = c.reply](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) { s.send(m.id, r); });
    }
    const Done done = reopen();
    const std::string lines = log();
    EXPECT_EQ(done.result, c.result) << c.serial << c.reply;
    if (c.result == KD_RESULT_SUCCESS) {
      EXPECT_EQ(tcpx().info.get_or("serialnum", ""), c.value_or_error) << c.serial;
      // Only a serial containing " 0" logs the normalization, e.g. "ABCDEF 00000012" becomes
      // "12ABCDEF".
      const bool spaced = std::string_view(c.serial).find(" 0") != std::string_view::npos;
      EXPECT_EQ(contains(lines, "Moneris serial number found: '" + std::string(c.serial) +
                                    "', normalizing to standard format"),
                spaced)
          << c.serial;
    } else {
      EXPECT_EQ(done.error(), c.value_or_error) << c.serial << c.reply;
      // A failed request leaves no serial number in the info.
      EXPECT_FALSE(tcpx().info.contains("serialnum")) << c.serial << c.reply;
    }
  }
}

// The contactless handler also stays installed, so the cases using the simulator's own reply run
// first.
TEST_F(OpenFlow, ContactlessReader) {
  const struct {
    const char* name;
    std::string reply;  // status, then data; empty: the simulator's own (those cases come first)
    bool has_reader;
    KD_result_t result;
    std::string info_or_error;
  } cases[] = {
      {"present", "", true, KD_RESULT_SUCCESS, "true"},
      {"absent", "", false, KD_RESULT_SUCCESS, "false"},
      {"another status", "1", true, KD_RESULT_SUCCESS, "false"},
      {"one byte", "05", true, KD_RESULT_DEVICE_ERROR, "couldn't read contactless status byte"},
      {"three bytes", "05CC", true, KD_RESULT_DEVICE_ERROR, "couldn't read contactless status byte"},
      {"status byte zero", std::string(1, '\0'), true, KD_RESULT_DEVICE_ERROR,
       "response to contactless check was invalid"},
  };
  for (const auto& c : cases) {
    sim.config().contactless = c.has_reader;
    if (!c.reply.empty()) answer_contactless(sim, c.reply);
    // Starts each case from the opposite value, so the test shows that the flow writes the flag
    // and doesn't just keep it.
    tcpx().contactless = !c.has_reader;
    const Done done = reopen();
    EXPECT_EQ(done.result, c.result) << c.name;
    if (c.result == KD_RESULT_SUCCESS) {
      EXPECT_EQ(tcpx().info.get_or("device_has_contactless", ""), c.info_or_error) << c.name;
      EXPECT_EQ(tcpx().contactless, c.info_or_error == "true") << c.name;
    } else {
      EXPECT_EQ(done.error(), c.info_or_error) << c.name;
      // Every failure leaves the contactless flag false.
      EXPECT_FALSE(tcpx().contactless) << c.name;
    }
  }
}

// From "3065 1234" the kernel is "12.34" and from "829635 1" the application is "00.01", stored as
// the number 1. Model "iUP250" counts as unattended.
TEST_F(OpenFlow, ModelAndVersions) {
  sim.config().model = "iUP250";
  sim.config().versions = "A/B/C/3065 1234/829635 1";
  ASSERT_EQ(reopen().result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(KD_tcpx_is_unattended(dev.get()));
  EXPECT_EQ(tcpx().info.get_or("device_model", ""), "iUP250");
  EXPECT_EQ(tcpx().info.get_or("device_kernver", ""), "12.34");
  EXPECT_EQ(tcpx().info.get_or("device_appver", ""), "00.01");
  EXPECT_EQ(tcpx().app_version, 1u);

  // Versions and the model must come with status "0".
  const std::pair<const char*, const char*> failures[] = {
      {"4", "version request failed"},
      {"3", "device model request failed"},
  };
  for (const auto& [sub, error] : failures) {
    // The failing sub-command gets status '1' and the others answer normally. The model reply is
    // fixed to "iPP350".
    sim.on("5D", [sub = std::string(sub)](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) {
      if (m.bytes == sub) return s.send_reply("5D", '1');
      if (m.bytes == "4") return s.send_reply("5D", '0', "4" + s.config().versions);
      s.send_reply("5D", '0', "3iPP350");
    });
    const Done done = reopen();
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << sub;
    EXPECT_EQ(done.error(), error);
  }
}

// Component 3065 gives the kernel and 829635 the application. The last four digits, zero-padded,
// become "NN.NN", so "99999" reads as "999.99" and the number 99999.
TEST(VersionField, ComponentAndVersionReadLeniently) {
  const struct {
    std::string data;  // after the status: a byte, then the fields
    std::optional<std::string> kernel, app;
    std::optional<std::uint64_t> app_version;
  } cases[] = {
      {"4A/B/C/3065 1234", "12.34", {}, {}},
      {"4A/B/C/3065 1234/829635 0417", "12.34", "04.17", 417},
      {"4A/B/C/829635-0417/3065:0005", "00.05", "04.17", 417},
      {"4A/B/C/3065 v. 2", "00.02", {}, {}},
      {"4A/B/C/829635 99999", {}, "999.99", 99999},
      {"43065 1234/B/C", {}, {}, {}},                 // the first three fields say other things
      {"4A/B/C/3065", {}, {}, {}},                    // no version number
      {"4A/B/C/ 3065 1234", {}, {}, {}},              // no component number first
      {"4A/B/C/3065 1234567890123456789", {}, {}, {}},  // too many digits to be a number
      {"4A/B/C/1 3065/3065 7", "00.07", {}, {}},
      {"4", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const KD_tcpx_versions_t v = KD_tcpx_parse_versions(c.data);
    EXPECT_EQ(v.kernel, c.kernel) << c.data;
    EXPECT_EQ(v.app, c.app) << c.data;
    EXPECT_EQ(v.app_version, c.app_version) << c.data;
  }
}

// ---- Session ----

std::vector<int> sync_types(const tcpxsim::TcpxSim& sim) {
  // Types of the VEGA packets the simulator received, in order.
  std::vector<int> types;
  for (const auto& p : sim.vega_packets()) types.push_back(p.type);
  return types;
}

// When a session is left open the flow sends 2, 3, 2: it tries to open, closes the session, and
// opens again. A second failed open keeps the old session with a warning.
TEST_F(OpenFlow, SessionAlreadyOpenIsClosedAndOpenedOnceMore) {
  constexpr const char* kWarning = "EMV session already open, and reopen failed. Using existing session";
  const struct {
    const char* name;
    bool left_open;  // by another host
    std::optional<std::uint8_t> open_status;
    KD_result_t result;
    std::vector<int> packets;
    bool new_session;  // our sequence state starts afresh
    bool warning;
  } cases[] = {
      {"no session", false, {}, KD_RESULT_SUCCESS, {2}, true, false},
      {"left open", true, {}, KD_RESULT_SUCCESS, {2, 3, 2}, true, false},
      {"stays open", true, 7, KD_RESULT_SUCCESS, {2, 3, 2}, false, true},
      {"refused", false, 5, KD_RESULT_DEVICE_ERROR, {2}, false, false},
  };
  for (const auto& c : cases) {
    sim.set_session_open(c.left_open);
    sim.config().vega_open_status = c.open_status;
    sim.clear_record();
    // Non-fresh sequence ids and a queued entry show afterwards whether the flow reset the session
    // state.
    tcpx().in_seq_id = 5;
    tcpx().out_seq_id = 9;
    tcpx().async_queue.push_back({});
    log();
    const Done done = run(KD_tcpx_flow_session_open());
    EXPECT_EQ(done.result, c.result) << c.name;
    EXPECT_EQ(done.error(), c.result == KD_RESULT_SUCCESS ? "" : "open session failed") << c.name;
    EXPECT_EQ(sync_types(sim), c.packets) << c.name;
    EXPECT_EQ(contains(log(), kWarning), c.warning) << c.name;
    // The reopen key is gone from the store in every case, including the refusal.
    EXPECT_FALSE(dev->store.contains(KD_TCPX_KEY_SESSION_REOPEN)) << c.name;
    EXPECT_EQ(tcpx().in_seq_id, c.new_session ? 0 : 5) << c.name;
    EXPECT_EQ(tcpx().out_seq_id.has_value(), !c.new_session) << c.name;
    EXPECT_EQ(tcpx().async_queue.empty(), c.new_session) << c.name;
    // Empties the queue so the next case again starts from exactly one entry.
    tcpx().async_queue.clear();
  }
}

TEST_F(Open, ASessionLeftOpenIsReopenedByTheOpen) {
  sim.set_session_open(true);
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  // The open flow sends the same 2, 3, 2 sequence when it finds a session already open.
  EXPECT_EQ(sync_types(sim), (std::vector<int>{2, 3, 2}));
  EXPECT_TRUE(sim.session_open());
}

// ---- Close ----

TEST_F(OpenFlow, CloseEndsTheSessionAndLeavesTheLogo) {
  // The close always sends the same four messages and succeeds. A closed session, a failed close
  // or a missing logo only adds a warning to the log.
  constexpr const char* kNoSession = "EMV session isn't open, skipping session close";
  constexpr const char* kStillOpen = "close session failed, session will remain open";
  constexpr const char* kNoLogo = "skipped image display: file 'bitmap00.bmp' not found on device";
  const struct {
    const char* name;
    std::optional<std::uint8_t> close_status;
    bool logo;
    const char* warning;
  } cases[] = {
      {"closed", {}, true, nullptr},
      {"no session", 3, true, kNoSession},
      {"still open", 9, true, kStillOpen},
      {"no logo", {}, false, kNoLogo},
  };
  for (const auto& c : cases) {
    sim.set_session_open(true);
    sim.config().vega_close_status = c.close_status;
    // A set holding 0 means bitmap 0, the logo, exists on the terminal.
    sim.config().bitmaps = c.logo ? std::set<unsigned>{0} : std::set<unsigned>{};
    sim.clear_record();
    log();
    const Done done = run(KD_tcpx_flow_close());
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << c.name << ": " << done.error();
    const std::string lines = log();
    for (const char* w : {kNoSession, kStillOpen, kNoLogo}) {
      EXPECT_EQ(contains(lines, w), c.warning == w) << c.name << ": " << w;
    }
    EXPECT_EQ(summaries(sim.from_host()), (std::vector<std::string>{"F1:3", "F0:7,12", "58", "6U"})) << c.name;
    // A blank screen, then the logo: bitmap 0.
    EXPECT_EQ(sim.from_host("58")[0].bytes, "0040" + std::string(64, ' ')) << c.name;
    EXPECT_EQ(sim.from_host("6U")[0].bytes, "0000000") << c.name;
  }
}

// Closing through the core also runs the close flow and leaves the device disconnected.
TEST_F(OpenFlow, CloseThroughTheCore) {
  ASSERT_EQ(close().result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(sim.session_open());
  EXPECT_FALSE(dev->connected);
  EXPECT_EQ(summaries(sim.from_host()), (std::vector<std::string>{"F1:3", "F0:7,12", "58", "6U"}));
}

// ---- Reboot ----

class Reboot : public TcpxTest {
protected:
  void SetUp() override {
    // A per-process path under the temporary directory, set before the base SetUp uses it.
    link_ = ::testing::TempDir() + "tcpx_reboot_" + std::to_string(::getpid());
    TcpxTest::SetUp();
  }
};

// The reboot shows "REBOOTING", sends "ER", and reconnects for a second connection. It then asks
// only for versions and reopens the session, storing the new versions.
TEST_F(Reboot, GoesAwayComesBackAndReopens) {
  sim.config().reboot_ms = 3000;
  sim.config().versions = "A/B/C/3065 0500/829635 0501";
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 1000, 12));
  EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS) << rebooted.error();
  EXPECT_EQ(summaries(sim.from_host()), (std::vector<std::string>{"58", "ER", "5D:4", "F1:2"}));
  EXPECT_TRUE(contains(sim.from_host("58")[0].bytes, "REBOOTING"));
  EXPECT_EQ(sim.line().connections(), 2u);
  EXPECT_TRUE(sim.session_open());
  EXPECT_EQ(tcpx().info.get_or("device_kernver", ""), "05.00");
  EXPECT_EQ(tcpx().info.get_or("device_appver", ""), "05.01");
  EXPECT_TRUE(dev->connected);
}

TEST_F(Reboot, TerminalAwayLongerThanTheAttemptsAllow) {
  // Three attempts cannot outlast a reboot of ten minutes, so the reboot ends in a timeout.
  dev->max_reconnect_attempts = 3;
  sim.config().reboot_ms = 600000;
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 1000, 10));
  EXPECT_EQ(rebooted.result, KD_RESULT_TIMEOUT);
  // rfind with position 0 equals 0 only when the error starts with "Reconnect timeout".
  EXPECT_EQ(rebooted.error().rfind("Reconnect timeout", 0), 0u) << rebooted.error();
}

TEST_F(OpenFlow, RebootRefused) {
  sim.config().status["ER"] = '1';
  const Done done = run(KD_tcpx_flow_reboot());
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "reboot failed");
  // A refused reboot never drops the line, so the first connection is the only one.
  EXPECT_EQ(sim.line().connections(), 1u);
}

}  // namespace
}  // namespace tcpxtest

// Open, close and reboot against the simulated reader, and the session reply parsers.
#include "spectrum_pro_rig.h"

namespace sptest {
namespace {

using idtechsim::Bytes;

// Passthrough on and off differ only in the last byte.
constexpr const char* kPassthroughOn = "7246200100" "01";
constexpr const char* kPassthroughOff = "7246200100" "00";
// Reader status request; with no PIN pad, the open ends on it.
constexpr const char* kStatus = "7646250000";

TEST_F(SpectrumProTest, OpenWithAPinpadConnectedButNotPaired) {
  make("connected");
  const Done opened = open_device();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  // The open starts with passthrough off. With a PIN pad, the pad frames (784601, 784620, 784602)
  // go out after the status, between kPassthroughOn and a final passthrough off.
  const std::vector<std::string> expected = {
      kPassthroughOff,
      "7646210E00080000010203040506070200FFFF",
      "724608020000",
      "7646230000",
      "724602010000",
      kStatus,
      kPassthroughOn,
      "754609",  // whatever an earlier session left listening
      "784601",
      "784620",
      "784602",
      kPassthroughOff,
  };
  EXPECT_EQ(commands(), expected);
  EXPECT_FALSE(reader().passthrough);
  // Exactly one HID layer sits on the device's I/O stack after the open.
  EXPECT_EQ(dev->io->layers("IDTECH_HID").size(), 1u);

  Done info;
  ASSERT_EQ(KD_dev_info(dev.get(), Done::cb, &info), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(info));
  const std::pair<const char*, const char*> values[] = {
      {"device_manuf", "ID TECH"},
      {"device_encryption", "Vexora"},
      {"device_fwver", "1.01.003"},
      {"device_app", "Spectrum Pro"},
      {"device_appver", "2.00.040"},
      {"device_model", "Spectrum Pro"},
      {"serialnum", "SIM0000001"},
      {"device_kernver", "1.10.037"},
      {"loadid", ""},
      {"pinpad_status", "connected, but not paired"},
      {"pinpad_fwver", "1.00.010"},
      {"pinpad_modelnum", "L100"},
      {"pinpad_serialnum", "PP00012345"},
  };
  // Thirteen keys: the values below and nothing else.
  EXPECT_EQ(info.kvs.size(), std::size(values));
  for (const auto& [key, value] : values) EXPECT_EQ(info.get(key), value) << key;
  // An empty loadid is logged with this text when no terminal data is loaded.
  EXPECT_TRUE(logged("Saving loadid from device: <no terminal data loaded>"));
}

TEST_F(SpectrumProTest, OpenVariants) {
  struct Case {
    const char* name;
    std::string pinpad;
    std::function<void(idtechsim::Sim&)> setup;
    KD_result_t result;
    const char* error;
    std::vector<std::pair<const char*, const char*>> info;  // "-": absent
    // The frame the open sent last, which shows how far it ran.
    const char* last_command;
  };
  // Each device-error case still ends on the last frame of an error-free open (kStatus, or
  // kPassthroughOff with a pad): the open records the error and runs on.
  const Case cases[] = {
      {"no PIN pad: the open ends after the status", "none", nullptr, KD_RESULT_SUCCESS, "",
       {{"pinpad_status", "not connected"}, {"pinpad_fwver", "-"}, {"pinpad_serialnum", "-"}}, kStatus},
      {"PIN pad paired", "paired", nullptr, KD_RESULT_SUCCESS, "", {{"pinpad_status", "connected and paired"}},
       kPassthroughOff},
      {"firmware text without its marker is stored whole", "none",
       [](idtechsim::Sim& s) { s.options().firmware = "SP-FW 7.2"; }, KD_RESULT_SUCCESS, "",
       {{"device_fwver", "SP-FW 7.2"}}, kStatus},
      {"load id from the terminal data", "none",
       [](idtechsim::Sim& s) {
         // The loadid is the hex of the 9F4E value, 4C4431 here.
         idtechsim::spectrum_pro(s).terminal_tlvs = {idtechsim::tlv("9F1A", Bytes{0x08, 0x40}),
                                                     idtechsim::tlv("9F4E", Bytes{0x4C, 0x44, 0x31})};
       },
       KD_RESULT_SUCCESS, "", {{"loadid", "4C4431"}}, kStatus},
      {"kernel text without its marker is stored whole", "none",
       [](idtechsim::Sim& s) { idtechsim::spectrum_pro(s).kernel = "K9"; }, KD_RESULT_SUCCESS, "",
       {{"device_kernver", "K9"}}, kStatus},
      {"empty kernel text is recorded, the open runs on", "none",
       [](idtechsim::Sim& s) { idtechsim::spectrum_pro(s).kernel = ""; }, KD_RESULT_DEVICE_ERROR,
       "receive_kernel_info failed: device kernel field present, but empty", {{"device_kernver", "-"}}, kStatus},
      {"an extra field in the extended version is recorded, the open runs on", "none",
       [](idtechsim::Sim& s) {
         // Replaces the reply to 764623 with the usual extended version fields plus one more
         // one-byte field.
         s.add_command({"764623", "extended version with an extra field", [](idtechsim::Sim& sim, auto, auto) {
                          auto fields = idtechsim::spectrum_pro(sim).version_fields(true);
                          fields.push_back(Bytes{0x01});
                          return idtechsim::Reply::ack(
                              idtechsim::SpectrumPro::fields_reply(Bytes{0x67, 0x46, 0x23}, fields));
                        }});
       },
       KD_RESULT_DEVICE_ERROR, "extended version response failed: unexpected extra fields at end of response",
       {{"serialnum", "SIM0000001"}}, kStatus},
      {"an empty PIN pad model is recorded, the open runs on", "connected",
       [](idtechsim::Sim& s) { idtechsim::spectrum_pro(s).pinpad_model = ""; }, KD_RESULT_DEVICE_ERROR,
       "receive_pinpad_modelnum failed: couldn't parse response", {{"pinpad_serialnum", "PP00012345"}},
       kPassthroughOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.pinpad);
    // The setup runs after make and before the open, so it changes what the open will read.
    if (c.setup) c.setup(*sim);
    const Done opened = open_device();
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.error(), c.error);
    for (const auto& [key, value] : c.info) {
      const std::string* got = driver().info.get(key);
      if (std::string_view(value) == "-") {
        EXPECT_EQ(got, nullptr) << key;
      } else {
        // A missing key still fails the comparison, with a readable message.
        EXPECT_EQ(got != nullptr ? *got : "<absent>", value) << key;
      }
    }
    ASSERT_FALSE(commands().empty());
    EXPECT_EQ(commands().back(), c.last_command);
    // Stops the rig so the next case's make starts a new simulator and device.
    TearDown();
  }
}

TEST_F(SpectrumProTest, CapsAndLevelsFollowThePinpad) {
  struct Case {
    std::string pinpad;
    std::uint32_t caps;
    const char* loa;
  };
  const Case cases[] = {
      {"none", 0x28000, "id,termtype,termcaps,addltermcaps\n4C,25,6008C8,6000F05001\n"},
      {"connected", 0x2F600,
       "id,termtype,termcaps,addltermcaps\n3C,25,60D8C8,6000F05001\n4C,25,6008C8,6000F05001\n"},
      {"paired", 0x2F640, "id,termtype,termcaps,addltermcaps\n3C,25,60D8C8,6000F05001\n4C,25,6008C8,6000F05001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pinpad);
    make(c.pinpad);
    // Nothing is known of a PIN pad before a reader status told of one.
    EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x28000u);
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    // After the open, none stays at 0x28000, connected is 0x2F600, and paired differs from
    // connected by 0x40.
    EXPECT_EQ(KD_dev_capabilities(dev.get()), c.caps);
    Done loas;
    ASSERT_EQ(KD_dev_loas(dev.get(), Done::cb, &loas), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(loas));
    EXPECT_EQ(loas.result, KD_RESULT_SUCCESS);
    // Without a pad only 4C is offered; with a connected or paired pad, 3C comes first.
    EXPECT_EQ(loas.get("loa"), c.loa);
    TearDown();
  }
}

TEST_F(SpectrumProTest, AnotherReaderOnTheSameDeviceIsASwap) {
  make("none");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  ASSERT_EQ(close_device().result, KD_RESULT_SUCCESS);
  // Same device, but the reader has a new serial before the reopen.
  sim->options().serial = "SIM0000002";
  const Done second = open_device();
  // The reopen reports a swap with both serials in its Done, while the driver's info keeps the
  // first serial.
  EXPECT_EQ(second.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(second.error(), "session_response failed: Device swapped!");
  EXPECT_EQ(second.get("serialnum_previous"), "SIM0000001");
  EXPECT_EQ(second.get("serialnum"), "SIM0000002");
  EXPECT_EQ(driver().info.get_or("serialnum"), "SIM0000001");
}

TEST_F(SpectrumProTest, CloseCancelsAStartedTransactionOnlyWhenThereIsOne) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "not started");
    make("none");
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    if (started) store().set_bool(KD_SP_KEY_EMV_STARTED, true);
    const std::size_t from = mark();
    EXPECT_EQ(close_device().result, KD_RESULT_SUCCESS);
    std::vector<std::string> expected;
    // Only a started transaction makes the close send 7246060000 first.
    if (started) expected.push_back("7246060000");
    expected.push_back(kStatus);  // no card in: the removal wait ends here
    expected.push_back("7646210E000800000102030405060702000000");
    EXPECT_EQ(commands(from), expected);
    TearDown();
  }
}

TEST_F(SpectrumProTest, RebootWithAPinpadShowsTheMessageRebootsBothAndReopens) {
  make("paired");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  // The PIN pad misses the first two reboot commands: they go again 750 ms apart.
  sim->add_command({"784649", "deaf PIN pad",
                    [n = 0](idtechsim::Sim& s, auto, auto) mutable {
                      // n counts calls: the first two get no reply, and the third counts a pad
                      // reboot and ACKs.
                      if (++n <= 2) return idtechsim::Reply::none();
                      ++idtechsim::spectrum_pro(s).pinpad_reboots;
                      return idtechsim::Reply::ack();
                    },
                    true});
  const std::size_t from = mark();
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(rebooted, 20000));
  EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS) << rebooted.error();
  // The first display line reads REBOOTING, and the pad rebooted only once despite three frames.
  EXPECT_EQ(reader().lines[0], "REBOOTING");
  EXPECT_EQ(reader().pinpad_reboots, 1);
  // Passthrough on, four display lines, three pad reboot frames, passthrough off and the reader
  // reset, then the reopen's passthrough off and status.
  const std::vector<std::string> expected = {
      kPassthroughOn, "8A4626005245424F4F54494E47", "8A46260120", "8A46260220", "8A46260320",
      "784649", "784649", "784649", kPassthroughOff, "76462E0000",
      // reopened after the reboot
      kPassthroughOff, kStatus,
  };
  EXPECT_EQ(commands(from), expected);
  // The first reboot frame waits at least 2000 ms after the last display line; the retries follow
  // exactly 750 ms apart.
  const auto line = times_of("8A462603")[0];
  const auto reboots = times_of("784649");
  ASSERT_EQ(reboots.size(), 3u);
  EXPECT_GE(reboots[0] - line, 2000u);
  EXPECT_EQ(reboots[1] - reboots[0], 750u);
  EXPECT_EQ(reboots[2] - reboots[1], 750u);
}

TEST_F(SpectrumProTest, RebootWithoutAPinpadOnlyResetsTheReader) {
  make("none");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  const std::size_t from = mark();
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  // Once the reset is acknowledged no flow runs while the device reconnects: a driver timer
  // that fires then belongs to nothing and must not end the reboot early.
  ASSERT_TRUE(advance_until([&] { return !sim->connected(); }));
  ASSERT_EQ(dev->flow, nullptr);
  // Both timers fire during the reconnect, and the reboot must still finish only once.
  driver().overall_timer.start(10);
  driver().poll_timer.start(20);
  ASSERT_TRUE(finished(rebooted, 20000));
  EXPECT_EQ(rebooted.count, 1);
  EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS) << rebooted.error();
  // Without a pad there is only the reset, then the reopen's passthrough off and status.
  const std::vector<std::string> expected = {"76462E0000", kPassthroughOff, kStatus};
  EXPECT_EQ(commands(from), expected);
}

// ---- Parsers ----

Bytes field(std::string_view text) {
  // A two-byte little-endian length, then the text: "S1" gives 02 00 'S' '1'.
  Bytes out{static_cast<std::uint8_t>(text.size()), static_cast<std::uint8_t>(text.size() >> 8)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A session reply: header, the u16 length of the rest (or `length` when given), the fields.
Bytes session_reply(std::uint8_t id, const std::vector<std::string>& fields, int length = -1) {
  Bytes body;
  for (const auto& f : fields) {
    const Bytes b = field(f);
    body.insert(body.end(), b.begin(), b.end());
  }
  // A negative length uses the body's real size. An explicit one lets the header disagree, as
  // {"u"} with 5 does against its 3-byte body.
  const std::size_t n = length < 0 ? body.size() : static_cast<std::size_t>(length);
  return join({Bytes{0x67, 0x46, id, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}, body});
}

TEST_F(SpectrumProTest, SessionReplyErrors) {
  make("none");
  const std::string fw = "ID TECH Spectrum Pro Firmware V1.0";
  const std::string app = "ID TECH Spectrum Pro Application V2.0";
  const std::string model = "ID TECH Spectrum Pro";
  struct Case {
    Bytes reply;
    bool extended;
    const char* error;
  };
  // Each case adds one field to the one before, so each error names the first field still missing.
  // The extended 0x23 reply follows the msr header with two bootloader versions instead of the
  // serial and symmetry flag.
  const Case cases[] = {
      {Bytes{0x67, 0x46, 0x22, 0x00, 0x00}, false, "unexpected/malformed message header"},
      {session_reply(0x21, {"u"}, 5), false, "missing or inconsistent length"},
      {session_reply(0x21, {}), false, "device UUID field missing"},
      {session_reply(0x21, {"u"}), false, "firmware version field missing"},
      {session_reply(0x21, {"u", ""}), false, "firmware version field present, but couldn't find firmware version"},
      {session_reply(0x21, {"u", fw}), false, "app version field missing"},
      {session_reply(0x21, {"u", fw, "ID TECH  Application V2"}), false,
       "app version field present, but couldn't find app name"},
      {session_reply(0x21, {"u", fw, "ID TECH App Application V"}), false,
       "app version field present, but couldn't find app version"},
      {session_reply(0x21, {"u", fw, app}), false, "device model field missing"},
      {session_reply(0x21, {"u", fw, app, "ID TECH "}), false, "device model field present, but empty"},
      {session_reply(0x21, {"u", fw, app, model}), false, "msr header version field missing"},
      {session_reply(0x21, {"u", fw, app, model, "m"}), false, "serial number field missing"},
      {session_reply(0x21, {"u", fw, app, model, "m", ""}), false, "serial number field present, but empty"},
      {session_reply(0x21, {"u", fw, app, model, "m", "S1"}), false, "symmetry flag field missing"},
      {session_reply(0x21, {"u", fw, app, model, "m", "S1", "1", "x"}), false,
       "unexpected extra fields at end of response"},
      {session_reply(0x23, {"u", fw, app, model, "m"}), true, "application bootloader version missing"},
      {session_reply(0x23, {"u", fw, app, model, "m", "b"}), true, "firmware bootloader version missing"},
      {session_reply(0x23, {"u", fw, app, model, "m", "b", "c"}), true, ""},
      {session_reply(0x21, {"u", fw, app, model, "m", "S1", "1"}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Cleared before each case, so the checks after the loop see only the last, complete reply.
    driver().info.clear();
    base::Cursor in(c.reply);
    std::string error;
    const KD_result_t r = KD_spectrum_pro_parse_session(dev.get(), in, c.extended, error);
    // An empty expected error means the parse must succeed.
    EXPECT_EQ(r, *c.error == '\0' ? KD_RESULT_SUCCESS : KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(driver().info.get_or("serialnum"), "S1");
  EXPECT_EQ(driver().info.get_or("device_app"), "Spectrum Pro");
  // "ID TECH Spectrum Pro Application V2.0" splits into the app Spectrum Pro and the version 2.0.
  EXPECT_EQ(driver().info.get_or("device_appver"), "2.0");
}

TEST_F(SpectrumProTest, KernelAndStatusReplyErrors) {
  make("none");
  using Parse = KD_result_t (*)(KD_dev_t*, base::Cursor&, std::string&);
  struct Case {
    Parse parse;
    Bytes reply;
    const char* error;
  };
  const Parse kernel = KD_spectrum_pro_parse_kernel;
  const Parse status = KD_spectrum_pro_parse_reader_status;
  // Kernel replies: three bytes stop before the length; a length of 9 with one byte behind it is
  // inconsistent; a one-byte body cannot hold a field's two-byte length; "EMV L2 V" has nothing
  // after its V; "EMV L2 V4.3" parses. Status replies: id 0x26 is rejected, length 6 with one byte
  // has no field, five bytes are an unknown format, and six bytes parse.
  const Case cases[] = {
      {kernel, Bytes{0x27, 0x46, 0x08}, "unexpected/malformed message header"},
      {kernel, Bytes{0x27, 0x46, 0x08, 0x02, 0x09, 0x00}, "missing or inconsistent length"},
      {kernel, Bytes{0x27, 0x46, 0x08, 0x02, 0x01, 0x00, 0x05}, "device kernel field missing"},
      {kernel, join({Bytes{0x27, 0x46, 0x08, 0x02, 0x0A, 0x00}, field("EMV L2 V")}),
       "device kernel field present, but empty"},
      {kernel, join({Bytes{0x27, 0x46, 0x08, 0x02, 0x0D, 0x00}, field("EMV L2 V4.3")}), ""},
      {status, Bytes{0x67, 0x46, 0x26, 0x00}, "unexpected/malformed message header"},
      {status, Bytes{0x67, 0x46, 0x25, 0x06, 0x00, 0x00}, "reader status field missing"},
      {status, Bytes{0x67, 0x46, 0x25, 0x05, 0x00, 0, 0, 0, 0, 0},
       "reader status field is present, but its format is unrecognized"},
      {status, Bytes{0x67, 0x46, 0x25, 0x06, 0x00, 0, 0x3C, 0, 0, 0x17, 0x10}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    base::Cursor in(c.reply);
    std::string error;
    const KD_result_t r = c.parse(dev.get(), in, error);
    EXPECT_EQ(r, *c.error == '\0' ? KD_RESULT_SUCCESS : KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(error, c.error);
  }
  // 4.3 is what follows the V in the last good kernel reply.
  EXPECT_EQ(driver().info.get_or("device_kernver"), "4.3");
  // The last status: paired, seated, inserted, stripe data, log full, PIN pad connected.
  EXPECT_TRUE(driver().pinpad_connected);
  EXPECT_TRUE(driver().pinpad_paired);
  EXPECT_TRUE(driver().mag_data);
  EXPECT_EQ(store().get_bool(KD_SP_KEY_CARD_SEATED), true);
  EXPECT_EQ(store().get_bool(KD_SP_KEY_CARD_INSERTED), true);
  // Parsing the status also logs each of its flags.
  EXPECT_TRUE(logged("  log full:         yes"));
}

}  // namespace
}  // namespace sptest

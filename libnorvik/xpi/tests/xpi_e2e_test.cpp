// The E2E key load against the simulator: download mode with its framing, speed and packets,
// the reboot and the resume, the key-id shortcut, and the failures that leave download mode.
#include "xpi_rig.h"

#include "base/codec.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/xpi/xpi_download.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;

std::string blob(std::size_t size, std::uint8_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return out;
}

std::string b64(const std::string& bytes) {
  return base::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 72);
}

struct Package {
  std::string keyid = "NEWKEY01";
  std::string key = blob(2500, 1);  // three packets of 1024 at most
  std::string keyp7s = blob(300, 2);
  std::string keyidp7s = blob(200, 3);
  std::string text() const {
    return "keytype:VerifoneRSA|KEYID:" + keyid + "|KEY:" + b64(key) + "|KEYP7S:" + b64(keyp7s) +
           "|KEYIDP7S:" + b64(keyidp7s) + "|TERMID:1234";
  }
};

class XpiE2e : public XpiDeviceTest {
protected:
  void SetUp() override {
    XpiDeviceTest::SetUp();
    sim.state().identity.encryption = "TRA";
    sim.state().identity.keyid = "OLDKEY";
    sim.state().reboot_ms = 500;
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    sim.clear_record();
    log();
  }
  Done load(const std::string& text, bool reload = false) {
    Done done;
    done.loop = &loop;
    EXPECT_EQ(KD_dev_load_e2e_keys(dev.get(), text, reload, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(pump_done(done, 120000, 50));
    return done;
  }
  // What the terminal received: download frames by kind ("O" with the file name, "W", "C"), the
  // ENQ as "ENQ", the others as sent.
  Strings commands() const {
    Strings out;
    for (const std::string& r : sim.received()) {
      if (r == "\x05") {
        out.push_back("ENQ");
      } else if (r.starts_with("OD") && r.size() > 40) {
        out.push_back("O " + r.substr(40));
      } else if (r.starts_with("W")) {
        out.push_back("W");
      } else if (r.starts_with("S14")) {
        out.push_back("S14");
      } else {
        out.push_back(r);
      }
    }
    return out;
  }
  bool normal_messaging() const {
    return dev->fan && dev->fan->wrapper == KD_messaging_fan_wrap && dev->fan->unwrapper == KD_dev_xpi_unwrapper;
  }
};

TEST_F(XpiE2e, ThePackageGoesInThroughDownloadModeAndIsCheckedAfterTheReboot) {
  const Package pkg;
  const Done done = load(pkg.text());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error() << log();

  const Strings want = {"S14", "E14", "*01P00", "ENQ",
                        "O XPIPubKey.PEM.p7s", "W", "C",
                        "O XPIPubKeyID.DAT.p7s", "W", "C",
                        "O XPIPubKey.PEM", "W", "W", "W", "C",
                        "O XPIPubKeyID.DAT", "W", "C", "S",
                        // The reopen, then the resume.
                        "S00200", "Z8WELCOME", "S01", "S95", "E00", "E14",
                        "E16TID\x1c" "00001234", "E10TRA", "E14", "S95", "E00", "E14", "S00211", "S01"};
  EXPECT_EQ(commands(), want);

  // The files as the terminal holds them, written in packets of at most 1024 bytes at
  // contiguous offsets.
  const auto& files = sim.state().download.installed;
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files.at("XPIPubKey.PEM"), pkg.key);
  EXPECT_EQ(files.at("XPIPubKey.PEM.p7s"), pkg.keyp7s);
  EXPECT_EQ(files.at("XPIPubKeyID.DAT.p7s"), pkg.keyidp7s);
  EXPECT_EQ(files.at("XPIPubKeyID.DAT"), pkg.keyid);
  std::uint32_t expected = 0;
  for (const std::string& r : sim.received()) {
    if (r.starts_with("OD")) expected = 0;
    if (!r.starts_with("W")) continue;
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(r[i])); };
    const std::uint32_t length = at(1) << 8 | at(2);
    const std::uint32_t offset = at(3) << 24 | at(4) << 16 | at(5) << 8 | at(6);
    EXPECT_LE(length, 1024u);
    EXPECT_EQ(length, r.size() - 7);
    EXPECT_EQ(offset, expected);
    expected += length;
  }

  // Each message has its own framing: O and C with ETX, W without.
  EXPECT_EQ(sim.state().download.framing, "O+W-C+" "O+W-C+" "O+W-W-W-C+" "O+W-C+");
  EXPECT_EQ(sim.state().download.bauds, std::vector<std::uint32_t>{9600});
  EXPECT_EQ(sim.baud(), 115200u);  // the reconnect
  EXPECT_TRUE(normal_messaging());
  EXPECT_EQ(sim.state().termid, "00001234");
  EXPECT_EQ(sim.state().identity.keyid, "NEWKEY01");
  EXPECT_EQ(KD_dev_xpi(dev.get())->encryption, KD_XPI_ENCRYPTION_TRA);
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_DOWNLOAD));
  const std::string text = log();
  EXPECT_TRUE(contains(text, "Packet size = 1028 bytes"));
  EXPECT_FALSE(contains(text, b64(pkg.key).substr(0, 40)));  // no key material in the log
}

// The exit byte is the one thing that makes the terminal apply the files: a load whose "S" does
// not reach the terminal never ends well. Here the line loses it; the terminal stays in download
// mode and the reopen after the reboot never gets an answer.
TEST_F(XpiE2e, ALoadWhoseExitByteIsLostFails) {
  sim.set_fault(xpisim::Fault::lose_exit, 1);
  Done done;
  done.loop = &loop;
  ASSERT_EQ(KD_dev_load_e2e_keys(dev.get(), Package().text(), false, Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(done, 900000, 250));
  EXPECT_NE(done.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(sim.state().download.active);
  EXPECT_EQ(sim.state().identity.keyid, "OLDKEY");
  const Strings got = commands();
  EXPECT_EQ(std::count(got.begin(), got.end(), "S"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "E16TID\x1c" "00001234"), 0);
}

TEST_F(XpiE2e, AKeyIdThatDidNotChangeFailsTheResume) {
  sim.replace_replies("E14", {"E1400OTHER"});
  const Done done = load(Package().text());
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "Encryption key not updated. Keyid (OTHER) does not match package (NEWKEY01).");
  EXPECT_EQ(commands().back(), "E14");  // ended at once: no device information, no reset
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_DOWNLOAD));
}

TEST_F(XpiE2e, TheSameKeyIdIsLeftAloneUnlessAReloadIsAsked) {
  Package pkg;
  pkg.keyid = "OLDKEY";
  Done done = load(pkg.text());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(commands(), (Strings{"S14", "E14"}));
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_DOWNLOAD));

  sim.clear_record();
  done = load(pkg.text(), true);
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  const Strings got = commands();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(Strings(got.begin(), got.begin() + 3), (Strings{"S14", "*01P00", "ENQ"}));
  EXPECT_EQ(sim.state().download.installed.size(), 4u);
}

TEST_F(XpiE2e, PackageRefusalsSendNothing) {
  struct Case {
    std::string text;
    KD_result_t result;
    std::string error;
  };
  Package pkg;
  const Case cases[] = {
      {"keytype:IngenicoRSA|KEYID:K", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (IngenicoRSA) not supported"},
      {"KEYID:K|KEY:S0VZ", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
      {"keytype:VerifoneRSA|KEYID:K|KEY:S0VZ|KEYP7S:S0VZ|TERMID:1", KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=missing, KEYP7S=found, CERTIF=missing, "
       "SPONSOR=missing, TERMID=found"},
      {pkg.text() + "|KEYID:" + std::string(33, 'k'), KD_RESULT_PARAMNOTSUPPORTED,
       "KEYID cannot exceed 32 characters"},
      {pkg.text() + "|SPONSOR:@@@", KD_RESULT_GENERICFAIL, "Could not decode E2E SPONSOR"},
  };
  for (const Case& c : cases) {
    const Done done = load(c.text);
    EXPECT_EQ(done.result, c.result) << c.text;
    EXPECT_EQ(done.error(), c.error) << c.text;
  }
  EXPECT_TRUE(sim.received().empty());
  Done none;
  EXPECT_EQ(KD_dev_load_e2e_keys(dev.get(), "no items", false, Done::cb, &none), KD_RESULT_GENERICFAIL);
}

TEST_F(XpiE2e, BadEnqAnswersFailAndTheLibraryLeavesDownloadMode) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"a,b,c,d,e,f,g", "Packet size not returned"},
      {"a,b,c,d,e,f,g,0", "Could not parser packet size"},
      {"a,b,c,d,e,f,g,4", "Could not parser packet size"},
  };
  for (const Case& c : cases) {
    create();
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    sim.clear_record();
    sim.state().download.enq_answer = c.answer;
    const Done done = load(Package().text());
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << c.answer;
    EXPECT_EQ(done.error(), c.error) << c.answer;
    const Strings got = commands();
    EXPECT_EQ(std::count(got.begin(), got.end(), "ENQ"), 1) << c.answer;
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.starts_with("O "); }), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "S"), 0);
    EXPECT_TRUE(normal_messaging());
    EXPECT_EQ(sim.baud(), 115200u);
    // The terminal is left in download mode; it goes back to normal on its own reboot.
    sim.state().download.active = false;
  }
}

TEST_F(XpiE2e, BadChecksAreNakedAndTheFrameSentAgain) {
  Done done;
  done.loop = &loop;
  ASSERT_EQ(KD_dev_load_e2e_keys(dev.get(), Package().text(), true, Done::cb, &done), KD_RESULT_SUCCESS);
  const auto seen = [&](const std::string& what) {
    const Strings got = commands();
    return std::find(got.begin(), got.end(), what) != got.end();
  };
  // The driver's writes are held 50 ms: the faults are in place before the ENQ goes out.
  ASSERT_TRUE(pump([&] { return seen("*01P00"); }));
  sim.set_fault(xpisim::Fault::bad_lrc, 1);  // the ENQ answer: the driver NAKs it
  sim.set_fault(xpisim::Fault::nak, 1);      // the first file's start: the terminal NAKs it
  ASSERT_TRUE(pump_done(done, 120000, 50));
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  const Strings got = commands();
  EXPECT_EQ(std::count(got.begin(), got.end(), "O XPIPubKey.PEM.p7s"), 2);
  EXPECT_GE(sim.naks(), 1u);
  EXPECT_EQ(sim.state().download.installed.size(), 4u);
}

TEST_F(XpiE2e, ACancelDuringTheUploadPutsTheLibraryBackToNormal) {
  Done done;
  done.loop = &loop;
  ASSERT_EQ(KD_dev_load_e2e_keys(dev.get(), Package().text(), true, Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump([&] {
    const Strings got = commands();
    return std::find(got.begin(), got.end(), "W") != got.end();
  }));
  EXPECT_EQ(dev->fan->unwrapper, KD_dev_xpi_ddl_unwrapper);
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(done, 120000, 50));
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  EXPECT_TRUE(normal_messaging());
  EXPECT_EQ(sim.baud(), 115200u);
  const Strings got = commands();
  EXPECT_EQ(std::count(got.begin(), got.end(), "S"), 0);
  EXPECT_TRUE(sim.state().download.installed.empty());
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_DOWNLOAD));
}

}  // namespace
}  // namespace xpitest

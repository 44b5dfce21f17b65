/*
 * Tests three pieces of identity code: the MD5 digest, the scan for the first Ethernet MAC under a
 * network-class directory, and the platform and GUI identities built from it. The FakeSysfs
 * fixture makes a fresh temporary directory per test, and reset rebuilds its interface folders
 * before each table row. Every scan is pointed at that root, except the last test, which reads
 * this machine. Expected identities are uppercase hex MD5 of the MAC or host name, with "-" and
 * the suffix appended when the suffix is not empty.
 */
#include "service/core/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"

namespace fs = std::filesystem;

namespace {

std::string md5_hex(std::string_view text, bool upper = false) {
  v_md5_t md5;
  md5.update(text);
  const auto digest = md5.final();
  return digest ? base::hex_encode(*digest, upper) : "<none>";
}

// The empty row hashes padding alone. The 80-byte last row is longer than one 64-byte block, so it
// exercises the carry-over between blocks.
TEST(Md5, Rfc1321TestSuite) {
  const struct {
    std::string_view input;
    std::string_view digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(md5_hex(r.input), r.digest) << '"' << r.input << '"';

    // Fed a byte at a time, across block boundaries, the digest is the same.
    v_md5_t bytewise;
    // Each one-byte view points at the loop variable, so update must consume it before the next
    // iteration.
    for (char c : r.input) bytewise.update(std::string_view(&c, 1));
    // value() throws if final yields nothing, which fails the test rather than reading an empty
    // optional.
    EXPECT_EQ(base::hex_encode(bytewise.final().value(), false), r.digest) << '"' << r.input << '"';
  }
}

// final yields its digest once; a second call on the same object yields none.
TEST(Md5, FinalIsOnce) {
  v_md5_t md5;
  md5.update("abc");
  EXPECT_TRUE(md5.final());
  EXPECT_FALSE(md5.final());
}

// A fake /sys/class/net: one folder per interface with its "type" and "address" files.
struct iface {
  std::string name;
  std::optional<std::string> type;     // none: no file
  std::optional<std::string> address;  // none: no file
};

// mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own buffer, and the
// result is copied into root_ only after that.
class FakeSysfs : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "identity-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // Removes the whole tree, so no test sees another's interfaces.
  void TearDown() override { fs::remove_all(root_); }

  void add(const iface& i) {
    const fs::path dir = root_ / i.name;
    fs::create_directories(dir);
    // Each file ends with a newline, as the scanned files do, so the reader must trim it before
    // parsing.
    if (i.type) std::ofstream(dir / "type") << *i.type << '\n';
    if (i.address) std::ofstream(dir / "address") << *i.address << '\n';
  }

  void reset(const std::vector<iface>& ifaces) {
    // Empties the root before adding, so each row sees only its own interfaces.
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    for (const auto& i : ifaces) add(i);
  }

  fs::path root_;
};

// Loopback has type 772 and an all-zero address; the rows show it is never chosen.
const iface lo{"lo", "772", "00:00:00:00:00:00"};

TEST_F(FakeSysfs, FirstEthernetMacInNameOrder) {
  const struct {
    const char* what;
    std::vector<iface> ifaces;
    std::optional<std::string> mac;
  } rows[] = {
      {"eth0 before eth1 and wlan0, whatever the creation order",
       {lo, {"wlan0", "1", "02:00:00:00:00:03"}, {"eth1", "1", "02:00:00:00:00:02"},
        {"eth0", "1", "02:00:00:00:00:01"}},
       "02:00:00:00:00:01"},
      {"lower case address comes out upper case",
       {{"enp3s0", "1", "aa:bb:cc:dd:ee:0f"}},
       "AA:BB:CC:DD:EE:0F"},
      {"wireless is Ethernet too", {lo, {"wlan0", "1", "02:00:00:00:00:03"}}, "02:00:00:00:00:03"},
      {"loopback only", {lo}, std::nullopt},
      {"no interfaces", {}, std::nullopt},
      {"not Ethernet: tunnel (65534) and IPIP (768) skipped",
       {{"ipip0", "768", "0a:00:00:01:00:00"}, {"tun0", "65534", "02:00:00:00:00:09"},
        {"wlan0", "1", "02:00:00:00:00:03"}},
       "02:00:00:00:00:03"},
      {"unreadable type or address skipped",
       {{"eth0", std::nullopt, "02:00:00:00:00:01"}, {"eth1", "1", std::nullopt},
        {"eth2", "1", "02:00:00:00:00:02"}},
       "02:00:00:00:00:02"},
      {"malformed and all-zero addresses skipped",
       {{"eth0", "1", "02:00:00:00:00"}, {"eth1", "1", "02-00-00-00-00-01"},
        {"eth2", "1", "zz:00:00:00:00:01"}, {"eth3", "1", "00:00:00:00:00:00"},
        {"eth4", "1", "02:00:00:00:00:04"}},
       "02:00:00:00:00:04"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset(r.ifaces);
    EXPECT_EQ(v_first_ethernet_mac(root_), r.mac);
  }
  // A root that does not exist gives no MAC rather than an error.
  EXPECT_EQ(v_first_ethernet_mac(root_ / "missing"), std::nullopt);
}

TEST_F(FakeSysfs, PlatformIdIsMd5OfMacAndSuffix) {
  // eth1 is created before eth0, yet the ids are those of eth0's MAC, which confirms name order.
  reset({lo, {"eth1", "1", "02:00:00:00:00:02"}, {"eth0", "1", "02:00:00:00:00:01"}});
  const struct {
    std::string_view suffix;
    std::string_view id;  // MD5 of "02:00:00:00:00:01" + ("-" + suffix)
  } rows[] = {
      {"9000", "D08408E85A907A804EABDA6DBC6E2A4B"},
      {"9001", "AFFB6EB0DEC41E4FD8E2C6A26C51FC5D"},
      {"", "664AF1A949E673A78E2E548696F69CD8"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(v_platform_id(r.suffix, root_), r.id) << r.suffix;
    // A second call must give the same id.
    EXPECT_EQ(v_platform_id(r.suffix, root_), r.id) << "again: " << r.suffix;
  }
}

TEST_F(FakeSysfs, PlatformIdFallsBackToHostName) {
  reset({lo});
  // Zeroed, with one byte held back from gethostname, so the name stays terminated even if it is
  // truncated.
  char name[1026] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ASSERT_NE(name[0], '\0');

  EXPECT_EQ(v_platform_id("9000", root_), md5_hex(std::string(name) + "-9000", true));
  // An empty suffix adds no "-".
  EXPECT_EQ(v_platform_id("", root_), md5_hex(name, true));
}

TEST_F(FakeSysfs, GuiIdIsComputedOnceAndKept) {
  reset({{"eth0", "1", "02:00:00:00:00:01"}});
  // The port acts as the suffix: 9000 gives the same id that v_platform_id("9000") gave above.
  v_gui_id_t gui_id(9000, root_);
  ASSERT_EQ(gui_id.get(), "D08408E85A907A804EABDA6DBC6E2A4B");

  // A network change while the service runs does not move the dialog's key.
  reset({{"eth0", "1", "02:00:00:00:00:07"}});
  // The id was fixed when first computed, so changing the MAC does not alter it.
  EXPECT_EQ(gui_id.get(), "D08408E85A907A804EABDA6DBC6E2A4B");

  // A new process (a new holder) on the same machine and port gets the same identity.
  reset({{"eth0", "1", "02:00:00:00:00:01"}});
  EXPECT_EQ(v_gui_id_t(9000, root_).get(), "D08408E85A907A804EABDA6DBC6E2A4B");
  EXPECT_EQ(v_gui_id_t(9001, root_).get(), "AFFB6EB0DEC41E4FD8E2C6A26C51FC5D");
}

// Reads the real machine, so only the id's shape and repeatability are checked: 32 hex characters,
// the same on a repeat call, and different for another suffix.
TEST(Identity, ThisMachineIsStable) {
  const auto id = v_platform_id("9000");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(base::is_hex(*id));
  EXPECT_EQ(v_platform_id("9000"), id);
  EXPECT_NE(v_platform_id("9001"), id);
}

}  // namespace

// The terminals' load state: what a load marks (and writes to the INI), what unmarking and
// clearing keep, the terminal keys and the load-data cache.
#include "service/core/devices_load.h"

#include <gtest/gtest.h>

#include "service/core/tests/devices_fixture.h"

namespace {

using devices_test::DevicesTest;

// With this bit in the record's caps, an EMV load writes no load id to the settings or the INI;
// MAC and E2E stamps are recorded either way.
constexpr std::uint32_t caps_own_load_id = 0x40000;

class LoadTest : public DevicesTest {
protected:
  // The load state held by the fixture's device registry.
  v_device_loads_t& loads() { return devices->loads(); }

  // A record on the terminal with this serial number.
  v_txn_t& on_terminal(std::string_view serial, std::string_view user = "u1:clerk") {
    // The terminal is known by the serial number in devinfo, and the username becomes the load's
    // user.
    v_txn_t& txn = make({{"username", user}});
    txn.devinfo.set("serialnum", serial);
    return txn;
  }
  // The load id stored under termload/<serial> in the settings, or none when not set.
  std::optional<std::string> termload(std::string_view serial) {
    const std::string* value = v_settings_get_value("termload/" + std::string(serial));
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
};

TEST_F(LoadTest, MarkRecordsWhatTheLoadDid) {
  const struct {
    const char* name;
    std::uint32_t bits;
    std::uint32_t caps;
    bool termload;
    bool mac;
    bool e2e;
  } cases[] = {
      {"EMV", V_DEVICE_LOAD_EMV, 0, true, false, false},
      {"EMV, terminal keeps its load id", V_DEVICE_LOAD_EMV, caps_own_load_id, false, false, false},
      {"MAC", V_DEVICE_LOAD_MAC, 0, false, true, false},
      {"MAC, terminal keeps its load id", V_DEVICE_LOAD_MAC, caps_own_load_id, false, true, false},
      {"E2E", V_DEVICE_LOAD_E2E, 0, false, false, true},
      {"all", V_DEVICE_LOAD_EMV | V_DEVICE_LOAD_MAC | V_DEVICE_LOAD_E2E, 0, true, true, true},
      {"all, terminal keeps its load id", V_DEVICE_LOAD_EMV | V_DEVICE_LOAD_MAC | V_DEVICE_LOAD_E2E,
       caps_own_load_id, false, true, true},
  };
  // Each row uses its own serial (SN1, SN2, …), so rows share no load state. The clock moves 10 s
  // before each mark, so every stamp is non-zero and differs from the last row's.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "SN" + std::to_string(++n);
    // A load id must be set first; a terminal without one gets nothing written, as the end of the
    // test shows.
    loads().get_device_load(serial).load_id = "L-" + serial;
    v_txn_t& txn = on_terminal(serial);
    txn.caps = c.caps;
    loop.advance(std::chrono::seconds(10));
    loads().loaded_mark(txn, c.bits);

    const v_device_load_t& load = loads().get_device_load(serial);
    EXPECT_EQ(termload(serial), c.termload ? std::optional<std::string>("L-" + serial) : std::nullopt);
    EXPECT_EQ(ini_text().find("L-" + serial) != std::string::npos, c.termload);
    EXPECT_EQ(load.mac_loaded, c.mac ? loop.now() : 0);
    EXPECT_EQ(load.e2e_loaded, c.e2e ? loop.now() : 0);
    EXPECT_EQ(load.user, "u1:clerk");
  }

  // Without a load id nothing is written; the user follows the request, whatever its case.
  v_txn_t& txn = on_terminal("SN-NEW", "U1:Clerk");
  // The user is kept when the new one differs only in case (u1:clerk after U1:Clerk), and replaced
  // when it differs otherwise (u2:clerk). A mark with no bits still updates the user.
  loads().loaded_mark(txn, V_DEVICE_LOAD_EMV);
  EXPECT_EQ(termload("SN-NEW"), std::nullopt);
  EXPECT_EQ(loads().get_device_load("SN-NEW").user, "U1:Clerk");
  loads().loaded_mark(on_terminal("SN-NEW", "u1:clerk"), 0);
  EXPECT_EQ(loads().get_device_load("SN-NEW").user, "U1:Clerk");
  loads().loaded_mark(on_terminal("SN-NEW", "u2:clerk"), 0);
  EXPECT_EQ(loads().get_device_load("SN-NEW").user, "u2:clerk");
}

TEST_F(LoadTest, UnmarkAndClearKeepWhatTheyKeep) {
  const auto filled = [&](const std::string& serial) {
    v_device_load_t& load = loads().get_device_load(serial);
    // From the checks below, the fields in order are the MAC stamp 100, the E2E stamp 200, the
    // clock-set time 300, the user, the LOA fetch time 400, the LOA list and the load id L7. The
    // EMV mark then writes L7 to the INI.
    load = {100, 200, 300, "u1:clerk", 400, "loa-a|loa-b", "L7"};
    loads().loaded_mark(on_terminal(serial), V_DEVICE_LOAD_EMV);
    loads().ms_key_storage_set(serial, "PINKEY", "MACKEY");
    return &load;
  };

  const v_device_load_t* load = filled("SN1");
  ASSERT_EQ(termload("SN1"), "L7");
  // Unmarking removes the termload setting and its INI line, drops the stored keys, and zeroes the
  // MAC and E2E stamps. The clock time, the LOA fields and the load id stay.
  loads().loaded_unmark("SN1");
  EXPECT_EQ(termload("SN1"), std::nullopt);
  EXPECT_EQ(ini_text().find("L7"), std::string::npos);
  EXPECT_EQ(loads().ms_key_storage_get("SN1"), std::nullopt);
  EXPECT_EQ(load->mac_loaded, 0);
  EXPECT_EQ(load->e2e_loaded, 0);
  EXPECT_EQ(load->clock_set, 300);
  EXPECT_EQ(load->loa_fetched, 400);
  EXPECT_EQ(load->loa, "loa-a|loa-b");
  EXPECT_EQ(load->load_id, "L7");
  // An empty serial number is ignored.
  loads().loaded_unmark("");  // ignored

  load = filled("SN2");
  // Clearing zeroes the MAC stamp, the clock time, the user, the LOA list and the load id. The E2E
  // stamp (200) and the LOA fetch time (400) stay.
  loads().load_clear("SN2");
  EXPECT_EQ(load->mac_loaded, 0);
  EXPECT_EQ(load->clock_set, 0);
  EXPECT_EQ(load->user, "");
  EXPECT_EQ(load->loa, "");
  EXPECT_EQ(load->load_id, "");
  EXPECT_EQ(load->e2e_loaded, 200);
  EXPECT_EQ(load->loa_fetched, 400);
  // Clearing touches neither the INI nor the keys.
  EXPECT_EQ(termload("SN2"), "L7");
  EXPECT_NE(loads().ms_key_storage_get("SN2"), std::nullopt);
}

// An empty key leaves the stored one in place: PIN1/MAC1, then a set of PIN2 with an empty MAC key
// gives PIN2/MAC1. An empty serial number stores nothing.
TEST_F(LoadTest, EmptyKeyKeepsTheStoredOne) {
  const auto keys = [&](std::string_view serial) {
    const auto got = loads().ms_key_storage_get(serial);
    return got ? got->pin_key + "/" + got->mac_key : std::string("none");
  };
  EXPECT_EQ(keys("SN1"), "none");
  loads().ms_key_storage_set("SN1", "PIN1", "MAC1");
  EXPECT_EQ(keys("SN1"), "PIN1/MAC1");
  loads().ms_key_storage_set("SN1", "PIN2", "");
  EXPECT_EQ(keys("SN1"), "PIN2/MAC1");
  loads().ms_key_storage_set("SN1", "", "MAC3");
  EXPECT_EQ(keys("SN1"), "PIN2/MAC3");
  loads().ms_key_storage_set("", "PIN", "MAC");
  EXPECT_EQ(keys(""), "none");
  EXPECT_EQ(keys("SN2"), "none");
}

// Load data is cached by load id, not by terminal. Two terminals on L7 share one entry, and saving
// again for L7 replaces it for both. Once SN2 moves to L8 it finds nothing. A record whose
// terminal has no load id caches nothing.
TEST_F(LoadTest, LoadDataCachedPerLoadId) {
  v_txn_t& first = on_terminal("SN1");
  v_txn_t& second = on_terminal("SN2");
  // No load id yet: nothing is cached.
  loads().save_ld(first, KD_load_create());
  EXPECT_EQ(loads().get_ld(first), nullptr);

  loads().get_device_load("SN1").load_id = "L7";
  loads().get_device_load("SN2").load_id = "L7";
  auto older = KD_load_create();
  const KD_load_t* older_raw = older.get();
  // save_ld takes the load data by move, and get_ld hands back the same object's address.
  loads().save_ld(first, std::move(older));
  EXPECT_EQ(loads().get_ld(first), older_raw);
  EXPECT_EQ(loads().get_ld(second), older_raw);  // same load id, same data

  auto newer = KD_load_create();
  const KD_load_t* newer_raw = newer.get();
  loads().save_ld(second, std::move(newer));  // the older one is freed (the sanitizer watches)
  EXPECT_EQ(loads().get_ld(first), newer_raw);

  loads().get_device_load("SN2").load_id = "L8";
  EXPECT_EQ(loads().get_ld(second), nullptr);
}

}  // namespace

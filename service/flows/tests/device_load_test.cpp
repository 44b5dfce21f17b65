// What a terminal needs loaded, and the load itself, with terminals of the scripted driver and
// the fake payment server.
#include "service/flows/device_load.h"

#include <gtest/gtest.h>

#include <functional>

#include "libnorvik/core/kd_load.h"
#include "service/flows/merchinfo.h"
#include "service/flows/tests/device_flow_fixture.h"

namespace {

using namespace device_flow_test;

// Only the contact EMV capability, so only the EMV load can come due; all_loads adds MAC and E2E
// so a full load reaches every step, the key loads included.
constexpr std::uint32_t emv = KD_CAPS_EMV_CONTACT;
constexpr std::uint32_t all_loads = KD_CAPS_EMV_CONTACT | KD_CAPS_MAC | KD_CAPS_E2E;

// The merchant's rules with the load id the server gives for any LOA fixed, and extra rules
// (a JSON list's items, with a leading comma) before them.
std::string rules_with(std::string_view extra = "") {
  // Assumes the last ']' in merchant_rules closes the rules list and at least one rule comes
  // before it, since a comma is put ahead of the fixed rule. With extra empty only ",<fixed>" is
  // inserted; with extra = ", {...}" the extra rule sits just before the fixed one.
  std::string rules(merchant_rules);
  const std::string fixed = R"(
  {"match": {"action": "termload", "termload": "loadid"}, "reply": {"code": "AUTH", "id": "LD-FIXED"}})";
  rules.insert(rules.rfind(']'), std::string(extra) + "," + fixed);
  return rules;
}

// Each test builds terminals with loading_terminal, drives a verification through needed, and then
// inspects the load state through load_of and the INI through ini.
class DeviceLoadTest : public DeviceFlowTest {
protected:
  // A terminal whose LOAs are "LOA-<serial>".
  kd_script::Terminal& loading_terminal(std::uint32_t caps, const std::string& serial) {
    // Every loas request the test does not script is answered with LOA-<serial>. The fake server's
    // load id follows the LOAs, so distinct serials get distinct load ids.
    kd_script::Terminal& term = terminals().add_terminal(caps, serial);
    term.set_default(Op::loas, Answer::done(KD_RESULT_SUCCESS, {{"loa", "LOA-" + serial}}));
    return term;
  }
  // The load id the server gave the terminal's LOAs.
  std::string load_id(std::string_view serial) { return load_of(serial).load_id; }
  // The bits a verification leaves, the record ended.
  v_load_bits_t needed(kd_script::Terminal& term, Items items, std::uint32_t action = V_ACTION_TXNREQUEST) {
    // A verification that does not end in V_SM_DONE fails the expectation but still returns its
    // bits; the verbiage is streamed to show why.
    v_txn_t& txn = terminals().verify(term, items, action);
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    // Copied before end_record, so the returned bits do not depend on the record once it is ended.
    const v_load_bits_t bits = txn.load_needed;
    terminals().end_record(txn);
    return bits;
  }
  // The plain sale used wherever a test only needs a verification to run, for example to fetch the
  // LOAs and load id.
  v_load_bits_t needed_for_sale(kd_script::Terminal& term) { return needed(term, {{"action", "sale"}, {"amount", "1"}}); }
};

TEST_F(DeviceLoadTest, WhatATerminalNeeds) {
  using Before = std::function<void(kd_script::Terminal&, const std::string&)>;
  // A first sale that fetched the LOAs and load id, and left the INI's load id as `ini` (the
  // server's when empty).
  const auto loaded_before = [this](const char* ini) -> Before {
    // ini points at a string literal from the row table, which has static storage, so the returned
    // hook can still run later in the loop.
    return [this, ini](kd_script::Terminal& term, const std::string& serial) {
      // The first sale fetches the LOAs and the server's load id into the load state; its own bits
      // are discarded.
      needed_for_sale(term);
      // An empty ini writes the server's id, which makes the INI current; any other text, such as
      // LD-OLD, makes it differ. A failed ASSERT returns only from this hook, so the row still
      // runs and fails in its own check.
      ASSERT_TRUE(v_settings_write_value("termload/" + serial, *ini ? ini : load_id(serial)));
    };
  };
  // Each row gets a fresh terminal. When before is set it prepares that terminal, then the row's
  // request and action are verified and the bits left are compared with expected.
  const struct {
    const char* name;
    std::uint32_t caps;
    Items request;
    std::uint32_t action;
    Before before;
    v_load_bits_t expected;
  } rows[] = {
      {"no load id in the INI", emv, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST, nullptr, V_DEVICE_LOAD_EMV},
      {"the INI's load id is the server's", emv, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST, loaded_before(""), 0},
      {"the INI's load id is another", emv, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST, loaded_before("LD-OLD"), V_DEVICE_LOAD_EMV},
      {"the terminal holds the server's", emv | KD_CAPS_OWN_LOAD_ID, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST,
       [this](kd_script::Terminal& term, const std::string& serial) {
         // With KD_CAPS_OWN_LOAD_ID the terminal is asked for its load id. Scripting it to return
         // the server's id after the first sale makes it current, so nothing is due.
         needed_for_sale(term);
         term.script(Op::get_loadid, Answer::done(KD_RESULT_SUCCESS, {{"loadid", load_id(serial)}}));
       },
       0},
      {"the terminal holds another", emv | KD_CAPS_OWN_LOAD_ID, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST,
       [](kd_script::Terminal& term, const std::string&) {
         // No sale first: a load id held by the terminal other than the server's leaves the EMV
         // load due.
         term.script(Op::get_loadid, Answer::done(KD_RESULT_SUCCESS, {{"loadid", "LD-OLD"}}));
       },
       V_DEVICE_LOAD_EMV},
      {"the terminal cannot say", emv | KD_CAPS_OWN_LOAD_ID, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST,
       [](kd_script::Terminal& term, const std::string&) {
         // A refused get_loadid counts as not holding the server's id, so the EMV load is due.
         term.script(Op::get_loadid, Answer::refused(KD_RESULT_DEVICE_ERROR));
       },
       V_DEVICE_LOAD_EMV},
      {"another payment-server user", emv, {{"action", "sale"}, {"amount", "1"}, {"username", "u1:other"}},
       V_ACTION_TXNREQUEST,
       [&](kd_script::Terminal& term, const std::string& serial) {
         // Loaded and made current for the fixture's clerk. The row's own request then comes as
         // u1:other, and a user other than the recorded one makes the EMV load due again.
         loaded_before("")(term, serial);
         needed_for_sale(term);  // current: the user is recorded
         // Confirms that the recorded user is still the clerk before the other user's request is
         // verified.
         ASSERT_EQ(load_of(serial).user, clerk);
       },
       V_DEVICE_LOAD_EMV},
      {"forced in full", all_loads, {{"v_forceload", "FULL"}}, V_ACTION_DEVICELOAD, loaded_before(""),
       V_DEVICE_LOAD_FULL | V_DEVICE_LOAD_EMV_AND_KEYS},
      {"forced", all_loads, {{"v_forceload", "yes"}}, V_ACTION_DEVICELOAD, loaded_before(""),
       V_DEVICE_LOAD_EMV_AND_KEYS},
      {"not forced", emv, {{"v_forceload", "no"}}, V_ACTION_DEVICELOAD, loaded_before(""), 0},
      {"no EMV, MAC or E2E", plain_caps, {{"v_forceload", "no"}}, V_ACTION_DEVICELOAD, nullptr, 0},
      {"MAC and E2E keys never loaded", KD_CAPS_MAC | KD_CAPS_E2E, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST, nullptr,
       V_DEVICE_LOAD_MAC | V_DEVICE_LOAD_E2E},
      {"MAC keys loaded an hour ago", KD_CAPS_MAC, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST,
       [this](kd_script::Terminal&, const std::string& serial) {
         // An hour-old MAC load is current, while one 86401 seconds old (a day and a second) is
         // due, so the MAC age limit lies between the two.
         load_of(serial).mac_loaded = loop.now() - 3600;
       },
       0},
      {"MAC keys loaded a day ago", KD_CAPS_MAC, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST,
       [this](kd_script::Terminal&, const std::string& serial) {
         load_of(serial).mac_loaded = loop.now() - 86401;
       },
       V_DEVICE_LOAD_MAC},
      {"a deviceload always loads keys", KD_CAPS_MAC | KD_CAPS_E2E, {}, V_ACTION_DEVICELOAD,
       [this](kd_script::Terminal&, const std::string& serial) {
         // Both key loads are stamped now, yet a deviceload still sets the MAC and E2E bits: it
         // loads keys whatever their age.
         load_of(serial).mac_loaded = loop.now();
         load_of(serial).e2e_loaded = loop.now();
       },
       V_DEVICE_LOAD_MAC | V_DEVICE_LOAD_E2E},
      {"the terminal asks for a reboot", emv, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST,
       [](kd_script::Terminal& term, const std::string&) {
         // An open answer that asks for a reboot turns the EMV-only need into EMV plus keys.
         Answer open;
         open.needs_reboot = true;
         term.script(Op::open, std::move(open));
       },
       V_DEVICE_LOAD_EMV_AND_KEYS},
  };
  // Without rules_with the server gives its own load id, which load_id(serial) reads back after
  // the first sale.
  link().set_rules(merchant_rules);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh serial per row (S1, S2, ...) keeps the load state and the termload/<serial> INI
    // entry from carrying over between rows.
    const std::string serial = "S" + std::to_string(++n);
    kd_script::Terminal& term = loading_terminal(row.caps, serial);
    // Rows whose before is nullptr verify a terminal that has never been seen.
    if (row.before) row.before(term, serial);
    EXPECT_EQ(needed(term, row.request, row.action), row.expected);
  }
}

TEST_F(DeviceLoadTest, LoasAndLoadIdAreFetchedOnceADayPerUser) {
  kd_script::Terminal& term = loading_terminal(emv, "S1");
  // Drains the termload request log, so the next termloads() call lists only what this deviceload
  // asked.
  termloads();
  // A full forced deviceload fetches the LOAs once and asks the server for the load id and the
  // four EMV data sets; the recorded user is the fixture's clerk.
  EXPECT_EQ(ask(term, {{"v_action", "deviceload"}, {"v_forceload", "full"}}), "SUCCESS: Device loaded successfully");
  EXPECT_EQ(term.count(Op::loas), 1u);
  EXPECT_EQ(termloads(), (Names{"loadid", "capks", "aidlist", "cardparams", "termparams"}));
  EXPECT_EQ(load_of("S1").loa, "LOA-S1");
  EXPECT_EQ(load_of("S1").user, clerk);

  // The same user within a day: neither the terminal nor the server is asked.
  EXPECT_EQ(needed_for_sale(term), 0u);
  EXPECT_EQ(term.count(Op::loas), 1u);
  EXPECT_TRUE(termloads().empty());

  // A day later the load id is asked again; the LOAs are kept.
  loop.set_wall_time(start_time + 86401);
  // Only the load id is asked again, and it still matches, so nothing is due and the LOA count
  // stays at one.
  EXPECT_EQ(needed_for_sale(term), 0u);
  EXPECT_EQ(term.count(Op::loas), 1u);
  EXPECT_EQ(termloads(), (Names{"loadid"}));

  // A deviceload asks whatever the time.
  needed(term, {}, V_ACTION_DEVICELOAD);
  EXPECT_EQ(termloads(), (Names{"loadid"}));
}

TEST_F(DeviceLoadTest, LoadsEverythingTheTerminalNeeds) {
  // The fixed rule makes every load id the server gives LD-FIXED, so the INI value can be checked
  // exactly.
  link().set_rules(rules_with());
  kd_script::Terminal& term = loading_terminal(all_loads, "S1");
  termloads();
  // Submitted through the request path and awaited until the request is gone, so the outcome and
  // reply below are those the caller receives.
  const Sent s = submit_to(term, {{"v_action", "deviceload"}, {"v_forceload", "full"}});
  ASSERT_TRUE(wait_gone(s));
  EXPECT_EQ(request_path().outcome(s), "SUCCESS: Device loaded successfully");
  EXPECT_EQ(reply(s).get_or("code"), "AUTH");
  EXPECT_EQ(reply(s).get_or("id"), "LD-FIXED");
  // With all_loads, the full load adds the MAC keys (interackeys) and the E2E keys to the EMV set.
  EXPECT_EQ(termloads(), (Names{"loadid", "capks", "aidlist", "cardparams", "termparams", "interackeys", "e2ekeys"}));
  // The load op gets 1 for a full load; the forced but not full load further down passes 0.
  EXPECT_EQ(term.last_args(Op::load), "1");
  // The MS key load takes three comma-separated fields: TPK, TAK and a data key.
  const std::string keys = term.last_args(Op::load_ms_keys);
  const std::string e2e = term.last_args(Op::e2e_load);
  ASSERT_EQ(std::count(keys.begin(), keys.end(), ','), 2) << keys;
  const std::string tpk = keys.substr(0, keys.find(','));
  // The TAK is the field between the two commas. With a 32-character TPK the first comma is at 32
  // and the second at 65, so the TAK starts at 33 and runs 65 - 32 - 1 = 32 characters.
  const std::string tak = keys.substr(tpk.size() + 1, keys.rfind(',') - tpk.size() - 1);
  EXPECT_EQ(tpk.size(), 32u);
  EXPECT_EQ(tak.size(), 32u);
  EXPECT_EQ(keys.back(), ',');  // no data key
  // The E2E load args are 96 characters followed by ",1" for a full load; the later load checks
  // ",0".
  EXPECT_EQ(e2e.size(), 96u + 2u);
  EXPECT_TRUE(e2e.ends_with(",1"));

  // What was loaded is remembered.
  EXPECT_EQ(ini("termload/S1"), "LD-FIXED");
  // Both key loads are stamped with the loop's current time, and the MAC age of later sales is
  // measured from it.
  EXPECT_EQ(load_of("S1").mac_loaded, loop.now());
  EXPECT_EQ(load_of("S1").e2e_loaded, loop.now());
  EXPECT_EQ(load_of("S1").user, clerk);
  // The TPK and TAK the terminal got are also kept in the MS key storage under the serial.
  const auto stored = device_registry->loads().ms_key_storage_get("S1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->pin_key, tpk);
  EXPECT_EQ(stored->mac_key, tak);
  // So the next sale needs nothing.
  EXPECT_EQ(needed_for_sale(term), 0u);

  // Forced, but not in full: the same, without the full-load flags.
  EXPECT_EQ(ask(term, {{"v_action", "deviceload"}, {"v_forceload", "true"}}), "SUCCESS: Device loaded successfully");
  EXPECT_EQ(term.last_args(Op::load), "0");
  EXPECT_TRUE(term.last_args(Op::e2e_load).ends_with(",0"));
}

TEST_F(DeviceLoadTest, TheTerminalRebootsAfterTheLoadWhenItAsks) {
  link().set_rules(rules_with());
  kd_script::Terminal& term = loading_terminal(emv, "S1");
  // The load itself succeeds but asks for a reboot.
  Answer load = Answer::done(KD_RESULT_SUCCESS);
  load.needs_reboot = true;
  term.script(Op::load, std::move(load));
  EXPECT_EQ(ask(term, {{"v_action", "deviceload"}, {"v_forceload", "full"}}), "SUCCESS: Device loaded successfully");
  const Names ops = term.ops();
  // The last four ops show that the reboot comes straight after the load and the session then
  // closes; this needs at least four recorded ops.
  const Names tail(ops.end() - 4, ops.end());
  EXPECT_EQ(tail, (Names{"load", "reboot", "open_reboot", "close"}));
}

// A terminal that asks for a reboot when it is opened (the open wrote to it) is loaded again.
// The load carries the load id of the terminal's LOAs, asked for first unless the load state
// knows it for the user: loaded without one, the next sale would find it holding none and load
// it again.
TEST_F(DeviceLoadTest, ALoadForARebootCarriesTheLoadIdOfTheTerminalsLoas) {
  // A merchant whose only card row leaves the emv column empty: no EMV data is asked for and the
  // load carries no load id.
  const std::string takes_no_emv = R"({"rules": [
  {"match": {"action": "admin", "merchinfo": "cardparams"},
   "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"], ["visa", "123456789", "FDMS", "r", ""]]}]})";
  const Names load_data{"capks", "aidlist", "cardparams", "termparams"};
  const Names load_id_and_data{"loadid", "capks", "aidlist", "cardparams", "termparams"};
  // Rows whose carried value equals this text are checked against the load id the server gave,
  // which is known only after the run.
  const std::string server_s = "the server's";
  const struct {
    const char* name;
    const char* user;     // of the LOAs and the load id the load state holds; nullptr: none held
    const char* held_id;  // that load id
    std::string_view rules;
    Names asked;             // the termload requests of the verification
    std::size_t loas_asked;  // of the terminal
    std::optional<std::string> carried;  // the load id the load data carries
  } rows[] = {
      {"a new terminal", nullptr, "", merchant_rules, load_id_and_data, 1, server_s},
      {"known for the user", clerk.data(), "LD-KNOWN", merchant_rules, load_data, 0, "LD-KNOWN"},
      {"known for another user", "u1:other", "LD-KNOWN", merchant_rules, load_id_and_data, 0, server_s},
      {"LOAs known without a load id", clerk.data(), "", merchant_rules, load_id_and_data, 0, server_s},
      {"a merchant that takes no EMV", nullptr, "", takes_no_emv, {}, 0, std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets its own rules. The merchinfo cache is cleared so the new cardparams take
    // effect, and the termload log is drained.
    link().set_rules(row.rules);
    v_merchinfo_clear_cache();
    termloads();
    // The fake server's load id follows the LOAs, so each terminal's load data is its own.
    const std::string serial = "B" + std::to_string(++n);
    kd_script::Terminal& term = loading_terminal(emv, serial);
    // Seeds the load state as if row.user had just fetched the LOAs, with held_id as the load id;
    // an empty held_id means the LOAs are known without a load id.
    if (row.user) {
      load_of(serial) = {.user = row.user, .loa_fetched = loop.now(), .loa = "LOA-" + serial, .load_id = row.held_id};
    }
    // The open asks for a reboot, so the verification sets EMV and keys due in every row, even for
    // the merchant without EMV.
    Answer open;
    open.needs_reboot = true;
    term.script(Op::open, std::move(open));
    // The count of server requests logged so far; the loop below looks only at the requests made
    // by this row's verification.
    const std::size_t logged = server_->requests().size();

    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    EXPECT_EQ(txn.load_needed, V_DEVICE_LOAD_EMV_AND_KEYS);
    EXPECT_EQ(termloads(), row.asked);
    EXPECT_EQ(term.count(Op::loas), row.loas_asked);
    // The parameters asked for are those of the terminal's LOAs.
    const auto all = server_->requests();
    for (std::size_t i = logged; i < all.size(); ++i) {
      const base::Dict& request = all[i].request;
      const std::string_view what = request.get_or("termload");
      if (what == "cardparams" || what == "termparams") {
        EXPECT_EQ(request.get_or("loa"), "LOA-" + serial) << what;
      }
    }
    // Reads the load id field from the load data the device holds; the no-EMV row expects nothing
    // there.
    const auto carried = KD_load_get_emvfield(KD_dev_get_ld(txn.device), "", KD_EMVFIELD_LOAD_ID, false);
    if (row.carried == server_s) {
      // The server's id must have been asked for first, be non-empty and differ from LD-KNOWN, so
      // an id held for another user is not reused.
      EXPECT_EQ(row.asked.front(), "loadid");
      EXPECT_EQ(carried, load_id(serial));
      EXPECT_FALSE(load_id(serial).empty());
      EXPECT_NE(load_id(serial), "LD-KNOWN");
    } else {
      EXPECT_EQ(carried, row.carried);
    }
    terminals().end_record(txn);
  }
}

// The whole round for a new terminal: the first sale loads it with the server's load id and
// reboots it; the next one finds it current and asks nobody anything about loading.
TEST_F(DeviceLoadTest, ANewTerminalThatAsksForARebootIsLoadedOnce) {
  link().set_rules(rules_with());
  termloads();
  kd_script::Terminal& term = loading_terminal(emv, "N1");
  Answer open;
  open.needs_reboot = true;
  term.script(Op::open, std::move(open));
  // The first sale verifies and finds EMV and keys due because of the reboot request; the
  // device-load machine is then run on the same transaction.
  v_txn_t& first = terminals().verify(term, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
  ASSERT_EQ(machines().end_of(first), V_SM_DONE) << first.reply.get_or("verbiage");
  EXPECT_EQ(terminals().run(first, v_create_state_machine_device_load()), V_SM_DONE) << first.reply.get_or("verbiage");
  // Exactly one load and one reboot.
  EXPECT_EQ(term.count(Op::load), 1u);
  EXPECT_EQ(term.count(Op::reboot), 1u);
  terminals().end_record(first);
  EXPECT_EQ(termloads(), (Names{"loadid", "capks", "aidlist", "cardparams", "termparams"}));
  EXPECT_EQ(ini("termload/N1"), "LD-FIXED");
  EXPECT_EQ(load_of("N1").user, clerk);

  // The second sale has nothing due, sends no termload request, and asks for no further LOAs, load
  // or reboot.
  EXPECT_EQ(needed_for_sale(term), 0u);
  EXPECT_TRUE(termloads().empty());
  EXPECT_EQ(term.count(Op::loas), 1u);
  EXPECT_EQ(term.count(Op::load), 1u);
  EXPECT_EQ(term.count(Op::reboot), 1u);
}

TEST_F(DeviceLoadTest, FailedStepsForgetTheLoad) {
  const struct {
    const char* name;
    const char* ini;  // the INI's load id before: the server's makes only the keys due
    const char* rules;
    Op op;
    std::optional<Answer> answer;
    const char* expected;
  } rows[] = {
      {"EMV load refused", "LD-OLD", "", Op::load, Answer::refused(KD_RESULT_DEVICE_ERROR),
       "DEVICE_NOT_LOADED: device load: failed to load, DEVICE_ERROR"},
      {"EMV load timed out", "LD-OLD", "", Op::load, Answer::done(KD_RESULT_TIMEOUT, {{"error", "slow"}}), "TIMEOUT: slow"},
      {"EMV load canceled", "LD-OLD", "", Op::load, Answer::done(KD_RESULT_CANCEL), "CANCELED: Canceled"},
      {"EMV load failed", "LD-OLD", "", Op::load, Answer::done(KD_RESULT_DEVICE_ERROR), "DEVICE_NOT_LOADED: Failure"},
      {"no MAC keys from the server", "LD-FIXED",
       R"(, {"match": {"action": "termload", "termload": "interackeys"}, "reply": {"code": "AUTH"}})", Op::load,
       std::nullopt, "DEVICE_NOT_LOADED: device load: failed to retrieve master session keys"},
      {"MAC keys declined", "LD-FIXED",
       R"(, {"match": {"action": "termload", "termload": "interackeys"}, "reply": {"code": "DENY", "tpk": "AA", "tak": "BB"}})",
       Op::load, std::nullopt, "DEVICE_NOT_LOADED: device load: failed to retrieve master session keys"},
      {"MAC key load refused", "LD-FIXED", "", Op::load_ms_keys, Answer::refused(KD_RESULT_DEVICE_ERROR),
       "DEVICE_ERROR: Loading MAC keys failed"},
      {"MAC key load failed", "LD-FIXED", "", Op::load_ms_keys, Answer::done(KD_RESULT_MACFAILURE, {{"error", "bad key"}}),
       "DEVICE_NOT_LOADED: bad key"},
      {"no E2E keys from the server", "LD-FIXED",
       R"(, {"match": {"action": "termload", "termload": "e2ekeys"}, "reply": {"code": "AUTH"}})", Op::load, std::nullopt,
       "DEVICE_NOT_LOADED: device load: failed to retrieve e2e keys"},
      {"E2E load refused", "LD-FIXED", "", Op::e2e_load, Answer::refused(KD_RESULT_DEVICE_ERROR),
       "DEVICE_NOT_LOADED: device load: failed to load e2e keys, DEVICE_ERROR"},
  };
  // Rows with LD-OLD make the EMV load due, so it is the step that fails. Rows with LD-FIXED match
  // the fixed rule's id, so only the keys are due, and Op::load with no answer scripts nothing.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The extra rules begin with a comma, as rules_with requires.
    link().set_rules(rules_with(row.rules));
    const std::string serial = "F" + std::to_string(++n);
    kd_script::Terminal& term = loading_terminal(all_loads, serial);
    // Only rows with an answer script their op; the other rows fail through the server rules.
    if (row.answer) term.script(row.op, *row.answer);
    ASSERT_TRUE(v_settings_write_value("termload/" + serial, row.ini));
    // An old load id and old MS keys are seeded so the test can see the failure remove them.
    device_registry->loads().ms_key_storage_set(serial, "OLDPIN", "OLDMAC");
    EXPECT_EQ(ask(term, {{"v_action", "deviceload"}}), row.expected);
    // After every failure the INI load id, the MAC load time and the stored MS keys are all
    // cleared.
    EXPECT_EQ(ini("termload/" + serial), std::nullopt);
    EXPECT_EQ(load_of(serial).mac_loaded, 0);
    EXPECT_FALSE(device_registry->loads().ms_key_storage_get(serial).has_value());
  }

  // The reboot after a load, refused.
  link().set_rules(rules_with());
  // A forced load whose load asks for a reboot and whose reboot is refused: the outcome reports
  // the device as not loaded.
  kd_script::Terminal& term = loading_terminal(emv, "R1");
  Answer load = Answer::done(KD_RESULT_SUCCESS);
  load.needs_reboot = true;
  term.script(Op::load, std::move(load));
  term.script(Op::reboot, Answer::refused(KD_RESULT_DEVICE_ERROR));
  EXPECT_EQ(ask(term, {{"v_action", "deviceload"}, {"v_forceload", "yes"}}),
            "DEVICE_NOT_LOADED: device load: failed to reboot device, DEVICE_ERROR");
}

// Inside a sale the load leaves the result to the payment server; guionly skips it.
TEST_F(DeviceLoadTest, ASalesLoadNeverAnswersSuccess) {
  kd_script::Terminal& term = loading_terminal(emv, "S1");
  // A fresh terminal's sale has the EMV load due.
  v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
  ASSERT_EQ(txn.load_needed, V_DEVICE_LOAD_EMV);
  // The result before the load; the load must leave it unchanged.
  const v_errcode_t before = txn.result;
  // Clears the terminal's op record, so ops() lists only the ops of the load machine.
  term.clear_record();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_device_load()), V_SM_DONE);
  EXPECT_EQ(term.ops(), (Names{"load"}));
  // The result is unchanged and is not SUCCESS, and the reply gets neither v_errorcode nor code;
  // the INI still gets the server's load id.
  EXPECT_EQ(txn.result, before);
  EXPECT_NE(txn.result, v_errcode_t::SUCCESS);
  EXPECT_FALSE(txn.reply.contains("v_errorcode"));
  EXPECT_FALSE(txn.reply.contains("code"));
  EXPECT_EQ(ini("termload/S1"), load_id("S1"));

  // With GUIONLY the load is skipped. load_needed is set again so something is due, and still the
  // terminal sees no op.
  txn.flags |= V_FLAG_GUIONLY;
  txn.load_needed = V_DEVICE_LOAD_EMV;
  term.clear_record();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_device_load()), V_SM_DONE);
  EXPECT_TRUE(term.ops().empty());
  terminals().end_record(txn);
}

TEST_F(DeviceLoadTest, MacKeysAfterATransaction) {
  link().set_rules(merchant_rules);
  const struct {
    const char* name;
    std::optional<Answer> answer;
    int end;
    const char* verbiage;
    const char* reversal_reason;
  } rows[] = {
      {"loaded", std::nullopt, V_SM_DONE, "", ""},
      {"refused", Answer::refused(KD_RESULT_NOTOPEN), V_SM_ERROR, "Loading MAC keys failed", "DEVICEFAILURE"},
      {"timed out", Answer::done(KD_RESULT_TIMEOUT), V_SM_ERROR, "Timeout", ""},
      {"failed", Answer::done(KD_RESULT_DEVICE_ERROR, {{"error", "bad keys"}}), V_SM_ERROR, "bad keys", ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string serial = "M" + std::to_string(++n);
    kd_script::Terminal& term = loading_terminal(KD_CAPS_MAC, serial);
    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    // Stamped now so that a reset to zero by the key load can be seen.
    load_of(serial).mac_loaded = loop.now();
    // The server's keys for this transaction; the mini load passes them as TPK,TAK followed by an
    // empty data key.
    txn.srv_tpk = "TPK1";
    txn.srv_tak = "TAK1";
    if (row.answer) term.script(Op::load_ms_keys, *row.answer);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_loadkeys_mini()), row.end);
    EXPECT_EQ(term.last_args(Op::load_ms_keys), "TPK1,TAK1,");
    EXPECT_EQ(txn.reply.get_or("verbiage"), row.verbiage);
    EXPECT_EQ(txn.reversal_reason, row.reversal_reason);
    // A failed load is forgotten; a refused start leaves it.
    EXPECT_EQ(load_of(serial).mac_loaded == 0, row.end == V_SM_ERROR && !*row.reversal_reason);
    terminals().end_record(txn);
  }
}

}  // namespace

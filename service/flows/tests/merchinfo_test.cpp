// The merchant-information cache, its machine against the fake payment server, and the helpers
// the request checks use (permissions, industry codes, expiry).
#include "service/flows/merchinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/flows/tests/trevala_fixture.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh merchant-information cache: it is set up after the base fixture and torn
// down before it, the reverse of the order in SetUp.
class MerchinfoTest : public flow_test::TrevalaFlowTest {
protected:
  void SetUp() override {
    TrevalaFlowTest::SetUp();
    v_merchinfo_init();
  }
  void TearDown() override {
    v_merchinfo_deinit();
    TrevalaFlowTest::TearDown();
  }

  // Runs the machine for a request of the test user to its end.
  v_txn_t& run(std::uint32_t action = V_ACTION_TXNREQUEST,
               std::initializer_list<std::pair<std::string_view, std::string_view>> items = {}) {
    // start does the first run; wait_end then turns the manual loop until the record's end is no
    // longer V_SM_WAIT. A record that never ends fails only an EXPECT, so it is returned either
    // way.
    v_txn_t& txn = machines().start(v_create_state_machine_merchinfo(), items, action);
    EXPECT_TRUE(machines().wait_end(txn));
    return txn;
  }

  // The administrative requests the server got since the last call, by what they ask:
  // "getperms", "cardparams", "termparams".
  std::vector<std::string> asked() {
    // Each logged request must be an admin request by the test user. Its name is the merchinfo
    // value when the admin value is merchinfo in any case, and the admin value itself otherwise:
    // admin=getperms gives "getperms", admin=merchinfo with merchinfo=cardparams gives
    // "cardparams".
    std::vector<std::string> names;
    for (const auto& sent : link().logged()) {
      const base::Dict& q = sent.request;
      EXPECT_EQ(q.get_or("action"), "admin");
      EXPECT_EQ(q.get_or("username"), user);
      names.emplace_back(base::iequals(q.get_or("admin"), "merchinfo") ? q.get_or("merchinfo") : q.get_or("admin"));
    }
    // Moving log_base_ to the server's request count is what keeps these requests out of the next
    // call's list.
    log_base_ = server_->requests().size();
    return names;
  }

  // The descriptions of the states the machine entered (its own, not the send machines').
  std::vector<std::string> entered_states(v_txn_t& txn) {
    // Only entries at depth 0 are kept. The record must come from prepare, not start, because its
    // first run happens here with the trace already set.
    std::vector<std::string> seen;
    txn.machine->set_trace([&seen](v_txn_t*, const base::StateTraceEvent& e) {
      if (e.kind == base::StateTraceKind::entered && e.depth == 0) seen.emplace_back(e.description);
    });
    flow_test::run_machine(txn);
    EXPECT_TRUE(machines().wait_end(txn));
    return seen;
  }

  // The three requests in the order a run against an empty cache sends them.
  const std::vector<std::string> all_three{"getperms", "cardparams", "termparams"};
};

// A caseless dict with each name set to "1", the shape in which the permission and card type sets
// are compared.
base::Dict perms(std::initializer_list<std::string_view> names) {
  base::Dict d(true);
  for (std::string_view n : names) d.set(n, "1");
  return d;
}

// ---- The machine with the server's default answers -------------------------------------------

TEST_F(MerchinfoTest, FirstRequestAsksThreeTimesAndLaterOnesUseTheCache) {
  // prepare leaves the first run to entered_states, so the very first state is traced too.
  v_txn_t& first = machines().prepare(v_create_state_machine_merchinfo());
  EXPECT_EQ(entered_states(first),
            (std::vector<std::string>{"Requesting merchant information", "Requesting user permissions",
                                      "Sending request to Trevala", "Processing user permissions",
                                      "Requesting card parameters", "Sending request to Trevala",
                                      "Processing card parameters", "Requesting terminal parameters",
                                      "Sending request to Trevala", "Processing terminal parameters",
                                      "Duplicating merchant information"}));
  EXPECT_EQ(machines().end_of(first), V_SM_DONE);
  EXPECT_EQ(asked(), all_three);
  // srv_req is left empty once the machine is done.
  EXPECT_TRUE(first.srv_req.empty());

  ASSERT_TRUE(first.merchinfo);
  const v_merchinfo_t& m = *first.merchinfo;
  EXPECT_TRUE(m.perms_loaded && m.cardparams_loaded && m.termparams_loaded);
  // The cache entry is stamped with the clock at its creation, which is the fixture's start_time.
  EXPECT_EQ(m.created, start_time);
  // The default permissions include termload, emvcomplete and interacmac besides the basic ones.
  for (std::string_view p : {"sale", "void", "reversal", "termload", "emvcomplete", "interacmac", "admin", "cardtype"}) {
    EXPECT_TRUE(m.trantypes.contains(p)) << p;
  }
  EXPECT_EQ(m.admintypes, perms({"getperms", "merchinfo", "imageadd", "settle", "batchtotals"}));
  EXPECT_EQ(m.cardtypes, perms({"visa", "mc", "amex", "disc"}));
  // The last four digits of each auth_merchid; the defaults come from the first card type.
  EXPECT_EQ(m.merchids, base::Dict({{"visa", "6789"}, {"mc", "6780"}, {"amex", "6781"}, {"disc", "6782"}}, true));
  EXPECT_EQ(m.default_merchid, "6789");
  EXPECT_EQ(m.processors, base::Dict({{"visa", "FDMS"}, {"mc", "FDMS"}, {"amex", "AMEX"}, {"disc", "FDMS"}}, true));
  EXPECT_EQ(m.default_processor, "FDMS");
  EXPECT_EQ(m.industry, V_MERCH_INDUSTRY_RETAIL);
  EXPECT_EQ(m.cardclasses, V_CARDCLASS_CREDIT);
  // A contact entry in the emv column gives the EMV flag, and a contactless one gives it together
  // with the contactless flag.
  EXPECT_EQ(m.merchant_flags, V_MERCH_FLAG_EMV | V_MERCH_FLAG_CONTACTLESS);
  EXPECT_TRUE(m.emv_contact);
  EXPECT_TRUE(m.emv_contactless);
  ASSERT_EQ(m.emv_by_cardtype.size(), 3u);  // disc has no EMV
  EXPECT_EQ(m.emv_by_cardtype.at("visa"), base::Dict({{"contact", "1"}, {"contactless", "1"}}, true));
  EXPECT_EQ(m.emv_by_cardtype.at("amex"), base::Dict({{"contact", "1"}}, true));
  EXPECT_EQ(m.receipt, base::Dict({{"merch_name", "Fake Trevala Merchant"},
                                   {"merch_addr1", "1 Test Street"},
                                   {"merch_addr2", "Suite 2"},
                                   {"merch_addr3", "Testville"},
                                   {"merch_phone", "555-0100"},
                                   {"merch_email", "merchant@example.com"},
                                   {"merch_url", "https://example.com"}},
                                  true));
  // The default terminal parameters answer leaves the e2ekeys flag off.
  EXPECT_FALSE(m.e2ekeys);

  // The same user, spelt otherwise, an hour later: no request, only the loaded parts' states.
  // (The server would refuse "U1", so an answer from it would show.)
  machines().advance(3600s);
  // Cache names ignore case, so "U1" finds the entry filled for u1, and only the states that check
  // each loaded part are entered.
  v_txn_t& second = machines().prepare(v_create_state_machine_merchinfo(), {{"username", "U1"}});
  EXPECT_EQ(entered_states(second),
            (std::vector<std::string>{"Requesting merchant information", "Requesting user permissions",
                                      "Requesting card parameters", "Requesting terminal parameters",
                                      "Duplicating merchant information"}));
  EXPECT_EQ(machines().end_of(second), V_SM_DONE);
  EXPECT_TRUE(asked().empty());
  ASSERT_TRUE(second.merchinfo);
  // A copy is stamped with the time it was made, start_time + 3600, while the cached entry keeps
  // start_time.
  EXPECT_EQ(second.merchinfo->created, start_time + 3600);
  EXPECT_EQ(second.merchinfo->merchids, m.merchids);
  EXPECT_EQ(second.merchinfo->receipt, m.receipt);

  // A record's copy never changes: a change to the cached record reaches only the copies of
  // records that come after it, also within the same second.
  v_merchinfo_t& cached = v_get_merchinfo("u1", loop.now());
  // v_get_merchinfo hands out the cached entry itself, so the changes below alter the cache and
  // not a copy.
  EXPECT_EQ(cached.created, start_time);
  cached.trantypes.remove("sale");
  cached.receipt.clear();
  // Copies made before the change keep sale and all seven receipt lines.
  EXPECT_TRUE(first.merchinfo->trantypes.contains("sale"));
  EXPECT_TRUE(second.merchinfo->trantypes.contains("sale"));
  EXPECT_EQ(second.merchinfo->receipt.size(), 7u);
  // No clock move: the third record, in the same second as the change, copies the changed entry.
  v_txn_t& third = run();
  EXPECT_EQ(machines().end_of(third), V_SM_DONE);
  EXPECT_TRUE(asked().empty());
  ASSERT_TRUE(third.merchinfo);
  EXPECT_FALSE(third.merchinfo->trantypes.contains("sale"));
  EXPECT_TRUE(third.merchinfo->receipt.empty());
  EXPECT_EQ(third.merchinfo->created, start_time + 3600);
}

// Each case starts with an empty cache and runs its steps in order, moving the clock by `advance`
// before each run. In "a day" the entry is 86400 s old at the second step and still used; one
// second later it is refreshed. A device load refreshes it again unless safd_comm is set.
TEST_F(MerchinfoTest, ExpiryAndForcedRefresh) {
  struct Step {
    std::chrono::seconds advance;
    std::uint32_t action;
    std::size_t requests;
  };
  struct Case {
    std::string_view name;
    std::string ini_lines;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a day",
       "",
       {{0s, V_ACTION_TXNREQUEST, 3},
        {86400s, V_ACTION_TXNSTART, 0},
        {1s, V_ACTION_TXNREQUEST, 3},  // more than a day old
        {10s, V_ACTION_TXNREQUEST, 0},
        {0s, V_ACTION_DEVICELOAD, 3},  // a device load always asks again
        {0s, V_ACTION_TXNREQUEST, 0}}},
      {"safd_comm never expires",
       "safd_comm=true\n",
       {{0s, V_ACTION_TXNREQUEST, 3}, {172800s, V_ACTION_TXNREQUEST, 0}, {0s, V_ACTION_DEVICELOAD, 0}}},
      {"safd_comm false", "safd_comm=no\n", {{0s, V_ACTION_TXNREQUEST, 3}, {86401s, V_ACTION_TXNREQUEST, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Reconfigures the link to the same server with the case's ini lines, which is where safd_comm
    // is read from.
    link().use(*server_, c.ini_lines);
    // The clock keeps running across cases, so the cache is emptied to make each case's first step
    // ask all three.
    v_merchinfo_clear_cache();
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(++n);
      machines().advance(s.advance);
      v_txn_t& txn = run(s.action);
      EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
      // `requests` counts the admin requests this run sent: 3 for a full fetch, 0 when the cache
      // served it.
      EXPECT_EQ(asked().size(), s.requests);
      ASSERT_TRUE(txn.merchinfo);
      // Every run, cached or not, carries the default merchant id.
      EXPECT_EQ(txn.merchinfo->default_merchid, "6789");
    }
  }
}

// ---- Failures ----------------------------------------------------------------------------------

TEST_F(MerchinfoTest, FailuresLeaveTheCacheAsFarAsItGot) {
  // Each case makes one request fail, then checks that a run with default answers asks again only
  // from the failed request on.
  struct Case {
    std::string_view name;
    std::string rule;  // one rule, JSON
    std::string verbiage;  // "getperms failed: *" matches any text after the prefix
    // The requests the failing run sends; the failed one is always last.
    std::vector<std::string> asked;
  };
  // getperms is matched by its admin value, the other two by their merchinfo value.
  const std::string getperms = R"("match": {"action": "admin", "admin": "getperms"})";
  const std::string cardparams = R"("match": {"action": "admin", "merchinfo": "cardparams"})";
  const std::string termparams = R"("match": {"action": "admin", "merchinfo": "termparams"})";
  const std::vector<std::string> one{"getperms"};
  const std::vector<std::string> two{"getperms", "cardparams"};
  const Case cases[] = {
      {"getperms refused", getperms + R"(, "reply": {"code": "DENY", "verbiage": "Not allowed"})",
       "getperms failed: Not allowed", one},
      {"getperms refused without a text", getperms + R"(, "reply": {"code": "DENY"})",
       "getperms failed: Connection error", one},
      {"getperms connection dropped", getperms + R"(, "drop": true)", "getperms failed: *", one},
      {"getperms key/value", getperms + R"(, "reply": {"code": "AUTH", "verbiage": "Try later"})",
       "getparams failure: Try later", one},
      {"getperms key/value without a text", getperms + R"(, "reply": {"code": "AUTH"})",
       "Did not get getparams CSV data", one},
      {"getperms bad CSV", getperms + R"(, "raw": "obscure,trantypes\r\n\"1,sale\r\n")", "Invalid getperms response",
       one},
      {"getperms header only", getperms + R"(, "rows": [["obscure", "trantypes"]])", "Invalid getperms response", one},
      {"getperms obscure empty", getperms + R"(, "rows": [["username", "obscure", "trantypes"], ["u1", "", "sale"]])",
       "Only subusers with the obscure sensitive data flag set are allowed", one},
      {"getperms without obscure column", getperms + R"(, "rows": [["username", "trantypes"], ["u1", "sale"]])",
       "Only subusers with the obscure sensitive data flag set are allowed", one},
      {"cardparams refused", cardparams + R"(, "reply": {"code": "DENY", "verbiage": "No account"})",
       "cardparams failed: No account", two},
      {"cardparams key/value", cardparams + R"(, "reply": {"code": "SUCCESS", "verbiage": "Busy"})",
       "cardparams failure: Busy", two},
      {"cardparams key/value without a text", cardparams + R"(, "reply": {"code": "AUTH"})",
       "Did not get cardparams CSV data", two},
      {"cardparams header only", cardparams + R"(, "rows": [["cardtype", "auth_merchid"]])",
       "Invalid cardparams response", two},
      {"cardparams bad CSV", cardparams + R"(, "raw": "cardtype,emv\r\nvisa,\"CONTACT\r\n")",
       "Invalid cardparams response", two},
      {"termparams refused", termparams + R"(, "reply": {"code": "DENY", "verbiage": "Nope"})",
       "termparams failed: Nope", all_three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    v_merchinfo_clear_cache();
    // One rule only; every other request gets the server's default answer.
    link().set_rules(R"({"rules": [{)" + c.rule + "}]}");
    v_txn_t& failed = run();
    EXPECT_EQ(machines().end_of(failed), V_SM_ERROR);
    EXPECT_EQ(failed.result, v_errcode_t::TREVALA_ERROR);
    const std::string_view verbiage = failed.reply.get_or("verbiage");
    // A trailing * asks for the prefix followed by some text; a dropped connection must not yield
    // the text used for a refusal without verbiage.
    if (c.verbiage.ends_with("*")) {
      const std::string_view prefix = std::string_view(c.verbiage).substr(0, c.verbiage.size() - 1);
      EXPECT_TRUE(verbiage.starts_with(prefix) && verbiage.size() > prefix.size()) << verbiage;
      EXPECT_NE(verbiage, "getperms failed: Connection error");
    } else {
      EXPECT_EQ(verbiage, c.verbiage);
    }
    // A failed run gets no copy of the merchant information.
    EXPECT_FALSE(failed.merchinfo);
    EXPECT_EQ(asked(), c.asked);

    // What was loaded before the failure is not asked for again.
    link().set_rules(R"({"rules": []})");
    v_txn_t& next = run();
    EXPECT_EQ(machines().end_of(next), V_SM_DONE) << next.reply.get_or("verbiage");
    // The next run starts at the failed request: for "cardparams refused" asked has two names, so
    // rest begins at index 1 and holds cardparams and termparams; a getperms failure gives all
    // three.
    std::vector<std::string> rest(all_three.begin() + static_cast<std::ptrdiff_t>(c.asked.size() - 1),
                                  all_three.end());
    EXPECT_EQ(asked(), rest);
    ASSERT_TRUE(next.merchinfo);
    EXPECT_EQ(next.merchinfo->default_merchid, "6789");
  }
}

TEST_F(MerchinfoTest, UnansweredRequestTimesOut) {
  // The termparams request gets no answer at all, so only the record's own timer can end it.
  link().set_rules(R"({"rules": [{"match": {"action": "admin", "merchinfo": "termparams"}, "no_answer": true}]})");
  v_txn_t& txn = machines().start(v_create_state_machine_merchinfo());
  // Waits until all three requests are logged, so the termparams request is already out when the
  // clock moves.
  ASSERT_TRUE(link().wait_logged(3));
  machines().advance(25s);  // an admin request's local timer, 5 s (25 s while still connecting)
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
  EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "termparams failed: Transaction timeout");
  // The parts loaded before the timeout stay marked loaded; only termparams does not.
  const v_merchinfo_t& cached = v_get_merchinfo("u1", loop.now());
  EXPECT_TRUE(cached.perms_loaded && cached.cardparams_loaded);
  EXPECT_FALSE(cached.termparams_loaded);
}

TEST_F(MerchinfoTest, RecordWithoutUsernameGetsNoCopy) {
  // The entry for an empty name is marked fully loaded, so the machine sends no request and
  // reaches duplication, which refuses a record without a username.
  v_merchinfo_t& anonymous = v_get_merchinfo("", loop.now());
  anonymous.perms_loaded = anonymous.cardparams_loaded = anonymous.termparams_loaded = true;
  // The empty username overrides the test user's name that prepare fills in.
  v_txn_t& txn = run(V_ACTION_TXNREQUEST, {{"username", ""}});
  EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
  EXPECT_EQ(txn.result, v_errcode_t::INTERNAL_ERROR);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Could not duplicate merchinfo");
  EXPECT_FALSE(txn.merchinfo);
  EXPECT_TRUE(asked().empty());
}

// ---- What the answers become -------------------------------------------------------------------

TEST_F(MerchinfoTest, PermissionsAreWidened) {
  // Each case puts one trantypes value in the getperms answer. Related permissions are added:
  // return brings reload, credit and merchreturn; sale and redemption bring each other; issue and
  // activate bring each other; reload brings the return group. Empty items are dropped and case is
  // folded.
  struct Case {
    std::string trantypes;
    base::Dict expected;
  };
  const Case cases[] = {
      {"return", perms({"return", "reload", "credit", "merchreturn"})},
      {"MerchReturn|void", perms({"return", "reload", "credit", "merchreturn", "void"})},
      {"sale", perms({"sale", "redemption"})},
      {"redemption|cardtype", perms({"sale", "redemption", "cardtype"})},
      {"issue", perms({"activate", "issue"})},
      {"activate|reload", perms({"activate", "issue", "return", "reload", "credit", "merchreturn"})},
      {"void||reversal|", perms({"void", "reversal"})},
      {"", perms({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trantypes);
    v_merchinfo_clear_cache();
    link().set_rules(R"({"rules": [{"match": {"action": "admin", "admin": "getperms"},
                 "rows": [["obscure", "trantypes", "admintypes"], ["1", ")" +
                     c.trantypes + R"(", "getperms|imageadd"]]}]})");
    v_txn_t& txn = run();
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    EXPECT_EQ(txn.merchinfo->trantypes, c.expected);
    // admintypes are taken as given, without any widening.
    EXPECT_EQ(txn.merchinfo->admintypes, perms({"getperms", "imageadd"}));
    // Called only to check the requests and move the log base before the next case.
    asked();
  }
}

// Each case replaces the cardparams rows and checks the card classes, merchant flags and industry
// they produce.
TEST_F(MerchinfoTest, CardParameters) {
  struct Case {
    std::string_view name;
    std::string rows;  // JSON rows after the header cardtype, auth_merchid, auth_proc, indcode, emv
    v_cardclass_t cardclasses;
    std::uint32_t flags;
    std::uint32_t industry;
  };
  // visadebit gives debit, interac adds its class and the Interac flag, EBT gives both EBT classes
  // and names match in any case. A row with an empty card type is ignored whole, its CONTACT and r
  // included. The industry is the first known code: xx is skipped and AF wins over the later r.
  const Case cases[] = {
      {"debit and interac", R"(["visadebit", "", "", "", ""], ["interac", "", "", "", ""])",
       V_CARDCLASS_DEBIT | V_CARDCLASS_INTERAC, V_MERCH_FLAG_INTERAC, 0},
      {"card types any case", R"(["EBT", "", "", "", ""], ["Gift", "", "", "", ""], ["MCDEBIT", "", "", "", ""])",
       V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB | V_CARDCLASS_GIFT | V_CARDCLASS_DEBIT, 0, 0},
      {"other debit", R"(["otherdebit", "", "", "", ""])", V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, 0, 0},
      {"no card type at all", R"(["", "123", "P", "r", "CONTACT"])", V_CARDCLASS_CREDIT, 0, 0},
      {"contact only", R"(["amex", "", "", "", "CONTACT|MAGSTRIPE"])", V_CARDCLASS_CREDIT, V_MERCH_FLAG_EMV, 0},
      {"contactless", R"(["visa", "", "", "", "contactless"])", V_CARDCLASS_CREDIT,
       V_MERCH_FLAG_EMV | V_MERCH_FLAG_CONTACTLESS, 0},
      {"first known industry", R"(["visa", "", "", "xx", ""], ["mc", "", "", "AF", ""], ["amex", "", "", "r", ""])",
       V_CARDCLASS_CREDIT, 0, V_MERCH_INDUSTRY_AUTOFUEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    v_merchinfo_clear_cache();
    link().set_rules(R"({"rules": [{"match": {"action": "admin", "merchinfo": "cardparams"},
                 "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"], )" +
                     c.rows + "]}]}");
    v_txn_t& txn = run();
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    EXPECT_EQ(txn.merchinfo->cardclasses, c.cardclasses);
    EXPECT_EQ(txn.merchinfo->merchant_flags, c.flags);
    EXPECT_EQ(txn.merchinfo->industry, c.industry);
    // Called only to check the requests and move the log base before the next case.
    asked();
  }
}

// The first row has no card type and is skipped whole. Merchant ids keep their last four
// characters: 223456780 becomes 6780, 55551234 becomes 1234, and 12 stays 12.
TEST_F(MerchinfoTest, MerchantIdsProcessorsAndEmvByCardType) {
  link().set_rules(R"({"rules": [{"match": {"action": "admin", "merchinfo": "cardparams"},
               "rows": [["cardtype", "auth_merchid", "auth_proc", "emv"],
                        ["", "999999999", "SKIPPED", "CONTACT"],
                        ["visadebit", "", "", ""],
                        ["Interac", "12", "ACME", "CONTACTLESS"],
                        ["mc", "223456780", "", "CONTACT|CONTACTLESS"],
                        ["amex", "55551234", "AMEX", ""]]}]})");
  v_txn_t& txn = run();
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  const v_merchinfo_t& m = *txn.merchinfo;
  EXPECT_EQ(m.cardtypes, perms({"visadebit", "interac", "mc", "amex"}));
  EXPECT_EQ(m.merchids, base::Dict({{"Interac", "12"}, {"mc", "6780"}, {"amex", "1234"}}, true));
  EXPECT_EQ(m.default_merchid, "12");  // the first card type that has one
  EXPECT_EQ(m.processors, base::Dict({{"Interac", "ACME"}, {"amex", "AMEX"}}, true));
  // The default processor is likewise the first card type that has one, Interac.
  EXPECT_EQ(m.default_processor, "ACME");
  // Only rows with an emv value get an entry.
  ASSERT_EQ(m.emv_by_cardtype.size(), 2u);
  EXPECT_EQ(m.emv_by_cardtype.at("Interac"), base::Dict({{"contactless", "1"}}, true));
  EXPECT_EQ(m.emv_by_cardtype.at("mc"), base::Dict({{"contact", "1"}, {"contactless", "1"}}, true));
  // The Interac flag comes from the card type; EMV and contactless come from the emv column.
  EXPECT_EQ(m.merchant_flags, V_MERCH_FLAG_EMV | V_MERCH_FLAG_INTERAC | V_MERCH_FLAG_CONTACTLESS);
}

TEST_F(MerchinfoTest, TerminalParameters) {
  struct Case {
    std::string_view name;
    std::string reply;  // JSON object
    base::Dict receipt;
    bool e2ekeys;
  };
  const Case cases[] = {
      {"address lines under an empty first line are dropped",
       R"({"code": "AUTH", "merch_name": "Shop", "merch_addr1": "", "merch_addr2": "A2", "merch_addr3": "A3",
           "merch_url": "u", "other": "x", "e2ekeys": "yes"})",
       base::Dict({{"merch_name", "Shop"}, {"merch_addr1", ""}, {"merch_url", "u"}}, true), true},
      {"no first line", R"({"code": "AUTH", "merch_addr2": "A2", "merch_phone": "1"})",
       base::Dict({{"merch_phone", "1"}}, true), false},
      {"all lines", R"({"code": "AUTH", "merch_addr1": "A1", "merch_addr2": "A2", "merch_addr3": "A3", "e2ekeys": "0"})",
       base::Dict({{"merch_addr1", "A1"}, {"merch_addr2", "A2"}, {"merch_addr3", "A3"}}, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    v_merchinfo_clear_cache();
    // The reply object is used whole as the termparams answer.
    link().set_rules(R"({"rules": [{"match": {"action": "admin", "merchinfo": "termparams"}, "reply": )" + c.reply + "}]}");
    v_txn_t& txn = run();
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    EXPECT_EQ(txn.merchinfo->receipt, c.receipt);
    EXPECT_EQ(txn.merchinfo->e2ekeys, c.e2ekeys);
    asked();
  }
}

// ---- Helpers without the server -----------------------------------------------------------------

TEST_F(MerchinfoTest, CacheNamesIgnoreCase) {
  // Names are looked up without case: both spellings get the same entry, and its creation time
  // stays that of the first call.
  v_merchinfo_t& a = v_get_merchinfo("Joe:Till1", 100);
  EXPECT_EQ(a.created, 100);
  a.default_merchid = "1234";
  v_merchinfo_t& b = v_get_merchinfo("joe:TILL1", 200);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.created, 100);
  EXPECT_NE(&v_get_merchinfo("joe:till2", 200), &a);

  // After clearing, the same name gets a new, empty entry stamped with the new time.
  v_merchinfo_clear_cache();
  v_merchinfo_t& fresh = v_get_merchinfo("JOE:till1", 300);
  EXPECT_EQ(fresh.created, 300);
  EXPECT_TRUE(fresh.default_merchid.empty());

  // Without a cache (before start-up or after shutdown) a flow still gets a record.
  v_merchinfo_deinit();
  v_merchinfo_deinit();
  EXPECT_EQ(v_get_merchinfo("joe:till1", 400).created, 400);
}

// Each case checks a fully loaded entry created at 1000 against now = 1000 + age. An age of
// exactly 86400 keeps it and 86401 empties it; a negative age empties it too; with safd_comm true
// (1 or TRUE) nothing empties it, forced or not. The return value tells whether it was emptied.
TEST_F(MerchinfoTest, CheckExpire) {
  struct Case {
    std::string_view name;
    std::string ini_lines;
    std::int64_t age;  // now - created
    bool force;
    bool emptied;
  };
  const Case cases[] = {
      {"fresh", "", 0, false, false},
      {"a day", "", 86400, false, false},
      {"over a day", "", 86401, false, true},
      {"forced", "", 0, true, true},
      {"created in the future", "", -10, false, true},
      {"safd_comm forced", "safd_comm=1\n", 0, true, false},
      {"safd_comm old", "safd_comm=TRUE\n", 864000, false, false},
      {"safd_comm off", "safd_comm=false\n", 86401, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().use(*server_, c.ini_lines);
    // A record built here rather than taken from the cache, so the case changes nothing shared.
    v_merchinfo_t record;
    record.created = 1000;
    record.perms_loaded = record.cardparams_loaded = record.termparams_loaded = true;
    record.trantypes.set("sale", "1");
    record.industry = V_MERCH_INDUSTRY_HOTEL;
    const std::int64_t now = 1000 + c.age;
    // An emptied entry loses its loaded flags, permissions and industry, and is restamped with
    // now.
    EXPECT_EQ(v_merchinfo_check_expire(record, c.force, now), c.emptied);
    EXPECT_EQ(record.perms_loaded, !c.emptied);
    EXPECT_EQ(record.cardparams_loaded, !c.emptied);
    EXPECT_EQ(record.termparams_loaded, !c.emptied);
    EXPECT_EQ(record.trantypes.empty(), c.emptied);
    EXPECT_EQ(record.industry, c.emptied ? 0u : V_MERCH_INDUSTRY_HOTEL);
    EXPECT_EQ(record.created, c.emptied ? now : 1000);
  }
}

// The first missing permission, in check order, is the error. txnrequest needs admin, cardtype and
// reversal; txnstart admin and cardtype; txnfinish void. For txnrequest a chip reader with an EMV
// or contactless merchant adds termload then emvcomplete; for txnstart a MAC terminal with an
// Interac merchant adds termload then interacmac. A device load needs termload only when such a
// pair holds. Permission names match in any case.
TEST_F(MerchinfoTest, VerifyPermissions) {
  constexpr std::uint32_t emv = KD_CAPS_EMV_CONTACT;
  constexpr std::uint32_t mac = KD_CAPS_MAC;
  const std::string basic = "admin|cardtype|reversal|void";
  struct Case {
    std::uint32_t action;
    std::uint32_t caps;
    std::uint32_t merchant_flags;
    std::string trantypes;
    std::string err;  // empty: allowed
  };
  const Case cases[] = {
      {V_ACTION_TXNREQUEST, 0, 0, basic, ""},
      {V_ACTION_TXNREQUEST, 0, 0, "cardtype|reversal|void", "Missing admin permission"},
      {V_ACTION_TXNREQUEST, 0, 0, "admin|reversal|void", "Missing cardtype permission"},
      {V_ACTION_TXNREQUEST, 0, 0, "admin|cardtype|void", "Missing reversal permission"},
      {V_ACTION_TXNSTART, 0, 0, "admin|cardtype", ""},
      {V_ACTION_TXNFINISH, 0, 0, "reversal", "Missing void permission"},
      {V_ACTION_TXNFINISH, emv, V_MERCH_FLAG_EMV, "reversal|void", ""},
      // EMV merchant on a chip reader.
      {V_ACTION_TXNREQUEST, emv, V_MERCH_FLAG_EMV, basic, "Missing termload permission"},
      {V_ACTION_TXNREQUEST, emv, V_MERCH_FLAG_CONTACTLESS, basic + "|termload", "Missing emvcomplete permission"},
      {V_ACTION_TXNREQUEST, emv, V_MERCH_FLAG_EMV, basic + "|termload|emvcomplete", ""},
      {V_ACTION_TXNREQUEST, KD_CAPS_EMV_CONTACTLESS, V_MERCH_FLAG_EMV, basic, ""},  // no chip reader
      {V_ACTION_TXNREQUEST, emv, 0, basic, ""},
      // Interac merchant on a MAC-capable terminal.
      {V_ACTION_TXNSTART, mac, V_MERCH_FLAG_INTERAC, basic, "Missing termload permission"},
      {V_ACTION_TXNSTART, mac, V_MERCH_FLAG_INTERAC, basic + "|termload", "Missing interacmac permission"},
      {V_ACTION_TXNSTART, mac, V_MERCH_FLAG_INTERAC, basic + "|termload|interacmac", ""},
      {V_ACTION_TXNSTART, mac, V_MERCH_FLAG_EMV, basic, ""},
      // A device load only needs termload, and only with something to load.
      {V_ACTION_DEVICELOAD, emv | mac, V_MERCH_FLAG_EMV, "", "Missing termload permission"},
      {V_ACTION_DEVICELOAD, mac, V_MERCH_FLAG_INTERAC, "TermLoad", ""},
      {V_ACTION_DEVICELOAD, 0, V_MERCH_FLAG_EMV, "", ""},
      {V_ACTION_DEVICEINFO, emv | mac, V_MERCH_FLAG_EMV | V_MERCH_FLAG_INTERAC, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trantypes + " action " + std::to_string(c.action) + " caps " + std::to_string(c.caps) +
                 " flags " + std::to_string(c.merchant_flags));
    // Each case gets a fresh record carrying its caps and its own merchant record.
    v_txn_t& txn = records().make({}, c.action);
    txn.caps = c.caps;
    auto merchant = std::make_shared<v_merchinfo_t>();
    merchant->merchant_flags = c.merchant_flags;
    merchant->trantypes = v_merchinfo_explode_perms(c.trantypes);
    txn.merchinfo = merchant;
    std::string err;
    // The return value says whether the action is allowed, and err stays empty when it is.
    EXPECT_EQ(v_merchinfo_verifyperms(txn, err), c.err.empty());
    EXPECT_EQ(err, c.err);
  }

  // Without merchant information nothing is granted.
  v_txn_t& bare = records().make({}, V_ACTION_TXNREQUEST);
  std::string err;
  EXPECT_FALSE(v_merchinfo_verifyperms(bare, err));
  EXPECT_EQ(err, "Missing admin permission");
}

// Each single known industry bit maps to its code; 0, the unlisted bit 0x2 and a record without
// merchant information give no code. Reading codes ignores case, takes e as well as m for 0x4, and
// gives 0 for empty, unknown or doubled letters.
TEST_F(MerchinfoTest, IndustryCodes) {
  struct Case {
    std::uint32_t industry;
    std::optional<std::string_view> code;
  };
  const Case to_code[] = {
      {0, std::nullopt}, {V_MERCH_INDUSTRY_RETAIL, "r"},       {V_MERCH_INDUSTRY_MOTO, "m"},
      {V_MERCH_INDUSTRY_RESTAURANT, "f"}, {V_MERCH_INDUSTRY_HOTEL, "h"}, {V_MERCH_INDUSTRY_AUTOFUEL, "af"},
      {V_MERCH_INDUSTRY_GROCERY, "g"},    {V_MERCH_INDUSTRY_RESTSERVICE, "rs"}, {0x2, std::nullopt},
  };
  for (const Case& c : to_code) {
    v_txn_t& txn = records().make({});
    auto merchant = std::make_shared<v_merchinfo_t>();
    merchant->industry = c.industry;
    txn.merchinfo = merchant;
    EXPECT_EQ(v_merchinfo_to_code(txn), c.code) << c.industry;
  }
  EXPECT_EQ(v_merchinfo_to_code(records().make({})), std::nullopt);

  const std::pair<std::string_view, std::uint32_t> from_code[] = {
      {"r", 0x1}, {"m", 0x4}, {"e", 0x4}, {"f", 0x8}, {"h", 0x10}, {"AF", 0x20}, {"g", 0x40}, {"Rs", 0x80},
      {"", 0},    {"x", 0},   {"rr", 0},
  };
  for (const auto& [code, bit] : from_code) EXPECT_EQ(v_merchinfo_industry_from_code(code), bit) << code;
}

// Splits on the bar, drops empty items and folds case, so Sale|SALE is one entry; the size check
// makes sure no duplicate survives.
TEST_F(MerchinfoTest, ExplodePerms) {
  const std::pair<std::string_view, base::Dict> cases[] = {
      {"sale|void", perms({"sale", "void"})},
      {"", perms({})},
      {"|a||b|", perms({"a", "b"})},
      {"Sale|SALE", perms({"sale"})},
  };
  for (const auto& [text, expected] : cases) {
    const base::Dict got = v_merchinfo_explode_perms(text);
    EXPECT_EQ(got, expected) << text;
    EXPECT_EQ(got.size(), expected.size()) << text;
    EXPECT_TRUE(got.caseless());
  }
}

// The verbiage is the request name, "failed: " and the response's verbiage, or "Connection error"
// when that is empty or missing; in each case the result is TREVALA_ERROR.
TEST_F(MerchinfoTest, WriteError) {
  struct Case {
    base::Dict response;
    std::string_view request;
    std::string_view verbiage;
  };
  const Case cases[] = {
      {base::Dict({{"verbiage", "Declined"}}, true), "getperms", "getperms failed: Declined"},
      {base::Dict({{"verbiage", ""}}, true), "cardparams", "cardparams failed: Connection error"},
      {base::Dict(true), "termparams", "termparams failed: Connection error"},
  };
  for (const Case& c : cases) {
    v_txn_t& txn = records().make({});
    txn.srv_resp = c.response;
    v_merchinfo_write_error(txn, c.request);
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    EXPECT_EQ(txn.reply.get_or("verbiage"), c.verbiage);
  }
}

}  // namespace

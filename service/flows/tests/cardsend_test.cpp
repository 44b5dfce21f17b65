// The card send against the fake payment server: the request it builds, the answer it reads,
// and the retry classes over repeated answers.
#include "service/flows/cardsend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/flows/tests/trevala_fixture.h"

namespace {

using namespace std::chrono_literals;
using flow_test::run_machine;
using Items = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// ---- Retry classes --------------------------------------------------------------------------------

TEST(RetryClass, TableOverThePreviousClassTheCodeAndTheCard) {
  // Each row feeds v_cardsend_retry_class the class left by the previous attempt, the server's
  // phard code and three card flags, and names the class the next attempt should get; codes match
  // in any case, as "retry" and "id_error" show.
  const struct {
    int current;
    const char* phard;
    // These map to .keyed, .interac and .read_secure in the call below.
    bool keyed, interac, secure;
    int expected;
  } rows[] = {
      // a class already past the PIN question never retries again
      {V_RETRY_NO, "RETRY", false, false, false, V_RETRY_NO},
      {V_RETRY_AUTO, "RETRY", false, false, false, V_RETRY_NO},
      {V_RETRY_PIN_LAST, "BAD_PIN", false, false, false, V_RETRY_NO},
      {V_RETRY_RESTART, "BAD_PIN", false, false, true, V_RETRY_NO},
      {V_RETRY_FORCE_INSERT, "REENTER", false, false, false, V_RETRY_NO},
      // keyed, or no code
      {V_RETRY_NONE, "RETRY", true, false, false, V_RETRY_NO},
      {V_RETRY_NONE, "BAD_PIN", true, false, true, V_RETRY_NO},
      {V_RETRY_NONE, "", false, false, false, V_RETRY_NO},
      // after a PIN retry only a PIN code counts
      {V_RETRY_PIN, "RETRY", false, false, false, V_RETRY_NO},
      {V_RETRY_RESTART_PIN, "REENTER", false, false, true, V_RETRY_NO},
      {V_RETRY_PIN, "BAD_PIN", false, false, false, V_RETRY_PIN_LAST},
      {V_RETRY_PIN, "encryption_error", false, false, false, V_RETRY_PIN_LAST},
      {V_RETRY_RESTART_PIN, "BAD_PIN", false, false, true, V_RETRY_RESTART},
      // first answers
      {V_RETRY_NONE, "retry", false, false, false, V_RETRY_AUTO},
      {V_RETRY_NONE, "RETRY_FORCE_INSERT", false, false, false, V_RETRY_FORCE_INSERT},
      {V_RETRY_NONE, "BAD_PIN", false, false, false, V_RETRY_PIN},
      {V_RETRY_NONE, "BAD_PIN", false, true, false, V_RETRY_PIN_LAST},  // INTERAC: one PIN retry
      {V_RETRY_NONE, "BAD_PIN", false, false, true, V_RETRY_RESTART_PIN},
      {V_RETRY_NONE, "ENCRYPTION_ERROR", false, true, true, V_RETRY_RESTART},
      {V_RETRY_NONE, "INSUFFICIENT_FUNDS", false, false, false, V_RETRY_RESTART},
      {V_RETRY_NONE, "id_error", false, false, false, V_RETRY_RESTART},
      {V_RETRY_NONE, "DECLINED", false, false, false, V_RETRY_NO},
  };
  // The streamed text names the failing row, though read_secure is not printed.
  for (const auto& row : rows) {
    // Fields the initializer does not name keep their default values.
    EXPECT_EQ(v_cardsend_retry_class({.current = row.current,
                                      .phard_code = row.phard,
                                      .keyed = row.keyed,
                                      .interac = row.interac,
                                      .read_secure = row.secure}),
              row.expected)
        << row.current << " " << row.phard << " keyed " << row.keyed << " interac " << row.interac;
  }
}

// With only phard_code set, each of these codes alone must lead to a restart.
TEST(RetryClass, EveryStartOverCodeStartsOver) {
  for (std::string_view code :
       {"INVALID_ACCOUNT_TYPE", "DATE_ERROR", "EXCEED_ACTIVITY_LIMIT", "NOREPLY", "ACCTERROR", "CASHBACK_EXCEEDED",
        "CASHBACK_NOAVAIL", "CID_ERROR", "INSUFFICIENT_FUNDS", "REENTER", "INVALID_SERVICE_CODE", "CALL",
        "EXCEED_WITHDRAWAL_LIMIT", "SYSTEM_ERROR", "ACCOUNT_CLOSED", "NOT_ACTIVE", "ID_ERROR"}) {
    // The code string is the only input given, so a failure here points at the code list in the
    // classifier.
    EXPECT_EQ(v_cardsend_retry_class({.phard_code = code}), V_RETRY_RESTART) << code;
  }
}

// ---- Against the fake server ------------------------------------------------------------------------

class CardSendTest : public flow_test::TrevalaFlowTest {
protected:
  // The base setup runs first, then the first connection is made, so sent() later counts only
  // requests from the test itself.
  void SetUp() override {
    TrevalaFlowTest::SetUp();
    connect_first();
  }
  // A record of a swiped credit card for the request, set up by `setup`, with the card send run
  // to its end.
  v_txn_t& send(Items items, const std::function<void(v_txn_t&)>& setup = nullptr) {
    // Every record starts as a swiped credit card; the operator log in AnswerHandling shows this
    // track's account masked as XXXXXXXXXXXX1111.
    v_txn_t& txn = machines().prepare(v_create_state_machine_cardsend(), items);
    txn.cardclass = V_CARDCLASS_CREDIT;
    txn.sensitive->insert("trackdata", ";4111111111111111=30121010000000000?");
    // setup runs after those defaults, so a test can change the card class or replace the track
    // data, as the refusal test does.
    if (setup) setup(txn);
    run_machine(txn);
    // EXPECT rather than ASSERT: the record is returned even if the machine never ended, and the
    // caller's checks then fail.
    EXPECT_TRUE(machines().wait_end(txn));
    return txn;
  }
  // The card-send requests the server saw since the test connected (not the password check).
  std::vector<base::Dict> sent() {
    std::vector<base::Dict> out;
    // Entries come in the order the fake server logged them, which the EBT test relies on when it
    // indexes q[0] to q[2].
    for (const auto& entry : link().logged()) out.push_back(entry.request);
    return out;
  }
};

TEST_F(CardSendTest, RequestCarriesTheTotalTipCashbackAndNoPosOnlyKeys) {
  // amount 10.00 plus tip 1.50 plus cashback 5.00 must go out as amount 16.50, while tax 1.00 and
  // v_foodamount 2.00 are not added; the credit card class makes the food amount count for
  // nothing, so the reply says v_wasfood "no".
  v_txn_t& txn = send({{"action", "sale"}, {"amount", "10.00"}, {"tax", "1.00"}, {"v_device", "IP:1.2.3.4"},
                       {"v_foodamount", "2.00"}},
                      [](v_txn_t& t) {
                        t.tip = "1.50";
                        t.cashback = "5.00";
                      });
  ASSERT_EQ(sent().size(), 1u);
  // sent() rebuilds the vector on each call, so the copy taken here is the single request checked
  // above.
  const base::Dict q = sent().front();
  EXPECT_EQ(q.get_or("action"), "sale");
  EXPECT_EQ(q.get_or("amount"), "16.50");
  // The tip travels separately as examount as well as inside the total.
  EXPECT_EQ(q.get_or("examount"), "1.50");
  EXPECT_EQ(q.get_or("cashbackamount"), "5.00");
  EXPECT_EQ(q.get_or("tax"), "1.00");
  for (const auto& entry : q) {
    // rfind with position 0 tests for a "v_" prefix, so v_device and v_foodamount must be stripped
    // while v_groupid and v_version may pass.
    const bool service_key = entry.key == "v_groupid" || entry.key == "v_version";
    EXPECT_TRUE(service_key || entry.key.rfind("v_", 0) != 0) << entry.key << " reached the server";
  }
  // Rule 1: the approving answer is the only way to SUCCESS.
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(txn.outcome, v_outcome_t::APPROVED);
  EXPECT_EQ(txn.reply.get_or("v_wasfood"), "no");
}

// Each row must be stopped locally with the given text, and none may reach the server.
TEST_F(CardSendTest, RefusedBeforeAnySend) {
  const struct {
    const char* name;
    Items items;
    std::function<void(v_txn_t&)> setup;
    const char* text;
  } rows[] = {
      {"encryptedonly with clear track data", {{"action", "sale"}, {"amount", "1.00"}},
       [](v_txn_t& t) { t.flags |= V_FLAG_ENCRYPTEDONLY; },
       "Encrypted card data requested, but unencrypted output received"},
      {"EBT food sale without a food amount", {{"action", "sale"}, {"amount", "20.00"}},
       [](v_txn_t& t) { t.cardclass = V_CARDCLASS_EBTFS; },
       "Transaction is EBTFS ineligible: v_foodamount missing or $0"},
      {"EBT food sale of 0.00 food", {{"action", "sale"}, {"amount", "20.00"}, {"v_foodamount", "0.00"}},
       [](v_txn_t& t) { t.cardclass = V_CARDCLASS_EBTFS; },
       "Transaction is EBTFS ineligible: v_foodamount missing or $0"},
  };
  // The same fixture is reused for every row, so each record is destroyed before the next is
  // prepared.
  for (const auto& row : rows) {
    v_txn_t& txn = send(row.items, row.setup);
    EXPECT_EQ(machines().end_of(txn), V_SM_ERROR) << row.name;
    EXPECT_EQ(txn.result, v_errcode_t::DEVICE_ERROR) << row.name;
    EXPECT_EQ(txn.reply.get_or("verbiage"), row.text) << row.name;
    v_txn_destroy(&txn);
  }
  // Checked after all three rows: not one request left for the server.
  EXPECT_TRUE(sent().empty());
  // Encrypted data pass.
  v_txn_t& txn = send({{"action", "sale"}, {"amount", "1.00"}}, [](v_txn_t& t) {
    t.flags |= V_FLAG_ENCRYPTEDONLY;
    t.sensitive->remove("trackdata");
    t.sensitive->insert("e_trackdata", "ENC");
  });
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
}

TEST_F(CardSendTest, EbtFoodAndCashBenefits) {
  // The server gives no "authamount", so the food amount is the authorised amount.
  link().set_rules(R"({"rules": [{"match": {"action": ["ebtfssale", "ebtfsreturn", "ebtcbsale"]},
                            "reply": {"code": "AUTH", "ttid": "9"}}]})");
  // Food 12.00 of a 20.00 sale with tax 1.00 and tip 2.00 must go out as amount 12.00, with
  // neither examount nor tax.
  v_txn_t& food = send({{"action", "sale"}, {"amount", "20.00"}, {"v_foodamount", "12.00"}, {"tax", "1.00"}},
                       [](v_txn_t& t) {
                         t.cardclass = V_CARDCLASS_EBTFS;
                         t.tip = "2.00";
                       });
  EXPECT_EQ(food.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(food.reply.get_or("v_wasfood"), "yes");
  // authamount is filled from the food amount since the server's answer carries none.
  EXPECT_EQ(food.reply.get_or("authamount"), "12.00");

  // A return on a food card without v_foodamount is sent as ebtfsreturn with its own 7.00, whereas
  // a sale without one is refused.
  v_txn_t& refund = send({{"action", "return"}, {"amount", "7.00"}}, [](v_txn_t& t) { t.cardclass = V_CARDCLASS_EBTFS; });
  EXPECT_EQ(refund.result, v_errcode_t::SUCCESS);
  // A cash benefit sale becomes ebtcbsale and loses its tax.
  v_txn_t& cash = send({{"action", "sale"}, {"amount", "5.00"}, {"tax", "0.40"}},
                       [](v_txn_t& t) { t.cardclass = V_CARDCLASS_EBTCB; });
  EXPECT_EQ(cash.result, v_errcode_t::SUCCESS);

  const auto q = sent();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].get_or("action"), "ebtfssale");
  EXPECT_EQ(q[0].get_or("amount"), "12.00");
  EXPECT_FALSE(q[0].contains("examount"));
  EXPECT_FALSE(q[0].contains("tax"));
  EXPECT_EQ(q[1].get_or("action"), "ebtfsreturn");
  EXPECT_EQ(q[1].get_or("amount"), "7.00");  // a return without a food amount keeps its amount
  EXPECT_EQ(q[2].get_or("action"), "ebtcbsale");
  EXPECT_FALSE(q[2].contains("tax"));
}

TEST_F(CardSendTest, AnswerHandling) {
  // 300 characters, longer than the 255 the declined reply may keep.
  const std::string long_verbiage(300, 'v');
  // Rules pick the answer by amount, so each send below gets its own; "raw" rules send a body that
  // is not key=value lines.
  link().set_rules(R"({"rules": [
    {"match": {"amount": "1.00"}, "reply": {"code": "AUTH", "ttid": "41", "tpk": "TPK1", "tak": "TAK1",
      "mac": "M1", "macdata": "AAEC", "icc": "910A", "verbiage": "Approved"}},
    {"match": {"amount": "2.00"}, "raw": "a,b\r\n1,2\r\n"},
    {"match": {"amount": "3.00"}, "reply": {"code": "DENY", "phard_code": "BAD_PIN", "verbiage": ")" +
            long_verbiage + R"("}},
    {"match": {"amount": "4.00"}, "reply": {"code": "SUCCESS", "ttid": "44"}},
    {"match": {"amount": "5.00"}, "raw": "APPROVED\r\n"},
    {"match": {"amount": "6.00"}, "reply": {"code": "success", "ttid": "46", "verbiage": "Approved"}},
    {"match": {"amount": "7.00"}, "reply": {"code": "Auth", "ttid": "47"}},
    {"match": {"amount": "8.00"}, "reply": {"code": "SUCCESSFUL", "ttid": "48"}}
  ]})");
  v_txn_t& ok = send({{"action", "sale"}, {"amount", "1.00"}});
  EXPECT_EQ(machines().end_of(ok), V_SM_DONE);
  EXPECT_EQ(ok.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(ok.outcome, v_outcome_t::APPROVED);
  EXPECT_EQ(ok.retry_class, V_RETRY_NO);
  EXPECT_EQ(ok.ttid, "41");
  EXPECT_EQ(ok.reply.get_or("ttid"), "41");
  // Key and MAC fields are taken out of the reply and kept only in the record's own fields checked
  // next.
  for (std::string_view hidden : {"tpk", "tak", "mac", "macdata", "icc"}) EXPECT_FALSE(ok.reply.contains(hidden)) << hidden;
  EXPECT_EQ(ok.srv_tpk, "TPK1");
  EXPECT_EQ(ok.srv_tak, "TAK1");
  EXPECT_EQ(ok.mac_value, "M1");
  EXPECT_EQ(ok.mac_data, "AAEC");
  EXPECT_EQ(ok.issuer_data, "910A");

  // An answer the service cannot read may stand for an approval: unknown, never declined, never
  // asked again, and left to the operator, who learns what came (not its text).
  const struct {
    // The amount selects the raw rule; came is the description the operator log must quote.
    std::string_view amount;
    std::string came;
  } unreadable[] = {
      {"2.00", "a comma-separated body of 10 bytes"},
      {"5.00", "a text of 10 bytes that is neither key=value lines nor comma-separated"},
  };
  for (const auto& row : unreadable) {
    SCOPED_TRACE(row.came);
    // Catches operator lines only for this row, so take() sees just this send's line.
    flow_test::OperatorLines operator_log;
    v_txn_t& raw = send({{"action", "sale"}, {"amount", row.amount}});
    EXPECT_EQ(machines().end_of(raw), V_SM_ERROR);
    EXPECT_EQ(raw.result, v_errcode_t::TREVALA_ERROR);
    EXPECT_EQ(raw.reply.get_or("verbiage"), V_VERBIAGE_OUTCOME_UNKNOWN);
    EXPECT_EQ(raw.reply.get_or("code"), "timeout");
    EXPECT_EQ(raw.outcome, v_outcome_t::TIMED_OUT);
    EXPECT_EQ(raw.unsettled, v_unsettled_t::OUTCOME_UNKNOWN);
    EXPECT_EQ(raw.retry_class, V_RETRY_NO);
    // The unreadable body is not kept: the record says no answer and holds no raw text.
    EXPECT_EQ(raw.srv_state, v_srv_state_t::NO_ANSWER);
    EXPECT_TRUE(raw.srv_raw.empty());
    // The line carries the request's v_groupid from extra(), the amount, the masked account and
    // "ttid (none)", since no ttid came to reverse with.
    EXPECT_EQ(operator_log.take(),
              std::vector<std::string>{"ERROR : Payment not taken back: action sale, v_groupid " +
                                       std::string(raw.extra().get_or("v_groupid")) + ", amount " +
                                       std::string(row.amount) +
                                       ", account XXXXXXXXXXXX1111, ttid (none): Key value response not received (" +
                                       row.came +
                                       "); no ttid to reverse it with: check it with the payment server, void it by "
                                       "hand if it was approved"});
  }

  // A BAD_PIN denial on the default swiped credit card gives class V_RETRY_PIN, as the table's
  // first-answer row does.
  v_txn_t& declined = send({{"action", "sale"}, {"amount", "3.00"}});
  EXPECT_EQ(declined.result, v_errcode_t::TREVALA_ERROR);
  EXPECT_EQ(declined.outcome, v_outcome_t::DECLINED);
  // The verbiage is cut to its first 255 characters.
  EXPECT_EQ(declined.reply.get_or("verbiage"), long_verbiage.substr(0, 255));
  EXPECT_EQ(declined.retry_class, V_RETRY_PIN);

  // The server approves with "success" as with "auth", in any case: SUCCESS, an outcome a later
  // step takes back, and the AUTH a POS reads an approval by. Any other code is no approval.
  const struct {
    std::string_view amount;
    bool approved;
    std::string_view ttid;
  } codes[] = {{"4.00", true, "44"}, {"6.00", true, "46"}, {"7.00", true, "47"}, {"8.00", false, "48"}};
  for (const auto& row : codes) {
    SCOPED_TRACE(row.amount);
    v_txn_t& txn = send({{"action", "sale"}, {"amount", row.amount}});
    EXPECT_EQ(machines().end_of(txn), row.approved ? V_SM_DONE : V_SM_ERROR);
    EXPECT_EQ(txn.result, row.approved ? v_errcode_t::SUCCESS : v_errcode_t::TREVALA_ERROR);
    EXPECT_EQ(txn.outcome, row.approved ? v_outcome_t::APPROVED : v_outcome_t::DECLINED);
    EXPECT_EQ(txn.ttid, row.ttid);
    if (row.approved) {
      // An approval is reported with code AUTH whatever spelling the server used.
      EXPECT_EQ(txn.reply.get_or("code"), "AUTH");
      EXPECT_EQ(txn.retry_class, V_RETRY_NO);
    } else {
      // For the declined row the reply keeps a code other than AUTH.
      EXPECT_NE(txn.reply.get_or("code"), "AUTH");
    }
  }
}

// The record is built by hand rather than with send(), to set a starting retry class and to move
// the clock between run and end.
TEST_F(CardSendTest, NoAnswerIsTimedOutNotDeclined) {
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
  v_txn_t& txn = machines().prepare(v_create_state_machine_cardsend(), {{"action", "sale"}, {"amount", "1.00"}});
  txn.cardclass = V_CARDCLASS_CREDIT;
  txn.retry_class = V_RETRY_PIN;  // a second attempt, after a bad PIN
  run_machine(txn);
  // The clock is moved only once the fake server has logged the request.
  ASSERT_TRUE(link().wait_logged(1));
  machines().advance(76s);  // past the local timer of a sale without a "timeout"
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
  EXPECT_EQ(txn.outcome, v_outcome_t::TIMED_OUT);
  EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Transaction timeout");
  // A BAD_PIN answer from V_RETRY_PIN would give V_RETRY_PIN_LAST; silence gives V_RETRY_NO
  // instead.
  EXPECT_EQ(txn.retry_class, V_RETRY_NO);  // the server may hold it: never sent again in this sale
}

TEST_F(CardSendTest, RetryClassesProgressOverRepeatedAnswers) {
  // Every sale is denied with BAD_PIN, so only the carried class and the card read change the
  // outcome.
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "phard_code": "BAD_PIN"}}]})");
  // Runs one debit record through three attempts and collects the class each leaves; a chip read
  // leads to the same classes as the table's read_secure rows.
  const auto classes = [&](bool chip) {
    v_txn_t& txn = machines().prepare(v_create_state_machine_cardsend(), {{"action", "sale"}, {"amount", "1.00"}});
    txn.cardclass = V_CARDCLASS_DEBIT;
    if (chip) txn.card_read = V_CARDREAD_CHIP;
    std::vector<int> seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Resets this record's end marker so wait_end waits for the new attempt, not the previous
      // end.
      flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
      // A fresh machine each time, but the same record, so retry_class from the last attempt is
      // the next attempt's current class.
      txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_cardsend());
      run_machine(txn);
      EXPECT_TRUE(machines().wait_end(txn));
      seen.push_back(txn.retry_class);
    }
    return seen;
  };
  // Swiped: PIN, then the last PIN try, then no more retries; with a chip the PIN retry becomes a
  // restart.
  EXPECT_EQ(classes(false), (std::vector<int>{V_RETRY_PIN, V_RETRY_PIN_LAST, V_RETRY_NO}));
  EXPECT_EQ(classes(true), (std::vector<int>{V_RETRY_RESTART_PIN, V_RETRY_RESTART, V_RETRY_NO}));
}

}  // namespace

// The sale machine on a verified record with a terminal of the scripted driver and the fake
// payment server: the states a swiped and a chip sale run through, the routing of the posts, and
// whole requests (txnrequest, txnstart and txnfinish) through the real runners.
//
// The two payment-safety rules are named where a test shows them: never report SUCCESS for what
// the payment server did not approve; reverse what cannot complete.
#include <gtest/gtest.h>

#include "service/core/comm_dispatch.h"
#include "service/core/txn_match.h"
#include "service/flows/sale.h"
#include "service/flows/tests/payment_fixture.h"

namespace {

using namespace payment_test;
using Ids = std::vector<base::StateId>;

constexpr std::string_view track = ";4111111111111111=30121010000000000?";
// Chip data of an online-PIN card: the account (57) and the CVM result (9F34).
constexpr std::string_view chip_icc = "5712411111111111111D3012101100000000009F3403420300";

constexpr std::uint32_t swipe_caps = plain_caps | KD_CAPS_DISPLAY_TEXT;
constexpr std::uint32_t chip_caps = swipe_caps | KD_CAPS_EMV_CONTACT;

class SaleTest : public PaymentFlowTest {
protected:
  void SetUp() override {
    PaymentFlowTest::SetUp();
    link().mark();  // the server's log is the suite's: count from here
  }

  // Runs "Transaction" on a verified record, keeping the ids of the states it entered itself.
  int run_traced(v_txn_t& txn, Ids& ids) {
    static Ids* sink = nullptr;
    sink = &ids;
    flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
    txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_txn());
    txn.machine->set_trace([](v_txn_t*, const base::StateTraceEvent& event) {
      if (event.depth == 0 && event.kind == base::StateTraceKind::entered) sink->push_back(event.id);
    });
    txn.runner = flow_test::run_machine;
    flow_test::run_machine(txn);
    EXPECT_TRUE(terminals().wait_until([&] { return machines().end_of(txn) != V_SM_WAIT; }));
    return machines().end_of(txn);
  }

  // A swiped credit card on a terminal without card-class choice.
  kd_script::Terminal& swipe_terminal() {
    kd_script::Terminal& term = terminals().add_terminal(swipe_caps);
    term.set_default(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", track}}));
    return term;
  }
  kd_script::Terminal& chip_terminal() {
    kd_script::Terminal& term = terminals().add_terminal(chip_caps);
    term.set_default(Op::payment_start,
                     Answer::done(KD_RESULT_SUCCESS, {{"icc", chip_icc}, {"goonline", "yes"}, {"needcontinue", "yes"}}));
    term.set_default(Op::payment_continue, Answer::done(KD_RESULT_SUCCESS, {{"icc", chip_icc}, {"needcomplete", "yes"}}));
    term.set_default(Op::payment_complete, Answer::done(KD_RESULT_SUCCESS, {{"icc", chip_icc}}));
    return term;
  }

  std::vector<std::string> ops(const kd_script::Terminal& term, std::initializer_list<Op> wanted) {
    std::vector<std::string> out;
    for (const auto& call : term.calls()) {
      for (Op op : wanted) {
        if (call.op == op) out.emplace_back(kd_script::op_name(op));
      }
    }
    return out;
  }
};

TEST_F(SaleTest, SwipedCreditSaleRunsTheTypicalStates) {
  kd_script::Terminal& term = swipe_terminal();
  v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "10.00"}}, V_ACTION_TXNREQUEST);
  Ids ids;
  EXPECT_EQ(run_traced(txn, ids), V_SM_DONE);
  // 17-19 are skipped by their pre callbacks, which the engine does not count as entered.
  EXPECT_EQ(ids, (Ids{1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 23, 24, 25, 27}));
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(txn.reply.get_or("code"), "AUTH");
  EXPECT_EQ(txn.cardclass, V_CARDCLASS_CREDIT);
  terminals().end_record(txn);
}

TEST_F(SaleTest, ChipSaleRunsTheTypicalStates) {
  kd_script::Terminal& term = chip_terminal();
  v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "10.00"}}, V_ACTION_TXNREQUEST);
  Ids ids;
  EXPECT_EQ(run_traced(txn, ids), V_SM_DONE);
  EXPECT_EQ(ids, (Ids{1, 2, 3, 8, 4, 9, 14, 4, 20, 21, 22, 23, 24, 25, 27}));
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS) << txn.reply.get_or("verbiage");
  EXPECT_EQ(ops(term, {Op::payment_start, Op::payment_continue, Op::payment_complete}),
            (std::vector<std::string>{"payment_start", "payment_continue", "payment_complete"}));
  EXPECT_EQ(link().requests_for({"emvcomplete"}).size(), 1u);
  terminals().end_record(txn);
}

}  // namespace

namespace {

// The server names the card a debit card, which the merchant takes.
constexpr std::string_view debit_rules = R"({"rules": [
    {"match": {"action": "cardtype"}, "merge_default": true, "reply": {"cardtype": "otherdebit"}},
    {"match": {"action": "admin", "merchinfo": "cardparams"},
     "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
              ["visa", "123456789", "FDMS", "r", "CONTACT|CONTACTLESS"],
              ["otherdebit", "123456780", "FDMS", "r", ""]]}]})";
// The terminal takes PINs and amount selections.
constexpr std::uint32_t debit_caps = swipe_caps | KD_CAPS_AMOUNT_PROMPT;

// One sale, scripted: the terminal's card reads and answers, the server's rules, and the states
// the sale went through with its result.
struct RouteCase {
  std::string_view name;
  std::uint32_t caps;
  std::vector<std::pair<std::string_view, std::string_view>> reads[2];  // payment_start answers
  std::vector<Answer> confirms;
  std::vector<Answer> pins;     // PIN answers
  std::vector<Answer> amounts;  // cashback selections (INI cashbackamount set when there are any)
  std::string_view rules;
  Ids ids;
  v_errcode_t result;
  std::string_view verbiage;
};

Answer read_of(const std::vector<std::pair<std::string_view, std::string_view>>& kvs) {
  Answer answer;
  for (const auto& [k, v] : kvs) answer.kvs.set(k, v);
  return answer;
}

TEST_F(SaleTest, RoutingOfThePosts) {
  using KV = std::vector<std::pair<std::string_view, std::string_view>>;
  const KV swipe = {{"trackdata", track}};
  const KV chip = {{"icc", chip_icc}, {"goonline", "yes"}, {"needcontinue", "yes"}};
  const Answer yes = Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}});
  const Answer no = Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "no"}});
  const Answer pin_ok = Answer::done(KD_RESULT_SUCCESS, {{"pin", "1234567890ABCDEF"}, {"ksn", "FFFF9876543210E00001"}});
  const RouteCase cases[] = {
      {"retry class 4 resends without a question", swipe_caps, {swipe, swipe}, {}, {}, {},
       R"({"rules": [{"match": {"action": "sale"}, "times": 1, "reply": {"code": "DENY", "phard_code": "RETRY", "verbiage": "Try again"}}]})",
       {1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 7, 20, 21, 22, 23, 24, 25, 27}, v_errcode_t::SUCCESS, "Transaction approved"},
      {"class 6 completes first, asks, and starts over", swipe_caps, {swipe, swipe}, {yes}, {}, {},
       R"({"rules": [{"match": {"action": "sale"}, "times": 1, "reply": {"code": "DENY", "phard_code": "INSUFFICIENT_FUNDS", "verbiage": "Insufficient funds"}}]})",
       {1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 24, 7, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 23, 24, 25, 27},
       v_errcode_t::SUCCESS, "Transaction approved"},
      // Never SUCCESS for what the payment server did not approve.
      {"no to the retry question ends the sale", swipe_caps, {swipe, swipe}, {no}, {}, {},
       R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "phard_code": "INSUFFICIENT_FUNDS", "verbiage": "Insufficient funds"}}]})",
       {1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 24, 7, 27}, v_errcode_t::TREVALA_ERROR, "Insufficient funds"},
      {"a decline without retry code is final", swipe_caps, {swipe, swipe}, {}, {}, {},
       R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "phard_code": "DECLINE", "verbiage": "Declined"}}]})",
       {1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 24, 27}, v_errcode_t::TREVALA_ERROR, "Declined"},
      {"a swiped chip card is asked again by insertion", chip_caps, {swipe, chip}, {}, {}, {},
       R"({"rules": [{"match": {"action": "cardtype"}, "times": 1, "merge_default": true, "reply": {"emv_capable": "true"}}]})",
       {1, 2, 3, 8, 4, 9, 8, 4, 9, 14, 4, 20, 21, 22, 23, 24, 25, 27}, v_errcode_t::SUCCESS, "Transaction approved"},
      {"a tapped card is credit, without the class prompt", swipe_caps, {{{"trackdata", track}, {"rfid", "yes"}}, swipe}, {}, {}, {},
       R"({"rules": []})",
       {1, 2, 3, 8, 4, 9, 4, 11, 4, 5, 16, 20, 21, 22, 23, 24, 25, 27}, v_errcode_t::SUCCESS, "Transaction approved"},
      {"two entries without card data", swipe_caps, {{{"language", "en"}}, {{"language", "en"}}}, {}, {}, {},
       R"({"rules": []})",
       {1, 2, 3, 8, 4, 8, 4, 8, 27}, v_errcode_t::DEVICE_ERROR, "Could not capture card data"},
      {"back at the PIN prompt returns to the card class", debit_caps, {swipe, swipe}, {},
       {Answer::done(KD_RESULT_CORRECTION), pin_ok}, {}, debit_rules,
       {1, 2, 3, 8, 4, 9, 12, 10, 4, 12, 15, 5, 16, 20, 21, 22, 23, 24, 25, 27}, v_errcode_t::SUCCESS,
       "Transaction approved"},
      {"back at the cashback prompt starts the attempt over", debit_caps, {swipe, swipe}, {}, {pin_ok, pin_ok},
       {Answer::done(KD_RESULT_CORRECTION), Answer::done(KD_RESULT_SUCCESS, {{"amount", "2000"}})}, debit_rules,
       {1, 2, 3, 8, 4, 9, 12, 15, 3, 8, 4, 9, 12, 15, 5, 16, 20, 21, 22, 23, 24, 25, 27}, v_errcode_t::SUCCESS,
       "Transaction approved"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    link().set_rules(c.rules);
    link().set_ini("vantrel/cashbackamount", c.amounts.empty() ? "" : "20|40|other");
    v_merchinfo_deinit();  // each case fetches the merchant of its own rules
    v_merchinfo_init();
    kd_script::Terminal& term = terminals().add_terminal(c.caps);
    for (const auto& kvs : c.reads) term.script(Op::payment_start, read_of(kvs));
    term.set_default(Op::payment_start, read_of(c.reads[1]));
    term.set_default(Op::payment_continue, Answer::done(KD_RESULT_SUCCESS, {{"icc", chip_icc}}));
    for (const Answer& a : c.confirms) term.script(Op::confirm, a);
    for (const Answer& a : c.pins) term.script(Op::pin, a);
    for (const Answer& a : c.amounts) term.script(Op::select_amount, a);
    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "10.00"}}, V_ACTION_TXNREQUEST);
    Ids ids;
    EXPECT_EQ(run_traced(txn, ids), V_SM_DONE);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(txn.result, c.result);
    EXPECT_EQ(txn.reply.get_or("verbiage"), c.verbiage);
    if (c.result != v_errcode_t::SUCCESS) {
      EXPECT_NE(txn.reply.get_or("code"), "AUTH");
    }
    terminals().end_record(txn);
  }
}

// A card keyed in a card-not-present sale cannot be asked for by insertion: the entry would only
// ask for keying again, and the server would name the card chip-capable again, without end.
TEST_F(SaleTest, AKeyedChipCardGoesOnWithoutBeingAskedForAgain) {
  link().set_rules(R"({"rules": [{"match": {"action": "cardtype"}, "merge_default": true,
                                  "reply": {"emv_capable": "true"}}]})");
  kd_script::Terminal& term = terminals().add_terminal(swipe_caps | KD_CAPS_EMV_CONTACT | KD_CAPS_KEYED);
  term.set_default(Op::keyed, Answer::done(KD_RESULT_SUCCESS, {{"account", "4111111111111111"}, {"expdate", "3012"}}));
  v_txn_t& txn =
      terminals().verify(term, {{"action", "sale"}, {"amount", "10.00"}, {"cardpresent", "no"}}, V_ACTION_TXNREQUEST);
  Ids ids;
  EXPECT_EQ(run_traced(txn, ids), V_SM_DONE);
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS) << txn.reply.get_or("verbiage");
  EXPECT_EQ(ops(term, {Op::keyed, Op::payment_start}), (std::vector<std::string>{"keyed"}));
  EXPECT_EQ(link().requests_for({"cardtype"}).size(), 1u);
  terminals().end_record(txn);
}

}  // namespace

namespace {

// ---- Whole requests through the runners ----------------------------------------------------------------

TEST_F(SaleTest, TxnstartAnswersAtTheWaitAndTxnfinishRunsTheRest) {
  link().set_ini("vantrel/returnbin", "true");
  kd_script::Terminal& term = swipe_terminal();
  term.script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));  // the amount, at the finish
  const Sent start = submit_to(term, {{"v_action", "txnstart"}, {"v_id", "s1"}, {"action", "sale"}});
  ASSERT_TRUE(request_path().wait_answer(start)) << request_path().outcome(start);
  // "Transaction started" is no approval: nothing went to the payment server yet.
  EXPECT_EQ(request_path().outcome(start), "SUCCESS: Transaction started");
  EXPECT_EQ(reply(start).get_or("account"), "411111XXXXXX1111");
  EXPECT_TRUE(link().requests_for({"sale"}).empty());
  request_path().settle();
  EXPECT_TRUE(request_path().alive(start));
  EXPECT_EQ(start.sink->replies.size(), 1u);

  const Sent finish = request_path().submit({{"v_action", "txnfinish"}, {"v_id", "s1"}, {"amount", "12.00"}});
  ASSERT_TRUE(wait_gone(start));
  ASSERT_TRUE(request_path().answered(finish));
  EXPECT_EQ(request_path().outcome(finish), "SUCCESS: Transaction approved");
  EXPECT_EQ(reply(finish).get_or("code"), "AUTH");
  EXPECT_EQ(start.sink->replies.size(), 1u);  // the finish answers on its own connection
  const auto sales = link().requests_for({"sale"});
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].get_or("amount"), "12.00");
  EXPECT_EQ(term.calls().back().op, Op::close);
  bool confirmed_total = false;
  for (const auto& call : term.calls()) confirmed_total |= call.op == Op::confirm && call.args == "AMOUNT OK? $12.00";
  EXPECT_TRUE(confirmed_total);
}

// A terminal whose every read asks for the card again, at once: the sale reads four times, tells
// the POS why it ended, and the payment server hears of no more than three failed chip reads.
TEST_F(SaleTest, ATerminalThatNeverGivesAUsableCardEndsTheSale) {
  const struct {
    const char* name;
    KD_result_t read;
    const char* outcome;
    std::size_t emvcompletes;
  } rows[] = {
      {"taps refused at once", KD_RESULT_FAILURE_CLESS, "FAILURE: Max card entry attempts reached: Tap failed", 3},
      {"the back key at every read", KD_RESULT_CORRECTION, "FAILURE: Max card entry attempts reached: Failure", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().mark();
    kd_script::Terminal& term = terminals().add_terminal(chip_caps | KD_CAPS_EMV_CONTACTLESS);
    term.set_default(Op::payment_start, Answer::done(row.read));
    const Sent s = submit_to(term, {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}});
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.outcome);
    EXPECT_NE(reply(s).get_or("code"), "AUTH");
    EXPECT_EQ(term.count(Op::payment_start), 4u);
    EXPECT_EQ(link().requests_for({"emvcomplete"}).size(), row.emvcompletes);
    EXPECT_TRUE(link().requests_for({"sale"}).empty());
  }
}

// A debit sale on a terminal that answers a prompt the same way each time, at once: back at the
// PIN prompt (which goes back to the card class, then asks the PIN again), or a cashback above
// the maximum (asked again). Each loop is bounded; the payment server never hears of the sale.
TEST_F(SaleTest, ATerminalGivingTheSameAnswerForEverEndsTheSale) {
  const Answer pin_ok = Answer::done(KD_RESULT_SUCCESS, {{"pin", "1234567890ABCDEF"}, {"ksn", "FFFF9876543210E00001"}});
  const struct {
    const char* name;
    Answer pin;
    Answer cashback;
    Op asked;
    std::size_t times;
    const char* outcome;
  } rows[] = {
      {"back at every PIN prompt", Answer::done(KD_RESULT_CORRECTION), Answer::done(KD_RESULT_SUCCESS), Op::pin, 6,
       "FAILURE: Too many corrections on the terminal"},
      {"cashback above the maximum", pin_ok, Answer::done(KD_RESULT_SUCCESS, {{"amount", "5000"}}), Op::select_amount,
       4, "FAILURE: Cashback maximum exceeded"},
  };
  link().set_rules(debit_rules);
  link().set_ini("vantrel/cashbackamount", "20|40|other");
  link().set_ini("vantrel/cashbackmax", "40.00");
  v_merchinfo_deinit();
  v_merchinfo_init();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().mark();
    kd_script::Terminal& term = terminals().add_terminal(debit_caps);
    term.set_default(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", track}}));
    term.set_default(Op::pin, row.pin);
    term.set_default(Op::select_amount, row.cashback);
    const Sent s = submit_to(term, {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}});
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.outcome);
    EXPECT_EQ(term.count(row.asked), row.times);
    EXPECT_TRUE(link().requests_for({"sale"}).empty());
  }
}

TEST_F(SaleTest, TxnfinishWhoseSaleIsNeverAnsweredNeverCarriesTheStartsSuccess) {
  tick_clock_ = true;  // the local timer of the send runs out
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
  kd_script::Terminal& term = swipe_terminal();
  term.script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
  const Sent start = submit_to(term, {{"v_action", "txnstart"}, {"v_id", "s2"}, {"action", "sale"}});
  ASSERT_TRUE(request_path().wait_answer(start));
  EXPECT_EQ(request_path().outcome(start), "SUCCESS: Transaction started");
  const Sent finish =
      request_path().submit({{"v_action", "txnfinish"}, {"v_id", "s2"}, {"amount", "10.00"}, {"timeout", "1"}});
  ASSERT_TRUE(terminals().wait_until([&] { return request_path().answered(finish); }, 60s));
  // Never SUCCESS for what the payment server did not approve.
  EXPECT_EQ(reply(finish).get_or("v_errorcode"), "TREVALA_ERROR") << request_path().outcome(finish);
  EXPECT_NE(reply(finish).get_or("code"), "AUTH");
  EXPECT_TRUE(wait_gone(start));
}

TEST_F(SaleTest, AForgottenTxnstartIsReapedAfterNineHundredSeconds) {
  kd_script::Terminal& term = swipe_terminal();
  const Sent start = submit_to(term, {{"v_action", "txnstart"}, {"v_id", "s3"}, {"action", "sale"}});
  ASSERT_TRUE(request_path().wait_answer(start));
  registry.reap(false);
  request_path().settle();
  EXPECT_TRUE(request_path().alive(start));  // not yet
  machines().advance(901s);
  registry.reap(false);
  EXPECT_TRUE(wait_gone(start));
  EXPECT_TRUE(link().requests_for({"sale"}).empty());
  EXPECT_EQ(start.sink->replies.size(), 1u);
}

// A cancel reaches the sale wherever it is; the cancel machine then takes back what the server
// approved meanwhile (reverse what cannot complete).
TEST_F(SaleTest, CancelAtEachKindOfStateLeadsToTheCancelMachine) {
  const struct {
    std::string_view name;
    Op held;  // the terminal operation the cancel finds running; Op::close: none, the send is in flight
    std::string_view rules;
    std::vector<std::string> take_backs;
  } cases[] = {
      {"card prompt", Op::payment_start, R"({"rules": []})", {}},
      {"PIN prompt", Op::pin, R"({"rules": [
          {"match": {"action": "cardtype"}, "merge_default": true, "reply": {"cardtype": "otherdebit"}},
          {"match": {"action": "admin", "merchinfo": "cardparams"},
           "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"], ["otherdebit", "1", "FDMS", "r", ""]]}]})",
       {}},
      {"tip prompt", Op::select_amount, R"({"rules": []})", {}},
      {"the sale at the payment server", Op::close,
       R"({"rules": [{"match": {"action": "sale"}, "merge_default": true, "reply": {}, "delay": 1.0}]})",
       {"reversal:CLERKCANCEL"}},
  };
  link().set_ini("vantrel/tippercent", "15|20");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link().set_rules(c.rules);
    v_merchinfo_deinit();
    v_merchinfo_init();
    const std::size_t from = link().log_size();
    kd_script::Terminal& term = terminals().add_terminal(swipe_caps | KD_CAPS_AMOUNT_PROMPT);
    term.set_default(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", track}}));
    // No tip unless the tip prompt is the one canceled.
    term.set_default(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"percent", "0"}}));
    if (c.held != Op::close) term.script(c.held, Answer::hold());
    const std::string v_id = "c" + std::to_string(++n);
    const Sent sale = submit_to(term, {{"v_action", "txnrequest"}, {"v_id", v_id}, {"action", "sale"}, {"amount", "10.00"}});
    if (c.held != Op::close) {
      ASSERT_TRUE(terminals().wait_until([&] { return term.holding(); }, 60s));
    } else {
      ASSERT_TRUE(terminals().wait_until([&] { return !link().requests_for({"sale"}).empty(); }, 60s));
    }
    const Sent cancel = request_path().submit({{"v_action", "cancel"}, {"v_id", v_id}});
    ASSERT_TRUE(wait_gone(sale));
    EXPECT_EQ(request_path().outcome(cancel), "SUCCESS: Canceling transaction");
    EXPECT_EQ(reply(sale).get_or("v_errorcode"), "CANCELED");
    // A reversed approval reads DENY, with the flow flag that says so.
    EXPECT_EQ(reply(sale).get_or("code"), c.take_backs.empty() ? "CANCEL" : "DENY");
    EXPECT_EQ(reply(sale).get_or("v_flowflags"), c.take_backs.empty() ? "" : "REVERSED");
    EXPECT_EQ(take_backs(from), c.take_backs);
    link().mark();
  }
}

TEST_F(SaleTest, ADeclinedSaleStaysDenyThoughEveryLaterStepGoesWell) {
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "phard_code": "DECLINE", "verbiage": "Declined"}}]})");
  kd_script::Terminal& term = swipe_terminal();
  const Sent sale = submit_to(term, {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}});
  ASSERT_TRUE(wait_gone(sale));
  EXPECT_EQ(request_path().outcome(sale), "TREVALA_ERROR: Declined");
  EXPECT_EQ(reply(sale).get_or("code"), "DENY");
  // The terminal showed the decline and the removal prompt went well: the answer is still DENY.
  bool shown = false;
  for (const auto& call : term.calls()) shown |= call.op == Op::display_string && call.args.find("DECLINED") != std::string::npos;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(link().requests_for({"reversal", "void"}).empty());
}

}  // namespace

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
    EXPECT_TRUE(wait_until([&] { return end_of(txn) != V_SM_WAIT; }));
    return end_of(txn);
  }

  // A swiped credit card on a terminal without card-class choice.
  kd_script::Terminal& swipe_terminal() {
    kd_script::Terminal& term = add_terminal(swipe_caps);
    term.set_default(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", track}}));
    return term;
  }
  kd_script::Terminal& chip_terminal() {
    kd_script::Terminal& term = add_terminal(chip_caps);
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

  static void set_rules(std::string_view json) { server_->set_rules(json); }
};

TEST_F(SaleTest, SwipedCreditSaleRunsTheTypicalStates) {
  kd_script::Terminal& term = swipe_terminal();
  v_txn_t& txn = verify(term, {{"action", "sale"}, {"amount", "10.00"}}, V_ACTION_TXNREQUEST);
  Ids ids;
  EXPECT_EQ(run_traced(txn, ids), V_SM_DONE);
  // 17-19 are skipped by their pre callbacks, which the engine does not count as entered.
  EXPECT_EQ(ids, (Ids{1, 2, 3, 8, 4, 9, 10, 11, 4, 5, 16, 20, 21, 22, 23, 24, 25, 27}));
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(txn.reply.get_or("code"), "AUTH");
  EXPECT_EQ(txn.cardclass, V_CARDCLASS_CREDIT);
  end_record(txn);
}

TEST_F(SaleTest, ChipSaleRunsTheTypicalStates) {
  kd_script::Terminal& term = chip_terminal();
  v_txn_t& txn = verify(term, {{"action", "sale"}, {"amount", "10.00"}}, V_ACTION_TXNREQUEST);
  Ids ids;
  EXPECT_EQ(run_traced(txn, ids), V_SM_DONE);
  EXPECT_EQ(ids, (Ids{1, 2, 3, 8, 4, 9, 14, 4, 20, 21, 22, 23, 24, 25, 27}));
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS) << txn.reply.get_or("verbiage");
  EXPECT_EQ(ops(term, {Op::payment_start, Op::payment_continue, Op::payment_complete}),
            (std::vector<std::string>{"payment_start", "payment_continue", "payment_complete"}));
  EXPECT_EQ(requests_for({"emvcomplete"}).size(), 1u);
  end_record(txn);
}

}  // namespace

// The sale's cardholder prompts: the rules as tables, then each machine on a verified record with
// a terminal of the scripted driver (the INI's tip and cashback presets reach it through the
// verification's load data).
#include <gtest/gtest.h>

#include "service/core/txn_amounts.h"
#include "service/flows/sale_prompts.h"
#include "service/flows/tests/payment_fixture.h"

namespace {

using namespace payment_test;

// ---- The rules ----------------------------------------------------------------------------------------

TEST(TipRule, PercentOfTheAmountDropsTheRemainderAndNeverWraps) {
  // Each row pairs a base amount in hundredths and a percent string with the tip expected back, or
  // nullopt where the percent is rejected. For example, 2000 at "15" gives 2000 × 15 / 100 = 300,
  // and 99 at "15" gives 1485 / 100 = 14, with the .85 dropped. UINT64_MAX / 2 × 3 is past 64
  // bits, so it is refused rather than wrapped. UINT64_MAX / 3 × 3 is exactly UINT64_MAX, which
  // still fits.
  const struct {
    std::uint64_t amount;
    std::string_view percent;
    std::optional<std::uint64_t> tip;
  } cases[] = {
      {2000, "15", 300},
      {99, "15", 14},
      {2000, "0", 0},
      {2000, "015", 300},
      {2000, "", std::nullopt},
      {2000, "15.5", std::nullopt},   // not a plain number
      {2000, "-15", std::nullopt},
      {2000, "1e3", std::nullopt},
      {2000, " 15", std::nullopt},
      {2000, "99999999999999999999", std::nullopt},  // beyond 64 bits
      {UINT64_MAX / 2, "3", std::nullopt},           // the product does not fit
      {UINT64_MAX / 3, "3", (UINT64_MAX / 3) * 3 / 100},
  };
  // The streamed operands name the failing row, since EXPECT_EQ inside a loop otherwise reports
  // only the line.
  for (const auto& c : cases) {
    EXPECT_EQ(v_tip_from_percent(c.amount, c.percent), c.tip) << c.amount << " * " << c.percent;
  }
  // v_prompt_money turns hundredths into a two-decimal string (14 becomes "0.14"). v_prompt_cents
  // takes only a plain count of hundredths, so a string with a decimal point is refused.
  EXPECT_EQ(v_prompt_money(300), "3.00");
  EXPECT_EQ(v_prompt_money(14), "0.14");
  EXPECT_EQ(v_prompt_cents("250"), 250u);
  EXPECT_EQ(v_prompt_cents("2.50"), std::nullopt);
}

// The rows show that offline PIN codes ask only when the card was not tapped, while online PIN
// codes and the PIN-and-signature codes ask either way. Signature-only, no-CVM, unknown codes and
// any data where 9F34 cannot be read all give no cashback prompt.
TEST(CashbackRule, TheChipsCvmResultDecides) {
  const struct {
    std::string_view icc;
    bool contactless;
    bool ask;
  } cases[] = {
      {"9F3403420300", false, true},   // online PIN
      {"9F3403020300", false, true},
      {"9F3403030000", false, true},   // offline plain PIN and signature
      {"9F3403050000", false, true},
      {"9F3403010000", false, true},   // offline PIN: asked unless tapped
      {"9F3403010000", true, false},
      {"9F3403440000", false, true},   // code 4 with the "apply next" bit
      {"9F3403440000", true, false},
      {"9F34031E0300", false, false},  // signature only
      {"9F34031F0000", false, false},  // no CVM
      {"9F3403000000", false, false},
      {"9F34033F0000", false, false},
      {"9F3401", false, false},        // malformed TLV
      {"9F3400", false, false},        // empty tag
      {"5A0841111111", false, false},  // no 9F34
      {"", false, false},
      {"zz", false, false},
  };
  // The contactless flag is added to the failure message so the tapped and inserted rows with the
  // same ICC data can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(v_cashback_cvm_allows(c.icc, c.contactless), c.ask) << c.icc << (c.contactless ? " tapped" : "");
  }
}

// The prompt is the verbiage cut to fit, then " -", the retry text and "?". With 23 characters in
// all, "INSUFFICIENT FUNDS IN ACCOUNT" keeps 15 characters, since 15 + 8 = 23. When the suffix
// alone overflows, the retry text itself is cut to 23 and the verbiage is dropped. A 22-character
// retry text gives the text and "?" only. A 20-character one fills " -…?" exactly and leaves the
// verbiage empty.
TEST(RetryRule, ThePromptIsCutToTwentyThreeCharacters) {
  const struct {
    std::string_view text;
    std::string_view retry;
    std::string_view prompt;
  } cases[] = {
      {"DECLINED", "RETRY", "DECLINED -RETRY?"},
      {"INSUFFICIENT FUNDS IN ACCOUNT", "RETRY", "INSUFFICIENT FU -RETRY?"},
      {"", "RETRY", " -RETRY?"},
      {"ABC", "RECOMMENCER LA TRANSACTION", "RECOMMENCER LA TRANSACT"},  // the suffix alone is too long
      {"ABC", "0123456789012345678901", "0123456789012345678901?"},
      {"ABC", "01234567890123456789", " -01234567890123456789?"},
  };
  for (const auto& c : cases) {
    const std::string prompt = v_retry_prompt(c.text, c.retry);
    EXPECT_LE(prompt.size(), V_RETRY_PROMPT_MAX) << prompt;
    // The bound is checked for every row, and the exact text only for expected prompts that
    // themselves fit.
    if (c.prompt.size() <= V_RETRY_PROMPT_MAX) {
      EXPECT_EQ(prompt, c.prompt);
    }
  }
  // A character of more than one byte is never cut in half.
  const std::string prompt = v_retry_prompt("REFUS\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "RETRY");
  // "REFUS" is 5 bytes and each é is 2. The 15 bytes left for the text hold five é (5 + 10 = 15),
  // and a sixth would need 17, so the cut falls between characters.
  EXPECT_EQ(prompt, "REFUS\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 -RETRY?");
}

// ---- The machines -------------------------------------------------------------------------------------

constexpr std::uint32_t prompt_caps = payment_caps | KD_CAPS_AMOUNT_PROMPT | KD_CAPS_DISPLAY_TEXT;

// SetUp gives every test in the suite tip presets "15|20|other" and cashback presets
// "20|40|other". Tests that need another value overwrite them through link().set_ini.
class SalePromptTest : public PaymentFlowTest {
protected:
  void SetUp() override {
    PaymentFlowTest::SetUp();
    link().set_ini("vantrel/tippercent", "15|20|other");
    link().set_ini("vantrel/cashbackamount", "20|40|other");
  }
  // The record is verified with a 20.00 sale (2000 hundredths), which is the total the prompts
  // see. The `extra` items are set on the request only after verification, so they reach the
  // machines without going through it.
  v_txn_t& record(kd_script::Terminal& term, Items extra = {}, std::string_view action = "sale") {
    v_txn_t& txn = terminals().verify(term, {{"action", action}, {"amount", "20.00"}}, V_ACTION_TXNREQUEST);
    for (const auto& [k, v] : extra) txn.request.set(k, v);
    return txn;
  }
  // The count covers every call the terminal has received since it was added, so tests that reuse
  // a terminal take a count before and compare against it.
  static int count_ops(const kd_script::Terminal& term, Op op) {
    int n = 0;
    for (const auto& call : term.calls()) n += call.op == op;
    return n;
  }
  // Only the last matching call's arguments are kept. An empty string means the operation was
  // never called.
  static std::string last_args(const kd_script::Terminal& term, Op op) {
    std::string args;
    for (const auto& call : term.calls()) {
      if (call.op == op) args = call.args;
    }
    return args;
  }
};

TEST_F(SalePromptTest, TipFromAPercentOrAnAmount) {
  kd_script::Terminal& term = terminals().add_terminal(prompt_caps);
  {
    // Each block verifies a fresh record on the same terminal and ends it, so the scripted answers
    // are taken in order, one block after another.
    v_txn_t& txn = record(term);
    term.script(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"percent", "15"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_DONE);
    EXPECT_EQ(txn.tip, "3.00");
    EXPECT_FALSE(txn.request.contains("examount"));
    // Kind 1, the total in hundredths, the INI's presets and "other".
    EXPECT_EQ(last_args(term, Op::select_amount).substr(0, 2), "1,");
    EXPECT_NE(last_args(term, Op::select_amount).find(",2000,[15|20],1"), std::string::npos)
        << last_args(term, Op::select_amount);
    EXPECT_NE(txn.result, v_errcode_t::SUCCESS);  // a prompt never answers the sale
    terminals().end_record(txn);
  }
  {
    v_txn_t& txn = record(term);
    term.script(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"amount", "250"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_DONE);
    EXPECT_EQ(txn.tip, "2.50");
    EXPECT_EQ(txn.request.get_or("examount"), "2.50");
    // 2000 hundredths of sale plus 250 of tip.
    EXPECT_EQ(v_txn_calc_amount_num(txn), 2250u);
    terminals().end_record(txn);
  }
  {
    // A percent the terminal garbled is no tip.
    v_txn_t& txn = record(term);
    // 2000 times this percent does not fit in 64 bits, so v_tip_from_percent refuses it and no tip
    // is set, while the machine still finishes.
    term.script(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"percent", "18446744073709551615"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_DONE);
    EXPECT_EQ(txn.tip, "");
    terminals().end_record(txn);
  }
}

TEST_F(SalePromptTest, TipIsAskedOnlyWhenEveryConditionHolds) {
  const struct {
    std::string_view name;
    std::uint32_t caps;
    Items extra;
    std::string_view action;
    std::string_view tippercent;
    bool asked;
  } cases[] = {
      {"all hold", prompt_caps, {}, "sale", "15|20", true},
      {"notip", prompt_caps, {{"v_flags", "notip"}}, "sale", "15|20", false},
      {"POS examount", prompt_caps, {{"examount", "1.00"}}, "sale", "15|20", false},
      {"a return", prompt_caps, {}, "return", "15|20", false},
      {"no amount selection", payment_caps | KD_CAPS_DISPLAY_TEXT, {}, "sale", "15|20", false},
      {"INI tippercent empty", prompt_caps, {}, "sale", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The INI value is set on every pass so that one row's empty tippercent does not carry into
    // the next row.
    link().set_ini("vantrel/tippercent", c.tippercent);
    kd_script::Terminal& term = terminals().add_terminal(c.caps);
    v_txn_t& txn = record(term, {}, c.action);
    for (const auto& [k, v] : c.extra) txn.request.set(k, v);
    // record() sets only request items, so the "notip" item is also put into the record's flags
    // here.
    if (txn.request.get_or("v_flags") == "notip") txn.flags |= V_FLAG_NOTIP;
    // A default rather than a script, so rows where the prompt is skipped leave no unused scripted
    // answer behind.
    term.set_default(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"percent", "20"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_DONE);
    EXPECT_EQ(count_ops(term, Op::select_amount), c.asked ? 1 : 0);
    EXPECT_EQ(txn.tip.empty(), !c.asked);
    terminals().end_record(txn);
  }
}

TEST_F(SalePromptTest, TipRefusedOnTheTerminalIsNoTipUnlessTheSaleIsCanceled) {
  kd_script::Terminal& term = terminals().add_terminal(prompt_caps);
  {
    v_txn_t& txn = record(term);
    // Cancel on the terminal while the sale itself is still running counts as declining the tip,
    // and the machine ends DONE.
    term.script(Op::select_amount, Answer::done(KD_RESULT_CANCEL));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_DONE);
    EXPECT_EQ(txn.tip, "");
    terminals().end_record(txn);
  }
  {
    v_txn_t& txn = record(term);
    term.script(Op::select_amount, Answer::done(KD_RESULT_CANCEL));
    // When the record is already canceled, the same terminal cancel ends the machine in ERROR with
    // CANCELED.
    txn.canceled = v_txn_cancel_t::CANCELED;
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_ERROR);
    EXPECT_EQ(txn.result, v_errcode_t::CANCELED);
    // The record's cancel state is put back to running before it is ended.
    txn.canceled = v_txn_cancel_t::RUNNING;
    terminals().end_record(txn);
  }
  {
    v_txn_t& txn = record(term);
    // A timeout is not treated as declining the tip: it ends the machine with TIMEOUT and
    // "Timeout" verbiage.
    term.script(Op::select_amount, Answer::done(KD_RESULT_TIMEOUT));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_tip()), V_SM_ERROR);
    EXPECT_EQ(txn.result, v_errcode_t::TIMEOUT);
    EXPECT_EQ(txn.reply.get_or("verbiage"), "Timeout");
    terminals().end_record(txn);
  }
}

TEST_F(SalePromptTest, CashbackOverTheMaximumShowsTheMessageAndAsksAgain) {
  tick_clock_ = true;  // the message stays for two seconds
  kd_script::Terminal& term = terminals().add_terminal(prompt_caps);
  {
    v_txn_t& txn = record(term);
    txn.cardclass = V_CARDCLASS_DEBIT;
    // The first answer, 150.00, is above the maximum in force, so the prompt is asked a second
    // time and 40.00 is taken.
    term.script(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"amount", "15000"}}));
    term.script(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"amount", "4000"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_cashback()), V_SM_DONE);
    EXPECT_EQ(txn.cashback, "40.00");
    EXPECT_EQ(count_ops(term, Op::select_amount), 2);
    EXPECT_EQ(last_args(term, Op::select_amount).substr(0, 2), "2,");
    terminals().end_record(txn);
  }
  {
    // With the maximum raised to 200.00, the same 150.00 is taken on the first ask, and the total
    // becomes 2000 + 15000 = 17000 hundredths.
    link().set_ini("vantrel/cashbackmax", "200.00");
    v_txn_t& txn = record(term);
    txn.cardclass = V_CARDCLASS_DEBIT;
    term.script(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"amount", "15000"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_cashback()), V_SM_DONE);
    EXPECT_EQ(txn.cashback, "150.00");
    EXPECT_EQ(v_txn_calc_amount_num(txn), 17000u);
    terminals().end_record(txn);
  }
}

TEST_F(SalePromptTest, CashbackIsAskedOnlyForDebitCardsTheChipAllows) {
  const struct {
    std::string_view name;
    v_cardclass_t cardclass;
    v_cardread_t card_read;
    std::string_view icc;
    v_flags_t flags;
    bool asked;
  } cases[] = {
      {"swiped debit", V_CARDCLASS_DEBIT, 0, "", 0, true},
      {"EBT cash", V_CARDCLASS_EBTCB, 0, "", 0, true},
      {"credit", V_CARDCLASS_CREDIT, 0, "", 0, false},
      {"EBT food", V_CARDCLASS_EBTFS, 0, "", 0, false},
      {"nocashback", V_CARDCLASS_DEBIT, 0, "", V_FLAG_NOCASHBACK, false},
      {"tapped without chip", V_CARDCLASS_DEBIT, V_CARDREAD_CONTACTLESS, "", 0, false},
      {"chip, online PIN", V_CARDCLASS_DEBIT, V_CARDREAD_CHIP, "9F3403420300", 0, true},
      {"chip, signature", V_CARDCLASS_DEBIT, V_CARDREAD_CHIP, "9F34031E0300", 0, false},
      {"chip tapped, offline PIN", V_CARDCLASS_DEBIT, V_CARDREAD_CHIP | V_CARDREAD_CONTACTLESS, "9F3403010000", 0, false},
      {"chip tapped, online PIN", V_CARDCLASS_DEBIT, V_CARDREAD_CHIP | V_CARDREAD_CONTACTLESS, "9F3403020000", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each row, so the select_amount count starts at zero.
    kd_script::Terminal& term = terminals().add_terminal(prompt_caps);
    v_txn_t& txn = record(term);
    txn.cardclass = c.cardclass;
    txn.card_read = c.card_read;
    txn.flags |= c.flags;
    // No ICC data is stored for rows with an empty string, as with a swiped or tapped card that
    // has no chip record.
    if (!c.icc.empty()) txn.sensitive->insert("icc", c.icc);
    term.set_default(Op::select_amount, Answer::done(KD_RESULT_SUCCESS, {{"amount", "2000"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_cashback()), V_SM_DONE);
    EXPECT_EQ(count_ops(term, Op::select_amount), c.asked ? 1 : 0);
    // The default answer of 2000 hundredths shows as "20.00" only where the prompt was asked.
    EXPECT_EQ(txn.cashback, c.asked ? "20.00" : "");
    terminals().end_record(txn);
  }
}

TEST_F(SalePromptTest, ConfirmAmountAndFood) {
  kd_script::Terminal& term = terminals().add_terminal(prompt_caps);
  {
    v_txn_t& txn = record(term);
    txn.tip = "3.00";
    term.script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmamount()), V_SM_DONE);
    // The amount shown is the 20.00 sale plus the 3.00 tip.
    EXPECT_EQ(last_args(term, Op::confirm), "AMOUNT OK? $23.00");
    terminals().end_record(txn);
  }
  // A "no" answer and a terminal cancel both end the sale as CANCELED.
  for (const auto& answer : {Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "no"}}), Answer::done(KD_RESULT_CANCEL)}) {
    v_txn_t& txn = record(term);
    term.script(Op::confirm, answer);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmamount()), V_SM_ERROR);
    EXPECT_EQ(txn.result, v_errcode_t::CANCELED);
    EXPECT_EQ(txn.reply.get_or("verbiage"), "Canceled");
    terminals().end_record(txn);
  }
  {
    // The back key: done, the flag set for the sale to ask again.
    v_txn_t& txn = record(term);
    term.script(Op::confirm, Answer::done(KD_RESULT_CORRECTION));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmamount()), V_SM_DONE);
    EXPECT_TRUE(txn.back);
    terminals().end_record(txn);
  }
  {
    // Food: asked when it differs from the total, skipped when it is the total.
    v_txn_t& txn = record(term, {{"v_foodamount", "5.00"}});
    term.script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmfood()), V_SM_DONE);
    EXPECT_EQ(last_args(term, Op::confirm), "FOOD AMOUNT $5.00");
    terminals().end_record(txn);
  }
  {
    // The terminal has already taken confirm calls in earlier blocks, so the count is taken before
    // this record.
    const int before = count_ops(term, Op::confirm);
    // A food amount equal to the 20.00 total is not confirmed.
    v_txn_t& txn = record(term, {{"v_foodamount", "20.00"}});
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmfood()), V_SM_DONE);
    EXPECT_EQ(count_ops(term, Op::confirm), before);
    terminals().end_record(txn);
  }
  {
    // No confirm capability: skipped, the sale goes on.
    kd_script::Terminal& plain = terminals().add_terminal(KD_CAPS_SIGNATURE);
    v_txn_t& txn = record(plain);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmamount()), V_SM_DONE);
    EXPECT_EQ(count_ops(plain, Op::confirm), 0);
    terminals().end_record(txn);
  }
}

TEST_F(SalePromptTest, RetryQuestion) {
  kd_script::Terminal& term = terminals().add_terminal(prompt_caps);
  {
    v_txn_t& txn = record(term);
    // Class 6 asks with the reply's verbiage, cut as in the retry rule table.
    txn.retry_class = 6;
    txn.reply.set("verbiage", "INSUFFICIENT FUNDS IN ACCOUNT");
    term.script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmretry()), V_SM_DONE);
    EXPECT_EQ(last_args(term, Op::confirm), "INSUFFICIENT FU -RETRY?");
    terminals().end_record(txn);
  }
  {
    // PIN classes fall back to PIN ERROR; "printdata" wins over "verbiage".
    v_txn_t& txn = record(term);
    // No verbiage is set, so the prompt falls back to PIN ERROR for this class. A "no" answer ends
    // the machine in ERROR.
    txn.retry_class = 2;
    term.script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "no"}}));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmretry()), V_SM_ERROR);
    EXPECT_EQ(last_args(term, Op::confirm), "PIN ERROR -RETRY?");
    terminals().end_record(txn);
  }
  {
    v_txn_t& txn = record(term);
    txn.retry_class = 5;
    txn.reply.set("verbiage", "DECLINED");
    txn.reply.set("printdata", "CALL BANK");
    // A terminal cancel at the retry question ends in ERROR, just as a "no" does.
    term.script(Op::confirm, Answer::done(KD_RESULT_CANCEL));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmretry()), V_SM_ERROR);
    EXPECT_EQ(last_args(term, Op::confirm), "CALL BANK -RETRY?");
    terminals().end_record(txn);
  }
  {
    // No question for class 4, nor on a terminal that cannot ask (class 6 then gives up).
    v_txn_t& txn = record(term);
    txn.retry_class = 4;
    // The terminal is shared with the earlier blocks, so the check is that class 4 adds no confirm
    // call.
    const int before = count_ops(term, Op::confirm);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_confirmretry()), V_SM_DONE);
    EXPECT_EQ(count_ops(term, Op::confirm), before);
    terminals().end_record(txn);
    kd_script::Terminal& plain = terminals().add_terminal(KD_CAPS_SIGNATURE);
    v_txn_t& other = record(plain);
    other.retry_class = 6;
    EXPECT_EQ(terminals().run(other, v_create_state_machine_confirmretry()), V_SM_DONE);
    // Without a way to ask, the machine still ends DONE, but the record's retry class is changed
    // from 6 to 1.
    EXPECT_EQ(other.retry_class, 1);
    terminals().end_record(other);
  }
}

}  // namespace

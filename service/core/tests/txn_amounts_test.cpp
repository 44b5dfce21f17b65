// Action classes, amount rules, money checks and totals.
#include "service/core/txn_amounts.h"

#include <gtest/gtest.h>

#include "service/core/tests/txn_fixture.h"

namespace {

using txn_test::TxnTest;

// Checks v_trevala_action_class against a table of action names and card classes. Names are
// matched without regard to case, as "PreAuth" shows; an unrecognized name such as "refund", or an
// empty one, gives V_TREVALA_ACTION_NONE.
TEST(TxnAmounts, ActionClasses) {
  struct Case {
    const char* action;
    v_cardclass_t cardclass;
    v_trevala_action_class_t want;
  };
  // The card class changes the result only for some actions: "void" and "reload" with a gift card
  // give GIFT_RETURN, while a credit "return" gives RETURN.
  const Case cases[] = {
      {"sale", 0, V_TREVALA_ACTION_SALE},
      {"PreAuth", 0, V_TREVALA_ACTION_SALE},
      {"ebtfsvoucher", 0, V_TREVALA_ACTION_SALE},
      {"return", V_CARDCLASS_CREDIT, V_TREVALA_ACTION_RETURN},
      {"void", V_CARDCLASS_GIFT, V_TREVALA_ACTION_GIFT_RETURN},
      {"reload", V_CARDCLASS_GIFT, V_TREVALA_ACTION_GIFT_RETURN},
      {"ebtcbbalance", 0, V_TREVALA_ACTION_BALANCE},
      {"avsonly", 0, V_TREVALA_ACTION_AVSONLY},
      {"issue", 0, V_TREVALA_ACTION_ACTIVATE},
      {"cardtype", 0, V_TREVALA_ACTION_ADMIN},
      {"cashout", V_CARDCLASS_GIFT, V_TREVALA_ACTION_CASHOUT},
      {"", 0, V_TREVALA_ACTION_NONE},
      {"refund", 0, V_TREVALA_ACTION_NONE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v_trevala_action_class(c.action, c.cardclass), c.want) << c.action;
  }
}

// Required and allowed are answered separately. Balance, card-type and cashout actions report an
// amount as required and yet not allowed; VerifyAmount below shows what such actions do with an
// amount they are given.
TEST(TxnAmounts, WhichActionsCarryAnAmount) {
  struct Case {
    const char* action;
    v_cardclass_t cardclass;
    bool required;
    bool allowed;
  };
  // Matching ignores case ("VOID", "Admin", "EbtFsBalance"), and an empty action name both needs
  // and allows an amount.
  const Case cases[] = {
      {"sale", 0, true, true},
      {"return", 0, false, true},
      {"VOID", 0, false, true},
      {"void", V_CARDCLASS_GIFT, true, true},  // a gift void is class 6, not a return
      {"activate", 0, false, true},
      {"Admin", 0, false, true},
      {"balanceinq", 0, true, false},
      {"EbtFsBalance", 0, true, false},
      {"cardtype", 0, true, false},
      {"cashout", 0, true, false},
      {"", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Only v_amount_required takes the card class, since a gift void needs an amount and a plain
    // void does not; v_amount_allowed reads the name alone.
    EXPECT_EQ(v_amount_required(c.action, c.cardclass), c.required);
    EXPECT_EQ(v_amount_allowed(c.action), c.allowed);
  }
}

// v_txn_verify_amount both checks and rewrites the request. An accepted amount is put back with
// two decimals, so "1.5" becomes "1.50". On an action that allows no amount, a zero, negative or
// empty value is removed rather than refused.
TEST(TxnAmounts, VerifyAmount) {
  struct Case {
    const char* action;
    const char* amount;  // nullptr: no "amount" key
    v_errcode_t code;    // SUCCESS: accepted
    const char* text;    // the refusal, or the amount left in the request ("<none>" when removed)
  };
  // The upper bound 21474836.47 is 2147483647 cents, the largest signed 32-bit value; one cent
  // more is refused as undeterminable. A third decimal or a minus sign is reported as not
  // monetary. For "return", which needs no amount, a missing key stays missing and an empty value
  // is kept as it is.
  const Case cases[] = {
      {"sale", "1.5", v_errcode_t::SUCCESS, "1.50"},
      {"sale", "12", v_errcode_t::SUCCESS, "12.00"},
      {"sale", "21474836.47", v_errcode_t::SUCCESS, "21474836.47"},
      {"sale", nullptr, v_errcode_t::MISSING_PARAM, "Missing parameter: amount is required"},
      {"sale", "", v_errcode_t::MISSING_PARAM, "Missing parameter: amount is required"},
      {"sale", "1.555", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount is not a monetary format"},
      {"sale", "-1.00", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount is not a monetary format"},
      {"sale", "21474836.48", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount could not be determined"},
      {"sale", "0.00", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount cannot be 0.00"},
      {"sale", "0", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount cannot be 0.00"},
      {"return", nullptr, v_errcode_t::SUCCESS, "<none>"},
      {"return", "", v_errcode_t::SUCCESS, ""},
      {"balanceinq", "0", v_errcode_t::SUCCESS, "<none>"},
      {"balanceinq", "0.00", v_errcode_t::SUCCESS, "<none>"},
      {"balanceinq", "-2.00", v_errcode_t::SUCCESS, "<none>"},
      {"balanceinq", "", v_errcode_t::SUCCESS, "<none>"},
      {"balanceinq", "0.01", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount cannot be specified"},
      {"avsonly", "abc", v_errcode_t::INVALID_PARAM, "Invalid parameter: amount cannot be specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + (c.amount ? c.amount : "<none>"));
    base::Dict request({{"action", c.action}}, true);
    if (c.amount) request.set("amount", c.amount);
    const auto fault = v_txn_verify_amount(request, 0);
    if (c.code == v_errcode_t::SUCCESS) {
      // The text after << is built only when the expectation fails, that is when fault holds a
      // value, so fault->text is never read from an empty fault.
      EXPECT_FALSE(fault) << fault->text;
      EXPECT_EQ(request.get_or("amount", "<none>"), c.text);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->code, c.code);
      EXPECT_EQ(fault->text, c.text);
    }
  }
}

// v_txn_calc_amount_num sums amount, tip and cashback in cents, and v_txn_calc_amount gives the
// same sum as text plus a fault when it cannot be formed. For example, 10 + 1.00 + 20.00 gives
// 3100 cents, "31.00".
TEST_F(TxnTest, TotalOfAmountTipAndCashback) {
  struct Case {
    const char* amount;  // nullptr: no "amount" key
    const char* tip;
    const char* cashback;
    std::optional<std::uint64_t> cents;
    std::optional<std::string> text;
    bool refused;  // the caller must refuse the request: a tip or cashback would be lost
  };
  // Without an amount, whether the key is missing or empty, the sum is 0 cents with no text and no
  // refusal, so a tip alone is not totaled. The exact limit passes: 20000000.00 + 1000000.00 +
  // 474836.47 = 21474836.47.
  const Case cases[] = {
      {"1.5", "0.25", "", 175, "1.75", false},
      {"1.5", "", "", 150, "1.50", false},
      {"10", "1.00", "20.00", 3100, "31.00", false},
      {"0.00", "", "", 0, "0.00", false},
      {nullptr, "1.00", "", 0, std::nullopt, false},
      {"", "1.00", "", 0, std::nullopt, false},
      // Each part fits 32 bits, the sum does not: refused, not wrapped.
      {"21474836.47", "0.01", "", std::nullopt, std::nullopt, true},
      {"20000000.00", "1000000.00", "474836.47", 2147483647, "21474836.47", false},
      {"1.00", "abc", "", std::nullopt, std::nullopt, true},
      {"1.00", "", "2.5.0", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.amount ? c.amount : "<none>") + " + " + c.tip + " + " + c.cashback);
    // Each case makes a fresh record, so tip and cashback never carry from one case into the next.
    v_txn_t& txn = records().make({});
    if (c.amount) txn.request.set("amount", c.amount);
    txn.tip = c.tip;
    txn.cashback = c.cashback;
    EXPECT_EQ(v_txn_calc_amount_num(txn), c.cents);
    const v_txn_total_t total = v_txn_calc_amount(txn);
    EXPECT_EQ(total.amount, c.text);
    ASSERT_EQ(total.fault.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(total.fault->code, v_errcode_t::INVALID_PARAM);
      EXPECT_EQ(total.fault->text, "Invalid parameter: amount could not be determined");
    }
  }
}

// The record forms read the action from the record's request and the card class from the record
// itself. The same "void" record needs no amount until its card class is set to gift; after that
// it classes as GIFT_RETURN and needs one.
TEST_F(TxnTest, RecordAmountRulesReadTheRequest) {
  v_txn_t& gift_void = records().make({{"action", "void"}});
  EXPECT_FALSE(v_txn_amount_required(gift_void));
  gift_void.cardclass = V_CARDCLASS_GIFT;
  EXPECT_EQ(v_trevala_action_get_type(gift_void), V_TREVALA_ACTION_GIFT_RETURN);
  EXPECT_TRUE(v_txn_amount_required(gift_void));
  // "AvsOnly" in mixed case still resolves to an action that allows no amount.
  EXPECT_FALSE(v_txn_amount_allowed(records().make({{"action", "AvsOnly"}})));
}

}  // namespace

// The request verification machine, alone and on the record path, against the fake payment
// server's default merchant (card types visa, mc, amex, disc: credit only, retail, EMV; every
// transaction permission but the EBT ones).
#include "service/flows/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/flows/tests/request_fixture.h"

namespace {

using request_test::Items;
using Names = std::vector<std::string>;

class VerifyTest : public request_test::RequestPathTest {};

TEST_F(VerifyTest, RefusalsAndTheirTexts) {
  const struct {
    const char* name;
    Items request;
    const char* expected;
  } rows[] = {
      {"unknown card class", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_cardclass", "bogus"}},
       "INVALID_PARAM: Invalid card class: bogus"},
      {"card class the merchant lacks", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_cardclass", "debit"}},
       "INVALID_PARAM: Merchant account does not support card class: debit"},
      {"ebtfs action makes the class EBT food", {{"v_action", "txnrequest"}, {"action", "ebtfssale"}, {"v_cardclass", "credit"}},
       "INVALID_PARAM: Merchant account does not support card class: credit"},
      {"no action", {{"v_action", "txnrequest"}}, "MISSING_PARAM: Missing parameter: action"},
      {"not a payment action", {{"v_action", "txnrequest"}, {"action", "foo"}},
       "INVALID_PARAM: action 'foo' is not valid for a txnrequest"},
      {"void without Interac", {{"v_action", "txnrequest"}, {"action", "VOID"}},
       "INVALID_PARAM: action 'VOID' is not valid for a txnrequest"},
      {"no permission", {{"v_action", "txnrequest"}, {"action", "ebtfssale"}, {"amount", "1"}},
       "INVALID_PARAM: User does not have permission for action 'ebtfssale'"},
      {"amount missing", {{"v_action", "txnrequest"}, {"action", "sale"}},
       "MISSING_PARAM: Missing parameter: amount is required"},
      {"amount not money", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1,00"}},
       "INVALID_PARAM: Invalid parameter: amount is not a monetary format"},
      {"amount zero", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "0.00"}},
       "INVALID_PARAM: Invalid parameter: amount cannot be 0.00"},
      {"amount on a balance", {{"v_action", "txnrequest"}, {"action", "balanceinq"}, {"amount", "5"}},
       "INVALID_PARAM: Invalid parameter: amount cannot be specified"},
      {"food amount above amount", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "10"}, {"v_foodamount", "20"}},
       "INVALID_PARAM: Invalid parameter: food amount ($20.00) cannot be greater than amount ($10.00)"},
      {"food amount not money", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "10"}, {"v_foodamount", "x"}},
       "INVALID_PARAM: Invalid parameter: v_foodamount is not a monetary format"},
      {"food amount zero", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "10"}, {"v_foodamount", "0"}},
       "INVALID_PARAM: Invalid parameter: v_foodamount cannot be 0.00"},
      {"food amount without amount", {{"v_action", "txnstart"}, {"v_id", "fs1"}, {"action", "sale"}, {"v_foodamount", "2"}},
       "INVALID_PARAM: Invalid parameter: v_foodamount can only be specified with amount"},
      {"unknown flag", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "key|bogus"}},
       "INVALID_PARAM: Invalid parameter: unrecognized flag: bogus"},
      {"cvv without key", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "cvv"}},
       "INVALID_USE: cvv flags can only be specified with key flag"},
      {"deviceonly and guionly", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "deviceonly|guionly"}},
       "INVALID_USE: deviceonly and guionly flags cannot be specified together"},
      {"upload without data", {{"v_action", "deviceupload"}, {"v_filename", "a"}}, "MISSING_PARAM: Missing parameter: v_b64data"},
      {"upload without name", {{"v_action", "deviceupload"}, {"v_b64data", ""}}, "MISSING_PARAM: Missing parameter: v_filename"},
      {"print without text", {{"v_action", "deviceprint"}}, "MISSING_PARAM: Missing parameter: v_text"},
      {"confirm without message", {{"v_action", "reqconfirm"}}, "MISSING_PARAM: Missing parameter: v_message"},
      {"ttid without action", {{"v_action", "passthrough"}, {"ttid", "100001"}},
       "INVALID_PARAM: Request with TTID must specify an action"},
      // Past every check the sale flow is chosen: without a terminal or a dialog its keyed entry
      // fails at once, never SUCCESS.
      {"keyed credit sale passes", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "key|cvv"}, {"v_cardclass", "credit"}},
       "DEVICE_ERROR: Keyed failed, INVALIDUSE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer(row.request), row.expected);
  }
  // One set of merchant requests for all of them, and one password check each but the one
  // passthrough that cannot carry a MAC.
  const Names names = asked();
  EXPECT_EQ(std::count(names.begin(), names.end(), "getperms"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "chkpwd"), static_cast<long>(std::size(rows)) - 1);
  EXPECT_EQ(registry.running_cnt(), 0u);
}

TEST_F(VerifyTest, TransactionIds) {
  v_txn_t& running = records().make_registered("held", {{"username", "u1:clerk"}}, V_ACTION_TXNREQUEST);
  EXPECT_EQ(answer({{"v_action", "txnrequest"}, {"v_id", "held"}}), "PENDING_TRAN: Transaction id already exists");
  EXPECT_EQ(answer({{"v_action", "txnstart"}}), "INVALID_USE: Transaction id required for txnstart");
  EXPECT_EQ(registry.uid_find("held"), &running);

  // Without one a request is registered under a drawn id.
  v_txn_t& txn = machines().start(v_run_complex_action(), {{"action", "sale"}, {"amount", "1"}});
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_TRUE(txn.v_id.starts_with("v_int_id:")) << txn.v_id;
  EXPECT_EQ(registry.uid_find(txn.v_id), &txn);
  v_txn_destroy(&running);
}

TEST_F(VerifyTest, ChecksThenChoosesTheFlowWithTheMerchantCopy) {
  v_txn_t& txn = machines().start(v_run_complex_action(), {{"action", "Sale"}, {"amount", "1.5"}, {"v_id", "t1"}},
                                  V_ACTION_TXNREQUEST);
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  EXPECT_EQ(asked(), (Names{"chkpwd", "getperms", "cardparams", "termparams"}));
  ASSERT_NE(txn.next_machine, nullptr);
  EXPECT_EQ(txn.request.get_or("amount"), "1.50");
  EXPECT_EQ(txn.flags, V_FLAGS_NOT_GIVEN);
  ASSERT_NE(txn.merchinfo, nullptr);
  // Merchant ids are the last four digits of each card type's auth_merchid.
  EXPECT_EQ(txn.merchinfo->default_merchid, "6789");
  EXPECT_EQ(txn.merchinfo->merchids.get_or("mc"), "6780");
  EXPECT_FALSE(txn.nochipterm);  // no terminal

  // A second request of the user uses the cache.
  v_txn_t& again = machines().start(v_run_complex_action(), {{"action", "sale"}, {"amount", "2"}});
  ASSERT_TRUE(machines().wait_end(again));
  EXPECT_EQ(asked(), (Names{"chkpwd"}));
  ASSERT_NE(again.merchinfo, nullptr);
  EXPECT_EQ(again.merchinfo->merchids, txn.merchinfo->merchids);
}

TEST_F(VerifyTest, DeviceActionsGoOnAsDeviceOnly) {
  // delayresponse is the one word they keep, in any case and among any others: their reply too
  // may wait until the terminal is let go.
  const std::pair<const char*, v_flags_t> rows[] = {
      {"key", V_FLAG_DEVICEONLY},
      {"key|delayresponse", V_FLAG_DEVICEONLY | V_FLAG_DELAYRESPONSE},
      {"bogus||DelayResponse|", V_FLAG_DEVICEONLY | V_FLAG_DELAYRESPONSE},
      {"delayresponses", V_FLAG_DEVICEONLY},
  };
  for (const auto& [words, flags] : rows) {
    SCOPED_TRACE(words);
    v_txn_t& txn =
        machines().start(v_run_complex_action(), {{"v_flags", words}, {"v_text", "receipt"}}, V_ACTION_DEVICEPRINT);
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(txn.flags, flags);
  }
}

TEST_F(VerifyTest, PassthroughRunsEndToEnd) {
  const request_test::Sent sale = request_path().submit({{"v_action", "passthrough"},
                                                         {"action", "sale"},
                                                         {"amount", "1.00"},
                                                         {"account", "4111111111111111"},
                                                         {"expdate", "1230"}});
  ASSERT_TRUE(request_path().wait_answer(sale));
  const base::Dict& reply = sale.sink->replies.front();
  EXPECT_EQ(reply.get_or("v_errorcode"), "SUCCESS");
  EXPECT_EQ(reply.get_or("code"), "AUTH");
  EXPECT_FALSE(reply.get_or("ttid").empty());
  EXPECT_EQ(asked(), (Names{"chkpwd", "getperms", "cardparams", "termparams", "sale"}));
  const base::Dict sent = server_->requests().back().request;
  EXPECT_EQ(sent.get_or("username"), clerk);
  EXPECT_EQ(sent.get_or("amount"), "1.00");
  EXPECT_FALSE(sent.contains("v_action"));
  EXPECT_EQ(registry.running_cnt(), 0u);

  // An action that cannot carry a MAC goes straight to the server; its CSV answer is the reply.
  const request_test::Sent perms =
      request_path().submit({{"v_action", "passthrough"}, {"action", "admin"}, {"admin", "getperms"}});
  ASSERT_TRUE(request_path().wait_answer(perms));
  ASSERT_TRUE(perms.sink->csvs.front().has_value());
  EXPECT_TRUE(perms.sink->csvs.front()->starts_with("username,obscure,"));
  EXPECT_EQ(asked(), (Names{"getperms"}));
}

// An account the payment server answers in clear reaches the POS masked, as the service masks
// every account it hands out, in a key=value answer and in a comma-separated one alike.
TEST_F(VerifyTest, AnAccountInTheServersAnswerGoesOutMasked) {
  const struct {
    const char* name;
    const char* returnbin;
    const char* answered;
    const char* sent;
    bool csv = false;
  } rows[] = {
      {"in clear", "false", "4111111111111111", "XXXXXXXXXXXX1111"},
      {"in clear, with returnbin", "true", "4111111111111111", "411111XXXXXX1111"},
      {"masked already", "false", "XXXXXXXXXXXX1111", "XXXXXXXXXXXX1111"},
      {"four digits", "false", "1111", "1111"},
      {"comma-separated, in clear", "false", "4111111111111111", "XXXXXXXXXXXX1111", true},
      {"comma-separated, in clear, with returnbin", "true", "4111111111111111", "411111XXXXXX1111", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    configure(std::string("returnbin=") + row.returnbin + "\n");
    link().set_rules(row.csv ? std::string(R"({"rules": [{"match": {"action": "sale"}, "raw": "ttid,Account\r\n1,)") +
                                   row.answered + R"(\r\n"}]})"
                             : std::string(R"({"rules": [{"match": {"action": "sale"}, "merge_default": true, "reply": {"account": ")") +
                                   row.answered + "\"}}]}");
    const request_test::Sent sale =
        request_path().submit({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1.00"}});
    ASSERT_TRUE(request_path().wait_answer(sale));
    if (row.csv) {
      ASSERT_TRUE(sale.sink->csvs.front().has_value());
      EXPECT_EQ(*sale.sink->csvs.front(), std::string("ttid,Account\r\n1,") + row.sent + "\r\n");
      continue;
    }
    const base::Dict& reply = sale.sink->replies.front();
    EXPECT_EQ(reply.get_or("v_errorcode"), "SUCCESS");
    EXPECT_EQ(reply.get_or("account"), row.sent);
  }
}

// Once a pass-through's request has gone to the server, its answer is the POS's to get: a
// cancel is refused and the answer arrives as the server gave it. Before that, a cancel stops it
// and no payment is sent.
TEST_F(VerifyTest, PassthroughIsCanceledOnlyBeforeItsRequestGoesOut) {
  const struct {
    const char* name;
    const char* held;  // the action left unanswered while the cancel comes
    const char* answer_body;  // its answer, released afterwards (JSON-escaped)
    const char* cancel;
    const char* cancelable;
    const char* reply;
  } rows[] = {
      {"on the wire", "sale", R"(code=AUTH\r\nttid=5001\r\nverbiage=Approved\r\n)",
       "INVALID_USE: Not eligible for cancellation", "no", "SUCCESS: Approved"},
      {"during the password check", "chkpwd", R"(code=AUTH\r\nverbiage=Password is valid\r\n)",
       "SUCCESS: Canceling transaction", "yes", "CANCELED: Transaction canceled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().set_rules(std::string(R"({"rules": [{"match": {"action": ")") + row.held + R"("}, "no_answer": true}]})");
    const request_test::Sent sale =
        request_path().submit({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1.00"}, {"v_id", "pt-1"}});
    ASSERT_TRUE(wait_asked(*server_, row.held));

    const request_test::Sent status = request_path().submit({{"v_action", "status"}, {"v_id", "pt-1"}});
    ASSERT_TRUE(request_path().wait_answer(status));
    EXPECT_EQ(status.sink->replies.front().get_or("v_cancelable"), row.cancelable);
    EXPECT_EQ(answer({{"v_action", "cancel"}, {"v_id", "pt-1"}}), row.cancel);

    // The held request's answer, written ahead of a pass-through ping's own.
    const auto log = server_->requests();
    const auto held = std::find_if(log.rbegin(), log.rend(),
                                   [&](const auto& r) { return r.request.get_or("action") == row.held; });
    ASSERT_NE(held, log.rend());
    link().set_rules(link().late_answer_rules("ping", held->id, row.answer_body));
    EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "ping"}}), "SUCCESS: On time");
    ASSERT_TRUE(request_path().wait_answer(sale));
    EXPECT_EQ(request_path().outcome(sale), row.reply);
    const base::Dict& reply = sale.sink->replies.front();
    if (std::string_view(row.held) == "sale") {
      EXPECT_EQ(reply.get_or("code"), "AUTH");
      EXPECT_EQ(reply.get_or("ttid"), "5001");
    } else {
      EXPECT_EQ(reply.get_or("code"), "CANCEL");
      request_path().settle();
      const Names names = asked();
      EXPECT_EQ(std::count(names.begin(), names.end(), "sale"), 0);
    }
    forget_asked(*server_);
  }
}

TEST_F(VerifyTest, TtidOfAnInteracMerchant) {
  // An Interac merchant: the card type of the named transaction decides the flow.
  link().set_rules(R"({"rules": [
    {"match": {"action": "admin", "merchinfo": "cardparams"},
     "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"], ["interac", "99991234", "P", "r", ""]]},
    {"match": {"action": "cardtype", "ttid": "7"}, "reply": {"code": "AUTH", "cardtype": "VISA", "mac_required": "yes"}},
    {"match": {"action": "cardtype", "ttid": "8"}, "reply": {"code": "AUTH", "cardtype": "visa", "mac_required": "no"}}
  ]})");
  // MAC required: pass-through with MAC, which needs a terminal.
  const request_test::Sent mac =
      request_path().submit({{"v_action", "passthrough"}, {"action", "return"}, {"ttid", "7"}});
  ASSERT_TRUE(request_path().wait_answer(mac));
  EXPECT_EQ(request_path().outcome(mac),
            "MISSING_PARAM: Missing parameter: v_device and v_devicetype must be specified for this v_action");
  EXPECT_EQ(asked(), (Names{"chkpwd", "getperms", "cardparams", "termparams", "cardtype"}));
  // No MAC: a plain pass-through.
  const request_test::Sent plain = request_path().submit({{"v_action", "passthrough"}, {"action", "return"}, {"ttid", "8"}, {"amount", "1"}});
  ASSERT_TRUE(request_path().wait_answer(plain));
  EXPECT_EQ(asked(), (Names{"chkpwd", "cardtype", "return"}));
}

}  // namespace

// EMV load data from the payment server's four answers (the fake server's fixture), its cache
// per load id, and its failures.
#include "service/flows/device_load_data.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/flows/tests/device_flow_fixture.h"

namespace {

using namespace device_flow_test;

// Every test here runs a sale verify on a scripted terminal that reports EMV contact, so the flow
// fetches EMV load data from the fake server before the sale machine ends.
class LoadDataTest : public DeviceFlowTest {
protected:
  // The terminal answers each LOA query with `loa` by default; the tests give two terminals the
  // same LOA to make them share a load id, and different LOAs to force another fetch.
  kd_script::Terminal& emv_terminal(const std::string& serial, const std::string& loa) {
    kd_script::Terminal& term = terminals().add_terminal(plain_caps | KD_CAPS_EMV_CONTACT, serial);
    term.set_default(Op::loas, Answer::done(KD_RESULT_SUCCESS, {{"loa", loa}}));
    return term;
  }
  // Verifies a sale of amount 1 through `term` as a txnrequest; callers check the record's end
  // with machines().end_of and hand it back with end_record.
  v_txn_t& verify_sale(kd_script::Terminal& term) {
    return terminals().verify(term, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
  }
};

// Reads each field back from the device's load data after one full fetch, so every expected value
// below is one that the fake server's default answers produce.
TEST_F(LoadDataTest, FieldsFromTheServersAnswers) {
  kd_script::Terminal& term = emv_terminal("S1", "LOA-1");
  v_txn_t& txn = verify_sale(term);
  // The load data are only read once the machine is done; on failure the verbiage tells which step
  // stopped it.
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  const KD_load_t* ld = KD_dev_get_ld(txn.device);
  ASSERT_NE(ld, nullptr);

  // `id` is an AID, a RID, or empty for terminal-level fields, and `contactless` picks which side
  // of a RID's parameters is read.
  const struct {
    const char* id;
    KD_emvfield_t field;
    bool contactless;
    const char* expected;
  } rows[] = {
      // AIDs: contact fields.
      {"A0000000031010", KD_EMVFIELD_DESCRIPTION, false, "VISA CREDIT"},
      {"A0000000031010", KD_EMVFIELD_AID_VERSION, false, "008C"},
      {"A0000000031010", KD_EMVFIELD_PARTIAL_MATCHING, false, "1"},
      {"A000000025010801", KD_EMVFIELD_DESCRIPTION, false, "AMEX"},
      // Card parameters by RID, each interface from its own row.
      {"A000000003", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, false, "0"},
      {"A000000003", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, false, "0"},
      {"A000000003", KD_EMVFIELD_MAX_PERCENT_BIASED, false, "0"},
      {"A000000003", KD_EMVFIELD_TARGET_PERCENT_RANDOM, false, "0"},
      {"A000000003", KD_EMVFIELD_TAC_DEFAULT, false, "DC4000A800"},
      {"A000000003", KD_EMVFIELD_TAC_DENY, false, "0010000000"},
      {"A000000003", KD_EMVFIELD_TAC_ONLINE, false, "DC4004F800"},
      {"A000000003", KD_EMVFIELD_DEFAULT_DDOL, false, "9F3704"},
      {"A000000003", KD_EMVFIELD_DEFAULT_TDOL, false, "9F0802"},
      {"A000000003", KD_EMVFIELD_TERM_CTLS_RCPT_REQ, false, "0"},
      {"A000000003", KD_EMVFIELD_TERMCAPS, false, "E0F8C8"},
      {"A000000003", KD_EMVFIELD_PINBYPASS_ALLOWED, false, "1"},
      {"A000000003", KD_EMVFIELD_TERM_CTLS_RCPT_REQ, true, "1"},
      {"A000000003", KD_EMVFIELD_CTLS_FLOOR_LIMIT, true, "5000"},
      {"A000000003", KD_EMVFIELD_CTLS_NOCVM_LIMIT, true, "2500"},
      {"A000000004", KD_EMVFIELD_TAC_DEFAULT, false, "DC4000A800"},
      // Terminal level: the terminal parameters, the industry and the load id, beside the
      // presets the device was created with.
      {"", KD_EMVFIELD_COUNTRYCODE, false, "0840"},
      {"", KD_EMVFIELD_CURRENCYCODE, false, "0840"},
      {"", KD_EMVFIELD_CURRENCYEXP, false, "2"},
      {"", KD_EMVFIELD_TERMCAPS, false, "E0F8C8"},
      {"", KD_EMVFIELD_ADDLTERMCAPS, false, "F000F0A001"},
      {"", KD_EMVFIELD_TERMTYPE, false, "22"},
      {"", KD_EMVFIELD_LOA_ID, false, "LOA-1"},
      {"", KD_EMVFIELD_INDUSTRY_CODE, false, "r"},
      {"", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, false, "0.00"},
      {"", KD_EMVFIELD_CTLS_FLOOR_LIMIT, false, "9999.99"},
  };
  for (const auto& row : rows) {
    // The trace names the id, the field's number and the interface, so a failing row can be told
    // apart among the many rows that share an id.
    SCOPED_TRACE(std::string(row.id) + " field " + std::to_string(row.field) + (row.contactless ? " ctls" : ""));
    EXPECT_EQ(KD_load_get_emvfield(ld, row.id, row.field, row.contactless), row.expected);
  }
  // The load id field must match the id recorded for serial S1, and the next check keeps that
  // match from passing with both sides empty.
  EXPECT_EQ(KD_load_get_emvfield(ld, "", KD_EMVFIELD_LOAD_ID, false), load_of("S1").load_id);
  EXPECT_FALSE(load_of("S1").load_id.empty());

  // A contactless row sets only the contactless side of its RID.
  const auto contact = KD_load_get_emvfields(ld, "A000000003", false);
  // The contact field list of A000000003 must hold neither contactless limit, even though its
  // contactless row sets both.
  EXPECT_EQ(std::count(contact.begin(), contact.end(), KD_EMVFIELD_CTLS_FLOOR_LIMIT), 0);
  EXPECT_EQ(std::count(contact.begin(), contact.end(), KD_EMVFIELD_CTLS_NOCVM_LIMIT), 0);
  // A000000004 has only a contact row, so asking for its contactless side gives an empty list.
  EXPECT_TRUE(KD_load_get_emvfields(ld, "A000000004", true).empty());

  // CAPKs, by RID and index.
  EXPECT_EQ(KD_load_capks_rids(ld), (Names{"A000000003", "A000000004", "A000000025"}));
  // Key indexes are kept per RID: A000000004 has the single index F1.
  EXPECT_EQ(KD_loaddata_capk_key_indexes(ld, "A000000004"), (Names{"F1"}));
  EXPECT_EQ(KD_load_capk_exponent(ld, "A000000003", "92"), "03");
  // Only the lengths of the modulus and checksum texts are checked, not their contents.
  EXPECT_EQ(KD_load_capk_modulus(ld, "A000000025", "C8")->size(), 288u);
  EXPECT_EQ(KD_load_capk_checksum(ld, "A000000003", "92")->size(), 40u);
  terminals().end_record(txn);
}

TEST_F(LoadDataTest, OneFetchPerLoadId) {
  // Called once first to discard the termload requests logged before this point, so each later
  // call returns only what one verify asked.
  termloads();
  v_txn_t& first = verify_sale(emv_terminal("S1", "LOA-SHARED"));
  ASSERT_EQ(machines().end_of(first), V_SM_DONE);
  // A load id not seen before takes all five requests, in this order.
  EXPECT_EQ(termloads(), (Names{"loadid", "capks", "aidlist", "cardparams", "termparams"}));
  // A copy of the first device's load data, compared below with what the second device gets from
  // the cache.
  const KD_load_t expected = *KD_dev_get_ld(first.device);
  terminals().end_record(first);

  v_txn_t& second = verify_sale(emv_terminal("S2", "LOA-SHARED"));
  ASSERT_EQ(machines().end_of(second), V_SM_DONE);
  // Same LOA, same load id: only the load id is asked again, and the second device gets data equal
  // to the first's.
  EXPECT_EQ(termloads(), (Names{"loadid"}));
  EXPECT_EQ(*KD_dev_get_ld(second.device), expected);
  terminals().end_record(second);

  // Other LOAs, another load id: fetched again.
  v_txn_t& third = verify_sale(emv_terminal("S3", "LOA-OTHER"));
  // The third record's end is not awaited; only the requests it made are compared.
  EXPECT_EQ(termloads(), (Names{"loadid", "capks", "aidlist", "cardparams", "termparams"}));
  terminals().end_record(third);
}

// The server answers the load id request with code AUTH, so no load id comes back; with an empty
// LOA as well, the two terminals have nothing to share data by.
TEST_F(LoadDataTest, NothingIsCachedWithoutALoadId) {
  link().set_rules(R"({"rules": [{"match": {"action": "termload", "termload": "loadid"}, "reply": {"code": "AUTH"}}]})");
  termloads();
  for (const char* serial : {"S1", "S2"}) {
    SCOPED_TRACE(serial);
    v_txn_t& txn = verify_sale(emv_terminal(serial, ""));
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    EXPECT_EQ(load_of(serial).load_id, "");
    // Each terminal gets data fetched for it alone.
    EXPECT_EQ(termloads(), (Names{"loadid", "capks", "aidlist", "cardparams", "termparams"}));
    // The data are still fetched in full, with three CAPK RIDs, yet there is no load id field and
    // no entry for the record in the registry's load cache.
    EXPECT_EQ(KD_load_capks_rids(KD_dev_get_ld(txn.device)).size(), 3u);
    EXPECT_EQ(KD_load_get_emvfield(KD_dev_get_ld(txn.device), "", KD_EMVFIELD_LOAD_ID, false), std::nullopt);
    EXPECT_EQ(device_registry->loads().get_ld(txn), nullptr);
    terminals().end_record(txn);
  }
}

// A CAPK CSV body with only its header line yields no CAPK at all, yet the sale still ends done
// and the AID data from the default answers are kept.
TEST_F(LoadDataTest, AHeaderOnlyCapkAnswerGivesNoCapks) {
  link().set_rules(R"({"rules": [{"match": {"action": "termload", "termload": "capks"},
                           "raw": "rid,key_index,modulus,exponent,checksum\r\n"}]})");
  v_txn_t& txn = verify_sale(emv_terminal("S1", "LOA-1"));
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  const KD_load_t* ld = KD_dev_get_ld(txn.device);
  EXPECT_TRUE(KD_load_capks_rids(ld).empty());
  EXPECT_EQ(KD_load_get_emvfield(ld, "A0000000041010", KD_EMVFIELD_DESCRIPTION, false), "MASTERCARD");
  terminals().end_record(txn);
}

// Each row makes one termload request fail in its own way and checks the text the flow answers
// with.
TEST_F(LoadDataTest, FailureTexts) {
  // Builds one rule matching a termload request for `what`; for example rule("capks", R"("reply":
  // {"code": "AUTH"})") gives {"rules": [{"match": {"action": "termload", "termload": "capks"},
  // "reply": {"code": "AUTH"}}]}.
  const auto rule = [](const char* what, const char* answer) {
    return std::string(R"({"rules": [{"match": {"action": "termload", "termload": ")") + what + "\"}, " + answer + "}]}";
  };
  const struct {
    const char* name;
    std::string rules;
    const char* expected;
  } rows[] = {
      {"CAPKs refused", rule("capks", R"("reply": {"code": "DENY", "verbiage": "no keys"})"),
       "TREVALA_ERROR: failed to get capks: no keys"},
      {"CAPKs not CSV", rule("capks", R"("reply": {"code": "AUTH"})"), "TREVALA_ERROR: Did not get capks CSV data"},
      {"a CAPK the load data refuse",
       rule("capks", R"("rows": [["rid", "key_index", "modulus", "exponent", "checksum"], ["A0000000", "01", "AB", "03", "CD"]])"),
       "TREVALA_ERROR: Failed to set capks"},
      {"AIDs refused", rule("aidlist", R"("reply": {"code": "DENY", "verbiage": "nope"})"),
       "TREVALA_ERROR: failed to get AIDs: nope"},
      {"card parameters not CSV", rule("cardparams", R"("reply": {"code": "AUTH"})"),
       "TREVALA_ERROR: Did not get cardparams CSV data"},
      {"terminal parameters refused", rule("termparams", R"("reply": {"code": "DENY", "verbiage": "later"})"),
       "TREVALA_ERROR: failed to get termparams: later"},
      {"terminal parameters refused silently", rule("termparams", R"("reply": {"code": "DENY"})"),
       "TREVALA_ERROR: failed to get termparams"},
  };
  // The counter gives each row its own serial and LOA, F1 with LOA-1, F2 with LOA-2 and so on, so
  // no row can reuse a load id cached by an earlier row.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().set_rules(row.rules);
    const std::string tag = std::to_string(++n);
    kd_script::Terminal& term = emv_terminal("F" + tag, "LOA-" + tag);
    // ask returns the answer as its error code and verbiage joined by ": ", as the expected texts
    // show.
    EXPECT_EQ(ask(term, {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}), row.expected);
  }
}

}  // namespace

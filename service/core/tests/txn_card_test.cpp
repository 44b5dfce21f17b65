// The account number from the card data, its masking, and card-not-present.
#include "service/core/txn_card.h"

#include <gtest/gtest.h>

#include "service/core/tests/txn_fixture.h"

namespace {

using txn_test::TxnTest;

// v_mask_account keeps the last four digits and, with returnbin, the first six as well, replacing
// the rest with X; 11 digits with returnbin give "123456X8901", a single X. Ten or fewer digits
// with returnbin, or four or fewer without it, leave nothing between the kept parts and come back
// unchanged. An empty account gives no value.
TEST(TxnCard, Masking) {
  struct Case {
    const char* account;
    bool returnbin;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"4111111111111111", true, "411111XXXXXX1111"},
      {"4111111111111111", false, "XXXXXXXXXXXX1111"},
      {"1234567890", true, "1234567890"},
      {"1234567890", false, "XXXXXX7890"},
      {"12345678901", true, "123456X8901"},
      {"12345", true, "12345"},
      {"12345", false, "X2345"},
      {"1234", false, "1234"},
      {"7", false, "7"},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v_mask_account(c.account, c.returnbin), c.want) << c.account << " returnbin " << c.returnbin;
  }
}

// A comma-separated reply's "account" cells are masked as a key=value reply's "account" is; a
// body with nothing to mask goes out byte for byte as it came.
TEST(TxnCard, MaskingOfACommaSeparatedReply) {
  // Masking any cell rewrites the whole body with CRLF row ends, as the LF input of the third case
  // shows, and drops the quotes around a masked cell. The header is matched without regard to case
  // but only as a whole name, so "accounts" is left alone. Rows shorter than the header and empty
  // account cells pass through, and a body whose quote never closes is left untouched.
  const struct {
    const char* name;
    const char* body;
    bool returnbin;
    const char* want;
  } cases[] = {
      {"clear", "ttid,account\r\n1,4111111111111111\r\n2,5454545454545454\r\n", false,
       "ttid,account\r\n1,XXXXXXXXXXXX1111\r\n2,XXXXXXXXXXXX5454\r\n"},
      {"clear, with returnbin", "ttid,account\r\n1,4111111111111111\r\n", true,
       "ttid,account\r\n1,411111XXXXXX1111\r\n"},
      {"header in any case, two such columns", "Account,name,ACCOUNT\n4111111111111111,A,5454545454545454\n", false,
       "Account,name,ACCOUNT\r\nXXXXXXXXXXXX1111,A,XXXXXXXXXXXX5454\r\n"},
      {"quoted cells", "name,account\r\n\"Doe, J\",\"4111111111111111\"\r\n\"say \"\"hi\"\"\",\r\n", false,
       "name,account\r\n\"Doe, J\",XXXXXXXXXXXX1111\r\n\"say \"\"hi\"\"\",\r\n"},
      {"short rows and an empty cell", "ttid,amount,account\r\n1\r\n2,1.00,\r\n3,2.00,4111111111111111\r\n", false,
       "ttid,amount,account\r\n1\r\n2,1.00,\r\n3,2.00,XXXXXXXXXXXX1111\r\n"},
      // Nothing to mask: left as it is, row ends and quotes included.
      {"masked already", "ttid,account\n1,\"XXXXXXXXXXXX1111\"\n2,1111\n", false,
       "ttid,account\n1,\"XXXXXXXXXXXX1111\"\n2,1111\n"},
      {"no such column", "ttid,accounts\n1,4111111111111111\n", false, "ttid,accounts\n1,4111111111111111\n"},
      {"header only", "account\r\n", false, "account\r\n"},
      {"not comma-separated text", "account\r\n\"12345,\r\n", false, "account\r\n\"12345,\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    v_reply_mask_account_csv(body, c.returnbin);
    EXPECT_EQ(body, c.want);
  }
}

// v_txn_get_account reads the sensitive card data. When icc is present it alone decides, so icc
// without tag 57, or icc that is not TLV, yields nothing even beside a clear "account". An
// unreadable track likewise ends the search. A clear track is used before the encrypted one, and
// account is preferred over e_account.
TEST_F(TxnTest, AccountFromCardData) {
  // Track 2 equivalent data of tag 57: PAN, separator D, expiry and service code, F padding.
  constexpr const char* icc_57 = "9F0206000000001000" "5710" "4111111111111111D25121010000000F";
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::string_view, std::string_view>> card;
    std::optional<std::string> account;
  };
  // Track 1 needs its closing "?"; without it the reader falls back to the track-2 part after ";",
  // whose account ends at "=". An e_account is cut at its first bar, and an empty part before the
  // bar gives no account.
  const Case cases[] = {
      {"icc tag 57", {{"icc", icc_57}, {"account", "5454545454545454"}}, "4111111111111111"},
      {"icc without 57 wins nothing", {{"icc", "9F0206000000001000"}, {"account", "5454545454545454"}}, std::nullopt},
      {"icc not TLV", {{"icc", "zz"}}, std::nullopt},
      {"track 1", {{"trackdata", "%B4111111111111111^TEST/CARD^25121010000?;4111111111111111=2512?"}},
       "4111111111111111"},
      {"track 2", {{"trackdata", ";5454545454545454=25121010000?"}}, "5454545454545454"},
      {"track 1 without its end falls back to track 2", {{"trackdata", "%B4111;5454545454545454=2512?"}},
       "5454545454545454"},
      {"encrypted track when the clear one is missing", {{"e_trackdata", ";371449635398431=2512?"}},
       "371449635398431"},
      {"unreadable track ends the search", {{"trackdata", "garbage"}, {"account", "5454545454545454"}}, std::nullopt},
      {"account as it is", {{"account", "6011000990139424"}, {"e_account", "4761|ENC"}}, "6011000990139424"},
      {"encrypted account up to its bar", {{"e_account", "4761739001010010|ENCRYPTED"}}, "4761739001010010"},
      {"encrypted account with nothing before the bar", {{"e_account", "|ENCRYPTED"}}, std::nullopt},
      {"masked data field", {{"e_datafieldmasked", "476173XXXXXX0010"}}, "476173XXXXXX0010"},
      {"nothing", {{"pin", "1234"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_txn_t& txn = records().make({});
    for (const auto& [k, v] : c.card) txn.sensitive->insert(k, v);
    const std::optional<v_card_text_t> account = v_txn_get_account(txn);
    // The account is compared as a plain string taken through view(), and an absent account is
    // compared as nullopt.
    EXPECT_EQ(account ? std::optional<std::string>(std::string(account->view())) : std::nullopt, c.account);
  }
}

// v_txn_get_account_masked finds the account as in the test above and masks it with the given
// returnbin; a record without card data gives no value.
TEST_F(TxnTest, MaskedAccountOfTheRecord) {
  v_txn_t& txn = records().make({});
  EXPECT_EQ(v_txn_get_account_masked(txn, true), std::nullopt);
  txn.sensitive->insert("trackdata", ";4111111111111111=2512?");
  EXPECT_EQ(v_txn_get_account_masked(txn, true), "411111XXXXXX1111");
  EXPECT_EQ(v_txn_get_account_masked(txn, false), "XXXXXXXXXXXX1111");
}

// v_txn_iscnp reports card-not-present for a keyed entry, for a merchant whose industry is mail
// order or has bit 0x2 set, and for a request whose "cardpresent" is "false" or "no". "YES" is
// read without regard to case.
TEST_F(TxnTest, CardNotPresent) {
  struct Case {
    const char* name;
    v_flags_t flags;
    std::uint32_t industry;  // 0: no merchant information
    const char* cardpresent;  // nullptr: not given
    bool cnp;
  };
  const Case cases[] = {
      {"retail, present", 0, V_MERCH_INDUSTRY_RETAIL, nullptr, false},
      {"keyed", V_FLAG_KEY, V_MERCH_INDUSTRY_RETAIL, nullptr, true},
      {"mail order merchant", 0, V_MERCH_INDUSTRY_MOTO, nullptr, true},
      {"industry bit 2", 0, 0x2, nullptr, true},
      {"cardpresent false", 0, 0, "false", true},
      {"cardpresent no", 0, 0, "no", true},
      {"cardpresent yes", 0, 0, "YES", false},
      {"no merchant information", 0, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_txn_t& txn = records().make({});
    txn.flags = c.flags;
    // Merchant information is attached only for a nonzero industry, so the last cases run on a
    // record with no merchinfo at all; such a record counts as card present.
    if (c.industry != 0) {
      auto merchant = std::make_shared<v_merchinfo_t>();
      merchant->industry = c.industry;
      txn.merchinfo = merchant;
    }
    if (c.cardpresent) txn.request.set("cardpresent", c.cardpresent);
    EXPECT_EQ(v_txn_iscnp(txn), c.cnp);
  }
}

}  // namespace

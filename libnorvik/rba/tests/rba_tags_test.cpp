// Text in, text out: the terminal's EMV tag text to and from TLV text, its status and reason
// tags, the made-up 9F34 and 9F53, and the card-data layouts clear and encrypted.
#include "libnorvik/core/kd_log.h"
#include "libnorvik/rba/rba_card.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_tags.h"
#include "libtagwise/tlv.h"

#include <gtest/gtest.h>

namespace {

// A data text of two empty fields, which the clear-track test expects to fail as empty.
const std::string kFsText(1, rba::kFs);

// Joins with FS and no trailing separator: fs({"a", "b"}) is "a" FS "b". An empty last part leaves
// a trailing FS, which is an empty field.
std::string fs(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out.append(p) += rba::kFs;
  if (!out.empty()) out.pop_back();
  return out;
}

// A tag of a TLV text; "<none>" when absent.
std::string tag_of(const std::string& tlv, std::string_view tag) {
  if (tlv.empty()) return "<none>";
  std::string error;
  const auto parsed = K_tlv_parse_tlv(tlv, error);
  // Returns the parser's error inside the text, so a failed comparison shows why the TLV was
  // rejected.
  if (!parsed) return "<bad TLV: " + error + ">";
  return std::string(K_tlv_tag_get_data_raw(*parsed, tag).value_or("<none>"));
}

// All other context fields keep their defaults. The tag tests pass emv_state, and the card tests
// never use this helper.
KD_rba_tags_result_t convert(std::string_view body, base::Dict& result, bool emv_state = false,
                             std::uint32_t encryption = 0) {
  KD_rba_tags_ctx_t ctx;
  ctx.emv_state = emv_state;
  ctx.encryption = encryption;
  return KD_rba_tags_to_tlv(body, ctx, result);
}

// A field is kind, tag, length, data type and data, separated by ':'. With type 'a' the ASCII text
// is stored as hex, so "TEST/CARD" becomes 544553542F43415244. Fields that are dropped still let
// the conversion succeed.
TEST(RbaTags, TagTextToTlv) {
  const struct {
    std::string body;
    std::string tag;
    std::string value;  // "<none>": dropped
  } cases[] = {
      {"T9F02:06:h000000001000", "9F02", "000000001000"},
      {"t9f02:06:h000000001000", "9F02", "<none>"},   // the kind is upper case
      {"T5F20:09:aTEST/CARD", "5F20", "544553542F43415244"},
      {"T4F:07:hA0000000031010", "4F", "A0000000031010"},
      {"T4F:99:hA0000000031010", "4F", "A0000000031010"},  // the length is not read
      {"TDF7F:01:h01", "DF7F", "<none>"},                  // a tag the library does not know
      {"T9F02:06:x000000001000", "9F02", "<none>"},        // an unknown data type
      {"DF11:02:h0102", "9F5B", "0102"},                   // script results become 9F5B
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    base::Dict result(true);
    const KD_rba_tags_result_t out = convert(c.body, result);
    // A success is expected even for the dropped cases; only the tag lookup differs.
    EXPECT_EQ(out.result, KD_RESULT_SUCCESS) << out.error;
    EXPECT_EQ(tag_of(out.tlv, c.tag), c.value);
  }

  // Several fields at once, and fields that cannot be read fail the whole conversion.
  base::Dict result(true);
  const KD_rba_tags_result_t both = convert(fs({"T9F02:06:h000000001000", "T9F27:01:h80"}), result);
  EXPECT_EQ(tag_of(both.tlv, "9F02"), "000000001000");
  EXPECT_EQ(tag_of(both.tlv, "9F27"), "80");
  // Each input breaks one part of the field layout: a trailing empty field, no length, no type, no
  // data, or an empty body. Any of them fails the whole conversion and leaves no partial TLV, even
  // when an earlier field was valid.
  for (const std::string& bad : {fs({"T9F02:06:h000000001000", ""}), std::string("T9F02"), std::string("T9F02:06"),
                                std::string("T9F02:06:h"), std::string("")}) {
    SCOPED_TRACE(bad);
    const KD_rba_tags_result_t out = convert(bad, result);
    EXPECT_EQ(out.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(out.error, "TLV parse failure");
    EXPECT_TRUE(out.tlv.empty());
  }
}

// The buffer logs every category except IO. After an unknown tag is dropped, no line names DF7F
// and no line is an ERROR.
TEST(RbaTags, AnUnknownEmvTagIsDroppedWithoutALogLine) {
  // Logging is started before the log device exists and stopped after the inner scope has
  // destroyed it.
  KD_init_logging();
  {
    KD_log_dev_t log;
    KD_dev_logging_enable_buffer(&log, KD_LOG_ALL & ~KD_LOG_IO, 0);
    KD_rba_tags_ctx_t ctx;
    ctx.log = &log;
    base::Dict result(true);
    EXPECT_EQ(KD_rba_tags_to_tlv("TDF7F:01:h01", ctx, result).result, KD_RESULT_SUCCESS);
    const std::string lines = KD_dev_logging_get_buffer(&log).value_or("");
    EXPECT_EQ(lines.find("DF7F"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
  }
  KD_deinit_logging();
}

// The TLV holds 9F02 (6 bytes) and 8A ("3030"). The list is split on '|', and lower-case tags are
// accepted. Output follows the list's order. A tag marked '*' must be present, while an absent
// unmarked tag is left out. An empty list, or one made only of separators, is an error.
TEST(RbaTags, TlvToTagText) {
  const std::string tlv = "9F02060000000010008A023030";
  const struct {
    std::string list;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {"9F02", "T9F02:06:h000000001000", ""},
      {"8A|9F02", fs({"T8A:02:h3030", "T9F02:06:h000000001000"}), ""},
      {"*8a|91|9F02", fs({"T8A:02:h3030", "T9F02:06:h000000001000"}), ""},  // an absent optional tag is left out
      {"91", "", ""},
      {"8A|*91", std::nullopt, "required tag (91) not found"},
      {"", std::nullopt, "no tags requested"},
      {"||", std::nullopt, "no tags requested"},
  };
  // When only absent optional tags are asked for, the result is an empty text and not nullopt,
  // with no error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string error;
    EXPECT_EQ(KD_rba_tlv_to_rba_tags(tlv, c.list, error), c.text);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // A TLV that declares 6 bytes of 9F02 but has none fails with an error text.
  EXPECT_FALSE(KD_rba_tlv_to_rba_tags("9F0206", "9F02", error));
  EXPECT_FALSE(error.empty());
}

// D1003 carries a one-letter status: A and C succeed, D, E and F fail in different ways, and an
// unknown letter is generic. D1010 carries a reason code. CDIV maps to an ICC or a contactless
// failure depending on the result's "rfid" key. The lower-case "cdivn" case shows the code read
// case-insensitively.
TEST(RbaTags, StatusAndReasonTags) {
  const struct {
    std::string body;
    bool rfid;
    KD_result_t result;
    std::string error;
  } cases[] = {
      {"D1003:01:aA", false, KD_RESULT_SUCCESS, ""},
      {"D1003:01:aC", false, KD_RESULT_SUCCESS, ""},
      {"D1003:01:aD", false, KD_RESULT_CARDDECLINE, "Declined by card"},
      {"D1003:01:aE", false, KD_RESULT_DEVICE_ERROR, "Error incompletion"},
      {"D1003:01:aF", false, KD_RESULT_DEVICE_ERROR, "FATAL ERROR"},
      {"D1003:01:aQ", false, KD_RESULT_GENERICFAIL, "UNKNOWN"},
      {"D1010:04:aCDIV", false, KD_RESULT_FAILURE_ICC, "Card data invalid"},
      {"D1010:04:aCDIV", true, KD_RESULT_FAILURE_CLESS, "Card data invalid"},
      {"D1010:05:acdivn", true, KD_RESULT_FAILURE_CLESS, "Card data invalid"},
      {"D1010:03:aCAN", false, KD_RESULT_CANCEL, "Canceled"},
      {"D1010:04:aCEXP", false, KD_RESULT_EXPIRED, "Card or application expired"},
      {"D1010:05:aCRPRE", true, KD_RESULT_CARDREMOVED, "Card removed"},
      {"D1010:05:aAPBLK", false, KD_RESULT_CARDAPPBLOCKED, "Application Blocked"},
      {"D1010:04:aT2CF", false, KD_RESULT_BADREAD, "Track 2 invalid"},
      {"D1010:05:aUITMO", false, KD_RESULT_TIMEOUT, "Timeout"},
      {"D1010:04:aXXXX", false, KD_RESULT_GENERICFAIL, "UNKNOWN"},
      // The reason after the status decides the text; the failure stays.
      {fs({"D1003:01:aD", "D1010:05:aCNSUP"}), false, KD_RESULT_UNSUPPORTEDCARD, "Card not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + (c.rfid ? " rfid" : ""));
    base::Dict result(true);
    // Set before converting, because the reason mapping reads it from the result dictionary.
    if (c.rfid) result.set("rfid", "yes");
    const KD_rba_tags_result_t out = convert(c.body, result);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.error, c.error);
  }
}

// In the shown cases, D1000 gives the account type (1 savings, 0 checking) and D101B and D101C set
// bits in out.cvm, while D1002 at 0 sets none. Since D100E names a language other than the
// context's, it is stored and reported.
TEST(RbaTags, TerminalTagsSetKeysAndFlags) {
  base::Dict result(true);
  KD_rba_tags_ctx_t ctx;
  ctx.current_lang = KD_LANG_EN;
  KD_rba_tags_result_t out = KD_rba_tags_to_tlv(
      fs({"D1000:01:a1", "D101B:01:a1", "D1002:01:a0", "D101C:01:a1", "D100E:02:aes"}), ctx, result);
  EXPECT_EQ(out.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(out.cvm, KD_RBA_CVM_D101B | KD_RBA_CVM_D101C);
  EXPECT_EQ(result.get_or("accounttype"), "savings");
  EXPECT_EQ(result.get_or("language"), "es");
  ASSERT_TRUE(out.language);
  EXPECT_EQ(*out.language, KD_LANG_ES);

  // The language already shown is no change.
  base::Dict same(true);
  // The context still says English, so "en" is not reported as a change and is not stored.
  out = KD_rba_tags_to_tlv(fs({"D1000:01:a0", "D100E:02:aen"}), ctx, same);
  EXPECT_FALSE(out.language);
  EXPECT_FALSE(same.contains("language"));
  EXPECT_EQ(same.get_or("accounttype"), "checking");
}

// In the EMV state, with no 9F34 from the card, the code builds one from the D10xx flags. No flag,
// or D101B at 0, gives 3F0000, and D101B with D101D gives 060300. 9F53 is added as 52 for the
// A0000000041010 AID, whether it comes in 4F or in 84.
TEST(RbaTags, VerificationAndCategoryCodeAreMadeUpDuringAnEmvTransaction) {
  const struct {
    std::string flags;
    std::string cvm;
  } cases[] = {
      {"", "3F0000"},
      {"D101B:01:a1", "020300"},
      {"D1002:01:a1", "1E0300"},
      {"D101C:01:a1", "1F0300"},
      {fs({"D101B:01:a1", "D101D:01:a1"}), "060300"},
      {"D101B:01:a0", "3F0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    base::Dict result(true);
    const std::string body = c.flags.empty() ? "T4F:07:hA0000000041010" : fs({"T4F:07:hA0000000041010", c.flags});
    const KD_rba_tags_result_t out = convert(body, result, true);
    EXPECT_EQ(tag_of(out.tlv, "9F34"), c.cvm);
    EXPECT_EQ(tag_of(out.tlv, "9F53"), "52");  // a Mastercard AID
  }
  base::Dict result(true);
  // Not for a Visa card, not over the card's own values, not outside an EMV transaction.
  EXPECT_EQ(tag_of(convert("T4F:07:hA0000000031010", result, true).tlv, "9F53"), "<none>");
  EXPECT_EQ(tag_of(convert(fs({"T4F:07:hA0000000041010", "T9F34:03:h1E0302"}), result, true).tlv, "9F34"), "1E0302");
  EXPECT_EQ(tag_of(convert("T84:07:hA0000000041010", result, true).tlv, "9F53"), "52");
  // Outside the EMV state, no 9F34 is made up.
  EXPECT_EQ(tag_of(convert("T4F:07:hA0000000041010", result, false).tlv, "9F34"), "<none>");
}

// ---- Card data ----

TEST(RbaCard, ClearTracks) {
  // Scheme 1 takes two fields: track 1 is wrapped as %...? and track 2 as ;...?. An empty field is
  // left out, but when both are empty the conversion fails. Three fields give a splitting failure.
  const struct {
    std::string data;
    std::string trackdata;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {fs({"B4111111111111111^TEST/CARD^3012101", "4111111111111111=3012101"}),
       "%B4111111111111111^TEST/CARD^3012101?;4111111111111111=3012101?", ""},
      {fs({"", "4111111111111111=3012101"}), ";4111111111111111=3012101?", ""},
      {fs({"B4111^X^", ""}), "%B4111^X^?", ""},
      {fs({"a", "b", "c"}), "", "Track splitting failure"},
      {kFsText, "", "Trackdata is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    base::Dict result(true);
    std::string error;
    // The return value is true exactly when no error is expected.
    EXPECT_EQ(KD_rba_card_data(1, c.data, result, error), c.error.empty());
    EXPECT_EQ(result.get_or("trackdata"), c.trackdata);
    EXPECT_EQ(error, c.error);
  }
}

// The third field is the encrypted block. Scheme 2 reads data:id. Scheme 3 reads data:track:key,
// where 1 selects track 1 and 2 selects track 2. Scheme 5 reads ksn:code:..:data, and the code's
// first digit selects track 1, track 2 or both (0). The e_trackdata value is the selected masked
// track(s), '|' and the data.
TEST(RbaCard, EncryptedTracksPerScheme) {
  const std::string t1 = "B411111******1111^TEST/CARD^";
  const std::string t2 = "411111******1111=****";
  const struct {
    std::uint32_t encryption;
    std::string block;
    std::string e_trackdata;  // empty: fails with `error`
    std::string e_id;
    std::string error;
  } cases[] = {
      {2, "8F1D:0001", t1 + t2 + "|8F1D", "Vexora|0001", ""},
      {3, "8F1D:2:TAKEY01", t2 + "|8F1D", "TransArmor|TAKEY01", ""},
      {3, "8F1D:1:TAKEY01", t1 + "|8F1D", "TransArmor|TAKEY01", ""},
      {5, "FFFF9876543210E00001:276:37:8F1D", t2 + "|8F1D", "IngenicoDUKPT|FFFF9876543210E00001", ""},
      {5, "FFFF9876543210E00001:176:37:8F1D", t1 + "|8F1D", "IngenicoDUKPT|FFFF9876543210E00001", ""},
      {5, "FFFF9876543210E00001:076:37:8F1D", t1 + t2 + "|8F1D", "IngenicoDUKPT|FFFF9876543210E00001", ""},
      // Without a ':' the data are clear tracks, which come in two fields.
      {2, "8F1D", "", "", "Track splitting failure"},
      {2, "8F1D:", "", "", "Missing e_id as part of encrypted data"},
      {3, "8F1D:x:K", "", "", "Failed to parse data: Encrypted parse failure"},
      {5, "FFFF:2", "", "", "Failed to parse data: Encrypted parse failure"},
      {5, "FFFF:276:37:", "", "", "Missing e_trackdata as part of encrypted data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.encryption) + " " + c.block);
    base::Dict result(true);
    std::string error;
    EXPECT_EQ(KD_rba_card_data(c.encryption, fs({t1, t2, c.block}), result, error), c.error.empty());
    EXPECT_EQ(result.get_or("e_trackdata"), c.e_trackdata);
    EXPECT_EQ(result.get_or("e_id"), c.e_id);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(result.contains("trackdata"));
  }
  // TransArmor with track 2 alone takes the name from track 1.
  base::Dict result(true);
  std::string error;
  // With track 2 alone, TransArmor still reads the name from track 1.
  ASSERT_TRUE(KD_rba_card_data(3, fs({t1, t2, "8F1D:2:K"}), result, error)) << error;
  EXPECT_EQ(result.get_or("cardholdername"), "TEST/CARD");
  // The wrong number of fields, an empty block, a scheme without this layout.
  EXPECT_FALSE(KD_rba_card_data(2, fs({t2, "8F1D:0001"}), result, error));
  EXPECT_EQ(error, "Track splitting failure");
  EXPECT_FALSE(KD_rba_card_data(2, fs({t1, t2, ""}) + ":", result, error));
  EXPECT_FALSE(KD_rba_card_data(2, fs({t1, t2, ""}), result, error));
  // Scheme 7 has no encrypted layout here, and its number appears in the error.
  EXPECT_FALSE(KD_rba_card_data(7, fs({t1, t2, "8F1D:0001"}), result, error));
  EXPECT_EQ(error, "track encryption failure (7)");
}

// On-Guard masked data: first six and last four digits, the PAN's length, a separator, the
// expiry (year first) and service code, then the name, the encryption indicator and the rest.
// A keyed account has no name.
std::string onguard(std::string_view length, std::string_view block = "30121010", bool keyed = false) {
  // The layout is: the first six and last four digits, the two-digit PAN length, a "0" separator,
  // the expiry and service block, a name with a two-digit length unless keyed, the indicator "1B",
  // a 24-character key serial number, and a 28-character payload with its length.
  return "4111111111" + std::string(length) + "0" + std::string(block) + (keyed ? "" : "09TEST/CARD") + "1B" +
         "FFFF9876543210E0000100AB" + "28U0lNVUxBVEVEIENBUkQgREFUQQ==" + "0000";
}

// At length 16 the hidden middle is filled with zeros (411111 + 000000 + 1111). At length 10
// nothing is filled in. The cases reject 08, 09, 20 and 1x. The keyed expiry is written month
// first (1230). An all-zero block gives a track 1 layout that keeps the name. Text that is not
// masked passes through as clear data, and an empty text succeeds with nothing set.
TEST(RbaCard, OnGuard) {
  const struct {
    std::string data;
    bool track;
    std::string key;
    std::string value;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {onguard("16"), true, "e_trackdata", ";4111110000001111=30121010?|U0lNVUxBVEVEIENBUkQgREFUQQ==", ""},
      {onguard("16"), true, "cardholdername", "TEST/CARD", ""},
      {onguard("16", "00000000"), true, "e_trackdata",
       "%B4111110000001111^TEST/CARD^00000000?|U0lNVUxBVEVEIENBUkQgREFUQQ==", ""},
      {onguard("10"), true, "e_trackdata", ";4111111111=30121010?|U0lNVUxBVEVEIENBUkQgREFUQQ==", ""},
      {onguard("19"), true, "e_id", "OnGuard|FFFF9876543210E0000100AB", ""},
      {onguard("09"), true, "", "", "failed to determine PAN length"},
      {onguard("20"), true, "", "", "failed to determine PAN length"},
      {onguard("1x"), true, "", "", "failed to determine PAN length"},
      {onguard("16", "30121010", true), false, "e_account", "4111110000001111|U0lNVUxBVEVEIENBUkQgREFUQQ==", ""},
      {onguard("16", "30121010", true), false, "expdate", "1230", ""},
      {onguard("08", "30121010", true), false, "", "", "failed to determine PAN length"},
      {"4111111111111111=3012101", true, "trackdata", ";4111111111111111=3012101?", ""},
      {"4111111111111111=3012", false, "expdate", "1230", ""},
      {"", true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + (c.track ? " track" : " keyed"));
    base::Dict result(true);
    std::string error;
    EXPECT_EQ(KD_rba_parse_enc_onguard(c.data, c.track, result, error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (!c.key.empty()) {
      EXPECT_EQ(result.get_or(c.key), c.value);
    }
    if (!c.error.empty()) {
      // A failed parse leaves the result dictionary untouched.
      EXPECT_TRUE(result.empty());
    }
  }
}

TEST(RbaCard, MaskedJoinsAndNames) {
  // Gives the first part, then the second, then '|', then the third. Without both of the first two
  // parts, or without the third, the result is nullopt.
  EXPECT_EQ(KD_rba_join_masked("a", "b", "c"), "ab|c");
  EXPECT_EQ(KD_rba_join_masked("", "b", "c"), "b|c");
  EXPECT_EQ(KD_rba_join_masked("", "", "c"), std::nullopt);
  EXPECT_EQ(KD_rba_join_masked("a", "b", ""), std::nullopt);
  const struct {
    std::string track1;
    std::string name;
  } cases[] = {{"B4111^TEST/CARD^3012", "TEST/CARD"}, {"B4111^^3012", ""}, {"B4111^TEST", ""}, {"B4111", ""}};
  // The name is read between the first two '^'. When the name is empty, or the second '^' is
  // missing, cardholdername is left unset, so get_or returns an empty text.
  for (const auto& c : cases) {
    base::Dict result(true);
    KD_rba_extract_cardholdername(c.track1, result);
    EXPECT_EQ(result.get_or("cardholdername"), c.name) << c.track1;
  }
}

}  // namespace

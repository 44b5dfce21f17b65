/*
 * Checks the vocabulary tables and the functions that convert between enum values, bit masks and
 * wire texts. It covers result and status codes, actions, flags, INI word lists, card classes and
 * card types, reject reasons, flow flags, display language and log id types. Two template helpers
 * walk any table of rows, each holding a value and a name. One helper joins the names into a
 * single line, so that a renamed, dropped or reordered row shows up as one changed string. Most
 * tests also round-trip every row through its parser and its formatter, in lower, upper or mixed
 * case, and probe values outside the table to pin down each function's fallback.
 */
#include "service/core/vocab.h"

#include <gtest/gtest.h>

#include <bitset>
#include <set>
#include <string>

#include "base/text.h"
#include "service/core/vocab_tables.h"

namespace {

// Every row of a bit table holds one bit of its own.
template <typename V, std::size_t N>
void expect_distinct_single_bits(const vocab::Row<V> (&table)[N]) {
  // Holds the bits of the rows already seen. Any row that shares a bit with an earlier row fails
  // the second check: rows 0x1, 0x2, 0x2 fail at the third, since seen & 0x2 is 2.
  std::uint64_t seen = 0;
  for (const auto& row : table) {
    // Widening to 64 bits lets the count and the overlap check work the same for any enum whose
    // values fit in 64 bits.
    const auto bits = static_cast<std::uint64_t>(row.value);
    // Exactly one bit must be set, so a zero value or a combined mask in the table fails here.
    EXPECT_EQ(std::bitset<64>(bits).count(), 1u) << row.name;
    EXPECT_EQ(seen & bits, 0u) << row.name;
    seen |= bits;
  }
}

// The names of a table in value order, as one line; the texts travel on the wire.
template <typename V, std::size_t N>
std::string joined_names(const vocab::Row<V> (&table)[N]) {
  std::string out;
  for (const auto& row : table) {
    // The separator goes only between names, so the line has no leading or trailing space, and an
    // empty table gives "".
    if (!out.empty()) out += ' ';
    out.append(row.name);
  }
  return out;
}

TEST(Vocab, WireTexts) {
  // FAILURE appears twice because two enum values send that same text (see FAILURE_CLOSE below).
  // The texts are matched in value order, so inserting a code in the middle shifts every later
  // value.
  EXPECT_EQ(joined_names(vocab::errcodes),
            "FAILURE SUCCESS MISSING_PARAM INVALID_PARAM PENDING_TRAN UID_NOT_FOUND NONFINANCIAL "
            "INVALID_USE INTERNAL_ERROR PERMISSION_ERROR TREVALA_ERROR DEVICE_INUSE DEVICE_ERROR "
            "BAD_READ MAC_FAILURE EMV_CARD_DENY EMV_CARD_REMOVED CARD_NOT_SUPPORTED DEVICE_NOT_LOADED "
            "FALLBACK_NOTALLOWED CANCELED TIMEOUT FAILURE INI_CANNOT_FIND INI_CANNOT_READ "
            "INI_CANNOT_WRITE INI_CANNOT_PARSE INI_INVALID_PARAM");
  EXPECT_EQ(joined_names(vocab::statuses),
            "WORKING CARD CARD_IST CARD_IT CARD_IS CARD_ST CARD_I CARD_S CARD_T EMVFLOW KEYED PIN "
            "CARDCLASS TIP CASHBACK SIGNATURE EMVCOMPLETE CONFIRM CONFIRMAMOUNT CONFIRMFOOD "
            "CONFIRMRETRY INPUT TREVALA REMOVECARD REVERSAL DEVICELOAD DEVICEPRINT DEVICEOPEN "
            "DEVICECLOSE DEVICEREBOOT CANCEL");
  EXPECT_EQ(joined_names(vocab::flags),
            "deviceonly guionly key avs cvv giftpin encryptedonly notip nocashback noconfirm "
            "nosignature delayresponse");
  EXPECT_EQ(joined_names(vocab::actions),
            "txnrequest txnstart txnfinish cardrequest deviceload deviceinfo deviceupload deviceprint "
            "devicereboot reqsignature reqconfirm reqinput devicepolemsg passthrough passthroughmac "
            "status cancel ping version modifyconfig shutdown hidlist usblist seriallist "
            "bluetoothlist devicetypes");
}

// ---- Result and status codes ----------------------------------------------------------------

TEST(Vocab, ErrcodesRoundTripAndFailureIsSentTwice) {
  // The loop covers values 0 to 27, which is the table's full size, so every value in that range
  // must have a name.
  ASSERT_EQ(std::size(vocab::errcodes), 28u);
  for (int v = 0; v < 28; ++v) {
    const auto code = static_cast<v_errcode_t>(v);
    const auto name = v_errcode_from_enum(code);
    ASSERT_TRUE(name) << v;
    // Back from the name: the first row of that name, which sends the same text.
    const auto back = vocab::value_of(vocab::errcodes, *name);
    ASSERT_TRUE(back) << *name;
    EXPECT_EQ(v_errcode_from_enum(*back), name);
    if (*name != "FAILURE") {
      EXPECT_EQ(*back, code) << *name;
    }
  }
  EXPECT_EQ(v_errcode_from_enum(v_errcode_t::FAILURE_CLOSE), "FAILURE");
  EXPECT_EQ(v_errcode_from_enum(v_errcode_t::INI_INVALID_PARAM), "INI_INVALID_PARAM");
  // Result codes outside the table give no name at all, unlike statuses, which fall back to
  // WORKING.
  EXPECT_EQ(v_errcode_from_enum(static_cast<v_errcode_t>(28)), std::nullopt);
  EXPECT_EQ(v_errcode_from_enum(static_cast<v_errcode_t>(-1)), std::nullopt);
}

TEST(Vocab, StatusesRoundTripAndUnknownIsWorking) {
  ASSERT_EQ(std::size(vocab::statuses), 31u);
  // The set catches two statuses sharing a text. Unlike result codes, every status must have a
  // distinct name, so its value can be recovered from the name.
  std::set<std::string_view> names;
  for (int v = 0; v < 31; ++v) {
    const auto status = static_cast<v_status_t>(v);
    const std::string_view name = v_status_from_enum(status);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(vocab::value_of(vocab::statuses, name), status) << name;
  }
  EXPECT_EQ(v_status_from_enum(v_status_t::CARD_IST), "CARD_IST");
  EXPECT_EQ(v_status_from_enum(v_status_t::CANCEL), "CANCEL");
  // An out-of-range status, above or below the table, is sent as WORKING rather than rejected.
  EXPECT_EQ(v_status_from_enum(static_cast<v_status_t>(31)), "WORKING");
  EXPECT_EQ(v_status_from_enum(static_cast<v_status_t>(-5)), "WORKING");
}

TEST(Vocab, CardStatusFromInterfaces) {
  struct Case {
    unsigned interfaces;
    v_status_t status;
    std::string_view text;
  };
  // Interfaces is a mask with 1 for swipe, 2 for insert and 4 for tap. For example, 3 is insert or
  // swipe and gives CARD_IS, and 7 gives CARD_IST. Zero, 8 and all-ones all give plain CARD, so
  // any bit above the low three spoils the whole mask rather than being ignored.
  const Case cases[] = {
      {0, v_status_t::CARD, "Working..."},
      {1, v_status_t::CARD_S, "Requesting card swipe"},
      {2, v_status_t::CARD_I, "Requesting card insert"},
      {3, v_status_t::CARD_IS, "Requesting card insert or swipe"},
      {4, v_status_t::CARD_T, "Requesting card tap"},
      {5, v_status_t::CARD_ST, "Requesting card swipe or tap"},
      {6, v_status_t::CARD_IT, "Requesting card insert or tap"},
      {7, v_status_t::CARD_IST, "Requesting card"},
      {8, v_status_t::CARD, "Working..."},
      {0xFFFFFFFFu, v_status_t::CARD, "Working..."},
  };
  for (const Case& c : cases) {
    const v_status_t status = v_status_card_from_interfaces(c.interfaces);
    EXPECT_EQ(status, c.status) << c.interfaces;
    EXPECT_EQ(v_status_card_status_to_str(status), c.text) << c.interfaces;
  }
  // Statuses that are not card requests, and plain CARD, share the text "Working...".
  EXPECT_EQ(v_status_card_status_to_str(v_status_t::WORKING), "Working...");
  EXPECT_EQ(v_status_card_status_to_str(v_status_t::PIN), "Working...");
}

// ---- Actions ----------------------------------------------------------------------------------

TEST(Vocab, ActionsRoundTripInAnyCase) {
  // Each of the 26 actions is a distinct single bit, so actions can be tested with masks, as the
  // cancel check does for the two passthrough actions.
  ASSERT_EQ(std::size(vocab::actions), 26u);
  expect_distinct_single_bits(vocab::actions);
  for (const auto& row : vocab::actions) {
    EXPECT_EQ(v_action_from_str(row.name), row.value) << row.name;
    // Parsing ignores case: upper-case forms and the mixed-case names below map to the same value.
    EXPECT_EQ(v_action_from_str(base::to_upper(row.name)), row.value) << row.name;
    EXPECT_EQ(vocab::name_of(vocab::actions, row.value), row.name);
  }
  EXPECT_EQ(v_action_from_str("TxnRequest"), V_ACTION_TXNREQUEST);
  EXPECT_EQ(v_action_from_str("DeviceTypes"), V_ACTION_DEVICETYPES);
  // Only a whole name matches. An empty text, a prefix, a trailing space, a pipe-joined list and a
  // name missing its last letter all give V_ACTION_NONE.
  for (const char* bad : {"", "txn", "txnrequest ", "txnrequest|ping", "devicetype"}) {
    EXPECT_EQ(v_action_from_str(bad), V_ACTION_NONE) << bad;
  }
}

TEST(Vocab, CancelableActions) {
  // Any action not in this set must report that it cannot be canceled, so a new action falls on
  // the not-cancelable side unless it is added here.
  const std::set<std::string_view> cancelable = {
      "txnrequest",   "txnstart",    "txnfinish",    "cardrequest",  "passthrough",
      "passthroughmac", "deviceload", "deviceinfo",  "deviceupload", "deviceprint",
      "devicereboot", "reqsignature", "reqconfirm",  "reqinput"};
  for (const auto& row : vocab::actions) {
    EXPECT_EQ(v_action_is_cancelable(row.value), cancelable.count(row.name) == 1) << row.name;
  }
  EXPECT_FALSE(v_action_is_cancelable(V_ACTION_NONE));
}

// ---- Flags ------------------------------------------------------------------------------------

TEST(Vocab, FlagWordsRoundTrip) {
  // Flags are single distinct bits, so a pipe-joined list parses to their OR.
  ASSERT_EQ(std::size(vocab::flags), 12u);
  expect_distinct_single_bits(vocab::flags);
  for (const auto& row : vocab::flags) {
    EXPECT_EQ(v_flag_from_str(row.name), row.value) << row.name;
    EXPECT_EQ(v_flag_from_str(base::to_upper(row.name)), row.value) << row.name;
    // A list of one word parses to that word's bit, never to "none given" or the error value.
    std::string error;
    // A single known word gives exactly its bit, with no error text.
    EXPECT_EQ(v_parse_flags(row.name, error), row.value) << row.name;
    EXPECT_TRUE(error.empty());
  }
  // An empty or unknown word gives 0, whereas v_parse_flags reports an unknown word through its
  // error value and message.
  EXPECT_EQ(v_flag_from_str(""), 0u);
  EXPECT_EQ(v_flag_from_str("bogus"), 0u);
}

TEST(Vocab, ParseFlags) {
  struct Case {
    std::string_view text;
    v_flags_t flags;
    std::string_view error;
  };
  // Empty texts and texts of separators only give V_FLAGS_NOT_GIVEN, and empty items between pipes
  // are skipped. Repeated words OR harmlessly. At the first unknown word, the result is
  // V_FLAGS_ERROR and the message names only that word, untrimmed: " cvv" keeps its space. Text
  // that looks like a format string is copied into the message as it stands.
  const Case cases[] = {
      {"", V_FLAGS_NOT_GIVEN, ""},
      {"|", V_FLAGS_NOT_GIVEN, ""},
      {"||", V_FLAGS_NOT_GIVEN, ""},
      {"deviceonly", V_FLAG_DEVICEONLY, ""},
      {"DeviceOnly|KEY|cvv", V_FLAG_DEVICEONLY | V_FLAG_KEY | V_FLAG_CVV, ""},
      {"key||cvv|", V_FLAG_KEY | V_FLAG_CVV, ""},
      {"key|key", V_FLAG_KEY, ""},
      {"delayresponse|nosignature", V_FLAG_DELAYRESPONSE | V_FLAG_NOSIGNATURE, ""},
      {"deviceonly|bogus", V_FLAGS_ERROR, "unrecognized flag: bogus"},
      {"bogus|alsobad", V_FLAGS_ERROR, "unrecognized flag: bogus"},
      {"key| cvv", V_FLAGS_ERROR, "unrecognized flag:  cvv"},
      {"key|%s%n", V_FLAGS_ERROR, "unrecognized flag: %s%n"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(v_parse_flags(c.text, error), c.flags) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// ---- INI word lists ---------------------------------------------------------------------------

TEST(Vocab, IniWordLists) {
  struct Case {
    std::string_view value;
    unsigned gui_mode;
    unsigned serial;
    unsigned unsupportedcard;
  };
  // The same text feeds three parsers, each of which skips words it does not know, so "bogus"
  // never fails. Gui modes: touchscreen with fullscreen gives 3 and FullScreen alone gives 2, so
  // touchscreen adds 1. Serial words combine to 0x12 and 0x1F. For unsupported cards, txnreq is 1
  // and cardreq is 2; true, YES and 1 stand for both (3), while false gives 0.
  const Case cases[] = {
      {"", 0, 0, 0},
      {"bogus", 0, 0, 0},
      {"touchscreen|fullscreen", 3, 0, 0},
      {"FullScreen|bogus", 2, 0, 0},
      {"normal", 0, 0, 0},
      {"busy_polling|NO_FLUSH_ON_CLOSE", 0, 0x12, 0},
      {"ignore_termios_failure|no_flush_on_close|no_restore_on_close|async_timeout|busy_polling", 0, 0x1F, 0},
      {"txnreq", 0, 0, 1},
      {"CardReq|other", 0, 0, 2},
      {"cardreq||txnreq", 0, 0, 3},
      {"true", 0, 0, 3},
      {"YES", 0, 0, 3},
      {"1", 0, 0, 3},
      {"false", 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v_parse_gui_mode(c.value), c.gui_mode) << c.value;
    EXPECT_EQ(v_parse_serial_flags(c.value), c.serial) << c.value;
    EXPECT_EQ(v_unsupportedcard_req_type(c.value), c.unsupportedcard) << c.value;
  }
  // Each serial and gui word on its own parses to exactly its row's value.
  for (const auto& row : vocab::serial_quirks) EXPECT_EQ(v_parse_serial_flags(row.name), row.value);
  for (const auto& row : vocab::gui_modes) EXPECT_EQ(v_parse_gui_mode(row.name), row.value);
  expect_distinct_single_bits(vocab::serial_quirks);
}

// ---- Card classes and card types --------------------------------------------------------------

TEST(Vocab, CardClassesRoundTrip) {
  for (const auto& row : vocab::cardclasses) {
    // Lowering the name must still parse, so card class names match without regard to case, and
    // the formatter returns the table's own spelling.
    EXPECT_EQ(v_cardclass_from_str(base::to_lower(row.name)), row.value) << row.name;
    EXPECT_EQ(v_cardclass_to_str(row.value), row.name);
  }
  EXPECT_EQ(v_cardclass_from_str("debit"), V_CARDCLASS_DEBIT);
  // Empty, "otherdebit" and "unknown" all give 0, so OTHERDEBIT cannot be named on input.
  EXPECT_EQ(v_cardclass_from_str(""), 0u);
  EXPECT_EQ(v_cardclass_from_str("otherdebit"), 0u);
  EXPECT_EQ(v_cardclass_from_str("unknown"), 0u);
}

TEST(Vocab, CardClassToStr) {
  struct Case {
    v_cardclass_t cardclass;
    std::optional<std::string_view> name;
  };
  // For a mask with several classes, one name wins: CREDIT over DEBIT, DEBIT for OTHERDEBIT alone
  // or with DEBIT, EBTFS over EBTCB, and GIFT over INTERAC. Zero gives UNKNOWN, and masks with no
  // known class bit (0x1, 0x3, 0x100) give no name.
  const Case cases[] = {
      {0, "UNKNOWN"},
      {0x1, std::nullopt},
      {0x3, std::nullopt},
      {V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, "DEBIT"},
      {V_CARDCLASS_OTHERDEBIT, "DEBIT"},
      {V_CARDCLASS_CREDIT | V_CARDCLASS_DEBIT, "CREDIT"},
      {V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB, "EBTFS"},
      {V_CARDCLASS_GIFT | V_CARDCLASS_INTERAC, "GIFT"},
      {0x100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(v_cardclass_to_str(c.cardclass), c.name) << c.cardclass;
}

TEST(Vocab, ReceiptCardType) {
  struct Case {
    std::string_view cardtype;
    v_cardclass_t cardclass;
    std::string_view expected;
  };
  // With a debit class, a brand gets DEBIT appended unless it already ends in DEBIT in any case. A
  // credit class leaves the brand as it is. With no brand, the class text is used, with EBT for
  // either EBT class; a credit class or zero then gives an empty text.
  const Case cases[] = {
      {"VISA", V_CARDCLASS_DEBIT, "VISADEBIT"},
      {"VISA", V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, "VISADEBIT"},
      {"VisaDebit", V_CARDCLASS_DEBIT, "VisaDebit"},
      {"MCDEBIT", V_CARDCLASS_CREDIT, "MCDEBIT"},
      {"", V_CARDCLASS_DEBIT, "DEBIT"},
      {"VISA", V_CARDCLASS_CREDIT, "VISA"},
      {"VISA", 0, "VISA"},
      {"", V_CARDCLASS_OTHERDEBIT, "OTHERDEBIT"},
      {"", V_CARDCLASS_GIFT, "GIFT"},
      {"", V_CARDCLASS_INTERAC, "INTERAC"},
      {"", V_CARDCLASS_EBTFS, "EBT"},
      {"", V_CARDCLASS_EBTCB, "EBT"},
      {"", V_CARDCLASS_CREDIT, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v_cardtype_str(c.cardtype, c.cardclass), c.expected) << c.cardtype << " " << c.cardclass;
  }
  // The result is capped at 127 characters, keeping the suffix. 200 letters plus DEBIT would be
  // 205, so 122 letters are kept, followed by DEBIT.
  const std::string long_brand(200, 'X');
  const std::string debit = v_cardtype_str(long_brand, V_CARDCLASS_DEBIT);
  EXPECT_EQ(debit.size(), 127u);
  EXPECT_TRUE(debit.ends_with("XDEBIT"));
}

// ---- Reject reasons, flow flags, languages, log ids -------------------------------------------

TEST(Vocab, CardRejectReasons) {
  const std::string_view names[] = {"BAD_SWIPE", "BAD_TAP", "BAD_INSERT", "CHIP_CARD_SWIPED",
                                    "OVER_TRAN_LIMIT_TAP", "RETRY", "UNSUPPORTED_CARD"};
  const auto reason = [](int r) { return static_cast<v_cardreject_reason_t>(r); };
  // Reasons 1 to 7 map in order to the names above; NONE and 8 give no name.
  for (int r = 1; r <= 7; ++r) EXPECT_EQ(v_cardreject_reason_to_str(reason(r)), names[r - 1]);
  EXPECT_EQ(v_cardreject_reason_to_str(v_cardreject_reason_t::NONE), std::nullopt);
  EXPECT_EQ(v_cardreject_reason_to_str(reason(8)), std::nullopt);
}

TEST(Vocab, FlowFlags) {
  // Names are joined with '|' in a fixed order, SIGCAPTURED then REVERSED, whatever the order of
  // the bits. The unknown 0x4 is dropped, so 0x6 keeps only REVERSED.
  EXPECT_EQ(v_flowflags_to_str(0), "");
  EXPECT_EQ(v_flowflags_to_str(V_FLOWFLAG_SIGCAPTURED), "SIGCAPTURED");
  EXPECT_EQ(v_flowflags_to_str(V_FLOWFLAG_REVERSED), "REVERSED");
  EXPECT_EQ(v_flowflags_to_str(V_FLOWFLAG_REVERSED | V_FLOWFLAG_SIGCAPTURED), "SIGCAPTURED|REVERSED");
  EXPECT_EQ(v_flowflags_to_str(0x4), "");
  EXPECT_EQ(v_flowflags_to_str(0x6), "REVERSED");
}

TEST(Vocab, DisplayLanguage) {
  const std::string fr = "fr", es = "ES", de = "de", empty;
  // The first source that is present and not empty decides. Its language becomes an index: 1 for
  // ES (matched in any case), 2 for fr, and 0 otherwise. An empty text counts as absent, and with
  // no source the index is 0.
  EXPECT_EQ(v_get_display_language(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(v_get_display_language(nullptr, nullptr, &fr), 2);
  EXPECT_EQ(v_get_display_language(nullptr, &es, &fr), 1);
  EXPECT_EQ(v_get_display_language(&de, &es, &fr), 0);  // the reply's language wins, known or not
  EXPECT_EQ(v_get_display_language(&empty, nullptr, &fr), 2);
}

TEST(Vocab, LogIdTypes) {
  const std::string_view names[] = {"NONE", "SYS", "CONN", "K_CONN", "TRAN"};
  // Types 0 to 4 have names, and any other value gives "-".
  for (int t = 0; t < 5; ++t) EXPECT_EQ(v_logging_logid_type_to_str(t), names[t]);
  EXPECT_EQ(v_logging_logid_type_to_str(5), "-");
  EXPECT_EQ(v_logging_logid_type_to_str(-1), "-");
}

}  // namespace

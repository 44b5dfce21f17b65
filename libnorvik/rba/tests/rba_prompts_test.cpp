// What the cardholder types or touches, against the simulator: PIN, numeric input, keyed entry
// and the prompts.
#include "rba_rig.h"

#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_replies_entry.h"

namespace rbatest {
namespace {

// Each test starts on an open IP connection to the simulator with the terminal's frame record
// cleared, so frames()[0] is the first request the test itself caused.
class Prompts : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
    open();
    sim.terminal().clear_record();
  }
  // Starts a PIN request for the account and hands its Done to finish. A refused start is only
  // reported by EXPECT_EQ, so the test still goes on to look at whatever Done holds.
  Done pin(std::string_view account, KD_pin_type_t type) {
    Done done;
    EXPECT_EQ(KD_dev_pin(dev.get(), account, type, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  // Same pattern as pin, for numeric entry of the given type.
  Done input(KD_input_type_t type) {
    Done done;
    EXPECT_EQ(KD_dev_input(dev.get(), type, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
};

// Account passed with the encrypted PIN requests. The request frame must carry it unchanged.
const std::string kAccount = "4111111111111111";

// With --pin 1234 the simulator answers a DUKPT request. The frame carries an empty field, the
// account and the prompt text. The reply splits into a 16-character block and a KSN given in its
// short 16-character form.
TEST_F(Prompts, DukptPinSendsTheAccountAndReturnsBlockAndShortKsn) {
  set("--pin 1234");
  const Done done = pin(kAccount, KD_PIN_TYPE_DUKPT);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  ASSERT_FALSE(frames().empty());
  EXPECT_EQ(frames()[0], "31.D*14" + fs({"", kAccount, "PIN"}));
  EXPECT_EQ(done.get("pin"), "041234FFFFFFFFFF");
  EXPECT_EQ(done.get("ksn"), "9876543210E00001");
}

// A master-session reply carries no KSN, so the whole body after the status is the block. Without
// --pin the simulator gives the same block as in the DUKPT test.
TEST_F(Prompts, MasterKeyPinReturnsTheWholeBlock) {
  const Done done = pin(kAccount, KD_PIN_TYPE_MASTERSESSION);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(frames()[0].starts_with("31.M*14"));
  EXPECT_EQ(done.get("pin"), "041234FFFFFFFFFF");
  EXPECT_FALSE(done.kvs.contains("ksn"));
}

// Each non-zero status maps to its own result and message, and status 4 comes back by number. A
// missing or non-digit status is a parse failure. A 32-character block before the KSN is refused,
// matching the 31-character limit in the RbaPinBlock table. No case may leave a pin key behind.
TEST_F(Prompts, PinRepliesOtherThanABlock) {
  const struct {
    std::string reply;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"31.1", KD_RESULT_CANCEL, "Canceled"},
      {"31.3", KD_RESULT_GENERICFAIL, "PIN key not loaded"},
      {"31.7", KD_RESULT_DEVICE_ERROR, "Account mismatch"},
      {"31.4", KD_RESULT_DEVICE_ERROR, "Bad response (4)"},
      {"31.", KD_RESULT_DEVICE_ERROR, "Could not parse response"},
      {"31.X", KD_RESULT_DEVICE_ERROR, "Could not parse response"},
      // A block and KSN of 20 characters together: no room for the block.
      {"31.0FFFF9876543210E00001", KD_RESULT_DEVICE_ERROR, "Could not parse pin"},
      {"31.0" + std::string(32, 'A') + "FFFF9876543210E00001", KD_RESULT_DEVICE_ERROR, "Could not parse pin"},
  };
  // answer gives each case's text as the reply to the "31." request, so the same pin call sees
  // each reply in turn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answer("31.", {c.reply});
    const Done done = pin(kAccount, KD_PIN_TYPE_DUKPT);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    EXPECT_FALSE(done.kvs.contains("pin"));
  }
}

// Lower-case ffff before the KSN is stripped just like upper-case, and the rest keeps its case.
// The 40-character body is a 16-character block, then ffff, then the 16-character KSN.
TEST_F(Prompts, KsnInLowerCasePaddingLosesItToo) {
  answer("31.", {"31.0ABCDEF0123456789ffff9876543210e00001"});
  const Done done = pin(kAccount, KD_PIN_TYPE_DUKPT);
  EXPECT_EQ(done.get("pin"), "ABCDEF0123456789");
  EXPECT_EQ(done.get("ksn"), "9876543210e00001");
}

// The call itself is accepted, but an encrypted PIN type needs the account. So with an empty one
// the request completes with INVALIDUSE and no frame reaches the terminal.
TEST_F(Prompts, EncryptedPinWithoutAccountFailsBeforeSending) {
  const Done done = pin("", KD_PIN_TYPE_DUKPT);
  EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(done.get("error"), "Account required for this pin type");
  EXPECT_TRUE(frames().empty());
}

// Out-of-range enum values are refused by the call rather than through the callback. settle lets
// any queued work run, and count staying at 0 shows the callback never fired.
TEST_F(Prompts, PinAndInputTypesOutsideTheirRangeAreRefused) {
  Done done;
  EXPECT_EQ(KD_dev_pin(dev.get(), kAccount, static_cast<KD_pin_type_t>(0), Done::cb, &done), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_pin(dev.get(), kAccount, static_cast<KD_pin_type_t>(4), Done::cb, &done), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_input(dev.get(), KD_INPUT_TYPE_NONE, Done::cb, &done), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_input(dev.get(), static_cast<KD_input_type_t>(4), Done::cb, &done), KD_RESULT_INVALIDUSE);
  settle();
  EXPECT_EQ(done.count, 0);
  EXPECT_TRUE(frames().empty());
}

// The security code goes through the entry prompt and needs no account. Entry 0123 comes back as
// text with its leading zero.
TEST_F(Prompts, SecurityCodeKeepsItsDigits) {
  set("--entry 0123");
  const Done done = pin("", KD_PIN_TYPE_SECCODE);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(frames()[0], "21.00120233" + std::string(1, rba::kFs) + "%z%m1%M20");
  EXPECT_EQ(done.get("pin"), "0123");
}

// Each type sends its own prompt id and format, but every one returns the keyed text untouched,
// leading zeros included.
TEST_F(Prompts, InputReturnsTheTextAsEnteredForEachType) {
  const struct {
    KD_input_type_t type;
    std::string request;
  } cases[] = {
      {KD_INPUT_TYPE_PHONENUM, fs({"21.00110202", "%m10%M10%dl%f(%o   %f) %o   %f-%o    "})},
      {KD_INPUT_TYPE_INVOICENUM, fs({"21.00120235", "%m1%M20"})},
      {KD_INPUT_TYPE_ZIP, fs({"21.00509251", "%m5%M9"})},
  };
  set("--entry 0012345");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Cleared per case so frames()[0] is this type's request, not the previous case's.
    sim.terminal().clear_record();
    const Done done = input(c.type);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
    ASSERT_FALSE(frames().empty());
    EXPECT_EQ(frames()[0], c.request);
    EXPECT_EQ(done.get("input"), "0012345");
  }
}

// Status 1 is cancel and other statuses are reported by number. A missing status is a parse
// failure, and status 0 with no text after it yields no input.
TEST_F(Prompts, EntryRepliesOtherThanText) {
  const struct {
    const char* reply;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"21.1", KD_RESULT_CANCEL, "Canceled"},
      {"21.5", KD_RESULT_DEVICE_ERROR, "Bad response (5)"},
      {"21.", KD_RESULT_DEVICE_ERROR, "Could not parse response"},
      {"21.0", KD_RESULT_DEVICE_ERROR, "Could not determine input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answer("21.", {c.reply});
    const Done done = input(KD_INPUT_TYPE_INVOICENUM);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
  }
  set("--entry cancel");
  // With the canned replies dropped, the simulated "--entry cancel" answers the ZIP prompt itself,
  // and that too must map to CANCEL.
  sim.terminal().clear_rules();
  EXPECT_EQ(input(KD_INPUT_TYPE_ZIP).result, KD_RESULT_CANCEL);
}

// A security code with a non-digit in it is refused, unlike the free-text input types.
TEST_F(Prompts, SecurityCodeMustBeDigits) {
  answer("21.", {"21.01a3"});
  const Done done = pin("", KD_PIN_TYPE_SECCODE);
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.get("error"), "Could not determine pin");
}

// With no reply queued the entry stays open, and it may end only when the 150000 ms entry timer
// runs out.
TEST_F(Prompts, EntryWaitsAtMostItsTimer) {
  answer("21.", {});
  Done done;
  ASSERT_EQ(KD_dev_input(dev.get(), KD_INPUT_TYPE_ZIP, Done::cb, &done), KD_RESULT_SUCCESS);
  expect_timeout_after(done, 150000);
}

// ---- Keyed payment ----

// The driver's encryption type and the terminal's configuration value for it.
struct Scheme {
  std::uint32_t type;
  const char* value;
};
// keyed() sets the driver and the simulator from the same Scheme, so the two sides agree on the
// scheme in every keyed test.
constexpr Scheme kClear{1, "0"}, kVexora{2, "7"}, kTransArmor{3, "10"}, kOnGuard{4, "2"}, kDukpt{5, "11"};

class Keyed : public Prompts {
protected:
  // Puts driver and simulated terminal on the same scheme and clears the record so frames() holds
  // only this entry. It then starts a purchase of 1000 with the verify mask.
  Done keyed(Scheme scheme, std::uint32_t verify) {
    rba().encryption = scheme.type;
    sim.state().config[rbasim::kEncryption] = scheme.value;
    sim.terminal().clear_record();
    Done done;
    EXPECT_EQ(KD_dev_keyed(dev.get(), KD_TRANTYPE_PURCHASE, 1000, verify, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  // True when any recorded frame starts with prefix, for checks where order does not matter.
  bool sent(std::string_view prefix) {
    for (const std::string& f : frames()) {
      if (f.starts_with(prefix)) return true;
    }
    return false;
  }
};

// Bit flags OR-ed into the verify mask of KD_dev_keyed.
constexpr std::uint32_t kExp = 1, kCvv = 2, kZip = 4;

// The first frame writes one configuration value, and its third field depends on both scheme and
// mask. Exp alone gives 2 under OnGuard, Clear and DUKPT, while CVV alone gives 1 under OnGuard, 3
// under Vexora and 4 under Clear.
TEST_F(Keyed, PromptConfigurationByEncryptionAndMask) {
  const struct {
    Scheme scheme;
    std::uint32_t verify;
    const char* value;
  } cases[] = {
      {kOnGuard, kCvv, "1"},        {kOnGuard, kExp, "2"},          {kClear, kExp, "2"},
      {kClear, kCvv, "4"},          {kTransArmor, kExp | kCvv, "2"}, {kVexora, kExp | kCvv, "1"},
      {kVexora, kCvv, "3"},         {kDukpt, kExp, "2"},            {kDukpt, 0, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme.value) + " " + std::to_string(c.verify));
    EXPECT_EQ(keyed(c.scheme, c.verify).result, KD_RESULT_SUCCESS);
    ASSERT_FALSE(frames().empty());
    EXPECT_EQ(frames()[0], "60." + gs({"0007", "0029", c.value}));
  }
}

// With all three checks under the clear scheme, the prompt frames go out in a fixed order:
// 00.0000, the card form, the CVV entry, then the ZIP entry. The expiry is read from the card
// reply, so it gets no prompt of its own.
TEST_F(Keyed, StepsInOrderAndOnlyThoseAsked) {
  set("--entry 012");
  Done done = keyed(kClear, kExp | kCvv | kZip);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  std::vector<std::string> steps;
  // Frames with other prefixes, such as the 60. configuration write, are dropped so only the
  // prompt steps are compared.
  for (const std::string& f : frames()) {
    if (f.starts_with("00.") || f.starts_with("23.") || f.starts_with("21.")) steps.push_back(f);
  }
  const std::vector<std::string> expected = {
      "00.0000", fs({"23.", "VNCCOD.K3Z", "1", "H"}), fs({"21.00304155", "%z%m3%M4"}), fs({"21.00509249", "%z%m5%M9"})};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(done.get("account"), "4111111111111111");
  EXPECT_EQ(done.get("expdate"), "1230");
  // The one --entry value 012 answers both the CVV and the ZIP prompt.
  EXPECT_EQ(done.get("cv"), "012");
  EXPECT_EQ(done.get("zip"), "012");

  // Vexora asks the CVV on its form; On-Guard keys through "87.".
  EXPECT_EQ(keyed(kVexora, kCvv).result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(sent("21."));
  EXPECT_EQ(keyed(kOnGuard, kExp).result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(sent(fs({"87.", "VNCCOD.K3Z", "1", "H"})));
}

TEST_F(Keyed, ZipKeepsItsLeadingZero) {
  set("--entry 02134");
  const Done done = keyed(kClear, kZip);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("zip"), "02134");
}

// Each scheme reports the card under its own keys. Clear gives account and expiry, while the
// others give a masked or encrypted account with a scheme id. For no scheme may the full account
// appear in the log.
TEST_F(Keyed, AccountRepliesByEncryptionType) {
  const std::string masked = "411111******1111";
  const struct {
    Scheme scheme;
    std::vector<std::pair<std::string, std::string>> keys;
  } cases[] = {
      {kClear, {{"account", "4111111111111111"}, {"expdate", "1230"}}},
      {kVexora,
       {{"e_datafieldmasked", masked},
        {"e_datafield", "8F1D2C3B4A5968778695A4B3C2D1E0F0"},
        {"e_id", "Vexora|0001"},
        {"e_datafieldfmt", "account|expdate|cv"}}},
      {kTransArmor,
       {{"e_account", masked + "|8F1D2C3B4A5968778695A4B3C2D1E0F0"}, {"e_id", "TransArmor|TAKEY01"}, {"expdate", "1230"}}},
      {kDukpt,
       {{"e_account", masked + "|8F1D2C3B4A5968778695A4B3C2D1E0F0"},
        {"e_id", "IngenicoDUKPT|FFFF9876543210E00001"},
        {"expdate", "1230"}}},
      // The keyed layout has no name behind the masked data: its "B" is the 23rd character.
      {kOnGuard,
       {{"e_account", "4111110000001111|U0lNVUxBVEVEIENBUkQgREFUQQ=="},
        {"e_id", "OnGuard|FFFF9876543210E0000100AB"},
        {"expdate", "1230"},
        {"account", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme.value);
    const Done done = keyed(c.scheme, kExp | kCvv);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    for (const auto& [key, value] : c.keys) EXPECT_EQ(done.get(key), value) << key;
    // Checked for the clear case too: the account may reach the results but not the log.
    EXPECT_FALSE(contains(log(), "4111111111111111"));
  }
}

// This reply's expiry digits are 0000, and the result then has no expdate key at all.
TEST_F(Keyed, NoExpiryIsLeftOut) {
  answer("23.", {"23.0HB4111111111111111^=0000"});
  const Done done = keyed(kClear, 0);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(done.kvs.contains("expdate"));
}

// Each case fails a different step: the configuration write, the card request's status, its entry
// mode, its account field, or a 09. decline given in place of the card reply. None may leave an
// account behind.
TEST_F(Keyed, FailedReplies) {
  const struct {
    const char* match;
    const char* reply;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"60.", "60.9", KD_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry"},
      {"23.", "23.5", KD_RESULT_DEVICE_ERROR, "Unsupported response (5) returned"},
      {"23.", "23.2", KD_RESULT_CANCEL, "Canceled"},
      {"23.", "23.0M", KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (M) returned"},
      {"23.", "23.0", KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode"},
      {"23.", "23.0H4111111111111111", KD_RESULT_DEVICE_ERROR, "Failed to parse account"},
      {"23.", "09.000000R", KD_RESULT_DECLINE, "Declined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The match prefix picks which request gets the canned reply, so the earlier steps run
    // normally.
    answer(c.match, {c.reply});
    const Done done = keyed(kClear, 0);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    EXPECT_FALSE(done.kvs.contains("account"));
  }
}

// ---- Card class and confirm ----

class Choices : public Prompts {
protected:
  // Sets the model the driver believes it talks to, since both the button layout and whether a
  // prompt is sent at all depend on it.
  Done cardclass(std::uint32_t model, std::uint32_t classes) {
    rba().model = model;
    sim.terminal().clear_record();
    Done done;
    EXPECT_EQ(KD_dev_cardclass(dev.get(), classes, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  Done confirm(std::string_view prompt) {
    sim.terminal().clear_record();
    Done done;
    EXPECT_EQ(KD_dev_confirm(dev.get(), prompt, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
};

// Every class bit at once, giving the five-button layout on the ISC250.
constexpr std::uint32_t kAllClasses = KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB |
                                      KD_CARDCLASS_EBTFS | KD_CARDCLASS_GIFT;

// Offered only debit, the IUC285 gets credit (1) back without any frame being sent.
TEST_F(Choices, DebitWithoutPinCapabilityAnswersCreditUnasked) {
  const Done done = cardclass(KD_RBA_MODEL_IUC285, KD_CARDCLASS_DEBIT);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("cardclass"), "1");
  EXPECT_TRUE(frames().empty());
}

// The pressed letter maps by position to a class: on the ISC250 with all classes, a to e give 2,
// 1, 4, 8 and 16. On the IUP250 the debit button is hidden when debit is not offered, and the
// second button shows credit or gift. An upper-case letter is accepted too.
TEST_F(Choices, ButtonsByTerminalAndOffer) {
  const struct {
    std::uint32_t model;
    std::uint32_t classes;
    const char* select;
    std::string message;
    const char* cardclass;
  } cases[] = {
      {KD_RBA_MODEL_IUP250, KD_CARDCLASS_CREDIT | KD_CARDCLASS_GIFT, "b",
       fs({"24.VNCSEL.K3Z", "Bbtna,H", "Bbtna,DEBIT", "Bbtnb,S", "Bbtnb,CREDIT"}), "1"},
      {KD_RBA_MODEL_IUP250, KD_CARDCLASS_DEBIT | KD_CARDCLASS_GIFT, "B",
       fs({"24.VNCSEL.K3Z", "Bbtna,S", "Bbtna,DEBIT", "Bbtnb,S", "Bbtnb,GIFT"}), "16"},
      {KD_RBA_MODEL_ISC250, kAllClasses, "c",
       fs({"24.VNCSEL.K3Z", "Bbtna,S", "Bbtna,DEBIT", "Bbtnb,S", "Bbtnb,CREDIT", "Bbtnc,S", "Bbtnc,EBTCB", "Bbtnd,S",
           "Bbtnd,EBTFS", "Bbtne,S", "Bbtne,GIFT"}),
       "4"},
      {KD_RBA_MODEL_ISC250, kAllClasses, "e", "", "16"},
      {KD_RBA_MODEL_ISC250, kAllClasses, "d", "", "8"},
      {KD_RBA_MODEL_ISC250, kAllClasses, "a", "", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + c.select);
    set(std::string("--select ") + c.select);
    const Done done = cardclass(c.model, c.classes);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    EXPECT_EQ(done.get("cardclass"), c.cardclass);
    // Exactly one frame per case. Cases with an empty message only check the chosen class.
    ASSERT_EQ(frames().size(), 1u);
    if (!c.message.empty()) {
      EXPECT_EQ(frames()[0], c.message);
    }
  }
}

// A status 0 reply carries the pressed key: escape cancels, and an unknown key is reported in hex
// (z is 0x7a). No key at all cannot be resolved, and a non-zero or missing status is an error.
TEST_F(Choices, CardClassRepliesOtherThanAButton) {
  const struct {
    const char* reply;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"24.0\x1B", KD_RESULT_CANCEL, "Canceled"},
      {"24.0z", KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x7a)"},
      {"24.0", KD_RESULT_DEVICE_ERROR, "Could not determine selection"},
      {"24.1a", KD_RESULT_DEVICE_ERROR, "Invalid response (1)"},
      {"24.", KD_RESULT_DEVICE_ERROR, "Could not parse response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answer("24.", {c.reply});
    const Done done = cardclass(KD_RBA_MODEL_ISC250, kAllClasses);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
  }
}

// y and Y confirm and N declines, all as SUCCESS with confirmed set. Escape gives CANCEL with no
// confirmed value, and the prompt text goes on the form's first line.
TEST_F(Choices, ConfirmAnswers) {
  const struct {
    const char* select;
    KD_result_t result;
    const char* confirmed;
  } cases[] = {
      {"y", KD_RESULT_SUCCESS, "yes"}, {"Y", KD_RESULT_SUCCESS, "yes"}, {"N", KD_RESULT_SUCCESS, "no"},
      {"esc", KD_RESULT_CANCEL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    set(std::string("--select ") + c.select);
    const Done done = confirm("Tip ok?");
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("confirmed"), c.confirmed);
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0], fs({"24.AMTV.K3Z", "TPROMPTLINE1,Tip ok?"}));
  }
  // An empty prompt is refused by the call itself.
  Done done;
  EXPECT_EQ(KD_dev_confirm(dev.get(), "", Done::cb, &done), KD_RESULT_INVALIDUSE);
}

// Confirmation waits up to 600000 ms, far longer than the 150000 ms entry timer.
TEST_F(Choices, ConfirmWaitsTenMinutes) {
  answer("24.", {});
  Done done;
  ASSERT_EQ(KD_dev_confirm(dev.get(), "Sure?", Done::cb, &done), KD_RESULT_SUCCESS);
  expect_timeout_after(done, 600000);
}

// ---- Amount selection ----

class Amounts : public Prompts {
protected:
  // The presets as the load data list them ("10|15|20|other").
  Done select(std::uint32_t kind, std::string_view presets, std::uint32_t model = KD_RBA_MODEL_ISC250) {
    // The presets reach the driver as load data: kind 1 fills the tip percents, any other kind the
    // cashback amounts. They are installed on the device before the request starts.
    auto ld = KD_load_create();
    KD_load_set_configfield(ld.get(), kind == 1 ? KD_CONFIGFIELD_TIP_PERCENTS : KD_CONFIGFIELD_CASHBACK_AMOUNTS,
                            presets);
    KD_dev_set_ld(dev.get(), ld.get(), false);
    rba().model = model;
    sim.terminal().clear_record();
    Done done;
    EXPECT_EQ(KD_dev_select_amount(dev.get(), kind, KD_TRANTYPE_PURCHASE, 1000, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  // Form and entry frames only, in the order sent.
  std::vector<std::string> forms() {
    std::vector<std::string> out;
    for (const std::string& f : frames()) {
      if (f.starts_with("24.") || f.starts_with("21.")) out.push_back(f);
    }
    return out;
  }
};

// Kind values passed through select to KD_dev_select_amount.
constexpr std::uint32_t kTip = 1, kCashback = 2;

// Presets become buttons a, b and c after NO (n) and OTHER (o), with "other" showing the OTHER
// button. Picking b returns the second preset, 15, as a percent.
TEST_F(Amounts, TipPresetsLabelTheButtons) {
  set("--select b");
  const Done done = select(kTip, "10|15|20|other");
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  EXPECT_EQ(done.get("percent"), "15");
  const std::vector<std::string> expected = {
      fs({"24.VNASEL.K3Z", "TPROMPTLINE1,TIP PERCENT?", "Bbtnn,S", "Bbtnn,NO", "Bbtno,S", "Bbtno,OTHER", "Bbtna,S",
          "Bbtna,10%", "Bbtnb,S", "Bbtnb,15%", "Bbtnc,S", "Bbtnc,20%", ""})};
  EXPECT_EQ(forms(), expected);
}

// On the IPP350 there is no NO button. Without "other" in the list its button is hidden, and with
// two presets button c is hidden. A cashback preset of 20 comes back as 2000.
TEST_F(Amounts, TwoPresetsHideButtonCAndFourButtonsHaveNoNo) {
  set("--select a");
  const Done done = select(kCashback, "20|40", KD_RBA_MODEL_IPP350);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("amount"), "2000");
  const std::vector<std::string> expected = {fs({"24.VNASEL.K3Z", "TPROMPTLINE1,CASHBACK AMOUNT?", "Bbtno,H",
                                                 "Bbtno,OTHER", "Bbtna,S", "Bbtna,$20", "Bbtnb,S", "Bbtnb,$40",
                                                 "Bbtnc,H", "Bbtnc,$0", ""})};
  EXPECT_EQ(forms(), expected);
}

// OTHER leads to a second form for keyed entry. A tip is taken as typed (1250 stays 1250), while
// cashback is keyed in whole units (40 becomes 4000). Neither sets percent.
TEST_F(Amounts, AnotherAmountIsKeyed) {
  const struct {
    std::uint32_t kind;
    const char* entry;
    std::string request;
    const char* amount;
  } cases[] = {
      {kTip, "1250", fs({"21.00120" "19", "%m0%M5%o %h,%o  %s$%o0%f.%o00"}), "1250"},
      {kCashback, "40", fs({"21.00120" "16", "%m0%M3%o %h,%o  %s$%o0%f"}), "4000"},
  };
  set("--select o");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    set(std::string("--entry ") + c.entry);
    const Done done = select(c.kind, "10|15|20|other");
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    EXPECT_EQ(done.get("amount"), c.amount);
    EXPECT_FALSE(done.kvs.contains("percent"));
    ASSERT_EQ(forms().size(), 2u);
    EXPECT_EQ(forms()[1], c.request);
  }
}

// With "other" as the only preset there is nothing to pick, so the first and only form is the
// entry, and 300 becomes 30000.
TEST_F(Amounts, OnlyOtherGoesStraightToTheKeyedAmount) {
  set("--entry 300");
  const Done done = select(kCashback, "other");
  EXPECT_EQ(done.get("amount"), "30000");
  ASSERT_EQ(forms().size(), 1u);
  EXPECT_TRUE(forms()[0].starts_with("21."));
}

// The IUP250 gets no amount prompt at all and answers 0 percent.
TEST_F(Amounts, TerminalWithoutAmountPromptsAnswersZeroUnasked) {
  const Done done = select(kTip, "10|15|20|other", KD_RBA_MODEL_IUP250);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("percent"), "0");
  EXPECT_TRUE(forms().empty());
}

// All-zero presets cannot be offered, and N and escape both cancel. An unknown key is reported in
// hex (x is 0x78), and a status 3 reply by number.
TEST_F(Amounts, Refusals) {
  const struct {
    const char* presets;
    const char* select;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"0|0", "a", KD_RESULT_INVALIDUSE, "No amounts specified"},
      {"10", "N", KD_RESULT_CANCEL, "Canceled"},
      {"10", "esc", KD_RESULT_CANCEL, "Canceled"},
      {"10", "x", KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x78)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    set(std::string("--select ") + c.select);
    const Done done = select(kTip, c.presets);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
  }
  answer("24.", {"24.3"});
  EXPECT_EQ(select(kTip, "10").get("error"), "Invalid resposne (3)");
}

// A DUKPT body ends in a 20-character KSN field whose leading FFFF is stripped only when present,
// and at least one block character must come before it. A master-session block must be 1 to 31
// characters.
TEST(RbaPinBlock, Table) {
  const struct {
    std::string_view text;
    bool dukpt;
    std::string_view pin, ksn;
    const char* error;
  } cases[] = {
      {"AB" "FFFF0123456789ABCDEF", true, "AB", "0123456789ABCDEF", nullptr},
      {"AB" "1FFF0123456789ABCDEF", true, "AB", "1FFF0123456789ABCDEF", nullptr},
      {"FFFF0123456789ABCDEF", true, "", "", "Could not parse pin"},
      {"", false, "", "", "Could not parse pin"},
      {"0123456789012345678901234567890", false, "0123456789012345678901234567890", "", nullptr},
      {"01234567890123456789012345678901", false, "", "", "Could not parse pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const KD_rba_pin_block_t block = KD_rba_pin_block(c.text, c.dukpt);
    EXPECT_EQ(block.pin, c.pin);
    EXPECT_EQ(block.ksn, c.ksn);
    EXPECT_STREQ(block.error, c.error);
  }
}

}  // namespace
}  // namespace rbatest

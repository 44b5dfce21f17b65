// XPI customer prompts against the simulator: PIN, numeric input, confirm, card class and amount
// selection.
#include "xpi_rig.h"

#include <functional>

#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_replies.h"

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;
// ASCII FS, the byte between the fields of the prompt messages; the expectations below use it to
// build the exact bytes the simulator must receive.
constexpr char kFs = '\x1c';

// Every test starts on an opened device with the simulator's record emptied, so sim.received()
// holds only the messages of the test's own operations.
class XpiPrompts : public XpiDeviceTest {
protected:
  void SetUp() override {
    XpiDeviceTest::SetUp();
    // A failed open stops SetUp, so no test body runs on a device that is not open.
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    // Drops what the open sent, so the message counts checked below start from here.
    sim.clear_record();
  }
  // Capturing by reference holds because run() pumps the loop until the callback has fired, before
  // it returns.
  Done pin(std::string_view account, KD_pin_type_t type) {
    return run([&](KD_done_cb_t cb, void* arg) { return KD_dev_pin(dev.get(), account, type, cb, arg); });
  }
  // Writes the presets into the device's load data before starting. Kind 1 goes to the tip
  // percentages and every other kind to the cashback amounts; the operation always uses a purchase
  // of 1000.
  Done select_amount(std::uint32_t kind, std::string_view presets) {
    KD_load_set_configfield(KD_dev_get_ld(dev.get()),
                            kind == 1 ? KD_CONFIGFIELD_TIP_PERCENTS : KD_CONFIGFIELD_CASHBACK_AMOUNTS, presets);
    return run([&](KD_done_cb_t cb, void* arg) {
      return KD_dev_select_amount(dev.get(), kind, KD_TRANTYPE_PURCHASE, 1000, cb, arg);
    });
  }
  // The device's own text for a message id, or empty when it has none, so the expected bytes
  // follow the device's texts instead of spelling them out.
  std::string msg(KD_msg_t id) { return std::string(KD_msg_to_string_dev(dev.get(), id).value_or("")); }
  // The simulated card the simulator answers from; tests set its pin, inputs, select, confirm and
  // outcome before starting an operation.
  xpisim::Card& card() { return sim.state().card; }
};

TEST_F(XpiPrompts, EncryptedPin) {
  // Type 1 needs an account: refused before anything is sent.
  Done done = pin("", KD_PIN_TYPE_DUKPT);
  EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(done.error(), "Account required for this pin type");
  // The missing-account check happens before any write, so nothing reached the simulator.
  EXPECT_TRUE(sim.received().empty());

  card().pin = "1234";
  done = pin("4111111111111111", KD_PIN_TYPE_DUKPT);
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // A single message carries the account, the enter-PIN prompt and the please-wait text, separated
  // by FS.
  EXPECT_EQ(sim.received(), Strings{"Z62.4111111111111111" + std::string(1, kFs) + "0412N" +
                                    msg(KD_MSG_ENTER_PIN_AND_OK) + kFs + kFs + msg(KD_MSG_PLEASE_WAIT)});
  EXPECT_EQ(done.get("ksn"), "FFFF9876543210E00001");
  EXPECT_EQ(done.get("pin"), "041225EEEEEEEEEE");  // ISO format 0 of 1234 over the account

  // Cancelled on the terminal: an EOT.
  card().pin = "cancel";
  // The master-session type, given an account, ends on the same cancel as the DUKPT one.
  done = pin("4111111111111111", KD_PIN_TYPE_MASTERSESSION);
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  EXPECT_EQ(done.error(), "Canceled");
}

// Feeds raw replies straight to the parser, with no device or simulator involved.
TEST_F(XpiPrompts, PinRepliesRead) {
  struct Case {
    std::string reply;
    KD_result_t result;
    std::string error;
  };
  // After the three-character code, the last 16 characters are the PIN block and the rest is the
  // KSN, so "KSN1234567890ABCDEF" gives ksn "KSN". "710ABCD" is too short to hold a block and
  // fails.
  const Case cases[] = {
      {"710KSN1234567890ABCDEF", KD_RESULT_SUCCESS, ""},
      {"710ABCD", KD_RESULT_DEVICE_ERROR, "Could not parse ksn"},
      {"711", KD_RESULT_DEVICE_ERROR, "No PIN key loaded in device"},
      {"712", KD_RESULT_DEVICE_ERROR, "Missing or invalid account number"},
      {"713", KD_RESULT_DEVICE_ERROR, "IPP error, response lenth != 3 and < 8"},
      {"719", KD_RESULT_DEVICE_ERROR, "Invalid parameter"},
      {"71X", KD_RESULT_DEVICE_ERROR, "PIN failure: code (88)"},
      {"Z51", KD_RESULT_DEVICE_ERROR, "Unknown return code"},
      {"\x04", KD_RESULT_CANCEL, "Canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    base::Dict out(true);
    const KD_xpi_outcome_t o = KD_xpi_read_pin(c.reply, out);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.error, c.error);
    // Only a successful reply fills the dictionary.
    if (o.ok()) {
      EXPECT_EQ(out, (base::Dict{{"ksn", "KSN"}, {"pin", "1234567890ABCDEF"}}));
    }
  }
}

// A security code is typed as plain input, under "pin".
TEST_F(XpiPrompts, SecurityCodeIsPlainInput) {
  card().inputs = {"321"};
  // A security code needs no account, unlike the DUKPT type above.
  const Done done = pin("", KD_PIN_TYPE_SECCODE);
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("pin"), "321");
  // Two messages: the prompt (S14...) and the request for the entry.
  EXPECT_EQ(sim.received().size(), 2u);
  EXPECT_TRUE(sim.received()[0].starts_with("S14"));
  EXPECT_EQ(sim.received()[1], std::string("Z50125515") + kFs + "1");
}

// An empty entry asks again (with the prompt shown again), instead of a success without an
// answer; a cancel on the terminal is an EOT.
TEST_F(XpiPrompts, InputAsksAgainAfterAnEmptyEntry) {
  card().inputs = {"", "5551234"};
  // The first entry is empty and the second holds the number.
  Done done = run([&](KD_done_cb_t cb, void* arg) { return KD_dev_input(dev.get(), KD_INPUT_TYPE_PHONENUM, cb, arg); });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("input"), "5551234");
  const Strings got = sim.received();
  // Prompt, entry, the same prompt again and the entry again: four messages for one answer.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::string("S14ENTER PHONE") + kFs + "NUMBER" + kFs + kFs + kFs + "99999");
  EXPECT_TRUE(got[1].starts_with("Z50"));
  EXPECT_EQ(got[2], got[0]);
  EXPECT_TRUE(got[3].starts_with("Z50"));

  // With a cancel outcome the operation ends CANCEL and leaves no "input" key.
  card().outcome = xpisim::Outcome::cancel;
  done = run([&](KD_done_cb_t cb, void* arg) { return KD_dev_input(dev.get(), KD_INPUT_TYPE_ZIP, cb, arg); });
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  EXPECT_FALSE(done.kvs.contains("input"));
}

// A terminal that answers every question at once with nothing (no digits, no choice) is asked
// again a bounded number of times, not as fast as it answers.
TEST_F(XpiPrompts, EmptyAnswersAreAskedAgainABoundedNumberOfTimes) {
  // Every entry comes back empty and every list answer has no choice, so both operations keep
  // asking until they reach their limit.
  card().inputs = {""};
  card().select = 0;
  // Each case gives its operation, how to start it, the prefix of the message that asks, and the
  // error expected once the limit is reached.
  const struct {
    const char* name;
    std::function<KD_result_t(KD_done_cb_t, void*)> start;
    const char* question;  // the message that asks
    const char* error;
  } cases[] = {
      {"input", [&](KD_done_cb_t cb, void* arg) { return KD_dev_input(dev.get(), KD_INPUT_TYPE_PHONENUM, cb, arg); },
       "Z50", "No data entered"},
      {"list", [&](KD_done_cb_t cb, void* arg) { return KD_dev_cardclass(dev.get(), 3, cb, arg); }, "S13",
       "No selection made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count covers only that case's messages.
    sim.clear_record();
    const Done done = run(c.start);
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(done.error(), c.error);
    std::size_t asked = 0;
    for (const std::string& m : sim.received()) asked += m.starts_with(c.question) ? 1 : 0;
    // The first asking plus KD_XPI_MAX_ASKED_AGAIN more, after which the operation gives up with a
    // device error.
    EXPECT_EQ(asked, 1u + KD_XPI_MAX_ASKED_AGAIN);
  }
}

// The simulator's confirm code decides the result: 0 is yes, 2 is no, 1 is a correction, 4 is a
// timeout and 3 is refused.
TEST_F(XpiPrompts, ConfirmCodes) {
  struct Case {
    unsigned code;
    KD_result_t result;
    std::string confirmed, error;
  };
  const Case cases[] = {
      {0, KD_RESULT_SUCCESS, "yes", ""},
      {2, KD_RESULT_SUCCESS, "no", ""},
      {1, KD_RESULT_CORRECTION, "", "Correction"},
      {4, KD_RESULT_TIMEOUT, "", "Timeout"},
      {3, KD_RESULT_DEVICE_ERROR, "", "Unsupported selection 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    sim.clear_record();
    card().confirm = c.code;
    const Done done =
        run([&](KD_done_cb_t cb, void* arg) { return KD_dev_confirm(dev.get(), "Total 12.34 OK?", cb, arg); });
    EXPECT_EQ(done.result, c.result);
    // Cases that do not succeed are compared against an empty "confirmed".
    EXPECT_EQ(done.get("confirmed"), c.confirmed);
    EXPECT_EQ(done.error(), c.error);
    // The prompt sent is the same whatever the terminal answers.
    EXPECT_EQ(sim.received(), Strings{std::string("S11Total 12.34 OK?") + kFs + " " + kFs + kFs + kFs});
  }
  base::Dict out;
  // A three-digit code does not match any known one.
  EXPECT_EQ(KD_xpi_read_confirm("100", out).error, "Unknown return code");
}

TEST_F(XpiPrompts, CardClassListShowsUpToFourChoices) {
  // Reply code 11 is the second entry of the list (ListCodes maps 10 to 1 and 13 to 4). Here that
  // is DEBIT, reported as cardclass 2.
  card().select = 11;
  Done done = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_cardclass(dev.get(), KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, cb, arg);
  });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("cardclass"), "2");
  // Two choices and one FS more, up to three fields.
  EXPECT_EQ(sim.received(), Strings{std::string("S13SELECT") + kFs + "PAYMENT" + kFs + "CREDIT" + kFs + "DEBIT" + kFs + kFs});

  sim.clear_record();
  card().select = 13;
  // Mask 31 names five classes but the list holds four; code 13 picks the fourth, EBTFS, reported
  // as 8.
  done = run([&](KD_done_cb_t cb, void* arg) { return KD_dev_cardclass(dev.get(), 31, cb, arg); });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("cardclass"), "8");
  ASSERT_EQ(sim.received().size(), 1u);
  EXPECT_EQ(sim.received()[0], std::string("S13SELECT") + kFs + "PAYMENT" + kFs + "CREDIT" + kFs + "DEBIT" + kFs +
                               "EBTCB" + kFs + "EBTFS" + kFs);
}

// Tests the list reply parser alone. Codes 10 to 13 are choices 1 to 4, 00 succeeds with choice 0,
// 01 to 04 end the operation, and anything else is unknown.
TEST_F(XpiPrompts, ListCodes) {
  struct Case {
    std::string body;
    int status, choice;
    KD_result_t result;
    std::string error;
  };
  const Case cases[] = {
      {"", 4, 0, KD_RESULT_DEVICE_ERROR, "Missing response code"},
      {"00", 1, 0, KD_RESULT_SUCCESS, ""},
      {"01", 4, 0, KD_RESULT_DEVICE_ERROR, "Could not determine selection"},
      {"02", 4, 0, KD_RESULT_TIMEOUT, "Timeout"},
      {"03", 4, 0, KD_RESULT_CANCEL, "Canceled"},
      {"04", 4, 0, KD_RESULT_CORRECTION, "corection selected"},
      {"10", 1, 1, KD_RESULT_SUCCESS, ""},
      {"13", 1, 4, KD_RESULT_SUCCESS, ""},
      {"09", 4, 0, KD_RESULT_DEVICE_ERROR, "Unknown return code"},
      {"14", 4, 0, KD_RESULT_DEVICE_ERROR, "Unknown return code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Starting at -1 shows that the parser writes choice on every reply, including 0 on failures.
    int choice = -1;
    const KD_xpi_outcome_t o = KD_xpi_read_list(c.body, choice);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(choice, c.choice);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST_F(XpiPrompts, AmountSelection) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    unsigned select;
    std::string key, value;
  };
  // Code 11 picks the second entry shown, 12 the third and 13 the fourth ("other"). Cashback
  // amounts are reported times 100, so 10 becomes "1000" and an other amount of 7 becomes "700";
  // the tip reports "percent" as it is.
  const Case cases[] = {
      {"cashback 10", 2, 11, "amount", "1000"},
      {"tip 15 percent", 1, 12, "percent", "15"},
      {"other, then 7", 2, 13, "amount", "700"},
  };
  // Used only by the "other" case, which asks for an amount after the list.
  card().inputs = {"7"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_record();
    card().select = c.select;
    const Done done = select_amount(c.kind, "0|5|10|15|20|other");
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(done.get(c.key), c.value);
    EXPECT_EQ(done.kvs.size(), 1u);
    const Strings got = sim.received();
    ASSERT_FALSE(got.empty());
    const std::string other = msg(KD_MSG_OTHER);
    // From "0|5|10|15|20|other" the list shows 5, 10, 15 and the other choice. The 0 does not
    // appear, and once four entries fill the list, 20 is left out.
    EXPECT_TRUE(got[0].ends_with(std::string("5") + kFs + "10" + kFs + "15" + kFs + other + kFs)) << got[0];
    EXPECT_EQ(got.size(), c.select == 13 ? 3u : 1u);  // the other amount: its prompt and the input
  }
  // Nothing to show.
  const Done none = select_amount(2, "0");
  EXPECT_EQ(none.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(none.error(), "No amounts specified");
}

}  // namespace
}  // namespace xpitest

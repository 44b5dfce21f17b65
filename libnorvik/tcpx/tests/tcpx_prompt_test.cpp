// The prompts (PIN, menu, card class, yes/no) and what the screen shows, against the simulated
// terminal.
#include "tcpx_test.h"

#include "libnorvik/tcpx/tcpx_flows.h"

namespace tcpxtest {
namespace {

// Separator bytes that appear in the expected wire data. In the PIN prompt, kFs follows each
// 16-character display line. In a menu with values, kFs sits between an entry and its value.
constexpr char kFs = 0x1C;
// In the menu request, kRs ends each entry, and four of them follow the title.
constexpr char kRs = 0x1E;

// Centres text in a 16-space line at offset (16 - size) / 2, rounded down. For example, "HELLO"
// starts at 5, leaving 6 trailing spaces, and the 16-character "ENTER PIN AND OK" fills the line
// exactly. Callers pass at most 16 characters.
std::string line(std::string_view text) {
  std::string l(16, ' ');
  l.replace((16 - text.size()) / 2, text.size(), text);
  return l;
}

// The menu, then the choice it left (key 27) as the result "choice".
int st_report_choice(KD_dev_t* dev, NextId*) {
  // A missing choice is reported as "99999" instead of leaving the result out, so a test sees it
  // as a wrong value.
  KD_dev_results(dev).set("choice", std::to_string(dev->store.get_uint(KD_TCPX_KEY_MENU_CHOICE).value_or(99999)));
  return kNext;
}

KD_flow_def_t menu_flow() {
  // Built once and reused by every menu() call: state 1 runs the menu sub-machine, then state 2
  // copies its choice into the results.
  static const auto def = Builder("Menu and its choice")
                              .add_sub_machine(1, "Menu", KD_tcpx_flow_menu())
                              .add_state(2, "Reporting the choice", st_report_choice)
                              .build();
  return def;
}

class Prompts : public TcpxTest {
protected:
  Done pin(std::string_view account) {
    // The account goes to KD_dev_pin with the DUKPT PIN type.
    return call([&](auto d, auto cb, auto a) { return KD_dev_pin(d, account, KD_PIN_TYPE_DUKPT, cb, a); });
  }
  // The menu flow with these entries and values (none: no values).
  Done menu(std::vector<std::string> entries, std::optional<std::vector<std::uint64_t>> values = {}) {
    // Title, entries and values go into the device store before the flow runs. Without values, the
    // key is removed so values stored by an earlier menu() call in the same test are not picked
    // up.
    dev->store.set_text(KD_TCPX_KEY_MENU_TITLE, "PICK ONE");
    dev->store.set_object(KD_TCPX_KEY_MENU_ENTRIES, std::make_unique<KD_tcpx_menu_entries_t>(std::move(entries)));
    if (values) {
      dev->store.set_object(KD_TCPX_KEY_MENU_VALUES, std::make_unique<KD_tcpx_menu_values_t>(std::move(*values)));
    } else {
      dev->store.remove(KD_TCPX_KEY_MENU_VALUES);
    }
    return run(menu_flow());
  }
};

// ---- PIN ----

TEST_F(Prompts, PinStatusesAndTheirResults) {
  // Each simulated PIN status character, with the result and error text the driver must report for
  // it.
  const struct {
    char status;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {'0', KD_RESULT_SUCCESS, ""},
      {'1', KD_RESULT_DEVICE_ERROR, "invalid command or key mgmt mode"},
      {'2', KD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded"},
      {'3', KD_RESULT_CANCEL, "canceled"},
      {'4', KD_RESULT_BADPIN, "incomplete pin entry"},
      {'5', KD_RESULT_TIMEOUT, "timeout"},
      {'6', KD_RESULT_FUNCNOTSUPPORTED, "pin bypass not supported yet (UNDER CONSTRUCTION)"},
      {'9', KD_RESULT_DEVICE_ERROR, "pin entry failed with unknown status (9)"},
  };
  // Only a successful status may leave a "pin" result.
  for (const auto& c : cases) {
    sim.config().pin_status = c.status;
    const Done done = pin("4111111111111111");
    EXPECT_EQ(done.result, c.result) << c.status;
    EXPECT_EQ(done.error(), c.error) << c.status;
    EXPECT_EQ(done.kvs.contains("pin"), c.result == KD_RESULT_SUCCESS) << c.status;
  }
  // The status is reset after the loop so that this call succeeds and shows the PIN block the
  // simulator answers with.
  sim.config().pin_status = '0';
  EXPECT_EQ(pin("4111111111111111").get("pin"), "1F2E3D4C5B6A7980");
}

TEST_F(Prompts, PinRequestCarriesTheTwelveDigitsBeforeTheCheckDigit) {
  // The check digit (the last digit) is dropped and the 12 digits before it are sent. "12345"
  // loses its '5', and "1234" is left-padded with zeros to "000000001234"; an empty account gives
  // twelve zeros.
  const std::pair<const char*, const char*> accounts[] = {
      {"5432109876543210", "210987654321"},  // the 4th to the 15th digit
      {"12345", "000000001234"},
      {"", "000000000000"},
  };
  for (const auto& [account, digits] : accounts) {
    // The record and the pending log lines are cleared so that each case checks only its own
    // request and log.
    sim.clear_record();
    log();
    ASSERT_EQ(pin(account).result, KD_RESULT_SUCCESS) << account;
    const auto sent = sim.from_host("69");
    ASSERT_EQ(sent.size(), 1u);
    // The centred first line, then two blank 16-space lines, each of the three followed by kFs.
    const std::string prompt = line("ENTER PIN AND OK") + kFs + std::string(16, ' ') + kFs + std::string(16, ' ') + kFs;
    // The 12 digits sit between the fixed "0400000" and "0PIN=31FF"; the prompt and a final "1"
    // follow.
    EXPECT_EQ(sent[0].bytes, "0400000" + std::string(digits) + "0PIN=31FF" + prompt + "1") << account;
    // Card data stays out of the log: masked digits, and only the PIN block's length.
    const std::string lines = log();
    EXPECT_TRUE(contains(lines, "pin account: ************")) << lines;
    EXPECT_TRUE(contains(lines, "pin: <16 characters>")) << lines;
    // Only digits taken from a real account are checked for absence. The all-zero padding of the
    // empty account is skipped.
    if (std::string_view(digits) != "000000000000") {
      EXPECT_FALSE(contains(lines, digits));
    }
    // The PIN block the simulator returned must not appear in the log either.
    EXPECT_FALSE(contains(lines, "1F2E3D4C5B6A7980"));
  }
  // Anything but digits is refused before the terminal sees it.
  sim.clear_record();
  // The literal is split so the \x03 escape ends after "03"; written together, the hex escape
  // would also swallow the following "1111". The 0x03 byte is the non-digit that must be refused.
  const Done bad = pin("4111\x03" "1111");
  EXPECT_EQ(bad.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(bad.error(), "pin entry account number must be digits only");
  // The refusal happens before any "69" request is sent.
  EXPECT_TRUE(sim.from_host("69").empty());
}

TEST_F(Prompts, PinRepliesThatFail) {
  // Each reply is a two-character message id followed by its payload. The first is a "69" answer
  // with too little data; the second answers as "58", a different command.
  const std::pair<std::string, std::string> replies[] = {
      {std::string("69") + "0" + "00" + std::string(15, 'A'), "pin entry response truncated or incomplete"},
      {"580", "received response to wrong command"},
  };
  for (const auto& [reply, error] : replies) {
    // The reply is captured by copy, so the handler keeps its own string after this loop iteration
    // ends.
    sim.on("69", [r = reply](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.send(r.substr(0, 2), r.substr(2)); });
    const Done done = pin("4111111111111111");
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << error;
    EXPECT_EQ(done.error(), error);
  }
}

TEST_F(Prompts, CancelledPinRequestIsWithdrawnWithABare72) {
  // A 60 s input time keeps the PIN entry pending on the simulator, so the cancel arrives while
  // the terminal is still waiting.
  sim.config().input_ms = 60000;
  Done done;
  ASSERT_EQ(KD_dev_pin(dev.get(), "4111111111111111", KD_PIN_TYPE_DUKPT, Done::cb, &done), KD_RESULT_SUCCESS);
  await_host("69");
  ASSERT_TRUE(sim.input_pending());
  ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  const auto withdrawn = sim.from_host("72");
  ASSERT_EQ(withdrawn.size(), 1u);
  // The withdrawal is a bare "72", not a full stop, and it ends the pending input.
  EXPECT_FALSE(withdrawn[0].full_stop);
  EXPECT_FALSE(sim.input_pending());
  EXPECT_FALSE(done.kvs.contains("pin"));
}

// ---- Menu ----

TEST_F(Prompts, MenuRefusedBeforeSending) {
  // Each case is refused with KD_RESULT_INVALIDUSE before anything is sent. The error texts are
  // matched exactly as the driver produces them.
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::optional<std::vector<std::uint64_t>> values;
    const char* error;
  } cases[] = {
      {"no entries", {}, {}, "Menu called with no entries given."},
      {"21 entries", std::vector<std::string>(21, "X"), {}, "Menu called with two many entries, max is 20 (given 21)."},
      {"values not one per entry", {"A", "B", "C"}, std::vector<std::uint64_t>{1, 2},
       "Menu called with 3 entries, but 2 tags - these must match."},
      {"value above 65535", {"A", "B"}, std::vector<std::uint64_t>{1, 65536},
       "Tag 1 in menu (65536) exceeds max value of 65535 (K_UINT16_MAX)"},
  };
  for (const auto& c : cases) {
    const Done done = menu(c.entries, c.values);
    EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
  }
  // Across all four cases, not a single "6C" menu request reached the terminal.
  EXPECT_TRUE(sim.from_host("6C").empty());
}

TEST_F(Prompts, MenuOnTheWireAndTheChoice) {
  // The simulator's pick counts from 1, so pick 2 is "PEARS". Without values, the reported choice
  // is that entry's index.
  sim.config().menu = 2;
  Done done = menu({"APPLES", "PEARS", "PLUMS"});
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("choice"), "1");  // the second entry, from 0
  EXPECT_EQ(sim.from_host("6C").back().bytes,
            std::string("03110101PICK ONE") + std::string(4, kRs) + "APPLES" + kRs + "PEARS" + kRs + "PLUMS" + kRs);

  sim.config().menu = 3;
  // With values, the choice reported is the picked entry's value, not its index. Pick 3 therefore
  // gives 65535.
  done = menu({"A", "B", "C"}, std::vector<std::uint64_t>{10, 20, 65535});
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("choice"), "65535");
  // Each value goes out as four upper-case hex digits after kFs: 10 → "000A", 20 → "0014", 65535 →
  // "FFFF".
  EXPECT_EQ(sim.from_host("6C").back().bytes, std::string("03110101PICK ONE") + std::string(4, kRs) + "A" + kFs +
                                                  "000A" + kRs + "B" + kFs + "0014" + kRs + "C" + kFs + "FFFF" + kRs);
  EXPECT_EQ(sim.menu().values, (std::vector<std::string>{"000A", "0014", "FFFF"}));

  // The unattended model's menu.
  tcpx().info.set("device_model", "iUP250");
  ASSERT_EQ(menu({"A", "B"}).result, KD_RESULT_SUCCESS);
  // On the unattended model, the request's first three bytes are "021" instead of "031".
  EXPECT_EQ(sim.from_host("6C").back().bytes.substr(0, 3), "021");
}

TEST_F(Prompts, MenuReplies) {
  const struct {
    std::string reply;  // status, then data
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"5", KD_RESULT_TIMEOUT, "timeout"},
      {"3", KD_RESULT_CANCEL, "canceled"},
      {"4", KD_RESULT_CANCEL, "canceled"},
      {"1", KD_RESULT_INVALIDUSE, "menu selection failed - invalid command"},
      {"2", KD_RESULT_INVALIDUSE, "menu selection failed - invalid command"},
      {"7", KD_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (7)"},
      {"000", KD_RESULT_DEVICE_ERROR, "menu selection response truncated or invalid"},
      {"01", KD_RESULT_DEVICE_ERROR, "menu selection response truncated or invalid"},
      {"0x1", KD_RESULT_DEVICE_ERROR, "menu selection response truncated or invalid"},
      {"004", KD_RESULT_DEVICE_ERROR, "menu selection response truncated or invalid"},  // 3 entries
      {"003", KD_RESULT_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    // The handler answers under the request's own id with the case's status and data. It stays
    // installed after the loop.
    sim.on("6C", [r = c.reply](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) { s.send(m.id, r); });
    const Done done = menu({"A", "B", "C"});
    EXPECT_EQ(done.result, c.result) << c.reply;
    EXPECT_EQ(done.error(), c.error) << c.reply;
    EXPECT_EQ(done.kvs.contains("choice"), c.result == KD_RESULT_SUCCESS) << c.reply;
  }
  // The last case's "003" handler still answers, so the third entry is chosen, reported as index
  // "2".
  EXPECT_EQ(menu({"A", "B", "C"}).get("choice"), "2");
}

TEST(MenuReply, ChoiceWithAndWithoutValues) {
  const struct {
    std::string data;
    std::optional<std::uint64_t> choice;
  } cases[] = {
      {"01", 0}, {"20", 19}, {"010010", 16}, {"02ffff", 65535}, {"01X", 0},
      {"00", {}}, {"0", {}}, {"", {}}, {"1A", {}}, {"0100G0", {}}, {"01001", {}},
  };
  for (const auto& c : cases) {
    const KD_tcpx_menu_reply_t r = KD_tcpx_parse_menu('0', c.data);
    // A failed parse is compared as no choice at all.
    EXPECT_EQ(r.result == KD_RESULT_SUCCESS ? std::optional<std::uint64_t>(r.choice) : std::nullopt, c.choice) << c.data;
  }
}

// ---- Card class ----

TEST_F(Prompts, CardClasses) {
  // A single class is returned without a menu. Otherwise a "PAYMENT TYPE" menu lists the classes,
  // and the picked entry's class bit becomes "cardclass": the 4th of 0x1F gives 8. The 0x40 bit
  // adds no entry, and 0x10000 is refused.
  const struct {
    std::uint32_t classes;
    int pick;
    KD_result_t result;
    std::string cardclass_or_error;
    std::vector<std::string> entries;  // of the menu shown; none: no menu
  } cases[] = {
      {KD_CARDCLASS_GIFT, 1, KD_RESULT_SUCCESS, "16", {}},
      {KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, 2, KD_RESULT_SUCCESS, "2", {"CREDIT", "DEBIT"}},
      {0x1F, 4, KD_RESULT_SUCCESS, "8", {"CREDIT", "DEBIT", "EBT CASH", "EBT FOOD", "GIFT"}},
      {0x1F | 0x40, 5, KD_RESULT_SUCCESS, "16", {"CREDIT", "DEBIT", "EBT CASH", "EBT FOOD", "GIFT"}},
      {0x10000, 1, KD_RESULT_INVALIDUSE, "too many cardclasses to fit, can only pick 16", {}},
  };
  for (const auto& c : cases) {
    sim.clear_record();
    sim.config().menu = c.pick;
    const Done done = call([&](auto d, auto cb, auto a) { return KD_dev_cardclass(d, c.classes, cb, a); });
    EXPECT_EQ(done.result, c.result) << c.classes;
    EXPECT_EQ(c.result == KD_RESULT_SUCCESS ? done.get("cardclass") : done.error(), c.cardclass_or_error) << c.classes;
    EXPECT_EQ(sim.from_host("6C").size(), c.entries.empty() ? 0u : 1u) << c.classes;
    if (!c.entries.empty()) {
      EXPECT_EQ(sim.menu().title, "PAYMENT TYPE");
      EXPECT_EQ(sim.menu().entries, c.entries) << c.classes;
    }
  }
  // A chosen value outside the classes.
  sim.on("6C", [](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) { s.send(m.id, "0010020"); });
  const Done done = call([](auto d, auto cb, auto a) { return KD_dev_cardclass(d, 3, cb, a); });
  EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(done.error(), "final menu selection value invalid");
}

// ---- Confirm ----

TEST_F(Prompts, ConfirmKeys) {
  // 'F' confirms; both 'D' and 'E' decline.
  const std::pair<char, const char*> keys[] = {{'F', "yes"}, {'D', "no"}, {'E', "no"}};
  for (const auto& [key, confirmed] : keys) {
    sim.config().key = key;
    const Done done = call([](auto d, auto cb, auto a) { return KD_dev_confirm(d, "PAY 10.00?", cb, a); });
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << key;
    EXPECT_EQ(done.get("confirmed"), confirmed) << key;
  }
  // The confirm prompt goes out as "58" with the "A040" prefix, the centred question and three
  // blank 16-character lines.
  EXPECT_EQ(sim.from_host("58").back().bytes, "A040" + line("PAY 10.00?") + std::string(48, ' '));

  // This status stays set, so every later "58" in this test fails.
  sim.config().status["58"] = '1';
  const Done failed = call([](auto d, auto cb, auto a) { return KD_dev_confirm(d, "OK?", cb, a); });
  EXPECT_EQ(failed.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(failed.error(), "confirmation failed");

  // With no prompt text in the store, the confirm flow is refused before anything is sent.
  dev->store.remove(KD_TCPX_KEY_TEXT);
  const Done no_prompt = run(KD_tcpx_flow_confirm());
  EXPECT_EQ(no_prompt.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(no_prompt.error(), "No confirmation prompt specified");
}

TEST_F(Prompts, AnotherKeyAsksAgainWithinTheFirstTimeout) {
  sim.config().key = 'X';
  // 'X' is neither yes nor no, so each answer re-asks. The simulator answers 250 s after each
  // question: at 250000 and 500000 the question is asked again, and 100000 more ms reaches the
  // first timeout at 600000.
  sim.config().input_ms = 250000;
  Done done;
  ASSERT_EQ(KD_dev_confirm(dev.get(), "OK?", Done::cb, &done), KD_RESULT_SUCCESS);
  // The customer answers 250000 ms after each question; the third question comes at 500000.
  for (const std::size_t asked : {1, 2, 3}) {
    await_host("58", asked);
    ASSERT_TRUE(line_quiet());
    EXPECT_EQ(done.count, 0);
    // The clock only moves while the line is quiet and the operation is still open.
    loop.advance(asked < 3 ? 250000 : 100000);
  }
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "timeout");
  // Asked at 0, again after each of two answers; the timeout came at 600000, not 600000 after the
  // last question.
  EXPECT_EQ(sim.from_host("58").size(), 3u);
  EXPECT_LE(loop.now_ms(), 650000u);
  EXPECT_EQ(sim.from_host("50").size(), 1u);  // the clean-up's cancel
}

// The simulator answers 'X' at once, without delay. The prompt goes out once, plus once for each
// of the KD_TCPX_MAX_OTHER_KEYS allowed re-asks, and then the confirm fails.
TEST_F(Prompts, OtherKeysAtOnceEndTheQuestionAfterTheBound) {
  sim.config().key = 'X';
  const Done done = call([](auto d, auto cb, auto a) { return KD_dev_confirm(d, "OK?", cb, a); });
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "confirmation failed: too many other keys at the prompt");
  EXPECT_EQ(sim.from_host("58").size(), 1u + KD_TCPX_MAX_OTHER_KEYS);
}

TEST_F(Prompts, AnotherKeyThenYes) {
  sim.config().key = 'X';
  // Each answer comes 1 s after its question. The key is switched to 'F' after the first question,
  // so the second question gets yes.
  sim.config().input_ms = 1000;
  Done done;
  ASSERT_EQ(KD_dev_confirm(dev.get(), "OK?", Done::cb, &done), KD_RESULT_SUCCESS);
  await_host("58");
  sim.config().key = 'F';  // the first answer, taken when the question came, stays "X"
  ASSERT_TRUE(line_quiet());
  loop.advance(1000);
  await_host("58", 2);
  ASSERT_TRUE(line_quiet());
  loop.advance(1000);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("confirmed"), "yes");
}

// ---- Screen ----

TEST_F(Prompts, DisplayMessage) {
  const Done shown = call([](auto d, auto cb, auto a) { return KD_dev_display_string(d, "HELLO", cb, a); });
  EXPECT_EQ(shown.result, KD_RESULT_SUCCESS);
  // Plain display uses the "0040" prefix; confirm uses "A040". The simulator's screen holds the
  // trimmed lines, the three blank ones as empty strings.
  EXPECT_EQ(sim.from_host("58").back().bytes, "0040" + line("HELLO") + std::string(48, ' '));
  EXPECT_EQ(sim.screen(), (std::vector<std::string>{"HELLO", "", "", ""}));

  sim.config().status["58"] = '1';
  const Done failed = call([](auto d, auto cb, auto a) { return KD_dev_display_string(d, "HELLO", cb, a); });
  EXPECT_EQ(failed.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(failed.error(), "display message failed");
}

TEST_F(Prompts, DisplayImage) {
  // Bitmap 0x2A is named 'bitmap2A.bmp', in upper-case hex. A file missing on the terminal is
  // still a success, with a logged warning. A missing id, or one above 255, is refused.
  const struct {
    std::optional<std::uint64_t> bitmap;
    bool stored;
    char status;
    KD_result_t result;
    const char* error;
    const char* warning;
  } cases[] = {
      {0x2A, true, '0', KD_RESULT_SUCCESS, "", nullptr},
      {0x2A, false, '0', KD_RESULT_SUCCESS, "", "skipped image display: file 'bitmap2A.bmp' not found on device"},
      {0x2A, true, '1', KD_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap2A.bmp'", nullptr},
      {{}, true, '0', KD_RESULT_INVALIDUSE, "no bitmap id was given", nullptr},
      {256, true, '0', KD_RESULT_INVALIDUSE, "invalid bitmap id (256), exceeds max value (255)", nullptr},
  };
  for (const auto& c : cases) {
    sim.clear_record();
    // Whether the simulated terminal holds the file, and the status it answers "6U" with, are set
    // per case.
    sim.config().bitmaps = c.stored ? std::set<unsigned>{0x2A} : std::set<unsigned>{};
    sim.config().status["6U"] = c.status;
    if (c.bitmap) {
      dev->store.set_uint(KD_TCPX_KEY_BITMAP, *c.bitmap);
    } else {
      dev->store.remove(KD_TCPX_KEY_BITMAP);
    }
    // Earlier log lines are drained so the warning check sees this case only.
    log();
    const Done done = run(KD_tcpx_flow_display_image());
    EXPECT_EQ(done.result, c.result) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(contains(log(), "skipped image display"), c.warning != nullptr) << c.error;
    // A request goes out for every in-range id, the file-not-found case included. Only the refused
    // ids send nothing.
    const bool sent = c.bitmap && *c.bitmap < 256;
    EXPECT_EQ(sim.from_host("6U").size(), sent ? 1u : 0u) << c.error;
    if (sent) {
      EXPECT_EQ(sim.from_host("6U")[0].bytes, "02A0000");
    }
  }
}

}  // namespace
}  // namespace tcpxtest

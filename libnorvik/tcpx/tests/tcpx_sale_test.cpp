// A sale on the terminal: card entry, the chip's EMV stages on VEGA (start, continue, complete)
// and their cancel, against the simulated terminal and its card.
#include "tcpx_test.h"

#include "base/text.h"
#include "libnorvik/tcpx/tcpx_flows.h"
#include "libtagwise/tlv.h"

#include <map>

namespace tcpxtest {
namespace {

// The card's tags at the start (account, cryptogram information, a first cryptogram), when it
// goes online (counter, the cryptogram to authorise) and at its final answer.
constexpr std::string_view kCardTags = "5A0841111111111111119F2701809F26081122334455667788";
constexpr std::string_view kOnlineTags = "9F3602001A9F26080102030405060708";
constexpr std::string_view kFinalTags = "9F2701409F2608AABBCCDDEEFF0011";
// What the continue hands on: the start's tags with the stage's over them.
constexpr std::string_view kAuthTags = "5A0841111111111111119F2701809F260801020304050607089F3602001A";
constexpr std::string_view kStoppedTags = "5A0841111111111111119F2701409F2608AABBCCDDEEFF0011";
constexpr std::string_view kVisa = "VISA CREDIT\nA0000000031010";

// One sale operation's callbacks: the completion and the EMV statuses in order.
struct Sale {
  Done done;
  std::vector<KD_emvstatus_t> emv;
  static void on_done(KD_result_t r, base::Dict& kvs, void* arg) { Done::cb(r, kvs, &static_cast<Sale*>(arg)->done); }
  static void on_emv(KD_emvstatus_t s, void* arg) { static_cast<Sale*>(arg)->emv.push_back(s); }
};

struct Emv {
  std::uint8_t scode, code;
  std::string data;
};

// The same tags with the same values, whatever their order.
void expect_same_tlv(std::string_view got, std::string_view want) {
  std::string error;
  const auto a = K_tlv_parse_tlv(got, error);
  const auto b = K_tlv_parse_tlv(want, error);
  ASSERT_TRUE(a && b) << got;
  const auto tags = [](const base::Dict& tlv) {
    std::map<std::string, std::string> out;
    for (const auto& [tag, value] : tlv) out[tag] = base::to_upper(value);
    return out;
  };
  EXPECT_EQ(tags(*a), tags(*b)) << got;
}

class Sales : public TcpxTest {
protected:
  void chip(std::map<std::string, std::string> extra = {}) {
    auto& card = sim.config().card;
    card = {{"entry", "insert"}, {"callback_tags", std::string(kCardTags)}, {"online_tags", std::string(kOnlineTags)},
            {"final_tags", std::string(kFinalTags)}};
    for (auto& [k, v] : extra) card[k] = v;
  }
  // Starts a payment start; the caller waits.
  void begin_start(Sale& s, std::uint32_t interfaces = 3, KD_trantype_t type = KD_TRANTYPE_PURCHASE,
                   std::uint64_t amount = 1234, std::int64_t wait_ms = -1) {
    ASSERT_EQ(KD_dev_payment_start(dev.get(), type, amount, interfaces, wait_ms, Sale::on_done, Sale::on_emv, &s),
              KD_RESULT_SUCCESS);
  }
  // Lets the operation end, moving the clock in small steps for the driver's short pauses.
  bool finish(const Sale& s) { return step_until(s.done, 10, 300); }
  Sale payment_start(std::uint32_t interfaces = 3, KD_trantype_t type = KD_TRANTYPE_PURCHASE,
                     std::uint64_t amount = 1234) {
    Sale s;
    begin_start(s, interfaces, type, amount);
    EXPECT_TRUE(finish(s));
    return s;
  }
  Sale payment_continue(std::uint64_t amount = 1234, bool debit = false) {
    Sale s;
    EXPECT_EQ(KD_dev_payment_continue(dev.get(), amount, debit, Sale::on_done, Sale::on_emv, &s), KD_RESULT_SUCCESS);
    EXPECT_TRUE(finish(s));
    return s;
  }
  Sale payment_complete(std::string_view icc) {
    Sale s;
    EXPECT_EQ(KD_dev_payment_complete(dev.get(), icc, Sale::on_done, Sale::on_emv, &s), KD_RESULT_SUCCESS);
    EXPECT_TRUE(finish(s));
    return s;
  }
  // The screen's lines from `first`, the blank ones left out, joined by spaces.
  std::string screen_text(std::size_t first = 0) const {
    std::string out;
    for (std::size_t i = first; i < sim.screen().size(); ++i) {
      if (sim.screen()[i].empty()) continue;
      if (!out.empty()) out += ' ';
      out += sim.screen()[i];
    }
    return out;
  }
  // Ends the EMV transaction a test left open.
  void cancel() {
    Done done;
    ASSERT_EQ(KD_dev_payment_start_cancel(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(step_until(done, 10, 300));
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  }
  // The host's EMV packets since the record was cleared.
  std::vector<Emv> host_emv() const {
    std::vector<Emv> out;
    for (const auto& p : sim.vega_packets()) {
      if (p.type == tcpxsim::kVegaEmv) out.push_back({p.scode, p.code, p.data});
    }
    return out;
  }
  std::vector<Emv> host_emv(std::uint8_t scode) const {
    std::vector<Emv> out;
    for (const Emv& e : host_emv()) {
      if (e.scode == scode) out.push_back(e);
    }
    return out;
  }
  // The card commands the host sent, as "command/sub".
  std::vector<std::string> card_commands() const {
    std::vector<std::string> out;
    for (const auto& m : sim.from_host("F0")) {
      const auto c = tcpxsim::parse_card_command(m.bytes);
      out.push_back(c ? std::to_string(c->command) + "/" + std::to_string(c->sub) : "?");
    }
    return out;
  }
};

// ---- Card entry ----

TEST_F(Sales, ReadersArmedAndPromptByInterfacesAndModel) {
  const struct {
    const char* model;
    std::uint32_t interfaces;
    std::vector<std::string> commands;  // before the cancel key ends the wait, and after
    const char* prompt;
    char key;
  } cases[] = {
      {"iPP320", 1, {"4/3", "7/18"}, "SWIPE CARD", 'D'},
      {"iPP320", 2, {"7/7", "7/18"}, "INSERT CARD", 'E'},
      {"iPP320", 3, {"4/3", "7/7", "7/18"}, "INSERT OR SWIPE CARD", 'D'},
      {"iPP320", 7, {"4/3", "7/7", "7/18"}, "INSERT SWIPE OR TAP", 'E'},
      {"iUP250", 3, {"5/3"}, "INSERT OR SWIPE CARD", 'D'},
  };
  for (const auto& c : cases) {
    sim.config().key = c.key;
    tcpx().info.set("device_model", c.model);
    sim.config().model = c.model;
    sim.clear_record();
    const Sale s = payment_start(c.interfaces);
    EXPECT_EQ(s.done.result, KD_RESULT_CANCEL) << c.interfaces;
    EXPECT_EQ(s.done.error(), "Canceled");
    EXPECT_EQ(card_commands(), c.commands) << c.model << " " << c.interfaces;
    const auto prompt = sim.from_host("58");
    ASSERT_FALSE(prompt.empty());
    EXPECT_EQ(prompt.front().bytes.substr(0, 4), "A040");
    EXPECT_EQ(sim.screen().front(), "PURCHASE $12.34");
    EXPECT_EQ(screen_text(1), c.prompt);
    // The clean-up cancelled the prompt.
    EXPECT_EQ(sim.from_host("50").size(), 1u);
  }
}

// The transaction and amount take one line, then a blank one, while they fit in 16 characters;
// longer, they wrap to two lines and no blank line follows.
TEST_F(Sales, PromptBlankLineUpToSixteenCharacters) {
  const struct {
    std::uint64_t amount;
    std::vector<std::string> screen;
  } cases[] = {
      {1234, {"PURCHASE $12.34", "", "INSERT OR SWIPE", "CARD"}},     // 15 characters
      {12345, {"PURCHASE $123.45", "", "INSERT OR SWIPE", "CARD"}},   // 16
      {123456, {"PURCHASE", "$1234.56", "INSERT OR SWIPE", "CARD"}},  // 17
  };
  sim.config().key = 'D';
  for (const auto& c : cases) {
    const Sale s = payment_start(3, KD_TRANTYPE_PURCHASE, c.amount);
    EXPECT_EQ(s.done.result, KD_RESULT_CANCEL) << c.amount;
    ASSERT_FALSE(sim.from_host("58").empty());
    EXPECT_EQ(sim.from_host("58").back().bytes.size(), 4u + 4 * 16) << c.amount;
    EXPECT_EQ(sim.screen(), c.screen) << c.amount;
  }
}

TEST_F(Sales, SwipesGiveTrackData) {
  const struct {
    std::map<std::string, std::string> card;
    const char* model;
    KD_result_t result;
    const char* trackdata;
    const char* error;
    bool fallback;
  } cases[] = {
      {{{"entry", "swipe"}, {"track2", "4111111111111111=2512"}}, "iPP320", KD_RESULT_SUCCESS,
       ";4111111111111111=2512?", "", false},
      {{{"entry", "swipe"}, {"track1", "B4111111111111111^DOE/J^2512"}, {"track2", "4111111111111111=2512"}},
       "iPP320", KD_RESULT_SUCCESS, "%B4111111111111111^DOE/J^2512?;4111111111111111=2512?", "", false},
      {{{"entry", "swipe"}, {"swipe_status", "2"}}, "iPP320", KD_RESULT_BADREAD, "", "swipe failed: LRC error", false},
      {{{"entry", "swipe"}, {"swipe_status", "0xFA"}}, "iPP320", KD_RESULT_BADREAD, "",
       "swipe failed: no MSR reader on device", false},
      {{{"entry", "hybrid_swipe"}, {"track2", "4111111111111111=2512"}}, "iUP250", KD_RESULT_SUCCESS,
       ";4111111111111111=2512?", "", true},
  };
  for (const auto& c : cases) {
    tcpx().info.set("device_model", c.model);
    sim.config().model = c.model;
    sim.config().card = c.card;
    const Sale s = payment_start();
    EXPECT_EQ(s.done.result, c.result) << c.trackdata;
    EXPECT_EQ(s.done.get("trackdata"), c.trackdata);
    EXPECT_EQ(s.done.error(), c.error);
    EXPECT_EQ(s.done.kvs.contains("emv_fallback"), c.fallback);
    EXPECT_FALSE(s.done.kvs.contains("needcontinue"));
    EXPECT_FALSE(contains(log(), "4111111111111111")) << "track data in the log";
  }
}

TEST_F(Sales, InsertStatusesGiveTheirFailures) {
  const struct {
    const char* status;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"1", KD_RESULT_CARDREMOVED, "card insert failed: smart card removed"},
      {"0x04", KD_RESULT_FAILURE_ICC, "card insert failed: couldn't access chip"},
      {"8", KD_RESULT_FAILURE_ICC, "card insert failed: mute chip (no communication from card)"},
      {"H", KD_RESULT_FAILURE_ICC, "card insert failed: physical problem with ICC interface"},
      {"Z", KD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x5A)"},
  };
  for (const auto& c : cases) {
    sim.config().card = {{"entry", "insert"}, {"insert_status", c.status}};
    const Sale s = payment_start();
    EXPECT_EQ(s.done.result, c.result) << c.status;
    EXPECT_EQ(s.done.error(), c.error);
  }
}

TEST_F(Sales, AnotherKeyShowsThePromptAgainWithinTheSameTimeout) {
  sim.config().key = 'F';
  sim.config().input_ms = 20000;
  Sale s;
  begin_start(s, 3, KD_TRANTYPE_PURCHASE, 500, 30000);
  await_host("58");
  ASSERT_TRUE(line_quiet());
  loop.advance(20000);  // the key: the prompt shows again
  ASSERT_EQ(await_host("58", 2).size(), 2u);
  ASSERT_TRUE(line_quiet());
  loop.advance(9999);
  settle();
  EXPECT_EQ(s.done.count, 0);
  loop.advance(1);  // 30 s after the start
  ASSERT_TRUE(wait(s.done));
  EXPECT_EQ(s.done.result, KD_RESULT_TIMEOUT);
  // The clean-up stopped the prompt and the chip reader's wait.
  EXPECT_EQ(sim.from_host("50").size(), 1u);
  EXPECT_EQ(card_commands().back(), "7/18");
}

// A terminal that answers every prompt at once with a key that only shows it again: the prompt
// goes out a bounded number of times, not as fast as the terminal answers until the entry timer.
TEST_F(Sales, OtherKeysAtOnceEndTheWaitAfterTheBound) {
  sim.config().key = 'F';
  const Sale s = payment_start(3);
  EXPECT_EQ(s.done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(s.done.error(), "receive payment action failed: too many other keys at the prompt");
  std::size_t prompts = 0;
  for (const auto& m : sim.from_host("58")) prompts += m.bytes.starts_with("A0") ? 1 : 0;
  EXPECT_EQ(prompts, 1u + KD_TCPX_MAX_OTHER_KEYS);
  EXPECT_EQ(card_commands().back(), "7/18");  // the clean-up disarmed the reader
}

// VEGA answering every EMV_START with EMV_INIT "done": each restart is a new exchange whose
// acknowledgement starts the step's timeout afresh, so only the count ends it.
TEST_F(Sales, VegaThatRestartsTheStartForEverEndsAfterTheBound) {
  chip();
  // (Quiet from the start past the bound on, so that the clean-up's stop is acknowledged in turn.)
  std::uint32_t starts = 0;
  sim.on_scode(2, [&starts](tcpxsim::TcpxSim& t, const tcpxsim::VegaPacket&) {
    if (++starts <= KD_TCPX_MAX_VEGA_EXCHANGES) t.vega_send(0, 1);
  });
  const Sale s = payment_start();
  EXPECT_EQ(s.done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(s.done.error(), "send during EMV START failed: more than 32 exchanges with VEGA");
  EXPECT_EQ(host_emv(2).size(), KD_TCPX_MAX_VEGA_EXCHANGES + 1);
  EXPECT_EQ(host_emv(17).size(), 1u);  // the clean-up stopped the transaction
}

TEST_F(Sales, EntryTimeouts) {
  sim.config().input_ms = 10'000'000;  // nobody presses anything
  const struct {
    std::int64_t wait_ms;
    std::uint64_t ends_at;
  } cases[] = {{30000, 30000}, {0, 600000}, {-1, 150000}};
  for (const auto& c : cases) {
    Sale s;
    begin_start(s, 3, KD_TRANTYPE_PURCHASE, 500, c.wait_ms);
    await_host("58", 1);
    ASSERT_TRUE(line_quiet());
    loop.advance(c.ends_at - 1);
    settle();
    EXPECT_EQ(s.done.count, 0) << c.wait_ms;
    loop.advance(1);
    ASSERT_TRUE(wait(s.done)) << c.wait_ms;
    EXPECT_EQ(s.done.result, KD_RESULT_TIMEOUT) << c.wait_ms;
    sim.clear_record();
  }
}

TEST_F(Sales, TimeoutWithTheChipInCancelsTheEmvTransactionNotTheChipWait) {
  chip();
  sim.on_scode(6, [](tcpxsim::TcpxSim&, const tcpxsim::VegaPacket&) {});  // VEGA goes quiet after the amount
  Sale s;
  begin_start(s);
  ASSERT_TRUE(run_until([&] { return host_emv(6).size() == 1; }));
  // VEGA's 150 s from the amount's acknowledgement (the clock stood still since), then small
  // steps through the clean-up's pauses.
  ASSERT_TRUE(run_until([&] { return dev->timeout_timer.running(); }));
  ASSERT_TRUE(line_quiet());
  loop.advance(150000);
  ASSERT_TRUE(run_until([&] { return !host_emv(17).empty(); }));
  ASSERT_TRUE(finish(s));
  EXPECT_EQ(s.done.result, KD_RESULT_TIMEOUT) << s.done.error();
  // The EMV cancel (the stop, then the card's removal), then the prompt's; the chip wait was over.
  EXPECT_EQ(host_emv(17).size(), 1u);
  EXPECT_EQ(card_commands(), (std::vector<std::string>{"4/3", "7/7", "7/12"}));
  EXPECT_EQ(sim.from_host("50").size(), 2u);  // the one after the insert, and the clean-up's
  EXPECT_FALSE(dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE).value_or(false));
}

TEST_F(Sales, TapDuringTheWaitRecordsContactlessAndFinishesWithoutCardData) {
  sim.config().card = {{"entry", "tap"}, {"callback_tags", std::string(kCardTags)}};
  const Sale s = payment_start(7);
  EXPECT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  for (const char* key : {"icc", "trackdata", "needcontinue", "error"}) EXPECT_FALSE(s.done.kvs.contains(key)) << key;
  EXPECT_EQ(dev->store.get_uint(KD_TCPX_KEY_CARD_INTERFACE), KD_INTERFACE_CONTACTLESS);
  // The readers disarmed, the prompt withdrawn, and no chip transaction started on VEGA.
  EXPECT_EQ(sim.from_host("50").size(), 1u);
  EXPECT_EQ(card_commands().back(), "7/18");
  EXPECT_TRUE(host_emv(2).empty());
  // One entry, one tap: the next payment start is a new wait, not a loop of this one.
  sim.clear_record();
  const Sale again = payment_start(7);
  EXPECT_EQ(again.done.result, KD_RESULT_SUCCESS) << again.done.error();
  EXPECT_EQ(sim.from_host("58").size(), 1u);
}

// ---- EMV contact start ----

TEST_F(Sales, ChipWithOneApplicationStartsWithoutAMenu) {
  chip();
  const Sale s = payment_start();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  expect_same_tlv(s.done.get("icc"), kCardTags);
  EXPECT_EQ(s.done.get("needcontinue"), "yes");
  EXPECT_TRUE(sim.from_host("6C").empty());
  const auto emv = host_emv();
  ASSERT_GE(emv.size(), 4u);
  EXPECT_EQ(emv[0].scode, 2);
  EXPECT_EQ(hex(emv[0].data), "0005");
  EXPECT_EQ(emv[1].scode, 5);  // the card's language taken
  EXPECT_EQ(emv[2].scode, 3);
  EXPECT_EQ(emv[2].data, kVisa);
  EXPECT_EQ(emv[3].scode, 6);
  EXPECT_EQ(hex(emv[3].data), hex(std::string("\x04\x00" "1234" "\x01\x00" "0", 9)));
  // "PLEASE WAIT" came before the start.
  const auto displays = sim.from_host("58");
  EXPECT_TRUE(contains(displays.back().bytes, "PLEASE WAIT"));
  const std::string text = log();
  EXPECT_TRUE(contains(text, "emv start - tag: 5A08****************")) << text;
  EXPECT_FALSE(contains(text, "4111111111111111"));
  EXPECT_EQ(dev->store.get_text(KD_TCPX_KEY_AID).value_or(""), "A0000000031010");
}

TEST_F(Sales, RefundAndZeroAmount) {
  chip();
  ASSERT_EQ(payment_start(3, KD_TRANTYPE_REFUND, 0).done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(hex(host_emv(2).at(0).data), "0305");
  EXPECT_EQ(host_emv(6).at(0).data, std::string("\x03\x00" "123" "\x01\x00" "0", 8));
}

TEST_F(Sales, LanguageFromTheCardOrTheCustomer) {
  chip({{"language", "fr"}});
  Sale s = payment_start();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(s.done.get("language"), "FR");
  EXPECT_EQ(dev->current_lang, KD_LANG_FR);
  EXPECT_TRUE(host_emv(5).at(0).data.empty());

  dev->current_lang = KD_LANG_EN;
  cancel();
  sim.clear_record();
  chip({{"language", "none"}});
  sim.config().menu = 3;  // ESPANOL
  s = payment_start();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  EXPECT_EQ(sim.menu().title, "SELECT LANGUAGE");
  EXPECT_EQ(sim.menu().entries, (std::vector<std::string>{"ENGLISH", "FRANCAIS", "ESPANOL"}));
  EXPECT_EQ(host_emv(5).at(0).data, "es");
  EXPECT_EQ(s.done.get("language"), "ES");
  ASSERT_GE(s.emv.size(), 2u);
  EXPECT_EQ(s.emv[0], KD_EMVSTATUS_REQUESTING_LANGUAGE);
  EXPECT_EQ(s.emv[1], KD_EMVSTATUS_IDLE);
}

TEST_F(Sales, SeveralApplicationsAreOfferedInAMenu) {
  chip({{"aids", "A0000000031010:VISA CREDIT,A0000000041010:MASTERCARD"}});
  sim.config().menu = 2;
  const Sale s = payment_start();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  EXPECT_EQ(sim.menu().title, "SELECT APP.");
  EXPECT_EQ(sim.menu().entries, (std::vector<std::string>{"VISA CREDIT", "MASTERCARD"}));
  EXPECT_EQ(host_emv(3).at(0).data, "MASTERCARD\nA0000000041010");
  ASSERT_GE(s.emv.size(), 2u);
  EXPECT_EQ(s.emv[0], KD_EMVSTATUS_REQUESTING_APPLICATION);
  EXPECT_EQ(s.emv[1], KD_EMVSTATUS_IDLE);
}

TEST_F(Sales, ApplicationRejectedByTheCustomer) {
  chip({{"confirm", "yes"}});
  sim.config().key = 'D';
  const Sale s = payment_start();
  EXPECT_EQ(s.done.result, KD_RESULT_CANCEL);
  EXPECT_EQ(s.done.error(), "canceled");
  EXPECT_EQ(sim.screen().front(), "APPLICATION OK?");
  EXPECT_EQ(host_emv(7).at(0).code, 3);
}

TEST_F(Sales, StopCodesOfTheStart) {
  const struct {
    const char* code;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"0", KD_RESULT_CANCEL, "canceled"},
      {"3", KD_RESULT_CARDDECLINE, "card declined"},
      {"0x9C", KD_RESULT_FAILURE_ICC, "error communicating with chip"},
      {"0xA1", KD_RESULT_FAILURE_ICC, "error communicating with chip"},
      {"0xA9", KD_RESULT_FAILURE_ICC, "error communicating with chip"},
      {"0xAA", KD_RESULT_FAILURE_ICC, "error communicating with chip"},
      {"0x9D", KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found"},
      {"0x9F", KD_RESULT_CARDREMOVED, "chip card removed prematurely"},
      {"0xA3", KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
      {"0xAD", KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
      {"0x55", KD_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0x55)"},
  };
  for (const auto& c : cases) {
    chip({{"stop_step", "amount"}, {"stop_code", c.code}});
    sim.clear_record();
    const Sale s = payment_start();
    EXPECT_EQ(s.done.result, c.result) << c.code;
    EXPECT_EQ(s.done.error(), c.error) << c.code;
    EXPECT_FALSE(dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE).value_or(false));
    // The EMV cancel ran: the stop, then the card's removal.
    const auto stops = host_emv(17);
    ASSERT_EQ(stops.size(), 1u) << c.code;
    EXPECT_EQ(stops[0].code, 0);
    EXPECT_EQ(card_commands().back(), "7/12");
  }
}

TEST_F(Sales, ParametersReloadedOnceThenNotLoaded) {
  chip({{"stop_step", "start"}, {"stop_code", "0xA4"}});
  Sale s = payment_start();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  EXPECT_EQ(host_emv(0).size(), 1u);
  EXPECT_EQ(host_emv(0).at(0).code, 8);
  EXPECT_EQ(host_emv(2).size(), 2u);

  cancel();
  sim.clear_record();
  chip({{"stop_step", "start"}, {"stop_code", "0xA4"}, {"stop_repeat", "yes"}});
  s = payment_start();
  EXPECT_EQ(s.done.result, KD_RESULT_DEVICENOTLOADED);
  EXPECT_EQ(s.done.error(), "device not loaded (no init file found)");
  EXPECT_EQ(host_emv(0).size(), 1u);
  EXPECT_EQ(host_emv(2).size(), 2u);
}

TEST_F(Sales, HybridChipOnTheUnattendedModelStartsEmv) {
  tcpx().info.set("device_model", "iUP250");
  sim.config().model = "iUP250";
  chip({{"entry", "hybrid_chip"}});
  const Sale s = payment_start();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  EXPECT_EQ(s.done.get("needcontinue"), "yes");
  EXPECT_EQ(card_commands(), (std::vector<std::string>{"5/3"}));
}

// ---- EMV continue ----

TEST_F(Sales, InteracAsksTheAccountType) {
  chip({{"interac", "yes"}});
  sim.config().menu = 2;
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  const Sale s = payment_continue();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  EXPECT_EQ(s.done.get("accounttype"), "savings");
  EXPECT_EQ(sim.menu().title, "SELECT ACCOUNT");
  EXPECT_EQ(sim.menu().entries, (std::vector<std::string>{"CHEQUING", "SAVINGS"}));
  EXPECT_EQ(s.emv.at(0), KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE);
}

TEST_F(Sales, CallbackAnswerOfARefund) {
  for (const bool debit : {false, true}) {
    chip();
    sim.clear_record();
    ASSERT_EQ(payment_start(3, KD_TRANTYPE_REFUND).done.result, KD_RESULT_SUCCESS);
    ASSERT_EQ(payment_continue(1234, debit).done.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(hex(host_emv(18).at(0).data), debit ? "" : "FF15000103");
    cancel();
  }
}

TEST_F(Sales, OfflinePinRetriesShowTheirMessageFirst) {
  chip({{"offline_pin", "0xA5,0xA7,0x0C"}});
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  sim.clear_record();
  Sale s;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 1234, false, Sale::on_done, Sale::on_emv, &s), KD_RESULT_SUCCESS);
  const char* messages[] = {"PIN ERROR - RETRY", "LAST PIN TRY"};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(run_until([&] { return screen_text() == messages[i]; })) << i;
    ASSERT_TRUE(line_quiet());
    settle();
    EXPECT_EQ(host_emv(7).size(), i);  // not answered before the message was read
    loop.advance(1999);
    settle();
    EXPECT_EQ(host_emv(7).size(), i);
    loop.advance(1);
    ASSERT_TRUE(run_until([&] { return host_emv(7).size() == i + 1; }));
  }
  ASSERT_TRUE(wait(s.done));
  EXPECT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  EXPECT_EQ(s.done.get("goonline"), "yes");
}

TEST_F(Sales, BypassedPinIsBypassedAtTheNextRequest) {
  chip({{"offline_pin", "0x17,0x0C"}});
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  const Sale s = payment_continue();
  ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  const auto ssa = host_emv(9);
  ASSERT_EQ(ssa.size(), 2u);
  EXPECT_EQ(ssa[0].code, 0x16);
  EXPECT_EQ(ssa[1].code, 0x0D);
  EXPECT_EQ(host_emv(7).at(0).code, 0x0D);
  EXPECT_EQ(s.emv.at(0), KD_EMVSTATUS_REQUESTING_PIN);
}

// The start's tags wait in the store for the continue only: the continue takes them, and a
// canceled transaction drops them.
TEST_F(Sales, StartTagsAreKeptForTheContinueOnly) {
  chip();
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  expect_same_tlv(dev->store.get_text(KD_TCPX_KEY_CARD_ICC).value_or(""), kCardTags);
  ASSERT_EQ(payment_continue().done.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(dev->store.contains(KD_TCPX_KEY_CARD_ICC));
  ASSERT_EQ(payment_complete("8A023030").done.result, KD_RESULT_SUCCESS);

  chip();
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  ASSERT_TRUE(dev->store.contains(KD_TCPX_KEY_CARD_ICC));
  cancel();
  EXPECT_FALSE(dev->store.contains(KD_TCPX_KEY_CARD_ICC));
}

TEST_F(Sales, StopCodesOfTheContinue) {
  const struct {
    const char* code;
    KD_result_t result;
    const char* error;
    bool tags;
  } cases[] = {
      {"0", KD_RESULT_CANCEL, "canceled", false},
      {"2", KD_RESULT_SUCCESS, "", true},
      {"4", KD_RESULT_SUCCESS, "", true},
      {"3", KD_RESULT_CARDDECLINE, "card declined", true},
      {"0x9C", KD_RESULT_FAILURE_ICC, "error communicating with chip", false},
      {"0x9F", KD_RESULT_CARDREMOVED, "chip card removed prematurely", false},
      {"0xA0", KD_RESULT_TIMEOUT, "timeout (offline pin entry)", false},
      {"0x55", KD_RESULT_DEVICE_ERROR, "EMV continue exited early (rcode 0x55)", false},
  };
  for (const auto& c : cases) {
    chip({{"stop_step", "callback"}, {"stop_code", c.code}});
    ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS) << c.code;
    const Sale s = payment_continue();
    EXPECT_EQ(s.done.result, c.result) << c.code;
    EXPECT_EQ(s.done.error(), c.error) << c.code;
    if (c.tags) expect_same_tlv(s.done.get("icc"), kStoppedTags);
    EXPECT_FALSE(dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE).value_or(false)) << c.code;
  }
}

// ---- EMV complete and cancel ----

TEST_F(Sales, CompleteWithoutHostDataSaysUnableToGoOnline) {
  chip();
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  ASSERT_EQ(payment_continue().done.result, KD_RESULT_SUCCESS);
  sim.clear_record();
  const Sale s = payment_complete("");
  EXPECT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
  const auto online = host_emv(14);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].code, 0xA2);
  EXPECT_TRUE(online[0].data.empty());
}

TEST_F(Sales, CompleteHandsTheHostAnswerToTheCard) {
  const struct {
    const char* final_code;
    KD_result_t result;
  } cases[] = {{"approve2", KD_RESULT_SUCCESS}, {"approve4", KD_RESULT_SUCCESS}, {"decline3", KD_RESULT_CARDDECLINE}};
  for (const auto& c : cases) {
    chip({{"final", c.final_code}});
    ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
    ASSERT_EQ(payment_continue().done.result, KD_RESULT_SUCCESS);
    sim.clear_record();
    log();
    // 8A "00", 91 issuer data, and a three-byte tag VEGA cannot take.
    const Sale s = payment_complete("8A023030910A0102030405060708090ADF81010100");
    EXPECT_EQ(s.done.result, c.result) << c.final_code;
    EXPECT_EQ(s.done.error(), c.result == KD_RESULT_SUCCESS ? "" : "card declined");
    expect_same_tlv(s.done.get("icc"), kFinalTags);
    const auto online = host_emv(14);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].code, 1);
    EXPECT_EQ(hex(online[0].data), "008A00023030" "0091000A0102030405060708090A");
    EXPECT_TRUE(contains(log(), "ignoring host tag, can't convert to VEGA format: DF810101"));
  }
}

TEST_F(Sales, CancelResendsTheStopUntilAcknowledged) {
  chip();
  ASSERT_EQ(payment_start().done.result, KD_RESULT_SUCCESS);
  sim.clear_record();
  sim.set_vega_fault(tcpxsim::VegaFault::withhold_ack, 2);
  Done done;
  ASSERT_EQ(KD_dev_payment_start_cancel(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return host_emv(17).size() == 1; }));
  for (int i = 2; i <= 3; ++i) {
    settle();
    loop.advance(600);
    ASSERT_TRUE(run_until([&] { return host_emv(17).size() == static_cast<std::size_t>(i); })) << i;
  }
  ASSERT_TRUE(step_until(done, 10, 100));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(card_commands().back(), "7/12");
  EXPECT_FALSE(sim.emv_running());
}

TEST_F(Sales, WithoutAnEmvTransactionTheEmvStagesCannotRun) {
  EXPECT_EQ(KD_dev_payment_continue(dev.get(), 100, false, Sale::on_done, Sale::on_emv, nullptr), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(KD_dev_payment_complete(dev.get(), "8A023030", Sale::on_done, Sale::on_emv, nullptr), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(KD_dev_payment_start_cancel(dev.get(), Sale::on_done, nullptr), KD_RESULT_CANNOTRUN);
  settle();
  EXPECT_TRUE(sim.messages().empty());
}

// ---- Whole sales ----

TEST_F(Sales, OneChipSaleOnTheWire) {
  chip({{"offline_pin", "0x0C"}});
  Sale start = payment_start();
  ASSERT_EQ(start.done.result, KD_RESULT_SUCCESS) << start.done.error();
  const Sale cont = payment_continue();
  ASSERT_EQ(cont.done.result, KD_RESULT_SUCCESS) << cont.done.error();
  EXPECT_EQ(cont.done.get("needcomplete"), "yes");
  // The authorisation gets the card's account from the start with the cryptogram to authorise.
  expect_same_tlv(cont.done.get("icc"), kAuthTags);
  const Sale done = payment_complete("8A023030");
  ASSERT_EQ(done.done.result, KD_RESULT_SUCCESS) << done.done.error();

  // Every message the terminal got, in order (card commands by reader, VEGA packets by service).
  std::vector<std::string> wire;
  for (const auto& m : sim.messages()) {
    if (m.dir != tcpxsim::Message::Dir::from_host) continue;
    if (m.id == "F0") {
      const auto c = tcpxsim::parse_card_command(m.bytes);
      wire.push_back("F0 " + std::to_string(c->command) + "/" + std::to_string(c->sub));
    } else if (m.id == "F1") {
      std::string error;
      const auto p = tcpxsim::parse_vega(m.bytes, error);
      if (p && p->type == tcpxsim::kVegaEmv) wire.push_back("EMV " + std::to_string(p->scode));
    } else {
      wire.push_back(m.id);
    }
  }
  const std::vector<std::string> want = {
      "F0 4/3", "F0 7/7", "58",      // arm the readers, prompt
      "50",                          // the chip is in: the prompt and swipe wait stop
      "58", "EMV 2", "EMV 5", "EMV 3", "EMV 6",  // PLEASE WAIT, start, language, application, amount
      "EMV 18", "EMV 9", "EMV 7",    // continue: the call back answered, offline PIN, its result
      "EMV 14",                      // complete: the host's answer
  };
  EXPECT_EQ(wire, want);
  EXPECT_FALSE(sim.emv_running());
  const auto statuses = [](const Sale& sale) {
    std::string out;
    for (KD_emvstatus_t st : sale.emv) out += std::to_string(st);
    return out;
  };
  // Idle once the application is chosen; PIN entry, then idle on its result; idle at each end.
  EXPECT_EQ(statuses(start) + "|" + statuses(cont) + "|" + statuses(done), "00|100|0");
}

TEST_F(Sales, PaymentBeginRunsTheContinueThenCompleteApprovesOrTheCardDeclines) {
  for (const char* final_code : {"approve2", "decline3"}) {
    chip({{"final", final_code}});
    Sale s;
    ASSERT_EQ(KD_dev_payment_begin(dev.get(), KD_TRANTYPE_PURCHASE, 1234, 3, Sale::on_done, Sale::on_emv, &s),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(finish(s));
    ASSERT_EQ(s.done.result, KD_RESULT_SUCCESS) << s.done.error();
    EXPECT_FALSE(s.done.kvs.contains("needcontinue"));
    expect_same_tlv(s.done.get("icc"), kAuthTags);
    EXPECT_EQ(s.done.get("goonline"), "yes");
    EXPECT_EQ(s.done.get("needcomplete"), "yes");
    const Sale c = payment_complete("8A023030");
    if (std::string_view(final_code) == "approve2") {
      EXPECT_EQ(c.done.result, KD_RESULT_SUCCESS) << c.done.error();
    } else {
      // The host approved, the card did not: the caller must reverse.
      EXPECT_EQ(c.done.result, KD_RESULT_CARDDECLINE);
      EXPECT_EQ(c.done.error(), "card declined");
    }
    EXPECT_FALSE(sim.emv_running());
    EXPECT_FALSE(dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE).value_or(false));
  }
}

}  // namespace
}  // namespace tcpxtest

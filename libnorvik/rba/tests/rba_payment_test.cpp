// Card payments against the simulator: chip sales from the card request to the terminal's final
// decision (start, continue, complete, begin, quick removal, cancel), contactless EMV and
// magnetic-stripe taps, swipes clear and encrypted, the card reply's statuses, and the rules
// that depend on the terminal's version.
#include "rba_rig.h"

#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libtagwise/tlv.h"

#include <algorithm>

namespace rbatest {
namespace {

using Frames = std::vector<std::string>;
const std::string kFsText(1, rba::kFs);

// EMV statuses heard, in order.
struct Statuses {
  std::vector<KD_emvstatus_t> seen;
  static void cb(KD_emvstatus_t status, void* arg) { static_cast<Statuses*>(arg)->seen.push_back(status); }
};

class Payment : public RbaTest {
protected:
  void SetUp() override { RbaTest::SetUp(); }
  // A terminal of `version`, `model` and encryption value, opened by a new device object, the
  // records cleared.
  void open_terminal(std::string_view version = "2304", std::string_view model = "iPP350",
                     std::string_view encryption = "0") {
    set("--version " + std::string(version) + " --model " + std::string(model) + " --encryption " +
        std::string(encryption));
    if (dev) {
      recreate();
    } else {
      create(KD_CONN_IP);
    }
    open();
    sim.terminal().clear_record();
    taken_ = 0;
    log();
  }
  // The frames the terminal received since the last call, status polls left out.
  Frames take() {
    Frames out;
    const Frames& all = sim.terminal().frames();
    for (std::size_t i = taken_; i < all.size(); ++i) {
      if (all[i] != "11.") out.push_back(all[i]);
    }
    taken_ = all.size();
    return out;
  }
  // Moves the clock on until the operation completed.
  Done& finish(Done& done) {
    EXPECT_TRUE(advance_until([&] { return done.count > 0; }, 50, 400000)) << "operation did not complete";
    settle();
    return done;
  }
  // Contactless load data, which let a terminal from 170000 on run contactless EMV.
  void contactless_load_data() {
    dev->load = KD_load_create();
    KD_load_set_emvfield(dev->load.get(), "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "1", false);
  }
  Done start(KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces = 7, std::int64_t wait = 60000) {
    Done done;
    EXPECT_EQ(KD_dev_payment_start(dev.get(), type, amount, interfaces, wait, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  Done resume(std::uint64_t amount, bool debit = false) {
    Done done;
    EXPECT_EQ(KD_dev_payment_continue(dev.get(), amount, debit, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  Done begin(KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces = 7) {
    Done done;
    EXPECT_EQ(KD_dev_payment_begin(dev.get(), type, amount, interfaces, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  Done cancel() {
    Done done;
    EXPECT_EQ(KD_dev_payment_start_cancel(dev.get(), Done::cb, &done), 1);
    return finish(done);
  }
  Done nonfinancial_swipe() {
    Done done;
    EXPECT_EQ(KD_dev_nonfinancial_swipe(dev.get(), Done::cb, &done), 1);
    return finish(done);
  }
  Done complete(std::string_view host) {
    Done done;
    EXPECT_EQ(KD_dev_payment_complete(dev.get(), host, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  // The EMV statuses of the running operation go to statuses_.
  void listen() {
    dev->emvstatus_cb = Statuses::cb;
    dev->emvstatus_arg = &statuses_;
  }
  bool open_transaction() { return dev->store.get_bool(KD_RBA_KEY_CARD_TXN_OPEN).value_or(false); }

  std::size_t taken_ = 0;
  Statuses statuses_;
};

// A tag of the "icc" TLV text of a result.
std::string icc_tag(const Done& done, std::string_view key, std::string_view tag) {
  std::string error;
  const auto tlv = K_tlv_parse_tlv(done.get(key), error);
  if (!tlv) return "<no TLV: " + error + ">";
  return std::string(K_tlv_tag_get_data_raw(*tlv, tag).value_or("<none>"));
}

std::string fs_end(std::initializer_list<std::string_view> parts) { return fs(parts) + rba::kFs; }

TEST_F(Payment, ChipSaleMessageByMessage) {
  open_terminal();
  const Done started = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << started.get("error");
  EXPECT_EQ(take(), (Frames{"13.1000", "28.90000120PURCHASE $10.00", fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}),
                            fs_end({"33.00.0000", "", "FHNOPU", "36000", ""}),
                            fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"})}));
  EXPECT_EQ(started.get("needcontinue"), "yes");
  EXPECT_EQ(icc_tag(started, "icc", "4F"), "A0000000031010");
  EXPECT_EQ(icc_tag(started, "icc", "5A"), "4111111111111111");
  EXPECT_TRUE(open_transaction());

  const Done continued = resume(1000);
  ASSERT_EQ(continued.result, KD_RESULT_SUCCESS) << continued.get("error");
  EXPECT_EQ(take(), (Frames{fs_end({"33.09.0000", "R", "", "36000", ""}), "04.1B000001000", "13.1000"}));
  EXPECT_EQ(continued.get("needcomplete"), "yes");
  EXPECT_EQ(continued.get("goonline"), "yes");
  EXPECT_EQ(icc_tag(continued, "icc", "9F27"), "80");
  EXPECT_EQ(icc_tag(continued, "icc", "5A"), "4111111111111111");

  const Done completed = complete("8A023030");
  ASSERT_EQ(completed.result, KD_RESULT_SUCCESS) << completed.get("error");
  EXPECT_EQ(take(), (Frames{fs_end({"33.04.0000", "D1004:01:a1", "T8A:02:h3030"})}));
  EXPECT_EQ(icc_tag(completed, "icc", "9F27"), "40");
  EXPECT_EQ(icc_tag(completed, "icc", "8A"), "3030");
  EXPECT_FALSE(open_transaction());
  EXPECT_FALSE(sim.state().card.in_reader);
}

TEST_F(Payment, HostAnswersAsATable) {
  const struct {
    const char* host;
    std::string sent;       // the authorisation response
    Frames after;           // what follows it
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"8A023030", fs_end({"33.04.0000", "D1004:01:a1", "T8A:02:h3030"}), {}, KD_RESULT_SUCCESS, ""},
      {"8A023035", fs_end({"33.04.0000", "D1004:01:a1", "T8A:02:h3035"}), {}, KD_RESULT_CARDDECLINE,
       "Declined by card"},
      // A "55" is sent on as "05"; the issuer's data go along, in the order 8A, 91, 71, 72.
      {"910A0102030405060708090A8A023535",
       fs_end({"33.04.0000", "D1004:01:a1", "T8A:02:h3035", "T91:0A:h0102030405060708090A"}), {},
       KD_RESULT_CARDDECLINE, "Declined by card"},
      // No host data: the host could not be reached; the terminal stops at step U and is resumed.
      {"", fs_end({"33.04.0000", "D1004:01:a0", "T8A:02:h5A33"}), {fs_end({"33.09.0000", "R", ""})},
       KD_RESULT_CARDDECLINE, "Declined by card"},
  };
  open_terminal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
    ASSERT_EQ(resume(1000).get("goonline"), "yes");
    take();
    statuses_.seen.clear();
    const Done completed = complete(c.host);
    EXPECT_EQ(completed.result, c.result);
    EXPECT_EQ(completed.get("error"), c.error);
    Frames expected{c.sent};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(take(), expected);
    EXPECT_TRUE(completed.kvs.contains("icc"));
    EXPECT_FALSE(open_transaction());
  }
  // At step U the card holder was told to take the card.
  EXPECT_EQ(statuses_.seen.front(), KD_EMVSTATUS_WAITING_CARD_REMOVAL);
}

TEST_F(Payment, BeginStartsAndContinuesAChipCard) {
  open_terminal();
  const Done begun = begin(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(begun.result, KD_RESULT_SUCCESS) << begun.get("error");
  EXPECT_EQ(begun.get("goonline"), "yes");
  EXPECT_EQ(begun.get("needcomplete"), "yes");
  EXPECT_FALSE(begun.kvs.contains("needcontinue"));
  // Without a card wait of its own it polls the terminal's status from the card request on.
  const Frames& all = sim.terminal().frames();
  const auto request = std::find_if(all.begin(), all.end(), [](const std::string& f) { return f.starts_with("23."); });
  ASSERT_NE(request, all.end());
  ASSERT_NE(request + 1, all.end());
  EXPECT_EQ(*(request + 1), "11.");
  EXPECT_EQ(take(), (Frames{"13.1000", "28.90000120PURCHASE $10.00", fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}),
                            fs_end({"33.00.0000", "", "FHNOPU", "36000", ""}),
                            fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}),
                            fs_end({"33.09.0000", "R", "", "36000", ""}), "04.1B000001000", "13.1000"}));
  EXPECT_EQ(complete("8A023035").result, KD_RESULT_CARDDECLINE);

  // A swipe needs no continue: begin ends after the start.
  set("--swipe");
  const Done swiped = begin(KD_TRANTYPE_PURCHASE, 1000);
  EXPECT_EQ(swiped.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(swiped.kvs.contains("trackdata"));
  for (const std::string& frame : take()) EXPECT_FALSE(frame.starts_with("04.")) << frame;
}

TEST_F(Payment, OfflineDecisionsAndCardsPulledInContinue) {
  const struct {
    const char* decision;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"approve", KD_RESULT_SUCCESS, ""},
      {"decline", KD_RESULT_CARDDECLINE, "Declined by card"},
  };
  open_terminal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    set(std::string("--decision ") + c.decision);
    ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
    // The decision is the result; the card leaving after it ends the operation.
    const Done continued = resume(1000);
    EXPECT_EQ(continued.result, c.result);
    EXPECT_EQ(continued.get("error"), c.error);
    EXPECT_FALSE(continued.kvs.contains("needcomplete"));
    EXPECT_EQ(icc_tag(continued, "icc", "9F27"), c.result == KD_RESULT_SUCCESS ? "40" : "00");
    EXPECT_FALSE(open_transaction());
    EXPECT_FALSE(sim.state().card.in_reader);
  }

  // The card pulled after the amount, before the card decided: not a success.
  set("--decision online");
  ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
  sim.replace_replies("13.", {"09.000000R"});
  const Done pulled = resume(1000);
  EXPECT_EQ(pulled.result, KD_RESULT_CARDREMOVED);
  EXPECT_EQ(pulled.get("error"), "Card removed");
  EXPECT_FALSE(open_transaction());
  sim.terminal().clear_rules();
}

TEST_F(Payment, CardPulledWhileContinueWaitsForTheTerminalsNextStep) {
  open_terminal();
  // A terminal that reports no step after the card's data.
  sim.replace_replies(fs({"33.09.0000", "R", "T9F02"}),
                      {"33.09.0000" + kFsText, fs({"33.02.0000", "T4F:07:hA0000000031010"})});
  // The card leaves before the terminal reports its next step ...
  ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
  take();
  Done pulled;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 1000, false, Done::cb, nullptr, &pulled), 1);
  settle();
  EXPECT_EQ(pulled.count, 0);
  sim.reply("09.000000R");
  ASSERT_TRUE(run_until([&] { return pulled.count > 0; }));
  EXPECT_EQ(pulled.result, KD_RESULT_CARDREMOVED);
  EXPECT_TRUE(take().empty());
  // The terminal that reported the card gone has ended its transaction with it; the simulator,
  // told nothing of it, would still take the next amount as this one's and go on reading.
  sim.cancel_later();
  sim.state().transaction = {};
  sim.state().card.in_reader = false;

  // ... or the terminal never reports it: the wait ends after 150 s.
  const Done again = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(again.result, KD_RESULT_SUCCESS) << again.get("error");
  Done silent;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 1000, false, Done::cb, nullptr, &silent), 1);
  settle();
  loop.advance(149999);
  settle();
  EXPECT_EQ(silent.count, 0);
  loop.advance(1);
  ASSERT_TRUE(run_until([&] { return silent.count > 0; }));
  EXPECT_EQ(silent.result, KD_RESULT_TIMEOUT);
}

// An EMV message of no meaning to the start, readable or not, is waited out with the timer
// running again: a terminal that then falls silent ends the start after 5 s, never hangs it.
TEST_F(Payment, StartWaitsOutStrayEmvMessagesWithATimer) {
  const std::string stray[] = {"33.07.0000" + kFsText, "33.X7.0000" + kFsText, "33.0", "33."};
  for (const std::string& reply : stray) {
    SCOPED_TRACE(reply);
    open_terminal();
    set("--insert");
    sim.replace_replies("33.00.0000", {reply});
    Done silent;
    ASSERT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, 7, 60000, Done::cb, nullptr, &silent), 1);
    const Frames& all = sim.terminal().frames();
    ASSERT_TRUE(advance_until([&] { return !all.empty() && all.back().starts_with("33.00"); }, 50, 1000));
    expect_timeout_after(silent, 5000);
    sim.terminal().clear_rules();
    sim.state().card.in_reader = false;  // taken out before the next terminal opens
  }
}

// Each stray message starts the step's timer afresh: a terminal that keeps sending them would hold
// the start for ever, so past a bound the start fails.
TEST_F(Payment, StartGivesUpOnATerminalThatKeepsSendingStrayMessages) {
  open_terminal();
  set("--insert");
  sim.replace_replies("33.00.0000", std::vector<std::string>(rba::KD_RBA_MAX_UNEXPECTED + 1, "33.X7.0000" + kFsText));
  Done done;
  ASSERT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, 7, 60000, Done::cb, nullptr, &done), 1);
  EXPECT_EQ(finish(done).result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.get("error"), "Too many unexpected messages from the device");
  sim.terminal().clear_rules();
  sim.state().card.in_reader = false;
}

TEST_F(Payment, AStatusRightBehindTheCardDataReachesContinue) {
  open_terminal();
  set("--back-to-back");
  ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
  // The status came in the same write as the card's data, before the start ended; the
  // continue finds it without the terminal sending anything more.
  Done continued;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 1000, false, Done::cb, nullptr, &continued), 1);
  ASSERT_TRUE(run_until([&] { return continued.count > 0; }));
  EXPECT_EQ(continued.result, KD_RESULT_SUCCESS) << continued.get("error");
  EXPECT_EQ(continued.get("goonline"), "yes");
}

TEST_F(Payment, ZeroAmountStartIsContinuedWithTheQuickRemoval) {
  open_terminal();
  const Done started = start(KD_TRANTYPE_PURCHASE, 0);
  ASSERT_EQ(started.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(take(), (Frames{"13.123", "28.90000120PURCHASE", fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}),
                            fs_end({"33.00.0000", "", "FHNOPU", "36000", ""}),
                            fs_end({"33.09.0000", "R", "T9F02:06:h000000000000"})}));
  const Done removed = resume(0);
  EXPECT_EQ(removed.result, KD_RESULT_SUCCESS) << removed.get("error");
  EXPECT_EQ(take(), (Frames{fs_end({"33.09.0000", "R", "", "36000", ""}), "04.1B000000000", "13.123",
                            fs_end({"33.04.0000", "D1004:01:a1", "T8A:02:h5A33"}), fs_end({"33.09.0000", "J", ""})}));
  EXPECT_FALSE(removed.kvs.contains("needcomplete"));
  EXPECT_FALSE(open_transaction());

  // A second zero-amount start keeps the pole text shown by the first.
  ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 0).result, KD_RESULT_SUCCESS);
  EXPECT_EQ(take()[1], fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}));
}

TEST_F(Payment, StartCancelEndsAnOpenEmvTransaction) {
  const struct {
    const char* version;
    const char* cancel;
  } cases[] = {{"1900", "00.00"}, {"2100", "15.6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    open_terminal(c.version);
    // Nothing open: the entry point refuses, and the flow itself would send nothing.
    Done refused;
    EXPECT_EQ(KD_dev_payment_start_cancel(dev.get(), Done::cb, &refused), KD_RESULT_CANNOTRUN);
    EXPECT_EQ(run_flow(KD_dev_rba_flow_emv_start_cancel).result, KD_RESULT_SUCCESS);
    EXPECT_TRUE(take().empty());

    ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
    take();
    const Done cancelled = cancel();
    EXPECT_EQ(cancelled.result, KD_RESULT_SUCCESS) << cancelled.get("error");
    EXPECT_EQ(take(), Frames{c.cancel});
    EXPECT_FALSE(open_transaction());
    EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_EMV_TLV) && dev->store.contains(KD_RBA_KEY_TRANTYPE));
    EXPECT_FALSE(sim.state().card.in_reader);
  }
}

TEST_F(Payment, ContactlessEmvEndsInStartWithTheDecision) {
  open_terminal("2304");
  contactless_load_data();
  set("--tap --aid A0000000041010 --decision approve");
  const Done tapped = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(tapped.result, KD_RESULT_SUCCESS) << tapped.get("error");
  EXPECT_EQ(tapped.get("rfid"), "yes");
  EXPECT_FALSE(tapped.kvs.contains("needcontinue"));
  EXPECT_EQ(icc_tag(tapped, "icc", "9F27"), "40");
  // The terminal reported no verification: "not performed"; a Mastercard AID gets the category code.
  EXPECT_EQ(icc_tag(tapped, "icc", "9F34"), "3F0000");
  EXPECT_NE(icc_tag(tapped, "icc", "9F53"), "<none>");
  EXPECT_FALSE(open_transaction());
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_EMV_STATE));
  const Frames sent = take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), fs_end({"33.08.0000", "C", "H:EMVCLESS.XML"}).substr(0, sent.front().size()));
  // No EMV initialisation for a tap: the terminal runs it alone.
  for (const std::string& frame : sent) EXPECT_FALSE(frame.starts_with("33.00.")) << frame;

  // A tap that asks to go online is completed like a chip card.
  set("--decision online");
  const Done online = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(online.result, KD_RESULT_SUCCESS) << online.get("error");
  EXPECT_EQ(online.get("goonline"), "yes");
  EXPECT_TRUE(open_transaction());
  const Done completed = complete("8A023030");
  EXPECT_EQ(completed.result, KD_RESULT_SUCCESS) << completed.get("error");
  EXPECT_FALSE(open_transaction());
}

TEST_F(Payment, ContactlessMagneticStripeAndSwipes) {
  open_terminal("1900");
  set("--tap-msd");
  const Done msd = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(msd.result, KD_RESULT_SUCCESS) << msd.get("error");
  EXPECT_EQ(msd.get("rfid"), "yes");
  EXPECT_EQ(msd.get("trackdata"), "%B4111111111111111^TEST/CARD^30121011000000000?;4111111111111111=30121011000000000?");
  EXPECT_EQ(icc_tag(msd, "icc_nonemv", "9F6E"), "20704030");
  EXPECT_FALSE(open_transaction());
  EXPECT_EQ(take().back(), "29.00000606");

  // A variable reply that is not a value leaves the form factor out.
  sim.replace_replies("29.00000606", {"29.40000606"});
  const Done unread = start(KD_TRANTYPE_PURCHASE, 1000);
  EXPECT_EQ(unread.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(unread.kvs.contains("trackdata"));
  EXPECT_FALSE(unread.kvs.contains("icc_nonemv"));
  sim.terminal().clear_rules();

  set("--swipe");
  const Done swiped = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(swiped.result, KD_RESULT_SUCCESS) << swiped.get("error");
  EXPECT_EQ(swiped.get("trackdata"), "%B4111111111111111^TEST/CARD^30121011000000000?;4111111111111111=30121011000000000?");
  EXPECT_FALSE(swiped.kvs.contains("rfid"));
  EXPECT_FALSE(swiped.kvs.contains("icc"));
  EXPECT_FALSE(open_transaction());

  // A non-financial swipe reads the stripe alone.
  take();
  const Done plain = nonfinancial_swipe();
  EXPECT_EQ(plain.result, KD_RESULT_SUCCESS) << plain.get("error");
  EXPECT_TRUE(plain.kvs.contains("trackdata"));
  const Frames sent = take();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& f) { return f.starts_with("23.") && f.ends_with("M"); }));
}

TEST_F(Payment, CardReplyStatuses) {
  const struct {
    const char* card;     // sim options
    const char* model;
    const char* version;
    KD_result_t result;
    const char* error;
    bool disabled = false;  // "interface_disabled" is "4"
  } cases[] = {
      {"--swipe --card-status 1", "iPP350", "2304", KD_RESULT_BADREAD, "Bad read"},
      {"--tap --card-status 1", "iPP350", "2304", KD_RESULT_FAILURE_CLESS, "Tap Failed"},
      {"--insert --card-status 1", "iMP657", "2304", KD_RESULT_FAILURE_ICC, "ICC Failure"},
      {"--insert --card-status 1", "iPP350", "1900", KD_RESULT_FAILURE_ICC, "ICC Failure"},
      {"--insert --card-status 2", "iPP350", "2304", KD_RESULT_CANCEL, "Canceled"},
      {"--insert --card-status 4", "iPP350", "2304", KD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit", true},
      {"--tap --card-status 5", "iPP350", "2304", KD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit", true},
      {"--insert --card-status 7", "iPP350", "2304", KD_RESULT_DEVICE_ERROR, "Device encryption failed"},
      {"--insert --card-status 9", "iPP350", "2304", KD_RESULT_BADREAD, "Bad read"},
      {"--insert --card-status R", "iPP350", "2304", KD_RESULT_DEVICENOTLOADED, "Card reader is disabled"},
      {"--insert --card-status X", "iPP350", "2304", KD_RESULT_DEVICE_ERROR, "Unsupported response (X) returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.card) + " " + c.model + " " + c.version);
    open_terminal(c.version, c.model);
    contactless_load_data();
    set(c.card);
    const Done done = start(KD_TRANTYPE_PURCHASE, 1000);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    EXPECT_EQ(done.get("interface_disabled"), c.disabled ? "4" : "");
    EXPECT_FALSE(open_transaction());
    set("--card-status 0");
  }
}

TEST_F(Payment, ChipFailureWaitsForTheCardToLeave) {
  const struct {
    const char* model;
    const char* version;
    const char* query;  // what the driver asks after the failed read
  } cases[] = {{"iMP657", "2304", "33.01"}, {"iPP350", "1900", "11."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    open_terminal(c.version, c.model);
    set("--insert --card-status 1");
    const Done done = start(KD_TRANTYPE_PURCHASE, 1000);
    EXPECT_EQ(done.result, KD_RESULT_FAILURE_ICC);
    const Frames& all = sim.terminal().frames();
    const auto request = std::find_if(all.begin(), all.end(), [](const std::string& f) { return f.starts_with("23."); });
    ASSERT_NE(request, all.end());
    EXPECT_TRUE(std::any_of(request + 1, all.end(), [&](const std::string& f) { return f.starts_with(c.query); }));
    EXPECT_FALSE(sim.state().card.in_reader);
    set("--card-status 0");
  }
}

TEST_F(Payment, EncryptedSwipesPerScheme) {
  const std::string masked = "B411111******1111^TEST/CARD^411111******1111=****|";
  const struct {
    const char* terminal;  // the terminal's encryption value
    std::string e_trackdata;
    std::string e_id;
  } cases[] = {
      {"7", masked + "8F1D2C3B4A5968778695A4B3C2D1E0F0", "Vexora|0001"},
      {"10", "411111******1111=****|8F1D2C3B4A5968778695A4B3C2D1E0F0", "TransArmor|TAKEY01"},
      {"11", "411111******1111=****|8F1D2C3B4A5968778695A4B3C2D1E0F0", "IngenicoDUKPT|FFFF9876543210E00001"},
      {"2", ";4111110000001111=30121010?|U0lNVUxBVEVEIENBUkQgREFUQQ==", "OnGuard|FFFF9876543210E0000100AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    open_terminal("2304", "iPP350", c.terminal);
    set("--swipe");
    const Done swiped = start(KD_TRANTYPE_PURCHASE, 1000);
    ASSERT_EQ(swiped.result, KD_RESULT_SUCCESS) << swiped.get("error");
    EXPECT_EQ(swiped.get("e_trackdata"), c.e_trackdata);
    EXPECT_EQ(swiped.get("e_id"), c.e_id);
    EXPECT_FALSE(swiped.kvs.contains("trackdata"));
    // On-Guard terminals take the card request of their own.
    const Frames sent = take();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& f) {
      return f.starts_with(std::string_view(c.terminal) == "2" ? "87." : "23.");
    }));
  }
  // A block of the wrong shape fails with the parser's text.
  open_terminal("2304", "iPP350", "7");
  set("--swipe");
  sim.terminal().clear_rules();
  sim.replace_replies(fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}), {"23.0M" + fs({"B4111", "4111=", "8F1D:"})});
  const Done bad = start(KD_TRANTYPE_PURCHASE, 1000);
  EXPECT_EQ(bad.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(bad.get("error"), "Missing e_id as part of encrypted data");
  sim.terminal().clear_rules();
  sim.replace_replies(fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}), {"23.0M" + fs({"4111=", "8F1D:0001"})});
  const Done split = start(KD_TRANTYPE_PURCHASE, 1000);
  EXPECT_EQ(split.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(split.get("error"), "Track splitting failure");
  sim.terminal().clear_rules();
}

TEST_F(Payment, CardRequestInterfacesAndWait) {
  open_terminal();
  // The letters keep the order M, C, S whatever the mask.
  const struct {
    std::uint32_t interfaces;
    const char* letters;
  } cases[] = {{7, "MCS"}, {KD_INTERFACE_CONTACT | KD_INTERFACE_MSR, "MS"}, {KD_INTERFACE_CONTACTLESS | KD_INTERFACE_CONTACT, "CS"},
               {KD_INTERFACE_CONTACT, "S"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000, c.interfaces).result, KD_RESULT_SUCCESS);
    const Frames sent = take();
    const auto request = std::find_if(sent.begin(), sent.end(), [](const std::string& f) { return f.starts_with("23."); });
    ASSERT_NE(request, sent.end());
    EXPECT_TRUE(request->ends_with(std::string(1, rba::kFs) + c.letters)) << *request;
    ASSERT_EQ(cancel().result, KD_RESULT_SUCCESS);
    take();
  }

  // No interface the terminal reads: no card request goes out. The service refuses an empty mask
  // before the driver sees it.
  Done refused;
  EXPECT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, 0, 60000, Done::cb, nullptr, &refused),
            KD_RESULT_INVALIDUSE);
  const Done none = start(KD_TRANTYPE_PURCHASE, 1000, 8);
  EXPECT_EQ(none.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(none.get("error"), "No interfaces selected");
  for (const std::string& frame : take()) EXPECT_FALSE(frame.starts_with("23.")) << frame;

}

TEST_F(Payment, CardWaitZeroPollsWithoutATimer) {
  open_terminal();
  set("--card-delay 300000");
  Done waiting;
  ASSERT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, 7, 0, Done::cb, nullptr, &waiting), 1);
  // The card request, "11." right behind it, and the polls going on.
  const Frames& all = sim.terminal().frames();
  const auto polls = [&] {
    const auto request = std::find_if(all.begin(), all.end(), [](const std::string& f) { return f.starts_with("23."); });
    return request == all.end() ? -1 : std::count(request, all.end(), std::string("11."));
  };
  ASSERT_TRUE(run_until([&] { return polls() >= 3; }));
  const auto request = std::find_if(all.begin(), all.end(), [](const std::string& f) { return f.starts_with("23."); });
  ASSERT_NE(request + 1, all.end());
  EXPECT_EQ(*(request + 1), "11.");
  EXPECT_FALSE(dev->timeout_timer.running());
  EXPECT_EQ(waiting.count, 0);
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(waiting));
}

TEST_F(Payment, VersionRules) {
  const struct {
    const char* version;
    KD_trantype_t type;
    bool load_data;
    bool type_step;       // "14." goes out
    bool amount_first;    // "13." before the card request
    std::string init;     // the EMV initialisation
    std::string amount;   // how the amount follows status "F"
    std::string cless;    // the contactless file choice; empty: none
  } cases[] = {
      {"15F63", KD_TRANTYPE_PURCHASE, false, false, false, fs_end({"33.00.0000", "F", "", "36000", ""}), "13.1000", ""},
      {"1600", KD_TRANTYPE_PURCHASE, false, true, true, fs_end({"33.00.0000", "", "FH", "36000", ""}),
       fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}), ""},
      {"1900", KD_TRANTYPE_PURCHASE, false, false, true, fs_end({"33.00.0000", "", "FHU", "36000", ""}),
       fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}), ""},
      {"1900", KD_TRANTYPE_REFUND, false, true, true, fs_end({"33.00.0000", "", "FHU", "36000", ""}),
       fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}), ""},
      {"1700", KD_TRANTYPE_PURCHASE, true, true, true, fs_end({"33.00.0000", "", "FHU", "36000", ""}),
       fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}), ""},
      {"2100", KD_TRANTYPE_PURCHASE, true, false, true, fs_end({"33.00.0000", "", "FHNOPU", "36000", ""}),
       fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}), fs({"33.08.0000", "C", "H:EMVCLESS.XML"})},
      {"2100", KD_TRANTYPE_REFUND, true, true, true, fs_end({"33.00.0000", "", "FHNOPU", "36000", ""}),
       fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"}), fs({"33.08.0000", "C", "H:EMVCLPR.XML"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " type " + std::to_string(c.type));
    open_terminal(c.version);
    if (c.load_data) contactless_load_data();
    const Done started = start(c.type, 1000);
    ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << started.get("error");
    const Frames sent = take();
    const auto at = [&](std::string_view prefix) {
      return std::find_if(sent.begin(), sent.end(), [&](const std::string& f) { return f.starts_with(prefix); });
    };
    EXPECT_EQ(at("14.") != sent.end(), c.type_step);
    EXPECT_EQ(at("13.") < at("23."), c.amount_first);
    const auto init = at("33.00.");
    ASSERT_NE(init, sent.end());
    EXPECT_EQ(*init, c.init);
    ASSERT_NE(init + 1, sent.end());
    EXPECT_EQ(*(init + 1), c.amount);
    const auto cless = at("33.08.");
    EXPECT_EQ(cless == sent.end() ? "" : *cless, c.cless);
    ASSERT_EQ(cancel().result, KD_RESULT_SUCCESS);
  }
}

TEST_F(Payment, NoCardDataInTheLog) {
  open_terminal();
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL & ~KD_LOG_IO, 0);
  set("--swipe");
  ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
  set("--insert");
  ASSERT_EQ(start(KD_TRANTYPE_PURCHASE, 1000).result, KD_RESULT_SUCCESS);
  ASSERT_EQ(resume(1000).result, KD_RESULT_SUCCESS);
  ASSERT_EQ(complete("8A023030").result, KD_RESULT_SUCCESS);
  const std::string lines = KD_dev_logging_get_buffer(dev.get()).value_or("");
  EXPECT_FALSE(lines.empty());
  for (const char* secret : {"4111111111111111", "411111111111", "TEST/CARD", "3012101", "^"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace rbatest

// XPI payments against the simulator: swipe, keyed entry, and the chip sale from card entry to
// completion, frame by frame.
#include "xpi_rig.h"

#include "base/codec.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_replies.h"

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;
// Runs payments through the device API against the simulator and checks every payload recorded and
// every key reported. The fixture opens a device with a contact EMV field loaded, so payment start
// offers the chip when contact is asked for. Helpers run an operation to its callback and split
// chip command parameters. The cases cover the stripe, keyed entry, and the chip sale through
// start, continue and complete. Reader functions are also tested on raw bodies: swipe and keyed
// fields, the first generate-AC decision, and the C31, C34 and C36 replies.
constexpr char kFs = '\x1c';

// Upper-case hex, as the expected values use, so binary payloads compare and print readably.
std::string hex(std::string_view bytes) { return base::hex_encode(base::as_bytes(bytes)); }

// The C1 parameters of a chip command (after its id and u16 length), as hex values.
Strings params(std::string_view payload) {
  Strings out;
  // Drops the 3-byte command id and the 2-byte length.
  payload.remove_prefix(5);
  // Reading stops at the first item that is not C1, or when fewer than 2 bytes remain.
  while (payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0xC1) {
    const std::size_t n = static_cast<unsigned char>(payload[1]);
    // A C1 of length 0 gives "", and C1 02 04 D2 gives "04D2", the amount 1234.
    out.push_back(hex(payload.substr(2, n)));
    payload.remove_prefix(2 + n);
  }
  return out;
}

class XpiPayment : public XpiDeviceTest {
protected:
  void SetUp() override {
    XpiDeviceTest::SetUp();
    // Contact EMV configuration: payment start goes for the chip.
    KD_load_set_emvfield(KD_dev_get_ld(dev.get()), "A0000000031010", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    // The record is cleared after the open, so each test sees only its own commands.
    sim.clear_record();
  }

  // Passes the callback and argument supplied by run straight to payment start.
  Done payment_start(KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces) {
    return run([&](KD_done_cb_t cb, void* arg) {
      return KD_dev_payment_start(dev.get(), type, amount, interfaces, -1, cb, nullptr, arg);
    });
  }
  // A keyed purchase of 100 with the given verify bits.
  Done keyed(std::uint32_t verify) {
    return run([&](KD_done_cb_t cb, void* arg) {
      return KD_dev_keyed(dev.get(), KD_TRANTYPE_PURCHASE, 100, verify, cb, arg);
    });
  }
  // The received payloads that start with one of the prefixes.
  Strings received_of(std::initializer_list<std::string_view> prefixes) const {
    Strings out;
    // Order of receipt is kept, so tests can compare sequences of selected commands.
    for (const std::string& p : sim.received()) {
      for (std::string_view prefix : prefixes) {
        if (p.starts_with(prefix)) out.push_back(p);
      }
    }
    return out;
  }
  xpisim::Card& card() { return sim.state().card; }
};

// ---- Swipe ----

TEST_F(XpiPayment, SwipeSendsTheAmountAndAnswersBothTracks) {
  struct Case {
    std::uint64_t amount;
    xpisim::Presentation presentation;
    std::string request;
    bool rfid;
  };
  // With amount 0 the separator and the amount are left out. A tap adds rfid beside the tracks.
  const Case cases[] = {
      {1234, xpisim::Presentation::swipe, std::string("S20000") + kFs + "1234", false},
      {0, xpisim::Presentation::swipe, "S20000", false},
      {500, xpisim::Presentation::tap, std::string("S20000") + kFs + "500", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    sim.clear_record();
    card().presentation = c.presentation;
    const Done done = payment_start(KD_TRANTYPE_PURCHASE, c.amount, KD_INTERFACE_MSR);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(sim.received(), Strings{c.request});  // the stripe alone: no reset, no chip
    // Track data is track 1 followed by track 2.
    EXPECT_EQ(done.get("trackdata"), card().track1 + card().track2);
    EXPECT_EQ(done.kvs.contains("rfid"), c.rfid);
  }
  // The frame on the wire for 12.34.
  EXPECT_EQ(xpisim::frame(std::string("S20000") + kFs + "1234"),
            std::string("\x02\x53\x32\x30\x30\x30\x30\x1C\x31\x32\x33\x34\x03\x7A", 14));
}

TEST_F(XpiPayment, SwipeReplyCodesEndTheOperation) {
  struct Case {
    const char* reply;
    KD_result_t result;
  };
  // Each stripe reply code maps to its own result. clear_replaced keeps one case's reply from
  // reaching the next.
  const Case cases[] = {{"S2001", KD_RESULT_BADREAD}, {"S2002", KD_RESULT_TIMEOUT}, {"S2003", KD_RESULT_CANCEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    sim.clear_record();
    sim.clear_replaced();
    sim.replace_replies("S20", {c.reply});
    const Done done = payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR);
    EXPECT_EQ(done.result, c.result);
    EXPECT_FALSE(done.kvs.contains("trackdata"));
    // The terminal is told to cancel.
    EXPECT_EQ(received_of({"S00200"}), (Strings{"S00200"}));
  }
}

TEST_F(XpiPayment, APosCancelDuringTheSwipeCancelsOnTheTerminal) {
  // With no card presented the terminal keeps waiting, so the cancel lands mid-swipe.
  card().presentation = xpisim::Presentation::none;
  Done done;
  done.loop = &loop;
  ASSERT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR, -1, Done::cb, nullptr, &done),
            KD_RESULT_SUCCESS);
  // Cancel only once the simulator holds the S20 command.
  ASSERT_TRUE(pump([&] { return sim.pending == "S20"; }));
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(done));
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  // The cancel sends S00200 and S01, and the terminal closes its pending S20 with an EOT.
  EXPECT_EQ(sim.received(), (Strings{std::string("S20000") + kFs + "100", "S00200", "S01"}));
  EXPECT_EQ(sim.sent(), Strings{"\x04"});
}

TEST_F(XpiPayment, PaymentStartGoesForTheChipOnlyWithContactAndItsConfiguration) {
  card().presentation = xpisim::Presentation::swipe;
  // Stripe only: never C30.
  EXPECT_EQ(payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR).result, KD_RESULT_SUCCESS);
  // Neither the chip command nor its prompt is sent.
  EXPECT_TRUE(received_of({"C30", "D30"}).empty());
  // Non-financial swipe: the stripe, no amount.
  sim.clear_record();
  const Done nonfinancial = run([&](KD_done_cb_t cb, void* arg) { return KD_dev_nonfinancial_swipe(dev.get(), cb, arg); });
  EXPECT_EQ(nonfinancial.result, KD_RESULT_SUCCESS);
  // No amount field, as with a zero amount.
  EXPECT_EQ(sim.received(), Strings{"S20000"});
  // Contact asked for, but no contact configuration loaded: the stripe.
  create();
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  sim.clear_record();
  EXPECT_EQ(payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR | KD_INTERFACE_CONTACT).result,
            KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), (Strings{std::string("S20000") + kFs + "100"}));
}

// ---- Keyed ----

TEST_F(XpiPayment, KeyedEntryWithSecurityCodeAndZip) {
  card().presentation = xpisim::Presentation::keyed;
  // The simulator types the ZIP from inputs.
  card().inputs = {"02134"};
  const Done done = keyed(KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // S16 carries "10" when a security code is wanted and "00" otherwise. The ZIP prompt S14 and the
  // Z50 command follow only with the ZIP bit.
  EXPECT_EQ(sim.received(), (Strings{std::string("S160") + kFs + "0101" + kFs + "10" + kFs + "999",
                                     std::string("S14ENTER ZIP CODE") + kFs + " " + kFs + kFs + kFs + "99999",
                                     std::string("Z50125515") + kFs + "1"}));
  EXPECT_EQ(done.get("account"), "4111111111111111");
  EXPECT_EQ(done.get("expdate"), "2512");  // typed 1225
  EXPECT_EQ(done.get("cv"), "123");
  EXPECT_EQ(done.get("zip"), "02134");

  // Without the verify bits: no security code asked for, no ZIP.
  sim.clear_record();
  const Done plain = keyed(0);
  EXPECT_EQ(plain.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), (Strings{std::string("S160") + kFs + "0101" + kFs + "00" + kFs + "999"}));
  EXPECT_FALSE(plain.kvs.contains("cv"));
  EXPECT_FALSE(plain.kvs.contains("zip"));
}

TEST_F(XpiPayment, KeyedAndSwipeRepliesRead) {
  struct Case {
    bool swipe;
    std::string body;
    bool ok;
    base::Dict expected;
  };
  // Swipe bodies hold track 2 first and track 1 second; the output is track 1 then track 2, and a
  // fourth field of "1" means rfid. Two empty tracks fail. Keyed bodies turn the MMYY expiry into
  // YYMM, cut the account to 31 characters and take the security code only when it is present. A
  // short or missing expiry fails.
  const Case cases[] = {
      {true, std::string(";4=1?") + kFs + "%B4^X?" + kFs + kFs + "1", true,
       {{"trackdata", "%B4^X?;4=1?"}, {"rfid", "yes"}}},
      {true, std::string(";4=1?"), true, {{"trackdata", ";4=1?"}}},
      {true, std::string(1, kFs) + kFs, false, base::Dict()},
      {false, std::string("4111") + kFs + "0926" + kFs + "1999", true,
       {{"account", "4111"}, {"expdate", "2609"}, {"cv", "999"}}},
      {false, std::string("4111") + kFs + "0926", true, {{"account", "4111"}, {"expdate", "2609"}}},
      {false, std::string(40, '4') + kFs + "0926", true, {{"account", std::string(31, '4')}, {"expdate", "2609"}}},
      {false, std::string("4111") + kFs + "09", false, base::Dict()},
      {false, "4111", false, base::Dict()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.body));
    base::Dict out(true);
    const KD_xpi_outcome_t o = c.swipe ? KD_xpi_read_swipe(c.body, out) : KD_xpi_read_keyed(c.body, out);
    EXPECT_EQ(o.ok(), c.ok);
    // A failed read reports BADREAD and writes nothing.
    if (!c.ok) {
      EXPECT_EQ(o.result, KD_RESULT_BADREAD);
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(out, c.expected);
    }
  }
}

// ---- Chip ----

// One chip sale through start, continue and complete, every frame in order.
TEST_F(XpiPayment, ChipSaleFromCardEntryToCompletion) {
  card().presentation = xpisim::Presentation::insert;
  card().language = "es";
  card().pin = "1234";
  // A zero-amount purchase with stripe and contact: reset, S01, the D30 prompt, then C30.
  const Done start = payment_start(KD_TRANTYPE_PURCHASE, 0, KD_INTERFACE_MSR | KD_INTERFACE_CONTACT);
  ASSERT_EQ(start.result, KD_RESULT_SUCCESS) << start.error() << log();
  Strings got = sim.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "S00211");
  EXPECT_EQ(got[1], "S01");
  // The prompt shows the transaction name and INSERT SWIPE, since both interfaces are open.
  EXPECT_EQ(got[2], std::string("D30") + kFs + "1" + kFs + "0PURCHASE" + kFs + "0" + kFs + "0INSERT SWIPE" + kFs + "0");
  ASSERT_TRUE(got[3].starts_with("C30"));
  const Strings c30 = params(got[3]);
  ASSERT_EQ(c30.size(), 10u);
  EXPECT_EQ(c30[0], "00");
  EXPECT_EQ(c30[1], "01");
  EXPECT_EQ(c30[2].size(), 6u);  // date YYMMDD
  EXPECT_EQ(c30[3].size(), 6u);  // time hhmmss
  EXPECT_EQ(c30[4], "00");
  EXPECT_EQ(c30[5], "31");  // English, as the device was
  EXPECT_EQ(c30[6], "");
  EXPECT_EQ(c30[7], "7B");  // a purchase of 0 asks for 123
  EXPECT_EQ(c30[8], "");
  EXPECT_EQ(c30[9], "00");
  // The card asked for Spanish, so the reply switches the device language before continue.
  EXPECT_EQ(start.get("needcontinue"), "yes");
  EXPECT_EQ(start.get("goonline"), "yes");
  EXPECT_EQ(start.get("language"), "ES");
  EXPECT_EQ(dev->current_lang, KD_LANG_ES);
  EXPECT_FALSE(start.kvs.contains("rfid"));
  const std::string icc = start.get("icc");
  // The card-entry tag 5A reaches icc.
  EXPECT_TRUE(contains(icc, "5A084111111111111111")) << icc;
  EXPECT_FALSE(contains(icc, "C201")) << icc;  // the language tag is not passed on
  EXPECT_FALSE(start.kvs.contains("trackdata"));

  sim.clear_record();
  const Done cont = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_payment_continue(dev.get(), 1234, false, cb, nullptr, arg);
  });
  ASSERT_EQ(cont.result, KD_RESULT_SUCCESS) << cont.error();
  got = sim.received();
  ASSERT_EQ(got.size(), 2u);
  // C32 carries the continue amount 1234 as C1 02 04D2, then an empty C1. Its 2-byte length, 0x33,
  // counts every byte after it.
  EXPECT_EQ(hex(got[0].substr(0, 11)), hex("C32\x00\x33\xC1\x02\x04\xD2\xC1\x00"s));
  EXPECT_EQ(got[0].size(), 3u + 2u + 0x33u);
  ASSERT_TRUE(got[1].starts_with("C36"));
  // C36 carries one E1 block with a one-byte length of 62.
  EXPECT_EQ(static_cast<unsigned char>(got[1][5]), 0xE1);
  EXPECT_EQ(static_cast<unsigned char>(got[1][6]), 62u);
  EXPECT_EQ(got[1].size(), 3u + 2u + 2u + 62u);
  EXPECT_EQ(cont.get("needcomplete"), "yes");
  EXPECT_EQ(cont.get("goonline"), "yes");
  EXPECT_EQ(cont.get("ksn"), "FFFF9876543210E00001");
  EXPECT_EQ(cont.get("pin").size(), 16u);
  const std::string icc2 = cont.get("icc");
  EXPECT_TRUE(contains(icc2, "9F2608A1A2A3A4A5A6A7A8")) << icc2;  // C33, out of E2
  EXPECT_TRUE(contains(icc2, "5A084111111111111111")) << icc2;    // the card entry's tags
  // The E2 wrapper itself is not passed on.
  EXPECT_FALSE(contains(icc2, "E2")) << icc2;

  sim.clear_record();
  // Host data: the 8A code, then a 71 and a 72 script, each with a one-byte length.
  const std::string host = "8A023030" "7106" "9F1801AABBCC" "7205" "860300FF11";
  const Done complete = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_payment_complete(dev.get(), host, cb, nullptr, arg);
  });
  ASSERT_EQ(complete.result, KD_RESULT_SUCCESS) << complete.error();
  // Each script goes in its own C25 before C34, its body as hex with a three-digit length (006,
  // 005).
  EXPECT_EQ(received_of({"C25"}), (Strings{"C2571001006" "9F1801AABBCC", "C2572001005" "860300FF11"}));
  got = sim.received();
  ASSERT_EQ(got.size(), 3u);
  // C34 holds two one-byte zero parameters and an E1 holding only the 8A tag; the scripts are not
  // repeated.
  EXPECT_EQ(hex(got[2]), hex("C34\x00\x0C\xC1\x01\x00\xC1\x01\x00\xE1\x04\x8A\x02\x30\x30"s));
  // Script results come back from C2 under 9F5B, as ChipRepliesRead shows.
  EXPECT_TRUE(contains(complete.get("icc"), "9F5B0A20000000002000000000")) << complete.get("icc");
  EXPECT_TRUE(contains(complete.get("icc"), "9F270140")) << complete.get("icc");
}

TEST_F(XpiPayment, CardEntryParametersByTransactionType) {
  card().presentation = xpisim::Presentation::insert;
  struct Case {
    KD_trantype_t type;
    std::uint64_t amount;
    std::string kind, amount_param;
  };
  // The kind is 20 for a refund and 00 otherwise, sent as both parameter 4 and parameter 9. The
  // amount is big-endian with leading zero bytes dropped: 70000 is 01 11 70. A zero purchase or
  // refund sends 123, and a balance inquiry sends no amount.
  const Case cases[] = {
      {KD_TRANTYPE_REFUND, 0, "20", "7B"},
      {KD_TRANTYPE_PURCHASE, 70000, "00", "011170"},
      {KD_TRANTYPE_BALANCE_INQUIRY, 0, "00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sim.clear_record();
    ASSERT_EQ(payment_start(c.type, c.amount, KD_INTERFACE_CONTACT).result, KD_RESULT_SUCCESS);
    const Strings c30 = received_of({"C30"});
    ASSERT_EQ(c30.size(), 1u);
    const Strings p = params(c30[0]);
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p[4], c.kind);
    EXPECT_EQ(p[9], c.kind);
    EXPECT_EQ(p[7], c.amount_param);
  }
}

TEST_F(XpiPayment, PaymentBeginRunsContinueForAChipCard) {
  // A tap makes the chip read contactless, which settles completion below.
  card().presentation = xpisim::Presentation::tap;
  const Done done = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_payment_begin(dev.get(), KD_TRANTYPE_PURCHASE, 500, KD_INTERFACE_CONTACT, cb, nullptr, arg);
  });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(received_of({"C30", "C32", "C36"}).size(), 3u);
  EXPECT_FALSE(done.kvs.contains("needcontinue"));
  EXPECT_EQ(done.get("rfid"), "yes");
  // Contactless chip on a purchase: online, and no completion.
  EXPECT_EQ(done.get("goonline"), "yes");
  EXPECT_FALSE(done.kvs.contains("needcomplete"));
}

TEST_F(XpiPayment, FirstGenerateAcDecision) {
  struct Case {
    bool debit;
    KD_trantype_t type;
    bool cless;
    bool complete, online;
  };
  // Credit: a contact purchase needs completion and online, a contactless purchase only goes
  // online, and every other type needs neither. Debit: a contact refund, a contactless purchase
  // and a contactless cashout need both.
  const Case cases[] = {
      {false, KD_TRANTYPE_PURCHASE, false, true, true},  {false, KD_TRANTYPE_PURCHASE, true, false, true},
      {false, KD_TRANTYPE_REFUND, false, false, false},  {false, KD_TRANTYPE_REFUND, true, false, false},
      {false, KD_TRANTYPE_ACTIVATION, false, false, false}, {false, KD_TRANTYPE_RELOAD, false, false, false},
      {false, KD_TRANTYPE_CASHOUT, false, false, false}, {false, KD_TRANTYPE_ADMINISTRATIVE, false, false, false},
      {true, KD_TRANTYPE_REFUND, false, true, true},     {true, KD_TRANTYPE_PURCHASE, true, true, true},
      {true, KD_TRANTYPE_CASHOUT, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.debit << " " << c.type << " " << c.cless);
    const KD_xpi_decision_t d = KD_xpi_c33_decision(c.debit, c.type, c.cless);
    EXPECT_EQ(d.need_complete, c.complete);
    EXPECT_EQ(d.go_online, c.online);
  }
}

TEST_F(XpiPayment, ASwipeAtTheChipPromptGivesTrackdataWithoutIcc) {
  card().presentation = xpisim::Presentation::swipe;
  // The swipe answers C30 with tracks, so the sale ends at card entry.
  const Done done = payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_CONTACT | KD_INTERFACE_MSR);
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(received_of({"C30"}).size(), 1u);
  EXPECT_EQ(done.get("trackdata"), card().track1 + card().track2);
  EXPECT_FALSE(done.kvs.contains("icc"));
  EXPECT_FALSE(done.kvs.contains("needcontinue"));
}

TEST_F(XpiPayment, UnreadableChipRepliesFailAndForgetTheCard) {
  card().presentation = xpisim::Presentation::insert;
  // C31 whose TLV breaks off.
  sim.replace_replies("C30", {"C3100\x00\x05\x00\x03\x5A\x08\x41"s});
  Done done = payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_CONTACT);
  EXPECT_EQ(done.result, KD_RESULT_BADREAD);
  EXPECT_EQ(done.error(), "Failed to parse icc data");
  EXPECT_EQ(sim.received().back(), "S002");  // the screen cleared by the clean-up

  // A good card entry, then a C33 that is not TLV.
  sim.clear_replaced();
  sim.clear_record();
  // The new device lacks the EMV field, so it is loaded again before opening.
  create();
  KD_load_set_emvfield(KD_dev_get_ld(dev.get()), "A0000000031010", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  sim.clear_record();
  // The C33 reply is replaced by a body the reader rejects.
  sim.replace_replies("C32", {"C3300\x00\x08\xC2\x00\xC2\x01\x31\x9F\x26\x00"s});
  ASSERT_EQ(payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_CONTACT).result, KD_RESULT_SUCCESS);
  // After card entry the card's TLV is kept in the device store for continue.
  EXPECT_TRUE(dev->store.contains(KD_XPI_KEY_CARD_TLV));
  sim.clear_record();
  done = run([&](KD_done_cb_t cb, void* arg) { return KD_dev_payment_continue(dev.get(), 100, false, cb, nullptr, arg); });
  EXPECT_EQ(done.result, KD_RESULT_BADREAD);
  EXPECT_EQ(done.error(), "Failed to parse icc data");
  EXPECT_EQ(sim.received().back(), "S002");
  // The clean-up removes the contactless flag, the card TLV and the ICC response.
  for (std::uint64_t key : {KD_XPI_KEY_CLESS_CHIP, KD_XPI_KEY_CARD_TLV, KD_XPI_KEY_ICC_RESPONSE}) {
    EXPECT_FALSE(dev->store.contains(key)) << key;
  }
}

// The card and the customer stop a chip sale: at the card entry or at the first generate-AC.
TEST_F(XpiPayment, ChipSaleStoppedByTheCardOrTheCustomer) {
  struct Case {
    const char* name;
    bool at_entry;
    xpisim::Outcome outcome;
    bool decline;
    KD_result_t result;
  };
  const Case cases[] = {
      {"customer cancels at the card prompt", true, xpisim::Outcome::cancel, false, KD_RESULT_CANCEL},
      {"nobody presents a card in time", true, xpisim::Outcome::timeout, false, KD_RESULT_TIMEOUT},
      {"the card declines", false, xpisim::Outcome::normal, true, KD_RESULT_CARDDECLINE},
      {"the card is pulled", false, xpisim::Outcome::pull, false, KD_RESULT_CARDREMOVED},
  };
  card().presentation = xpisim::Presentation::insert;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_record();
    // Entry-stage outcomes apply to C30. The later ones are set only after a good start, so they
    // hit the first generate-AC in continue.
    card().outcome = c.at_entry ? c.outcome : xpisim::Outcome::normal;
    // decline is reset so a previous case cannot affect card entry.
    card().decline = false;
    Done done = payment_start(KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_CONTACT);
    if (!c.at_entry) {
      ASSERT_EQ(done.result, KD_RESULT_SUCCESS);
      card().outcome = c.outcome;
      card().decline = c.decline;
      sim.clear_record();
      done = run([&](KD_done_cb_t cb, void* arg) {
        return KD_dev_payment_continue(dev.get(), 100, false, cb, nullptr, arg);
      });
    }
    EXPECT_EQ(done.result, c.result) << done.error();
    // No stopped sale asks to go online, and each ends by clearing the screen with S002.
    EXPECT_FALSE(done.kvs.contains("goonline"));
    EXPECT_EQ(sim.received().back(), "S002");
  }
}

TEST_F(XpiPayment, ChipRepliesRead) {
  // C31 code 21: two tracks (track 2 first), a skipped C2, then 9F39.
  KD_xpi_card_read_t swiped;
  // Each track item ends in a zero byte that is left out of trackdata.
  const std::string c31_21 = "\x00\x00\xC2\x04;4?\x00\xC2\x04%B?\x00\xC2\x01\x07\x9F\x39\x01\x91"s;
  ASSERT_TRUE(KD_xpi_read_c31(21, base::as_bytes(c31_21), swiped));
  EXPECT_EQ(swiped.trackdata, "%B?;4?");
  EXPECT_TRUE(swiped.rfid);
  KD_xpi_card_read_t none;
  // With both tracks empty, the code-21 read fails.
  EXPECT_FALSE(KD_xpi_read_c31(21, base::as_bytes("\x00\x00\xC2\x01\x00\xC2\x01\x00"s), none));

  // The card's language from C2, as a number or its digit.
  struct Lang {
    std::string c2;
    KD_lang_t lang;
  };
  // 03 and 33, and 02 and 32, give the same language as a number or as its digit. 31 and 09 both
  // give English.
  for (const Lang& l : {Lang{"03", KD_LANG_ES}, Lang{"33", KD_LANG_ES}, Lang{"02", KD_LANG_FR}, Lang{"32", KD_LANG_FR},
                        Lang{"31", KD_LANG_EN}, Lang{"09", KD_LANG_EN}}) {
    SCOPED_TRACE(l.c2);
    const auto body = base::hex_decode("0007" "C201" + l.c2 + "9F390107");
    ASSERT_TRUE(body);
    KD_xpi_card_read_t chip;
    ASSERT_TRUE(KD_xpi_read_c31(0, *body, chip));
    EXPECT_EQ(chip.language, l.lang);
    EXPECT_TRUE(chip.rfid);
    // The C2 item is left out of tlv.
    EXPECT_EQ(chip.tlv, "9F390107");
  }

  // C36: E2 with a long-form length.
  KD_xpi_card_read_t tags;
  // 81 09 is the long form: one following byte gives the length, 9.
  ASSERT_TRUE(KD_xpi_read_c36(*base::hex_decode("0000E281099F0206000000000100"), tags));
  EXPECT_EQ(tags.tlv, "9F0206000000000100");
  // C34: script results move from C2 to 9F5B; "00" stays where it is.
  KD_xpi_card_read_t done;
  // The 5-byte C2 becomes 9F5B with the same value; the one-byte 00 result stays a C2.
  ASSERT_TRUE(KD_xpi_read_c34(*base::hex_decode("00009F270140C2052000000000"), done));
  EXPECT_EQ(done.tlv, "9F2701409F5B052000000000");
  ASSERT_TRUE(KD_xpi_read_c34(*base::hex_decode("00009F270100C20100"), done));
  EXPECT_EQ(done.tlv, "9F270100C20100");
}

}  // namespace
}  // namespace xpitest

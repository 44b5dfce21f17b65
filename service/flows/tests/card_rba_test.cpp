// The card flows with the RBA driver against the in-process RBA terminal simulator: the card
// request on the request path, and the card entry of a sale.
#include <gtest/gtest.h>

#include <algorithm>

#include "rba_sim.h"
#include "service/flows/card_entry.h"
#include "service/flows/tests/device_flow_fixture.h"

namespace {

using namespace device_flow_test;

// Runs the card flows on the in-process RBA simulator over TCP instead of the scripted driver, on
// a clock that ticks with the loop.
class CardRbaTest : public DeviceFlowTest {
protected:
  // Both flags are set in the constructor, so they are already in place when DeviceFlowTest::SetUp
  // runs.
  CardRbaTest() {
    scripted_driver_ = false;
    tick_clock_ = true;  // the simulator's card and removal delays run on the loop's clock
  }

  // The base SetUp must run first. Port 0 lets the system choose a free port, which v_device reads
  // back through tcp_port(). Setting unsupportedcard to cardreq enables the card request that the
  // first two tests submit.
  void SetUp() override {
    DeviceFlowTest::SetUp();
    std::string error;
    ASSERT_TRUE(sim.terminal().listen_tcp(0, error)) << error;
    configure("unsupportedcard=cardreq\n");
  }
  std::string v_device() { return "IP:127.0.0.1:" + std::to_string(sim.terminal().tcp_port()); }
  // Builds a request with the clerk's login, the simulator as the device and the RBA device type.
  // It starts the request on the request path with a recording sink and returns the sink and the
  // record's ref, which wait_gone, outcome and reply use.
  Sent submit_rba(Items items) {
    base::Dict request(true);
    request.set("username", clerk);
    request.set("password", clerk_password);
    request.set("v_device", v_device());
    request.set("v_devicetype", rba);
    // The caller's items are applied after the defaults, so they add keys or overwrite any
    // default.
    for (const auto& [k, v] : items) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = comm_start_txn(registry, std::move(request), sink);
    return {sink, txn.ref()};
  }
  // Whether a display message (24.) showed `text`.
  bool shown(std::string_view text) {
    // Every frame the simulator received from the driver. A display message starts with "24.", and
    // the text may appear anywhere after that prefix.
    const auto& frames = sim.terminal().frames();
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& f) {
      return f.starts_with("24.") && f.find(text) != std::string::npos;
    });
  }
  // The options use the simulator's command-line form and set up the card it presents next. A
  // parse error fails the test with the simulator's message.
  void card(std::string_view options) {
    std::string error;
    ASSERT_TRUE(sim.apply_line(options, error)) << error;
  }

  // The simulator is built on the fixture's loop, so its card and removal delays advance with
  // tick_clock_.
  rbasim::RbaSim sim{loop};
};

// The server answers the cardtype query with DENY and an unknown type, so the card counts as
// non-financial. Its track data goes back to the POS, and the code is not AUTH.
TEST_F(CardRbaTest, CardRequestReturnsALoyaltyCard) {
  card("--model iSC250 --pan 6006491234567890 --expiry 3012 --swipe");
  server_->set_rules(R"({"rules": [{"match": {"action": "cardtype"}, "reply": {"code": "DENY", "cardtype": "unknown"}}]})");
  const Sent s = submit_rba({{"v_action", "cardrequest"}});
  ASSERT_TRUE(wait_gone(s)) << request_path().outcome(s);
  EXPECT_EQ(request_path().outcome(s), "NONFINANCIAL: non-financial data returned");
  EXPECT_NE(reply(s).get_or("trackdata").find("6006491234567890"), std::string_view::npos);
  EXPECT_NE(reply(s).get_or("code"), "AUTH");
  EXPECT_TRUE(shown("DATA SENT TO POS"));
}

// An approved cardtype query naming visa marks a payment card. The request is refused, and neither
// the track data nor the "sent" message reaches anyone.
TEST_F(CardRbaTest, CardRequestRefusesAPaymentCard) {
  card("--model iSC250 --pan 4111111111111111 --expiry 3012 --swipe");
  server_->set_rules(R"({"rules": [{"match": {"action": "cardtype"}, "reply": {"code": "AUTH", "cardtype": "visa"}}]})");
  const Sent s = submit_rba({{"v_action", "cardrequest"}});
  ASSERT_TRUE(wait_gone(s)) << request_path().outcome(s);
  EXPECT_EQ(request_path().outcome(s), "CARD_NOT_SUPPORTED: financial card");
  EXPECT_FALSE(reply(s).contains("trackdata"));
  EXPECT_FALSE(shown("DATA SENT TO POS"));
}

// A sale's card entry reads a swiped card through the driver's payment start.
TEST_F(CardRbaTest, SwipeThroughThePayment) {
  // The sale record is built by hand. The complex-action machine runs first, and card entry is
  // started only after that machine has ended with DONE.
  card("--model iSC250 --pan 4111111111111111 --expiry 3012 --swipe");
  base::Dict request({{"username", clerk}, {"password", clerk_password}, {"v_device", v_device()},
                      {"v_devicetype", rba}, {"action", "sale"}, {"amount", "12.34"}},
                     true);
  // The record has no sink, so the action, machine and runner are set directly instead of going
  // through the request path.
  v_txn_t& txn = v_txn_create(registry, std::move(request), {});
  txn.action = V_ACTION_TXNREQUEST;
  txn.machine = std::make_unique<v_txn_machine_t>(v_run_complex_action());
  txn.runner = flow_test::run_machine;
  flow_test::run_machine(txn);
  // end_of reports V_SM_WAIT while the machine is still running; any other value means it has
  // finished.
  ASSERT_TRUE(terminals().wait_until([&] { return machines().end_of(txn) != V_SM_WAIT; }));
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_cardentry()), V_SM_DONE) << txn.reply.get_or("verbiage");
  const auto track = txn.sensitive->get("trackdata");
  ASSERT_TRUE(track);
  EXPECT_NE(track->view().find("4111111111111111"), std::string_view::npos);
  // A swipe sets no chip bit, and one try means the first swipe was read. Card entry alone never
  // approves, so the result must not be SUCCESS.
  EXPECT_EQ(txn.card_read & V_CARDREAD_CHIP, 0u);
  EXPECT_EQ(txn.swipe_tries, 1u);
  EXPECT_NE(txn.result, v_errcode_t::SUCCESS);
  terminals().end_record(txn);
}

// VantrelHeadless has no dialog: a sale without a terminal fails at once, on every entry path.
TEST_F(CardRbaTest, HeadlessWithoutTerminalFailsAtOnce) {
  // The expected errors depend on there being no GUI features, so the test stops here if any are
  // present.
  ASSERT_EQ(v_gui_features(), 0);
  // With cardpresent yes the card entry requests a payment; with no it takes the keyed path. Each
  // path fails at once with INVALIDUSE and its own verbiage.
  for (const char* cardpresent : {"yes", "no"}) {
    SCOPED_TRACE(cardpresent);
    v_txn_t& txn =
        records().make({{"action", "sale"}, {"amount", "1.00"}, {"cardpresent", cardpresent}}, V_ACTION_TXNREQUEST);
    txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_cardentry());
    EXPECT_EQ(txn.machine->run(&txn), V_SM_ERROR);
    EXPECT_EQ(txn.reply.get_or("v_errorcode"), "DEVICE_ERROR");
    EXPECT_EQ(txn.reply.get_or("verbiage"), std::string_view(cardpresent) == "yes"
                                                ? "Request payment failure, INVALIDUSE"
                                                : "Keyed failed, INVALIDUSE");
    // Each iteration makes its own record, so each one is destroyed before the next.
    v_txn_destroy(&txn);
  }
}

}  // namespace

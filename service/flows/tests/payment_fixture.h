// Tests of the payment's flows with a terminal of the scripted driver and the fake payment
// server: a record verified on the terminal, approved by a real card send, then the machine
// under test run on it.
#pragma once

#include <string>
#include <vector>

#include "service/core/comm_dispatch.h"
#include "service/flows/cardsend.h"
#include "service/flows/tests/device_flow_fixture.h"

namespace payment_test {

using namespace device_flow_test;

class PaymentFlowTest : public DeviceFlowTest {
protected:
  // A verified record on `term` for a sale of `amount`, its card of `cardclass` (read by chip when
  // `chip`), sent to the server by the card send; answered approved unless a rule says otherwise.
  v_txn_t& sale(kd_script::Terminal& term, v_cardclass_t cardclass = V_CARDCLASS_CREDIT, bool chip = false,
                std::string_view amount = "10.00") {
    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", amount}}, V_ACTION_TXNREQUEST);
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    txn.cardclass = cardclass;
    if (chip) {
      txn.card_read = V_CARDREAD_CHIP;
      // Currency code, and the track 2 equivalent data of the card 4111111111111111.
      txn.sensitive->insert("icc", "5F2A020840" "57114111111111111111D30121010000000000");
      txn.sensitive->insert("e_id", "KSN1");
    } else {
      txn.sensitive->insert("trackdata", ";4111111111111111=30121010000000000?");
    }
    terminals().run(txn, v_create_state_machine_cardsend());
    // The test looks at what follows the sale.
    asked();
    link().mark();
    return txn;
  }

  // The reasons the server's reversals and voids carried, in order ("-" for none).
  std::vector<std::string> take_backs(std::size_t from) {
    std::vector<std::string> out;
    const auto all = server_->requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const base::Dict& q = all[i].request;
      const std::string_view action = q.get_or("action");
      if (action == "reversal" || action == "void") {
        const std::string* reason = q.get("reversal_reason");
        out.push_back(std::string(action) + ":" + (reason ? *reason : "-"));
      }
    }
    return out;
  }
};

}  // namespace payment_test

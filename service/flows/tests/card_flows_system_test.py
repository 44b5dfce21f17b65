#!/usr/bin/env python3
"""Card requests and a card-less sale through the real VantrelHeadless, with the RBA terminal
simulator (tools/rba_sim) on TCP and the fake payment server, driven by the POS client.

Each test runs its own simulator, fake server and service (flow_system_fixture).

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import TERMINAL_WAIT, FlowSystemTest, RbaSimulator  # noqa: E402
from dispatch_system_test import USER, summary, wait_for  # noqa: E402


class CardFlows(FlowSystemTest):
    def start(self, *card):
        self.sim = RbaSimulator("--model", "iSC250", "--serial", "80012345", *card)
        self.addCleanup(self.sim.stop)

    def setUp(self):
        self.start_service("unsupportedcard = cardreq\n")

    def answer_cardtype(self, cardtype, code):
        self.fake.set_rules([{"match": {"action": "cardtype"}, "reply": {"code": code, "cardtype": cardtype}}])

    def card_request(self):
        return self.connect().request(dict(USER, **self.sim.device(), v_action="cardrequest"), timeout=TERMINAL_WAIT)

    def shown(self, text):
        return any(p.startswith("24.") and text in p for p in self.sim.received())

    def test_loyalty_card_comes_back(self):
        self.start("--pan", "6006491234567890", "--expiry", "3012", "--swipe")
        self.answer_cardtype("unknown", "DENY")
        reply = self.card_request()
        self.assertEqual(summary(reply), {"v_errorcode": "NONFINANCIAL", "code": "DENY",
                                          "verbiage": "non-financial data returned"})
        self.assertIn("6006491234567890", reply.get("trackdata", ""))
        # The server was asked with the track data; the terminal tells the cardholder once the POS has
        # its answer.
        self.assertEqual(self.fake.asked()[-1:], ["cardtype"])
        self.assertTrue(wait_for(lambda: self.shown("DATA SENT TO POS"), timeout=30), self.sim.received())

    def test_payment_card_is_refused(self):
        self.start("--pan", "4111111111111111", "--expiry", "3012", "--swipe")
        self.answer_cardtype("visa", "AUTH")
        reply = self.card_request()
        self.assertEqual(summary(reply), {"v_errorcode": "CARD_NOT_SUPPORTED", "code": "DENY",
                                          "verbiage": "financial card"})
        self.assertNotIn("trackdata", reply)
        self.assertFalse(self.shown("DATA SENT TO POS"))

    def test_sale_without_a_device_fails_at_once(self):
        conn = self.connect()
        began = time.monotonic()
        reply = conn.request(dict(USER, v_action="txnrequest", action="sale", amount="1.00", v_id="S1"), timeout=30)
        self.assertLess(time.monotonic() - began, 20)
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS")
        self.assertEqual(reply.get("code"), "DENY")
        # Nothing is left waiting under its id.
        status = conn.request(dict(USER, v_action="status", v_id="S1"), timeout=30)
        self.assertEqual(status.get("v_errorcode"), "UID_NOT_FOUND", status)
        self.assertNotIn("sale", self.fake.asked())


if __name__ == "__main__":
    unittest.main()

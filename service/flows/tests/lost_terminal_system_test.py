#!/usr/bin/env python3
"""A terminal that does not come back from its reboot during a sale: the real VantrelHeadless
gives up after its reconnects and answers the POS itself, never SUCCESS, and the payment server is
never asked for the sale. The POS waits for that answer with no timeout of its own, as the guide
for POS writers tells it to (it comes after about two minutes).

The RBA terminal simulator (tools/rba_sim) does not hold the payment server's load id: the sale
loads the terminal's EMV data before it asks for the card, and the reboot that ends the load takes
an hour.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import PAN, RbaSimulator, SaleSystemTest, load_id_rule, sale_rule  # noqa: E402


class TerminalLostInItsReboot(SaleSystemTest):
    def setUp(self):
        self.sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--serial", "80012345", "--pan", PAN,
                                "--swipe", "--reboot-ms", "3600000")
        self.addCleanup(self.sim.stop)
        self.start_service()

    def test_the_sale_ends_with_the_services_reconnect_timeout(self):
        self.fake.set_rules([sale_rule(), load_id_rule("5EED0042AB")])
        reply = self.sale()
        self.assertEqual(reply.get("v_errorcode"), "TIMEOUT", reply.fields)
        self.assertTrue(reply.get("verbiage", "").startswith("Reconnect timeout"), reply.fields)
        self.assertNoCardData(reply)
        # The terminal was told to reboot after its load, and never asked for the card.
        received = self.sim.received()
        self.assertIn("97.", received)
        self.assertFalse([p for p in received if p.startswith("23.")], received)
        self.assertEqual(self.requests_for("sale") + self.requests_for("reversal") + self.requests_for("void"), [])


if __name__ == "__main__":
    unittest.main()

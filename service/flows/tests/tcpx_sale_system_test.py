#!/usr/bin/env python3
"""Whole sales through the real VantrelHeadless, the TCPX terminal simulator (tools/tcpx_sim on a
pseudo-terminal, with its EMV kernel) and the fake payment server, driven by the POS client: the
POS reply and what the payment server was asked.

Never SUCCESS for what the payment server did not approve; reverse what cannot complete.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, TCPX_SIM (as flow_system_fixture).
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import (DECLINE_RULE, PAN, SaleSystemTest, TcpxSimulator, load_id_rule,  # noqa: E402
                                 retry_in_use, sale_rule)
from dispatch_system_test import wait_for  # noqa: E402

SWIPE = {"entry": "swipe", "track1": f"B{PAN}^TEST/CARD^25121010000000000000",
         "track2": f"{PAN}=25121010000000000000"}
# A Visa chip card: its tags at the call back, what it sends to go online, its final answer.
CHIP = {"entry": "insert",
        "callback_tags": "5A0841111111111111115F24032512319F2701809F26081122334455667788",
        "online_tags": "9F3602001A9F2701809F260811223344556677889F100706010A03A00000",
        "final_tags": "9F2701409F2608AABBCCDDEEFF0011"}


def emv_packets(payloads):
    """The VEGA EMV packets (type 4) among the payloads: "F1.", two bytes of length, the type."""
    return [p for p in payloads if p.startswith(b"F1.") and len(p) > 5 and p[5] == 4]


class TcpxSale(SaleSystemTest):
    card = None
    sim_options = ()
    vantrel_extra = ""

    def setUp(self):
        self.sim = TcpxSimulator(self.card, "--serial", "TCPX0042", *self.sim_options)
        self.addCleanup(self.sim.stop)
        self.start_service(self.vantrel_extra)

    def shown(self, text):
        """Whether the terminal was told to show `text` (a "58." prompt)."""
        return any(p.startswith(b"58.") and text in p for p in self.sim.received())


class SwipedSale(TcpxSale):
    card = SWIPE

    def test_swiped_sale_approved(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale()
        self.assertApproved(reply)
        self.assertEqual(reply.get("cardtype"), "VISA")
        self.assertEqual(self.requests_for("emvcomplete"), [])
        self.assertTrue(wait_for(lambda: self.shown(b"APPROVED")))

    def test_swiped_sale_declined(self):
        self.fake.set_rules([DECLINE_RULE])
        self.assertDeclined(self.sale())
        self.assertTrue(wait_for(lambda: self.shown(b"DECLINED")))
        self.assertFalse(self.shown(b"APPROVED"))

    def test_a_terminal_without_a_load_id_is_loaded_once(self):
        # The simulator's data table holds no load id at start.
        load_id = "5EED0042AB"
        self.fake.set_rules([sale_rule(), load_id_rule(load_id)])
        conn = self.connect()
        self.assertApproved(self.sale(conn))
        self.assertLoadDataFetchedOnce()
        # The kernel got the EMV configuration, the data table the server's load id (its record
        # zero-filled to 300 characters).
        received = self.sim.received()
        self.assertTrue(emv_packets(received))
        self.assertEqual([p for p in received if p.startswith(b"60.1")], [b"60.1" + load_id.encode().ljust(300, b"\0")])

        since, told = len(self.fake.requests()), len(received)
        second = retry_in_use(lambda: self.sale(conn))
        self.assertEqual((second.get("v_errorcode"), second.get("code")), ("SUCCESS", "AUTH"), second.fields)
        # The terminal reports the load id it holds: nothing about loading is asked of the server,
        # nothing is written to the terminal.
        self.assertNotIn("termload", self.fake.asked(since))
        after = self.sim.received()[told:]
        self.assertIn(b"60.0", after)
        self.assertEqual([p for p in after if p.startswith((b"60.1", b"60.2", b"ER."))], [])
        self.assertEqual(emv_packets(after), [])


class ChipSale(TcpxSale):
    card = CHIP

    def test_chip_sale_approved_online(self):
        self.fake.set_rules([sale_rule({"icc": "8A023030"})])
        reply = self.sale()
        self.assertApproved(reply)
        final = self.requests_for("emvcomplete")
        self.assertEqual(len(final), 1)
        self.assertEqual(final[0].get("ttid"), reply.get("ttid"))

    def test_chip_sale_declined_by_the_server(self):
        self.fake.set_rules([DECLINE_RULE])
        self.assertDeclined(self.sale())
        self.assertFalse(self.shown(b"APPROVED"))


class CardDeclinesAtCompletion(TcpxSale):
    card = dict(CHIP, final="decline3")

    def test_the_approval_is_reversed(self):
        self.fake.set_rules([sale_rule({"icc": "8A023030"})])
        self.assertCardDeclineReversed(self.sale())


CARD_WAIT_S = 20


class TappedCard(TcpxSale):
    # The customer taps at every card wait, at once; the driver runs no contactless EMV.
    card = {"entry": "tap", "callback_tags": CHIP["callback_tags"]}
    vantrel_extra = f"cardwait = {CARD_WAIT_S}\n"

    def test_a_tap_at_every_card_wait_ends_the_sale_without_flooding_the_server(self):
        self.fake.set_rules([sale_rule()])
        # The reply comes within the card wait and a margin (the request's own time-out).
        reply = self.sale(wait=CARD_WAIT_S + 25)
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        self.assertNotEqual(reply.get("code"), "AUTH")
        self.assertLessEqual(len(self.requests_for("emvcomplete")), 3)
        self.assertEqual(self.requests_for("sale"), [])
        self.assertNoCardData(reply)
        # Each tap ended its card wait once: a handful of prompts, not a loop.
        prompts = [p for p in self.sim.received() if p.startswith(b"58.A0")]
        self.assertTrue(1 <= len(prompts) <= 4, len(prompts))


class CustomerNeverActs(TcpxSale):
    # No card, and the customer takes an hour at the prompt: never, for the test.
    sim_options = ("--input-ms", "3600000")

    def test_pos_cancel_while_the_terminal_waits_for_a_card(self):
        # The card prompt is up: the terminal waits for a card or a key.
        self.cancel_while_waiting(lambda: any(p.startswith(b"58.A0") for p in self.sim.received()))
        # The prompt is withdrawn.
        self.assertTrue(wait_for(lambda: any(p.startswith(b"50.") for p in self.sim.received())),
                        self.sim.received()[-5:])

if __name__ == "__main__":
    unittest.main()

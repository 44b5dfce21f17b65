#!/usr/bin/env python3
"""Whole sales through the real VantrelHeadless, the XPI terminal simulator (tools/xpi_sim on a
pseudo-terminal) and the fake payment server, driven by the POS client: the POS reply, what the
payment server was asked and what the terminal was sent.

Never SUCCESS for what the payment server did not approve; reverse what cannot complete.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, XPI_SIM (as flow_system_fixture).
"""

import configparser
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import (DECLINE_RULE, SaleSystemTest, XpiSimulator, load_id_rule,  # noqa: E402
                                 retry_in_use, sale_rule)
from dispatch_system_test import wait_for  # noqa: E402


# The EMV tables a load writes (D11 CAPKs ... D25).
LOAD_RECORDS = (b"D1", b"D2")


class XpiSale(SaleSystemTest):
    sim_options = ()

    def setUp(self):
        self.sim = XpiSimulator("--serial", "XPI-0042", *self.sim_options)
        self.addCleanup(self.sim.stop)
        self.start_service()

    def sent(self, command):
        """The payloads of `command` (b"C30", ...) the terminal received."""
        return [p for p in self.sim.received() if p.startswith(command)]

    def shown(self, text):
        """Whether the terminal was told to show `text` (S14)."""
        return any(text in p for p in self.sent(b"S14"))


class SwipedSale(XpiSale):
    sim_options = ("--swipe",)

    def test_swiped_sale_approved(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale()
        self.assertApproved(reply)
        self.assertEqual(reply.get("cardtype"), "VISA")
        # The terminal was asked for the card with the sale's amount.
        self.assertTrue(any(b"$12.34" in p for p in self.sent(b"D30")), self.sent(b"D30"))
        # A swipe: no chip completion.
        self.assertEqual(self.sent(b"C34"), [])
        self.assertEqual(self.requests_for("emvcomplete"), [])
        self.assertTrue(wait_for(lambda: self.shown(b"APPROVED")), self.sent(b"S14"))

    def test_swiped_sale_declined(self):
        self.fake.set_rules([DECLINE_RULE])
        self.assertDeclined(self.sale())
        self.assertTrue(wait_for(lambda: self.shown(b"DECLINED")), self.sent(b"S14"))
        self.assertFalse(self.shown(b"APPROVED"))

    def test_a_terminal_without_a_load_id_is_loaded_once(self):
        load_id = "5EED0042AB"
        self.fake.set_rules([sale_rule(), load_id_rule(load_id)])
        conn = self.connect()
        self.assertApproved(self.sale(conn))
        self.assertLoadDataFetchedOnce()
        # The EMV tables went to the terminal; it keeps no load id of its own, so the INI records
        # the one it was loaded with.
        self.assertTrue(self.sent(LOAD_RECORDS))
        self.assertEqual(self.ini_load_id(), load_id)

        since, told = len(self.fake.requests()), len(self.sim.received())
        second = retry_in_use(lambda: self.sale(conn))
        self.assertEqual((second.get("v_errorcode"), second.get("code")), ("SUCCESS", "AUTH"), second.fields)
        self.assertNotIn("termload", self.fake.asked(since))
        self.assertEqual([p for p in self.sim.received()[told:] if p.startswith(LOAD_RECORDS)], [])
        self.assertEqual(self.ini_load_id(), load_id)

    def ini_load_id(self):
        """The load id the service's INI records for the terminal."""
        ini = configparser.ConfigParser(interpolation=None)
        ini.read(self.service.ini)
        return ini.get("termload", "XPI-0042", fallback=None)


class ChipSale(XpiSale):
    # The customer takes the card a moment after being asked to.
    sim_options = ("--insert", "--remove-after-ms", "500")

    def test_chip_sale_approved_online(self):
        # The issuer's answer (8A "00") goes back to the card, which then approves.
        self.fake.set_rules([sale_rule({"icc": "8A023030"})])
        reply = self.sale()
        self.assertApproved(reply)
        self.assertTrue(self.sent(b"C32"))
        complete = self.sent(b"C34")
        self.assertEqual(len(complete), 1, complete)
        # The decision byte 0 (approved) and the issuer's 8A.
        self.assertEqual(complete[0][5:8], b"\xC1\x01\x00")
        self.assertIn(b"\x8A\x02\x30\x30", complete[0])
        final = self.requests_for("emvcomplete")
        self.assertEqual(len(final), 1)
        self.assertEqual(final[0].get("ttid"), reply.get("ttid"))
        # The customer is asked to take the card.
        self.assertTrue(wait_for(lambda: self.sent(b"I02")), self.sim.received()[-5:])

    def test_chip_sale_declined_by_the_server(self):
        self.fake.set_rules([DECLINE_RULE])
        self.assertDeclined(self.sale())
        # The card is told the transaction is declined (decision 3 with 8A "Z3") or never
        # completed; never approved.
        for payload in self.sent(b"C34"):
            self.assertNotEqual(payload[5:8], b"\xC1\x01\x00")


class CardDeclinesOffline(XpiSale):
    sim_options = ("--insert", "--decline", "--remove-after-ms", "500")

    def test_a_card_declining_at_the_first_generate_ac_is_never_sent_for_approval(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("EMV_CARD_DENY", "DENY"), reply.fields)
        self.assertTrue(self.sent(b"C32"))
        self.assertEqual(self.requests_for("sale") + self.requests_for("reversal"), [])
        self.assertNoCardData(reply)


class CustomerNeverActs(XpiSale):
    # No card is presented: the card entry waits until it is cancelled.

    def test_pos_cancel_while_the_terminal_waits_for_a_card(self):
        self.cancel_while_waiting(lambda: self.sent(b"C30"))
        # The terminal's card entry is stopped (reset or cancel) and it is put back to idle.
        self.assertTrue(wait_for(lambda: self.sent(b"S00211") or self.sent(b"S00200")), self.sim.received()[-5:])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Whole sales through the real VantrelHeadless, the ID TECH reader simulator (tools/idtech_sim: an
Augusta on a USB HID socket, a Spectrum Pro on a pseudo-terminal) and the fake payment server,
driven by the POS client: a swiped card, a chip card, a decline and a POS cancel on each reader.
Each test checks the POS reply, what the payment server was asked and what the reader was sent.

The two payment-safety rules hold throughout: never report SUCCESS for what the payment server did
not approve; reverse what cannot complete.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, IDTECH_SIM (as flow_system_fixture).
"""

import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import IdtechSimulator  # noqa: E402
from dispatch_system_test import USER, wait_for  # noqa: E402
from sale_system_test import PAN, SaleTest, sale_rule  # noqa: E402

STRIPE = {"track1": f"%B{PAN}^TEST/CARD^2512101000000000000?", "track2": f";{PAN}=2512101000000000?"}
CHIP = dict(STRIPE, pan=PAN, expiry="2512", name="TEST/CARD")
DENY = {"match": {"action": "sale"},
        "reply": {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "Insufficient funds"}}
EMV_START, EMV_COMPLETE, EMV_CANCEL = "72460501", "72460503", "724606"


class IdtechSale(SaleTest):
    """A sale on the model's reader with `card`; what the customer does comes from `sim_options`."""
    model = None
    card = CHIP

    def setUp(self):
        self.sim = IdtechSimulator(self.model, *self.sim_options, card=self.card)
        self.addCleanup(self.sim.stop)
        self.use_hid_sockets(self.sim.sockets)
        self.start_service(self.vantrel_extra)

    def sent(self, prefix):
        return [p for p in self.sim.received() if p.startswith(prefix)]

    def assertNothingTakenBack(self):
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])


class Swiped:
    card = STRIPE
    sim_options = ("--swipe",)

    def test_swiped_sale_approved(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertEqual(reply.get("cardtype"), "VISA")
        self.assertTrue(reply.get("ttid"))
        self.assertNoCardData(reply)
        sale = self.requests_for("sale")
        self.assertEqual(len(sale), 1)
        self.assertEqual(sale[0].get("amount"), "12.34")
        # The server gets the reader's enciphered stripe and its key serial number, never the PAN.
        self.assertTrue(sale[0].get("e_trackdata"), sale[0])
        self.assertTrue(sale[0].get("e_id", "").startswith("Vexora|"), sale[0])
        self.assertNotIn(PAN, str(sale[0]))
        self.assertNothingTakenBack()

    def test_swiped_sale_declined_is_never_success(self):
        self.fake.set_rules([DENY])
        reply = self.sale()
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS")
        self.assertEqual((reply.get("code"), reply.get("verbiage")), ("DENY", "Insufficient funds"), reply.fields)
        self.assertEqual(len(self.requests_for("sale")), 1)
        self.assertNothingTakenBack()


class Chip:
    sim_options = ("--insert",)

    def test_chip_sale_approved_online(self):
        # The issuer's answer (8A "00") goes back to the card, which then approves.
        self.fake.set_rules([sale_rule({"icc": "8A023030"})])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertNoCardData(reply)
        sale = self.requests_for("sale")
        self.assertEqual(len(sale), 1)
        self.assertTrue(sale[0].get("icc"), sale[0])
        complete = self.sent(EMV_COMPLETE)
        self.assertEqual(len(complete), 1, self.sim.received())
        self.assertIn("8A023030", complete[0])
        final = self.requests_for("emvcomplete")
        self.assertEqual(len(final), 1)
        self.assertEqual(final[0].get("ttid"), reply.get("ttid"))
        self.assertNothingTakenBack()

    def test_chip_sale_declined_by_the_server_is_never_success(self):
        self.fake.set_rules([dict(DENY, reply=dict(DENY["reply"], icc="8A023035"))])
        reply = self.sale()
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS")
        self.assertEqual(reply.get("code"), "DENY", reply.fields)
        self.assertEqual(len(self.requests_for("sale")), 1)
        self.assertNothingTakenBack()


class CardDeclines:
    sim_options = ("--insert", "--decline")

    def test_card_declines_at_completion_and_the_approval_is_reversed(self):
        self.fake.set_rules([sale_rule({"icc": "8A023030"})])
        reply = self.sale()
        # Reverse what cannot complete.
        self.assertEqual(reply.get("v_errorcode"), "EMV_CARD_DENY", reply.fields)
        self.assertEqual(reply.get("code"), "DENY")
        self.assertEqual(reply.get("v_flowflags"), "REVERSED")
        reversals = self.requests_for("reversal")
        self.assertEqual(len(reversals), 1)
        self.assertEqual(reversals[0].get("reversal_reason"), "CARDDECLINE")
        self.assertTrue(reversals[0].get("ttid"))


class CustomerNeverActs:
    # No card is ever presented.
    sim_options = ()

    def test_pos_cancel_while_the_reader_waits_for_a_card(self):
        result = {}
        worker = threading.Thread(target=lambda: result.update(reply=self.sale(v_id="c1", wait=90)))
        worker.start()
        self.addCleanup(worker.join, 100)
        self.assertTrue(wait_for(lambda: self.waiting_for_card(), timeout=60), self.sim.received())
        cancel = self.connect().request(dict(USER, v_action="cancel", v_id="c1"), timeout=30)
        self.assertEqual(cancel.get("v_errorcode"), "SUCCESS", cancel.fields)
        worker.join(100)
        reply = result["reply"]
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("CANCELED", "CANCEL"), reply.fields)
        self.assertEqual(self.requests_for("sale"), [])
        # The reader is left idle: what the wait started on it is taken back.
        self.assertTrue(wait_for(lambda: self.reader_released(), timeout=30), self.sim.received())


class AugustaSale(IdtechSale):
    model = "augusta"

    def waiting_for_card(self):
        return bool(self.sent(EMV_START) or self.sent("7346500130"))

    def reader_released(self):
        return bool(self.sent(EMV_CANCEL) if self.sent(EMV_START) else self.sent("7346500132"))


class SpectrumProSale(IdtechSale):
    model = "spectrum_pro"

    def waiting_for_card(self):
        return bool(self.sent(EMV_START) or self.sent("764625"))

    def reader_released(self):
        return bool(self.sent(EMV_CANCEL)) if self.sent(EMV_START) else True


class AugustaSwiped(Swiped, AugustaSale):
    pass


class AugustaChip(Chip, AugustaSale):
    pass


class AugustaCardDeclines(CardDeclines, AugustaSale):
    pass


class AugustaCancel(CustomerNeverActs, AugustaSale):
    pass


class SpectrumProSwiped(Swiped, SpectrumProSale):
    pass


class SpectrumProChip(Chip, SpectrumProSale):
    pass


class SpectrumProCardDeclines(CardDeclines, SpectrumProSale):
    pass


class SpectrumProCancel(CustomerNeverActs, SpectrumProSale):
    pass


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Whole sales through the real VantrelHeadless, the ID TECH reader simulator (tools/idtech_sim: an
Augusta on a USB HID socket, a Spectrum Pro on a pseudo-terminal, alone or with its PIN pad) and
the fake payment server, driven by the POS client. Each test checks the POS reply, what the payment
server was asked and what the reader was sent.

Neither reader offers the service a chip transaction (their capabilities hold no contact EMV), so a
sale reads the card's stripe: swiped through the Augusta, read from the dip on the Spectrum Pro.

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
from sale_system_test import MASKED, PAN, SaleTest, sale_rule  # noqa: E402

CARD = {"track1": f"%B{PAN}^TEST/CARD^2512101000000000000?", "track2": f";{PAN}=2512101000000000?"}
DENY = {"match": {"action": "sale"},
        "reply": {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "Insufficient funds"}}
# Augusta: arm and disarm the stripe reader, poll it. Spectrum Pro: reader status, card data; PIN pad
# display line.
ARM, DISARM, POLL = "7346500130", "7346500132", "7346510130"
STATUS, CARD_DATA, SHOW_LINE = "764625", "764630", "8A4626"


class IdtechSale(SaleTest):
    """A sale on the model's reader holding the test card; `sim_options` say what the customer does."""
    model = None
    reader_options = ()

    def setUp(self):
        self.sim = IdtechSimulator(self.model, *self.reader_options, *self.sim_options, card=CARD)
        self.addCleanup(self.sim.stop)
        self.use_hid_sockets(self.sim.sockets)
        self.start_service(self.vantrel_extra)

    def sent(self, prefix):
        return [p for p in self.sim.received() if p.startswith(prefix)]


class Swiped:
    sim_options = ("--swipe",)

    def test_sale_approved(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertEqual((reply.get("cardtype"), reply.get("account")), ("VISA", MASKED))
        self.assertTrue(reply.get("ttid"))
        self.assertNoCardData(reply)
        sale = self.requests_for("sale")
        self.assertEqual(len(sale), 1)
        self.assertEqual(sale[0].get("amount"), "12.34")
        # The server gets the masked and enciphered stripe with the reader's key serial number,
        # never the account number in clear.
        masked = "%B411111******1111^"
        self.assertTrue(sale[0].get("e_trackdata", "").startswith(masked), sale[0])
        self.assertEqual(sale[0].get("e_id"), "Vexora|FFFF9876543210E00001")
        self.assertEqual(sale[0].get("serialnum"), self.sim.serial)
        self.assertNotIn(PAN, str(sale[0]))
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])
        self.assertTrue(self.card_read(), self.sim.received())
        # Without contact EMV, MAC or E2E keys the reader is never loaded: no load id, no load data.
        self.assertEqual(self.requests_for("termload"), [])

    def test_sale_declined_is_never_success(self):
        self.fake.set_rules([DENY])
        reply = self.sale()
        # Never SUCCESS for what the payment server did not approve; nothing to take back.
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS")
        self.assertEqual((reply.get("code"), reply.get("verbiage")), ("DENY", "Insufficient funds"), reply.fields)
        self.assertNotIn("v_flowflags", reply.fields)
        self.assertNoCardData(reply)
        self.assertEqual(len(self.requests_for("sale")), 1)
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])


class CustomerNeverActs:
    # No card is ever presented.
    sim_options = ()

    def test_pos_cancel_while_the_reader_waits_for_a_card(self):
        result = {}
        worker = threading.Thread(target=lambda: result.update(reply=self.sale(v_id="c1")))
        worker.start()
        self.addCleanup(worker.join)
        self.assertTrue(wait_for(self.waiting_for_card, timeout=60), self.sim.received())
        cancel = self.connect().request(dict(USER, v_action="cancel", v_id="c1"), timeout=30)
        self.assertEqual(cancel.get("v_errorcode"), "SUCCESS", cancel.fields)
        worker.join()
        reply = result["reply"]
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("CANCELED", "CANCEL"), reply.fields)
        self.assertEqual(self.requests_for("sale"), [])
        self.assertTrue(wait_for(self.reader_released, timeout=30), self.sim.received())


class Augusta(IdtechSale):
    model = "augusta"

    def card_read(self):
        return self.sent(ARM) and self.sent(POLL)

    def waiting_for_card(self):
        return len(self.sent(POLL)) >= 2

    def reader_released(self):
        # The stripe reader is disarmed after the armed one.
        received = self.sim.received()
        return ARM in received and DISARM in received[received.index(ARM):]


class SpectrumPro(IdtechSale):
    model = "spectrum_pro"

    def card_read(self):
        return self.sent(STATUS) and self.sent(CARD_DATA)

    def waiting_for_card(self):
        return len(self.sent(STATUS)) >= 2

    def reader_released(self):
        # The reader is polled no more.
        polls = len(self.sent(STATUS))
        return not wait_for(lambda: len(self.sent(STATUS)) > polls, timeout=2)


class SpectrumProWithPinpad(SpectrumPro):
    reader_options = ("--pinpad", "paired")

    def card_read(self):
        # The customer was asked on the PIN pad for the card, under the sale and its amount.
        shown = [bytes.fromhex(p[len(SHOW_LINE) + 2:]).decode("latin-1") for p in self.sent(SHOW_LINE)]
        return super().card_read() and shown[:3] == ["PURCHASE $12.34", " ", "INSERT CARD"]


class AugustaSwiped(Swiped, Augusta):
    pass


class AugustaCancel(CustomerNeverActs, Augusta):
    # A customer holding a card to insert does nothing at a reader armed for a swipe.
    sim_options = ("--insert",)


class SpectrumProSwiped(Swiped, SpectrumPro):
    pass


class SpectrumProCancel(CustomerNeverActs, SpectrumPro):
    pass


class SpectrumProWithPinpadSwiped(Swiped, SpectrumProWithPinpad):
    pass


class SpectrumProWithPinpadCancel(CustomerNeverActs, SpectrumProWithPinpad):
    pass


if __name__ == "__main__":
    unittest.main()

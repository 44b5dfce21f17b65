#!/usr/bin/env python3
"""Whole sales through the real VantrelHeadless, the TCPX terminal simulator (tools/tcpx_sim on a
pseudo-terminal, with its EMV kernel) and the fake payment server, driven by the POS client: the
POS reply and what the payment server was asked.

Never SUCCESS for what the payment server did not approve; reverse what cannot complete.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, TCPX_SIM (as flow_system_fixture).
"""

import json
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
AID = "A0000000031010"
# A Visa chip card: its tags at the call back (track 2 equivalent, account, expiry, application,
# a first cryptogram), what it sends to go online (counter, the cryptogram to authorise, issuer
# data), its final answer.
CHIP = {"entry": "insert",
        "callback_tags": f"57114111111111111111D25121010000000000" f"5A08{PAN}" "5F2403251231" f"4F07{AID}"
                         "9F2701809F26081122334455667788",
        "online_tags": "9F3602001A9F2701809F260801020304050607089F100706010A03A00000",
        "final_tags": "9F2701409F2608AABBCCDDEEFF0011"}


def tlv(text):
    """The tags of BER-TLV hex text in order, tag -> value (upper-case hex)."""
    data, out, at = bytes.fromhex(text), {}, 0
    while at < len(data):
        start = at
        at += 1
        if data[start] & 0x1F == 0x1F:
            while data[at] & 0x80:
                at += 1
            at += 1
        tag, length = data[start:at].hex().upper(), data[at]
        at += 1
        if length & 0x80:
            count = length & 0x7F
            length, at = int.from_bytes(data[at:at + count], "big"), at + count
        out[tag], at = data[at:at + length].hex().upper(), at + length
    return out


def merged(first, then):
    """BER-TLV hex text of the tags of `first` with those of `then` over them (a tag in both keeps
    its place and takes the later value; new tags follow)."""
    tags = tlv(first)
    tags.update(tlv(then))
    text = ""
    for tag, value in tags.items():
        n = len(value) // 2
        length = f"{n:02X}" if n < 0x80 else f"81{n:02X}" if n < 0x100 else f"82{n:04X}"
        text += tag + length + value
    return text


# The card's data at each send: the sale's, then (the final data or a reversal) with its last answer.
SALE_ICC = merged(CHIP["callback_tags"], CHIP["online_tags"])
FINAL_ICC = merged(SALE_ICC, CHIP["final_tags"])


def card_data_rule(action, icc, name):
    """A rule answering `action` as the fixture does when its chip data are `icc` exactly: the
    server's log masks chip data, so its rules are what compare them."""
    return {"name": name, "match": {"action": action, "icc": icc}, "reply": {}, "merge_default": True}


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

    def rules_for(self, action):
        """The names of the payment server's rules that answered each request for `action`."""
        with open(self.fake.log_path) as f:
            entries = [json.loads(line) for line in f]
        return [e.get("rule") for e in entries if e.get("request", {}).get("action") == action]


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

    def test_the_sale_carries_the_cards_tags_of_both_stages(self):
        # What a server needs to authorise: the account and application the card gave at the
        # start, with the cryptogram to authorise from the continue.
        sale = tlv(SALE_ICC)
        self.assertTrue({"57", "5A"} <= sale.keys() and sale["4F"] == AID, sale.keys())
        self.assertEqual((sale["9F26"], sale["9F36"]), ("0102030405060708", "001A"))
        # The server approves only a sale that carries all of it; anything less it declines.
        self.fake.set_rules([sale_rule({"icc": "8A023030"}, name="whole card", match={"action": "sale", "icc": SALE_ICC}),
                             dict(DECLINE_RULE, name="part of the card"),
                             card_data_rule("emvcomplete", FINAL_ICC, "whole card, final")])
        self.assertApproved(self.sale())
        self.assertEqual(self.rules_for("sale"), ["whole card"])
        # The final data: the card's account and application with its last cryptogram.
        self.assertEqual(self.rules_for("emvcomplete"), ["whole card, final"])

    def test_chip_sale_declined_by_the_server(self):
        self.fake.set_rules([DECLINE_RULE])
        self.assertDeclined(self.sale())
        self.assertFalse(self.shown(b"APPROVED"))


class CardDeclinesAtCompletion(TcpxSale):
    card = dict(CHIP, final="decline3")

    def test_the_approval_is_reversed(self):
        self.fake.set_rules([sale_rule({"icc": "8A023030"}), card_data_rule("reversal", FINAL_ICC, "whole card")])
        self.assertCardDeclineReversed(self.sale())
        # The reversal names the card's account and application with its refusal.
        self.assertEqual(self.rules_for("reversal"), ["whole card"])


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

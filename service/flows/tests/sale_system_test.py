#!/usr/bin/env python3
"""Whole sales through the real VantrelHeadless, the RBA terminal simulator (tools/rba_sim, an
iSC250 on TCP) and the fake payment server, driven by the POS client. Each test checks the POS
reply, what the payment server was asked and what the terminal was told to show.

The two payment-safety rules hold throughout: never report SUCCESS for what the payment server did
not approve; reverse what cannot complete.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import (DECLINE_RULE, MASKED, PAN, TERMINAL_WAIT, RbaSimulator,  # noqa: E402
                                 SaleSystemTest, load_id_rule, retry_in_use, sale_rule)
from dispatch_system_test import USER, wait_for  # noqa: E402


class Stopping:
    """A SIGTERM sent to `service` (unless `signal_now` is false: a stop the test asks for
    otherwise), whose standard error is read as it comes."""

    def __init__(self, service, signal_now=True):
        self.service, self.proc = service, service.proc
        if signal_now:
            self.proc.send_signal(signal.SIGTERM)

    def errors(self):
        return self.service.stderr_so_far().decode(errors="replace")

    def says(self, text, timeout=60):
        return wait_for(lambda: text in self.errors(), timeout=timeout)

    def again(self):
        self.proc.send_signal(signal.SIGTERM)

    def exit_code(self, timeout=150):
        """The exit code once the service has ended (None when it did not end in time)."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.service.output_closed()
        self.service.proc = None
        return code


# What the service writes while it waits at a stop for a payment answered after its local timeout,
# or for a sale's own reversal or void.
TAKEBACK_PENDING = "Vantrel is stopping: 1 payment take-back(s) pending"
# The fixed verbiages of a payment the service could not settle (docs/pos-integration.md).
NOT_TAKEN_BACK = "Payment approved and could not be taken back: void it by hand"
OUTCOME_UNKNOWN = "Payment outcome unknown: check with the payment server before selling again"
NO_TTID = "no ttid to reverse it with: check it with the payment server, void it by hand if it was approved"


def undone_line(request, account, ttid, why):
    """The operator's line for a payment left undone, as the payment server saw its `request`."""
    return (f"ERROR : Payment not taken back: action {request['action']}, v_groupid {request['v_groupid']}, "
            f"amount {request['amount']}, account {account}, ttid {ttid}: {why}\n")


def shown(sim):
    """The texts the terminal was told to show (message 24. prompt lines)."""
    texts = []
    for payload in sim.received():
        if payload.startswith("24."):
            texts += re.findall(r"PROMPTLINE\d,([^\\]*)", payload)
    return texts


class SaleTest(SaleSystemTest):
    sim_options = ("--swipe",)
    vantrel_extra = ""

    def setUp(self):
        self.sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--serial", "80012345",
                             "--pan", PAN, *self.sim_options)
        self.addCleanup(self.sim.stop)
        self.start_service(self.vantrel_extra)


class SwipedSale(SaleTest):
    def test_swiped_credit_sale_approved(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertEqual(reply.get("account"), MASKED)
        self.assertEqual(reply.get("rcpt_line1"), "THANK YOU")
        self.assertTrue(reply.get("ttid"))
        self.assertEqual(reply.get("cardtype"), "VISA")
        self.assertNoCardData(reply)
        sale = self.requests_for("sale")
        self.assertEqual(len(sale), 1)
        self.assertEqual(sale[0].get("amount"), "12.34")
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])
        # The signature captured on the terminal is uploaded.
        self.assertIn("imageadd", self.fake.asked())
        self.assertEqual(reply.get("v_flowflags"), "SIGCAPTURED")
        self.assertNotIn("v_need_signature", reply.fields)
        self.assertTrue(wait_for(lambda: "APPROVED" in shown(self.sim)), shown(self.sim))

    def test_a_sale_the_server_approves_with_success_is_approved(self):
        # A payment server may approve with "success" (any case) as with "auth".
        self.fake.set_rules([sale_rule({"code": "Success"})])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertTrue(reply.get("ttid"))
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])

    def test_swiped_sale_declined_is_deny_without_reversal(self):
        self.fake.set_rules([DECLINE_RULE])
        reply = self.sale()
        # Never SUCCESS for what the payment server did not approve.
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS")
        self.assertEqual(reply.get("code"), "DENY")
        self.assertEqual(reply.get("verbiage"), "Insufficient funds")
        self.assertNotIn("v_flowflags", reply.fields)
        self.assertEqual(len(self.requests_for("sale")), 1)
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])
        self.assertTrue(wait_for(lambda: "DECLINED" in shown(self.sim)), shown(self.sim))

    def test_device_load_before_the_first_sale_only(self):
        self.fake.set_rules([sale_rule()])
        conn = self.connect()
        first = self.sale(conn)
        self.assertEqual(first.get("v_errorcode"), "SUCCESS", first.fields)
        loads = [r.get("termload") for r in self.requests_for("termload")]
        self.assertEqual(loads, ["loadid", "capks", "aidlist", "cardparams", "termparams"])
        # The load came before the card was asked for: every termload precedes the card type.
        names = self.fake.asked()
        self.assertLess(max(i for i, n in enumerate(names) if n == "termload"), names.index("cardtype"))
        loading = ("62.", "97.")  # file writes and the reboot that follows them
        self.assertTrue(all(any(p.startswith(m) for p in self.sim.received()) for m in loading))
        since = len(self.fake.requests())
        told = len(self.sim.received())
        second = retry_in_use(lambda: self.sale(conn))
        self.assertEqual(second.get("v_errorcode"), "SUCCESS", second.fields)
        self.assertNotIn("termload", self.fake.asked(since))
        # The terminal reported back the load id it was given: it is neither loaded nor rebooted again.
        again = [p[:3] for p in self.sim.received()[told:] if p.startswith(loading)]
        self.assertEqual(again, [])


class NewTerminalSale(SaleTest):
    # As it comes from the factory: no load id (14.3 empty), none of the forms or EMV configuration
    # files, factory settings.
    sim_options = ("--swipe", "--fresh")
    load_id = "5EED0042AB"
    # Writes to the terminal's configuration (60.), to its files (62.) and its reboot (97.).
    WRITES = ("60.", "62.", "97.")

    def test_a_new_terminal_is_loaded_once_with_the_servers_load_id(self):
        self.fake.set_rules([sale_rule(), load_id_rule(self.load_id)])
        conn = self.connect()
        self.assertApproved(self.sale(conn))
        received = self.sim.received()
        # The first open put the forms on it, after which it asks for a reboot.
        self.assertTrue(any(p.startswith("62.") and "VNAD.PNG\\x1C" in p for p in received))
        self.assertLoadDataFetchedOnce()
        # It was loaded once, with the server's load id, and rebooted once.
        self.assertEqual(sum(p.startswith("62.") and "EMVCONTACT.XML\\x1C" in p for p in received), 1)
        self.assertEqual([p for p in received if p.startswith("60.14\\x1D")], ["60.14\\x1D3\\x1D" + self.load_id])
        self.assertEqual(received.count("97."), 1)

        since, told, replies = len(self.fake.requests()), len(received), len(self.sim.answered())
        second = retry_in_use(lambda: self.sale(conn))
        self.assertEqual((second.get("v_errorcode"), second.get("code")), ("SUCCESS", "AUTH"), second.fields)
        # Nothing about loading asked of the server, nothing written to the terminal: it holds
        # the server's load id.
        self.assertNotIn("termload", self.fake.asked(since))
        self.assertEqual([p for p in self.sim.received()[told:] if p.startswith(self.WRITES)], [])
        self.assertIn("61.214\\x1D3\\x1D" + self.load_id, self.sim.answered()[replies:])


class ChipSale(SaleTest):
    sim_options = ("--insert", "--decision", "online")

    def test_chip_sale_approved_online(self):
        # The issuer's answer (8A "00") goes back to the card, which then approves.
        self.fake.set_rules([sale_rule({"icc": "8A023030"})])
        reply = self.sale()
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        complete = [p for p in self.sim.received() if p.startswith("33.04.")]
        self.assertTrue(complete and "T8A:02:h3030" in complete[0], complete)
        final = self.requests_for("emvcomplete")
        self.assertEqual(len(final), 1)
        self.assertEqual(final[0].get("ttid"), reply.get("ttid"))
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])
        self.assertNoCardData(reply)

    def test_card_declines_at_completion_and_the_approval_is_reversed(self):
        self.fake.set_rules([sale_rule({"icc": "8A023035"})])
        reply = self.sale()
        self.assertCardDeclineReversed(reply)
        self.assertTrue(wait_for(lambda: "DECLINED BY CARD" in shown(self.sim)), shown(self.sim))

    def sale_whose_reversal_is_unanswered(self):
        """A sale the card declines after the server approved it, the server taking neither the
        reversal nor the void, run on a thread of its own until the reversal is sent: where its
        reply will be, and the thread."""
        self.fake.set_rules([sale_rule({"icc": "8A023035"}),
                             {"match": {"action": ["reversal", "void"]}, "no_answer": True}])
        result = {}
        worker = threading.Thread(target=lambda: result.update(reply=self.sale()))
        worker.start()
        self.addCleanup(worker.join)
        self.assertTrue(wait_for(lambda: self.requests_for("reversal"), timeout=90), self.fake.asked())
        return result, worker

    def test_a_second_stop_during_the_reversal_of_a_card_decline_leaves_it_to_the_operator(self):
        result, worker = self.sale_whose_reversal_is_unanswered()

        # The stop counts the sale's own reversal among the take-backs it waits for; a second stop
        # ends that wait at once.
        stopping = Stopping(self.service)
        self.assertTrue(stopping.says(TAKEBACK_PENDING), stopping.errors())
        stopping.again()
        worker.join(60)
        self.assertFalse(worker.is_alive())
        self.assertEqual(stopping.exit_code(timeout=60), 0, stopping.errors())

        reply = result["reply"]
        sale = self.requests_for("sale")[0]
        reversal = self.requests_for("reversal")[0]
        self.assertEqual(reversal.get("reversal_reason"), "CARDDECLINE")
        ttid = reversal["ttid"]
        # The approval stands, and the POS is told so with the ttid to void it by.
        self.assertEqual((reply.get("v_errorcode"), reply.get("code"), reply.get("verbiage"), reply.get("ttid")),
                         ("EMV_CARD_DENY", "timeout", NOT_TAKEN_BACK, ttid), reply.fields)
        self.assertNotIn("v_flowflags", reply.fields)
        self.assertNoCardData(reply)
        self.assertEqual(self.requests_for("void"), [])  # nothing more was sent once the stop gave up
        why = ("reversal reason CARDDECLINE; reversal unanswered (Vantrel is shutting down), void not sent "
               "(Vantrel is shutting down): void it by hand")
        self.assertIn(undone_line(sale, MASKED, ttid, why), stopping.errors())
        self.assertNotIn(PAN[6:12], stopping.errors().replace(MASKED, ""))

    def test_a_stop_signal_after_a_shutdown_request_gives_the_take_back_up(self):
        result, worker = self.sale_whose_reversal_is_unanswered()

        # A shutdown request starts the stop as a first stop signal does: the same line, the same
        # limit, and a stop signal after it ends the wait for the take-back at once.
        stopping = Stopping(self.service, signal_now=False)
        conn = self.connect()
        shutdown = {}
        shutter = threading.Thread(target=lambda: shutdown.update(
            reply=conn.request(dict(USER, v_action="shutdown"), timeout=150)))
        shutter.start()
        self.addCleanup(shutter.join, 160)
        self.assertTrue(stopping.says(TAKEBACK_PENDING), stopping.errors())
        self.assertIn("a stop signal (SIGTERM, SIGINT) stops it without them, and 60 s after the stop began it does "
                      "so by itself", stopping.errors())
        stopping.again()
        worker.join()
        shutter.join(150)
        self.assertEqual(stopping.exit_code(timeout=60), 0, stopping.errors())
        self.assertEqual((shutdown["reply"].get("v_errorcode"), shutdown["reply"].get("verbiage")),
                         ("SUCCESS", "Shutdown"), shutdown["reply"].fields)
        # Given up at the signal, not at the time limit.
        self.assertIn("Vantrel is stopping without waiting for 1 payment take-back(s)\n", stopping.errors())
        reply = result["reply"]
        ttid = self.requests_for("reversal")[0]["ttid"]
        self.assertEqual((reply.get("v_errorcode"), reply.get("code"), reply.get("verbiage"), reply.get("ttid")),
                         ("EMV_CARD_DENY", "timeout", NOT_TAKEN_BACK, ttid), reply.fields)
        self.assertEqual(self.requests_for("void"), [])
        why = ("reversal reason CARDDECLINE; reversal unanswered (Vantrel is shutting down), void not sent "
               "(Vantrel is shutting down): void it by hand")
        self.assertIn(undone_line(self.requests_for("sale")[0], MASKED, ttid, why), stopping.errors())

    def test_server_silent_on_the_final_emv_data_leaves_the_sale_approved(self):
        self.fake.set_rules([sale_rule({"icc": "8A023030"}), {"match": {"action": "emvcomplete"}, "no_answer": True}])
        reply = self.sale()
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        self.assertEqual(len(self.requests_for("emvcomplete")), 1)
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])


class CustomerNeverActs(SaleTest):
    # The card is presented an hour after the prompt: never, for the test.
    sim_options = ("--swipe", "--card-delay", "3600000")

    def test_pos_cancel_while_the_terminal_waits_for_a_card(self):
        self.cancel_while_waiting(lambda: any(p.startswith("23.") for p in self.sim.received()))


class QuickSaleCanceled(SaleTest):
    def test_a_finish_sent_just_after_its_start_was_canceled_is_answered_at_once(self):
        self.fake.set_rules([sale_rule()])
        start = dict(USER, **self.sim.device(), v_action="txnstart", action="sale", v_id="q1")
        started = self.connect().request(start, timeout=TERMINAL_WAIT)
        self.assertEqual((started.get("v_errorcode"), started.get("verbiage")), ("SUCCESS", "Transaction started"),
                         started.fields)
        cancel = self.connect().request(dict(USER, v_action="cancel", v_id="q1"), timeout=30)
        self.assertEqual((cancel.get("v_errorcode"), cancel.get("verbiage")), ("SUCCESS", "Canceling transaction"),
                         cancel.fields)
        # While the start ends (the terminal let go), its finish comes on a connection of its own.
        time.sleep(0.5)
        finish = dict(USER, v_action="txnfinish", v_id="q1", amount="1.00")
        conn = self.connect()
        finished = conn.request(finish, timeout=30)
        self.assertEqual((finished.get("v_errorcode"), finished.get("code"), finished.get("verbiage")),
                         ("CANCELED", "CANCEL", "Transaction is canceling"), finished.fields)
        # Once the start has ended, nothing knows the v_id; nothing was ever paid.
        self.assertTrue(wait_for(lambda: conn.request(finish, timeout=30).get("v_errorcode") == "UID_NOT_FOUND",
                                 timeout=30))
        self.assertEqual(self.requests_for("sale"), [])


class PosGoesAway(SaleTest):
    def test_disconnect_while_the_server_holds_its_approval_reverses_it(self):
        self.fake.set_rules([sale_rule(delay=3.0), {"match": {"action": "reversal"}, "merge_default": True,
                                                    "reply": {}}])
        conn = self.service.connect()
        request = dict(USER, **self.sim.device(), v_action="txnrequest", action="sale", amount="12.34")
        conn.send(request, "kv")
        self.assertTrue(wait_for(lambda: self.requests_for("sale"), timeout=60))
        conn.close()
        # Reverse what cannot complete: the approval that comes is taken back, nobody is answered.
        self.assertTrue(wait_for(lambda: self.requests_for("reversal"), timeout=60), self.fake.asked())
        reversal = self.requests_for("reversal")[0]
        self.assertEqual(reversal.get("reversal_reason"), "DELIVERYFAILURE")
        self.assertTrue(reversal.get("ttid"))


class PosGoesAwayAndTheServerRefusesTheTakeBack(SaleTest):
    def test_the_approval_left_standing_is_written_for_the_operator(self):
        self.fake.set_rules([sale_rule(delay=3.0),
                             {"match": {"action": ["reversal", "void"]}, "reply": {"code": "DENY", "verbiage": "No"}}])
        conn = self.service.connect()
        conn.send(dict(USER, **self.sim.device(), v_action="txnrequest", action="sale", amount="12.34"), "kv")
        self.assertTrue(wait_for(lambda: self.requests_for("sale"), timeout=60))
        conn.close()
        self.assertTrue(wait_for(lambda: self.requests_for("void"), timeout=60), self.fake.asked())

        stopping = Stopping(self.service)
        self.assertEqual(stopping.exit_code(), 0, stopping.errors())
        ttid = self.requests_for("reversal")[0]["ttid"]
        self.assertEqual(self.requests_for("void")[0]["ttid"], ttid)
        why = "reversal reason DELIVERYFAILURE; reversal not approved, void not approved: void it by hand"
        self.assertIn(undone_line(self.requests_for("sale")[0], MASKED, ttid, why), stopping.errors())


class ClerkCancelsAndTheServerRefusesTheTakeBack(SaleTest):
    def test_a_canceled_sale_whose_approval_stands_is_no_clean_cancel(self):
        self.fake.set_rules([sale_rule(delay=3.0),
                             {"match": {"action": ["reversal", "void"]}, "reply": {"code": "DENY", "verbiage": "No"}}])
        conn = self.connect()
        sent = conn.send(dict(USER, **self.sim.device(), v_action="txnrequest", action="sale", amount="12.34",
                              v_id="c2"), "kv")
        self.assertTrue(wait_for(lambda: self.requests_for("sale"), timeout=60))
        cancel = self.connect().request(dict(USER, v_action="cancel", v_id="c2"), timeout=30)
        self.assertEqual(cancel.get("v_errorcode"), "SUCCESS", cancel.fields)
        reply = conn.read_reply(sent, timeout=TERMINAL_WAIT)
        ttid = self.requests_for("reversal")[0]["ttid"]
        self.assertEqual(self.requests_for("void")[0]["ttid"], ttid)
        # Charged: never CANCEL (nor DENY), which a POS reads as a clean cancel.
        self.assertEqual((reply.get("v_errorcode"), reply.get("code"), reply.get("verbiage"), reply.get("ttid")),
                         ("CANCELED", "timeout", NOT_TAKEN_BACK, ttid), reply.fields)
        self.assertNotIn("v_flowflags", reply.fields)
        self.assertNoCardData(reply)
        stopping = Stopping(self.service)
        self.assertEqual(stopping.exit_code(), 0, stopping.errors())
        why = "reversal reason CLERKCANCEL; reversal not approved, void not approved: void it by hand"
        self.assertIn(undone_line(self.requests_for("sale")[0], MASKED, ttid, why), stopping.errors())


class ServerDropsTheSale(SaleTest):
    def test_a_sale_whose_connection_ends_after_it_was_sent_has_an_unknown_outcome(self):
        self.fake.set_rules([{"match": {"action": "sale"}, "drop": True}])
        reply = self.sale()
        # Never a decline: the server may hold it.
        self.assertEqual((reply.get("v_errorcode"), reply.get("code"), reply.get("verbiage")),
                         ("TREVALA_ERROR", "timeout", OUTCOME_UNKNOWN), reply.fields)
        self.assertNotIn("ttid", reply.fields)
        self.assertEqual(len(self.requests_for("sale")), 1)  # not sent again

        stopping = Stopping(self.service)
        self.assertEqual(stopping.exit_code(), 0, stopping.errors())
        port = self.fake.port
        why = f"the connection ended after it was sent (Connection to 127.0.0.1:{port} closed by the server); {NO_TTID}"
        self.assertIn(undone_line(self.requests_for("sale")[0], MASKED, "(none)", why), stopping.errors())


class ServerSilent(SaleTest):
    def test_server_silent_on_the_sale_is_a_timeout_never_success(self):
        self.fake.set_rules([{"match": {"action": "sale"}, "no_answer": True}])
        reply = self.sale(timeout="1")
        self.assertEqual(reply.get("v_errorcode"), "TREVALA_ERROR", reply.fields)
        self.assertEqual(reply.get("code"), "timeout")
        self.assertNotIn("ttid", reply.fields)
        # Nothing to reverse: no ttid came.
        time.sleep(1)
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])

        # Its answer may still come until the client library's deadline, so a stop waits for it;
        # a second stop ends the wait, and the payment is left to the operator by what identifies it.
        stopping = Stopping(self.service)
        self.assertTrue(stopping.says(TAKEBACK_PENDING), stopping.errors())
        stopping.again()
        self.assertEqual(stopping.exit_code(), 0, stopping.errors())
        sale = self.requests_for("sale")[0]
        self.assertIn(f"ERROR : Payment not taken back: action sale, v_groupid {sale['v_groupid']}, amount 12.34, "
                      f"account {MASKED}, ttid (none): the service stopped before its answer came; if it was "
                      "approved, void it by hand\n", stopping.errors())
        self.assertNotIn(PAN[6:12], stopping.errors().replace(MASKED, ""))


class ServerLate(SaleTest):
    def test_approval_after_the_timeout_is_reversed_before_the_service_exits(self):
        # The local timer of a sale with "timeout" 1 runs 46 s; the approval comes at 56 s, within
        # the client library's deadline (91 s).
        self.fake.set_rules([sale_rule(delay=56.0),
                             {"match": {"action": "reversal"}, "merge_default": True, "reply": {}}])
        reply = self.sale(timeout="1")
        self.assertEqual((reply.get("v_errorcode"), reply.get("verbiage")), ("TREVALA_ERROR", "Transaction timeout"),
                         reply.fields)

        # Stopped right after that reply, the service waits for the approval, and refuses new work meanwhile.
        stopping = Stopping(self.service)
        self.assertTrue(stopping.says(TAKEBACK_PENDING), stopping.errors())
        refused = self.sale(wait=30)
        self.assertEqual((refused.get("v_errorcode"), refused.get("verbiage")),
                         ("INVALID_USE", "Vantrel is shutting down"), refused.fields)
        self.assertEqual(stopping.exit_code(), 0, stopping.errors())
        self.assertNotIn("ERROR", stopping.errors())
        # The payment server had the reversal of the ttid it approved (it approves reversals of its
        # own ttids only), and answered it, before the service ended.
        reversals = self.requests_for("reversal")
        self.assertEqual(len(reversals), 1, self.fake.asked())
        self.assertEqual(reversals[0].get("reversal_reason"), "TIMEOUT")
        self.assertTrue(reversals[0].get("ttid"))
        self.assertEqual(self.requests_for("void"), [])


class KeyedSale(SaleTest):
    sim_options = ("--keyed",)

    def test_keyed_on_the_terminal(self):
        self.fake.set_rules([sale_rule()])
        reply = self.sale(v_flags="key")
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        self.assertNoCardData(reply)
        self.assertEqual(len(self.requests_for("sale")), 1)


class TipAndCashbackSale(SaleTest):
    sim_options = ("--swipe", "--select", "a", "--pin", "1234")
    vantrel_extra = "tippercent = 15|20|other\ncashbackamount = 20|40|other\n"

    def test_tip_then_a_debit_card_with_pin_and_cashback(self):
        self.fake.set_rules([sale_rule()])
        conn = self.connect()
        reply = self.sale(conn, amount="20.00")
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        sale = self.requests_for("sale")[0]
        # The tip chosen on the terminal (the first preset, 15 %) reaches the server.
        self.assertEqual(sale.get("examount"), "3.00")
        self.assertEqual(sale.get("amount"), "23.00")
        self.assertEqual(reply.get("v_tip"), "3.00")
        self.assertNotIn("cashbackamount", sale)

        # The next card is a debit card for the server, which the merchant takes.
        self.fake.set_rules([
            sale_rule(),
            {"match": {"action": "cardtype"}, "merge_default": True, "reply": {"cardtype": "otherdebit"}},
            {"match": {"action": "admin", "merchinfo": "cardparams"},
             "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
                      ["visa", "123456789", "FDMS", "r", "CONTACT|CONTACTLESS"],
                      ["otherdebit", "123456780", "FDMS", "r", ""]]},
        ])
        reply = retry_in_use(lambda: self.sale(conn, amount="20.00", username="u1:clerk2"))
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        sale = self.requests_for("sale")[-1]
        self.assertEqual(sale.get("cashbackamount"), "20.00")
        self.assertEqual(sale.get("amount"), "43.00")
        self.assertTrue(sale.get("pin") or sale.get("e_pin") or sale.get("pinblock"), sale)
        self.assertEqual(reply.get("v_cashback"), "20.00")


if __name__ == "__main__":
    unittest.main()

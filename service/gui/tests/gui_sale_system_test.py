#!/usr/bin/env python3
"""Whole sales through the real Vantrel with its window on a virtual X display, the fake payment
server and, for the terminal's sale, the RBA terminal simulator (tools/rba_sim), driven by the POS
client as the POS would and by xdotool as the clerk and a keyboard-wedge card reader would.

The window's page is known by its title ("Status..", "Swipe Card...", "Enter Card
Information..."); what the sale has reached is the service's status answer, which carries the
same state text the window's status line shows. Screenshots of each page go to SCREENSHOT_DIR.
Nothing waits on a fixed sleep: every step polls the window list, the service or the fake server.

Environment: VANTREL_HEADLESS (here the program Vantrel), POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM,
SCREENSHOT_DIR, ASAN_X11_SUPP (the suppression file of the X keyboard library).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../tools/qt_test"))
from xvfb_display import Display  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "../../flows/tests"))
from flow_system_fixture import TERMINAL_WAIT, FlowSystemTest, RbaSimulator, retry_in_use  # noqa: E402
from dispatch_system_test import USER, wait_for  # noqa: E402

SCREENSHOTS = os.environ.get("SCREENSHOT_DIR", tempfile.gettempdir())
PAN = "4111111111111111"
MASKED = "XXXXXXXXXXXX1111"
EXPIRY = "1229"
# What a keyboard-wedge reader types for a magnetic stripe: tracks 1 and 2, then Return.
TRACKS = f"%B{PAN}^DOE/JOHN^2912101000000000000000?;{PAN}=29121010000000000000?"
# What a real payment server adds to an approval: the masked account and receipt lines.
RECEIPT = {"account": MASKED, "rcpt_entry": "${v_entrymode}", "rcpt_line1": "THANK YOU"}

STATUS_PAGE = "Status.."
SWIPE_PAGE = "Swipe Card..."
KEYED_PAGE = "Enter Card Information..."
# The window is 400x300 without a window manager; the button box's right-most button (Cancel on
# every page) sits this far from the window's bottom-right corner.
CANCEL_FROM_CORNER = (48, 22)


def sale_rule(**extra):
    rule = {"match": {"action": "sale"}, "reply": dict(RECEIPT), "merge_default": True}
    rule.update(extra)
    return rule


class Clerk:
    """The person and the card reader at the window: xdotool and screenshots on the display."""

    def __init__(self, display, shots_prefix):
        self.env = dict(os.environ, DISPLAY=display.name)
        self.prefix = shots_prefix

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=60).stdout.strip()

    def visible(self):
        """The titles of the visible top-level windows."""
        ids = self.xdo("search", "--onlyvisible", "--name", ".").split()
        return [self.xdo("getwindowname", w) for w in ids]

    def await_page(self, title, timeout=90):
        """The window id once the window shows the page with this title."""
        found = []

        def showing():
            for w in self.xdo("search", "--onlyvisible", "--name", ".").split():
                if self.xdo("getwindowname", w) == title:
                    found.append(w)
                    return True
            return False

        if not wait_for(showing, timeout=timeout, step=0.2):
            raise AssertionError(f"no window shows {title!r}; visible: {self.visible()}")
        return found[0]

    def has_focus(self, window):
        """Waits for the window to hold the keyboard focus, which it takes by itself: nothing here
        moves the focus, so the keys go where a real keyboard's would."""
        if not wait_for(lambda: self.xdo("getwindowfocus") == window, timeout=30, step=0.1):
            raise AssertionError(f"the focus is on {self.xdo('getwindowfocus')}, not on the window {window}")

    def type(self, window, text):
        self.has_focus(window)
        self.xdo("type", "--delay", "40", text)

    def key(self, window, key):
        self.has_focus(window)
        self.xdo("key", key)

    def cancel(self, window):
        geometry = dict(line.split("=") for line in self.xdo("getwindowgeometry", "--shell", window).split())
        x = int(geometry["WIDTH"]) - CANCEL_FROM_CORNER[0]
        y = int(geometry["HEIGHT"]) - CANCEL_FROM_CORNER[1]
        self.xdo("mousemove", "--window", window, str(x), str(y), "click", "1")

    def shot(self, name):
        subprocess.run(["import", "-window", "root", os.path.join(SCREENSHOTS, f"{self.prefix}_{name}.png")],
                       env=self.env, check=True, timeout=60)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("import"),
                     "needs Xvfb, xdotool and ImageMagick")
class WindowSale(FlowSystemTest):
    """Vantrel on its own display with the fake payment server; a simulator when a test asks."""

    def setUp(self):
        display = Display()
        self.addCleanup(display.stop)
        saved = {k: os.environ.get(k) for k in ("DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                                                 "ASAN_OPTIONS")}
        self.addCleanup(self.restore_env, saved)
        # No session bus: Qt's platform theme would try to start one on the virtual display.
        os.environ.update(DISPLAY=display.name, QT_QPA_PLATFORM="xcb",
                          DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        supp = os.environ.get("ASAN_X11_SUPP")
        if supp:
            os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
                                          + ":suppressions=" + supp)
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.clerk = Clerk(display, type(self).__name__)
        self.start_service(rules=[sale_rule()])

    @staticmethod
    def restore_env(saved):
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value

    def start_sim(self, *options):
        self.sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--serial", "80012345", "--pan", PAN,
                                *options)
        self.addCleanup(self.sim.stop)

    def begin_sale(self, v_id, **fields):
        """Sends a sale and returns its connection; the reply is read with finish()."""
        conn = self.connect()
        conn.send(dict(USER, v_action="txnrequest", action="sale", amount="12.34", v_id=v_id, **fields))
        return conn

    def begin_window_sale(self, case, v_id, flags=""):
        """A sale read in the window: without a terminal ("no_terminal"), or ("guionly") with one
        that the POS sets aside with the guionly flag."""
        if case == "guionly":
            self.start_sim("--swipe")
            return self.begin_sale(v_id, **self.sim.device(), v_flags="|".join(f for f in ("guionly", flags) if f))
        return self.begin_sale(v_id, **({"v_flags": flags} if flags else {}))

    def await_page(self, conn, title):
        """The window once it shows the page; when it does not, the sale's reply says why."""
        try:
            return self.clerk.await_page(title)
        except AssertionError as e:
            try:
                e.args += (conn.read_reply(timeout=1).fields,)
            except TimeoutError:
                pass
            raise

    def finish(self, conn, timeout=TERMINAL_WAIT):
        reply = conn.read_reply(timeout=timeout)
        # The window goes once the sale has ended.
        self.assertTrue(wait_for(lambda: self.clerk.visible() == [], timeout=30), self.clerk.visible())
        return reply

    def status(self, v_id):
        return self.connect().request(dict(USER, v_action="status", v_id=v_id), timeout=30)

    def sales(self, since=0):
        return [r for r in self.fake.requests()[since:] if r.get("action") == "sale"]

    def assertApprovedWithReceipt(self, reply, since=0):
        """An approval with the payment server's receipt keys, after exactly one sale asked since
        request number `since`."""
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertEqual(reply.get("account"), MASKED)
        self.assertEqual(reply.get("rcpt_line1"), "THANK YOU")
        self.assertTrue(reply.get("ttid"), reply.fields)
        sales = self.sales(since)
        self.assertEqual(len(sales), 1, self.fake.asked(since))
        self.assertEqual(sales[0].get("amount"), "12.34")

    def assertNoCardDataKept(self, reply):
        """The PAN appears neither in the reply nor in any file the service wrote."""
        for key, value in reply.fields.items():
            self.assertNotIn(PAN, value, key)
        for root, _, files in os.walk(self.service.home):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(PAN.encode(), f.read(), os.path.join(root, name))


class KeyedEntry(WindowSale):
    def test_card_keyed_in_the_window_is_approved(self):
        # Without a terminal; then with one that the POS sets aside with guionly.
        for case in ("no_terminal", "guionly"):
            with self.subTest(case):
                since = len(self.fake.requests())
                conn = self.begin_window_sale(case, "k-2" if case == "guionly" else "k-1", "key")
                window = self.await_page(conn, KEYED_PAGE)
                # Taken before the clerk types: the field shows the card number as typed.
                self.clerk.shot(case)
                self.clerk.type(window, PAN)
                self.clerk.key(window, "Tab")
                self.clerk.type(window, EXPIRY)
                self.clerk.key(window, "Return")
                reply = self.finish(conn)
                self.assertApprovedWithReceipt(reply, since)
                self.assertEqual(self.sales(since)[0].get("expdate"), EXPIRY)
                self.assertNoCardDataKept(reply)
                if case == "guionly":
                    # The terminal was never asked for a card.
                    self.assertFalse([p for p in self.sim.received() if p.startswith("23.")], self.sim.received())

    def test_zip_and_card_code_after_an_empty_page_was_refused(self):
        conn = self.begin_sale("k-3", v_flags="key|avs|cvv")
        window = self.await_page(conn, KEYED_PAGE)
        # OK on the empty page: the window's error box, which Return closes; the page stays.
        self.clerk.key(window, "Return")
        box = self.clerk.await_page("ERROR")
        self.clerk.shot("empty_refused")
        self.clerk.key(box, "Return")
        self.assertTrue(wait_for(lambda: "ERROR" not in self.clerk.visible(), timeout=30), self.clerk.visible())
        # Card number, expiry, card code and zip, in the page's tab order.
        for n, text in enumerate((PAN, EXPIRY, "123", "30301")):
            if n:
                self.clerk.key(window, "Tab")
            self.clerk.type(window, text)
        self.clerk.key(window, "Return")
        reply = self.finish(conn)
        self.assertApprovedWithReceipt(reply)
        sale = self.sales()[0]
        self.assertEqual((sale.get("expdate"), sale.get("zip")), (EXPIRY, "30301"), sale)
        self.assertIn("cv", sale)
        self.assertNoCardDataKept(reply)


class DialogSwipe(WindowSale):
    def test_track_text_typed_into_the_window_is_approved(self):
        # Without a terminal; then with one that the POS sets aside with guionly.
        for case in ("no_terminal", "guionly"):
            with self.subTest(case):
                since = len(self.fake.requests())
                conn = self.begin_window_sale(case, "s-2" if case == "guionly" else "s-1")
                window = self.await_page(conn, SWIPE_PAGE)
                self.clerk.shot(case)
                self.clerk.type(window, TRACKS)
                self.clerk.key(window, "Return")
                reply = self.finish(conn)
                self.assertApprovedWithReceipt(reply, since)
                self.assertNoCardDataKept(reply)
                if case == "guionly":
                    self.assertFalse([p for p in self.sim.received() if p.startswith("23.")], self.sim.received())


class ClerkCancels(WindowSale):
    def test_cancel_in_the_window_ends_the_sale_unapproved(self):
        cases = [
            # (what the sale waits for, the request's extra fields, the page the clerk cancels on)
            ("a swipe", {}, SWIPE_PAGE),
            ("keyed entry", {"v_flags": "key"}, KEYED_PAGE),
            ("the terminal's card", "terminal", STATUS_PAGE),
        ]
        for n, (case, extra, page) in enumerate(cases):
            with self.subTest(case):
                if extra == "terminal":
                    # The card is presented an hour after the prompt: never, for the test.
                    self.start_sim("--swipe", "--card-delay", "3600000")
                    extra = self.sim.device()
                v_id = f"c-{n}"
                conn = self.begin_sale(v_id, **extra)
                window = self.await_page(conn, page)
                if page == STATUS_PAGE:
                    # Cancel once the terminal shows its card prompt.
                    self.assertTrue(wait_for(lambda: any(p.startswith("23.") for p in self.sim.received()),
                                             timeout=60), self.sim.received())
                self.clerk.shot("cancel_on_" + page.strip(".").lower().replace(" ", "_"))
                self.clerk.cancel(window)
                reply = self.finish(conn)
                self.assertEqual(reply.get("v_errorcode"), "CANCELED", reply.fields)
                self.assertEqual(reply.get("code"), "CANCEL")
                self.assertEqual(self.sales(), [])
                self.assertEqual(self.status(v_id).get("v_errorcode"), "UID_NOT_FOUND")

    def test_pos_cancel_takes_the_window_away(self):
        conn = self.begin_sale("c-pos")
        self.await_page(conn, SWIPE_PAGE)
        cancel = self.connect().request(dict(USER, v_action="cancel", v_id="c-pos"), timeout=30)
        self.assertEqual(cancel.get("v_errorcode"), "SUCCESS", cancel.fields)
        reply = self.finish(conn)
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("CANCELED", "CANCEL"), reply.fields)
        # The window serves the next sale.
        conn = self.begin_sale("c-next")
        window = self.await_page(conn, SWIPE_PAGE)
        self.clerk.type(window, TRACKS)
        self.clerk.key(window, "Return")
        self.assertApprovedWithReceipt(self.finish(conn))


class TerminalSale(WindowSale):
    def test_window_shows_the_progress_of_a_terminal_sale(self):
        # The payment server holds its approval, so the window's progress can be seen mid-sale.
        self.fake.set_rules([sale_rule(delay=3.0)])
        self.start_sim("--swipe")
        conn = self.begin_sale("t-1", **self.sim.device())
        self.await_page(conn, STATUS_PAGE)
        self.assertTrue(wait_for(lambda: self.sales(), timeout=90), self.fake.asked())
        # The status line the window shows is the sale's state: waiting on the payment server.
        status = self.status("t-1")
        self.assertEqual({k: status.get(k) for k in ("v_errorcode", "v_status", "verbiage")},
                         {"v_errorcode": "SUCCESS", "v_status": "TREVALA",
                          "verbiage": "Waiting for response from Trevala"}, status.fields)
        self.clerk.shot("progress")
        reply = self.finish(conn)
        self.assertApprovedWithReceipt(reply)
        self.assertEqual(reply.get("cardtype"), "VISA")
        self.assertNoCardDataKept(reply)


if __name__ == "__main__":
    unittest.main()

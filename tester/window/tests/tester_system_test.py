#!/usr/bin/env python3
"""The real VantrelTester on a virtual X display, driven with the keyboard as a person would,
against the real VantrelHeadless and the fake payment server.

The keys follow the form's tab chain: on the input page the chain starts at the payment-server
user name, and the buttons after "Send!" in the chain (the test-plan buttons) are reached
backwards from it. Every effect is awaited in the files the tester writes (its log sets and
result files) and in the fake server's request log. Screenshots of the pages go to
SCREENSHOT_DIR.

Environment: VANTREL_TESTER, VANTREL_HEADLESS, FAKE_TREVALA, POS_CLIENT_DIR, SCREENSHOT_DIR,
ASAN_X11_SUPP (the suppression file of the X keyboard library).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../tools/qt_test"))
from xvfb_display import Display  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "../../../service/core/tests"))
import dispatch_system_test  # noqa: E402
from dispatch_system_test import FakeServer, Service, wait_for  # noqa: E402
import program_output  # noqa: E402

TESTER = os.environ.get("VANTREL_TESTER", "")
SCREENSHOTS = os.environ.get("SCREENSHOT_DIR", tempfile.gettempdir())
KEY_PAUSE = 0.3  # lets the window take each key before the next, on a loaded machine

# Places in the window (1280x1024 display, no window manager, the window at 0,0, as wide as its
# fields want: 1031 pixels) where the keyboard's focus is not fixed: a click on the user name
# anchors the tab chain, the buttons that change the page are clicked.
USERNAME = (172, 94)
SEND = (962, 403)
RESTART = (972, 607)
VOID = (679, 238)
SELECT_ALL = (833, 258)
PASS = (872, 75)
FAIL = (960, 75)
NEXT = (972, 607)


class Tester:
    """One VantrelTester with its own HOME, on the display."""

    def __init__(self, display, home, args):
        self.env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "cfg"),
                        QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        supp = os.environ.get("ASAN_X11_SUPP")
        if supp:
            self.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:suppressions=" + supp
        self.proc = subprocess.Popen([TESTER] + args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.window = window = self.xdo("search", "--sync", "--onlyvisible", "--name", "^Vantrel Tester$").split()[0]
        self.xdo("windowfocus", "--sync", window)
        if not wait_for(lambda: self.xdo("getwindowfocus") == window):
            raise AssertionError("the tester's window did not take the focus")
        time.sleep(2)  # the window's first events (the start-up discovery) before any key

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60).stdout.strip()

    def click(self, x, y):
        self.xdo("mousemove", "--window", self.window, str(x), str(y), "click", "1")
        time.sleep(KEY_PAUSE)

    def answer_box(self, title, key):
        box = self.xdo("search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]
        self.xdo("windowfocus", "--sync", box)
        self.keys(key)
        self.xdo("windowfocus", "--sync", self.window)

    def keys(self, *keys):
        for key in keys:
            self.xdo("key", key)
            time.sleep(KEY_PAUSE)

    def type(self, text):
        self.xdo("type", "--delay", "60", text)
        time.sleep(KEY_PAUSE)

    def shot(self, name):
        time.sleep(0.5)  # the last repaint
        subprocess.run(["import", "-window", "root", os.path.join(SCREENSHOTS, f"tester_{name}.png")], env=self.env,
                       check=True, timeout=60)

    def quit(self):
        """File > Quit through the menu's mnemonics; the exit code and the error output."""
        self.keys("alt+f", "q")
        _, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, err.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def read(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@unittest.skipUnless(TESTER and shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("import"),
                     "needs VANTREL_TESTER, Xvfb, xdotool and ImageMagick")
class TesterOnDisplay(program_output.ReportingTestCase):

    def setUp(self):
        dispatch_system_test.PROGRAM = os.environ.get("VANTREL_HEADLESS", dispatch_system_test.PROGRAM)
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        # Given its INI text, the service writes it again with a new port when another program took
        # the one chosen first.
        self.service = Service(Service.ini_for(self.fake))
        self.addCleanup(self.service.cleanup)
        self.service.start()
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.home = tempfile.mkdtemp(prefix="vt-tester-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.logs = os.path.join(self.home, "logs")
        os.makedirs(self.logs)

    def start(self, *extra):
        tester = Tester(self.display, self.home, ["--location", f"127.0.0.1:{self.service.port}", "--logdir", self.logs,
                                                  "--connectivity", "None", *extra])
        self.addCleanup(tester.stop)
        return tester

    def log(self, name):
        return read(os.path.join(self.logs, name))

    def await_log(self, name, text):
        self.assertTrue(wait_for(lambda: text in self.log(name), timeout=90), f"{name}: {self.log(name)!r}")

    def send_action(self, tester, action):
        """The action typed into the action list (eight stops on from the user name), then Send."""
        tester.click(*USERNAME)
        tester.keys(*["Tab"] * 8)
        tester.type(action)
        tester.click(*SEND)

    def test_form_and_plan(self):
        # The passthrough is held at the payment server, so the progress page shows the service's status.
        self.fake.set_rules([{"match": {"action": "void"}, "reply": {"code": "AUTH", "ttid": "5"}, "delay": 2}])
        tester = self.start()
        tester.click(*USERNAME)
        tester.keys(*["Tab"] * 8)
        tester.type("ping")
        tester.shot("input")
        tester.click(*SEND)
        self.await_log("1_rsp.txt", "PONG")
        self.assertIn("ping", self.log("1_req.txt"))
        self.assertIn("****", self.log("1_req.txt"))
        tester.shot("result")
        tester.click(*RESTART)
        self.send_action(tester, "version")
        self.await_log("2_req.txt", "version")
        self.await_log("2_rsp.txt", "v_errorcode")
        tester.click(*RESTART)
        tester.click(*VOID)
        tester.click(*SEND)
        self.assertTrue(wait_for(lambda: "void" in [r.get("action") for r in self.fake.requests()], timeout=60),
                        f"{sorted(os.listdir(self.logs))}")
        tester.shot("progress")
        self.await_log("3_rsp.txt", "v_errorcode")
        self.assertIn("passthrough", self.log("3_req.txt"))
        self.assertIn("void", self.log("3_req.txt"))
        code, err = tester.quit()
        self.assertEqual(code, 0, err[-3000:])

        # A plan: ping, version, a passthrough and a sale.
        plan = os.path.join(self.home, "plan.csv")
        with open(plan, "w") as f:
            f.write("name,v_action,action,amount,outcome\nPing,ping,,,PONG\nVersion,version,,,\n"
                    "Void,passthrough,void,,\nSale,txnrequest,sale,1.00,DECLINED\n")
        since = len(self.fake.requests())
        tester = self.start("--testplan", plan)
        # Every test selected; the flags field (four stops on from the user name) emptied, as no
        # terminal is attached; then Send.
        tester.click(*SELECT_ALL)
        tester.click(*USERNAME)
        tester.keys(*["Tab"] * 4, "ctrl+a", "BackSpace")
        tester.shot("testplan")
        tester.click(*SEND)
        verdicts = {"Ping": PASS, "Version": FAIL, "Void": PASS, "Sale": None}
        for name, verdict in verdicts.items():
            self.await_log(f"{name}_rsp.txt", "=")
            if name == "Ping":
                tester.shot("testplan_result")
            if verdict:
                tester.click(*verdict)
            tester.click(*NEXT)
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.logs, f"{name}.json")), timeout=60), name)
        # "All test plans run": its box goes with Return.
        tester.answer_box("Done", "Return")
        results = {n: json.loads(self.log(f"{n}.json")) for n in verdicts}
        self.assertEqual({n: r["status"] for n, r in results.items()},
                         {"Ping": "Pass", "Version": "Fail", "Void": "Pass", "Sale": "Unknown"})
        for suffix in ("_req", "_rsp"):
            self.assertTrue(all(os.path.exists(os.path.join(self.logs, f"{n}{suffix}.txt")) for n in verdicts), suffix)
        self.assertRegex(self.log("Version_req.txt"), r"v_action *= version")
        # No terminal and no sale flow: the service refuses the sale, and never as SUCCESS.
        self.assertIn("sale", self.log("Sale_req.txt"))
        self.assertNotIn("SUCCESS", self.log("Sale_rsp.txt"))
        self.assertNotIn("APPROVED", self.log("Sale_rct.txt"))
        asked = [r.get("action") for r in self.fake.requests()[since:]]
        self.assertIn("void", asked)
        self.assertNotIn("sale", asked)
        code, err = tester.quit()
        self.assertEqual(code, 0, err[-3000:])

    def test_numbered_plan_tests_keep_the_sent_sets(self):
        """Sets 1 and 2 sent from the form, then a plan whose tests are named 1 and 2: the plan's
        sets take names of their own and the sent sets stay as they were."""
        tester = self.start()
        self.send_action(tester, "ping")
        self.await_log("1_rsp.txt", "PONG")
        tester.click(*RESTART)
        self.send_action(tester, "ping")
        self.await_log("2_rsp.txt", "PONG")
        sent = {name: self.log(name) for name in ("1_req.txt", "1_rsp.txt", "2_req.txt", "2_rsp.txt")}
        code, err = tester.quit()
        self.assertEqual(code, 0, err[-3000:])

        plan = os.path.join(self.home, "numbered.csv")
        with open(plan, "w") as f:
            f.write("name,v_action,action,amount,outcome\n1,version,,,\n2,version,,,\n")
        tester = self.start("--testplan", plan)
        tester.click(*SELECT_ALL)
        tester.click(*USERNAME)
        tester.keys(*["Tab"] * 4, "ctrl+a", "BackSpace")
        tester.click(*SEND)
        for name in ("1", "2"):
            self.await_log(f"{name} (1)_rsp.txt", "v_errorcode")
            tester.click(*NEXT)
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.logs, f"{name}.json")), timeout=60), name)
        tester.answer_box("Done", "Return")
        for name in ("1", "2"):
            self.assertRegex(self.log(f"{name} (1)_req.txt"), r"v_action *= version")
        self.assertEqual({name: self.log(name) for name in sent}, sent)
        self.assertEqual(sorted(n for n in os.listdir(self.logs) if n.startswith(".")), [])
        code, err = tester.quit()
        self.assertEqual(code, 0, err[-3000:])


if __name__ == "__main__":
    unittest.main()

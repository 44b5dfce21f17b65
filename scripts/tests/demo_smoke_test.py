"""The demo of scripts/run.sh as a newcomer uses it: run.sh on the test build's programs, then
every request it prints, word for word and from another folder, its tester line (whose
payment-server log account works as printed), the tester's Quick Sale Start and Finish and its
settlement as the tester sends them, and the example replies of docs/pos-integration.md against
the demo's; a second demo on the same build is refused while this one runs; Ctrl-C stops it all.
Then how run.sh starts: on another port when 8123 is taken on either loopback address, and with a
failing exit status when the service does not start.

Environment: BUILD_DIR, the build whose bin/ holds the programs (run.sh --built).
"""

import csv
import fcntl
import io
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "tools/pos_client"))
import pos_client  # noqa: E402
BUILD_DIR = os.environ.get("BUILD_DIR", "")
# Test runs of other build folders may hold the default POS port (8123) under this lock; run.sh
# takes 8123 when it is free.
DEFAULT_PORT_LOCK = "/tmp/vantrel-test-default-pos-port.lock"
LAST_LINE = "Ctrl-C stops them all."
# The receipt's entry mode the demo's payment server answers, by how the card was read.
SWIPED, CHIP, KEYED = "S", "C", "K"


def fields_of(text):
    """The key=value lines pos_client.py printed."""
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def doc_reply(name):
    """The key=value lines of the reply docs/pos-integration.md shows after "<!-- demo reply: NAME -->"."""
    with open(os.path.join(ROOT, "docs/pos-integration.md")) as f:
        lines = f.read().split(f"<!-- demo reply: {name} -->", 1)[1].splitlines()[1:]
    shown = []
    for line in lines:
        if not line.strip() or "=" not in line:
            break
        shown.append(line.strip())
    return fields_of("\n".join(shown))


def start_demo(built):
    """run.sh --built `built`, and the lines it prints until its last one once the demo runs, or
    until it ends (300 s at most)."""
    run_sh = subprocess.Popen([os.path.join(ROOT, "scripts/run.sh"), "--built", built], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = []
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        line = run_sh.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.strip() == LAST_LINE:
            break
    return run_sh, lines


def stop_demo(run_sh):
    """Ctrl-C to a run.sh that still runs: its exit status (None when it did not end within 90 s,
    and is then killed) and what it printed since."""
    try:
        if run_sh.poll() is None:
            # Ctrl-C in a terminal: SIGINT to the whole foreground process group.
            os.killpg(run_sh.pid, signal.SIGINT)
        try:
            status = run_sh.wait(timeout=90)
        except subprocess.TimeoutExpired:
            status = None
        return status, run_sh.stdout.read()
    finally:
        if run_sh.poll() is None:
            os.killpg(run_sh.pid, signal.SIGKILL)
            run_sh.wait()
        run_sh.stdout.close()


class Demo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = open(DEFAULT_PORT_LOCK, "a")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        cls.run_sh, cls.printed = start_demo(BUILD_DIR)
        cls.text = "\n".join(cls.printed)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stopped, cls.stop_output = stop_demo(cls.run_sh)
        finally:
            cls.lock.close()
        # Ctrl-C stops them all cleanly: run.sh ends 0 and nothing listens any more.
        if cls.stopped != 0:
            raise AssertionError(f"run.sh did not stop cleanly on Ctrl-C: {cls.stopped}\n{cls.stop_output}")
        for port in (cls.service_port(), *cls.terminal_ports().values()):
            with socket.socket() as s:
                s.settimeout(5)
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    raise AssertionError(f"port {port} still listens after Ctrl-C")

    def setUp(self):
        self.assertIn(LAST_LINE, self.printed, self.text)

    # ---- What run.sh printed -----------------------------------------------------------------

    @classmethod
    def service_port(cls):
        return int(re.search(r"listens on ::1 and 127\.0\.0\.1, port (\d+) \(TLS", cls.text).group(1))

    @classmethod
    def terminal_ports(cls):
        """The RBA terminals' ports by what their customer does."""
        return {m.group(1).strip(): int(m.group(2))
                for m in re.finditer(r"^  the customer ([^:]*):\s+v_device=IP:127\.0\.0\.1:(\d+) ", cls.text, re.M)}

    def hints(self):
        """(comment, [command lines]) of the "Try" block, in order; a comment may span lines, and
        the commands before the first comment come with an empty one. Commands begin "$P "; the
        line that defines P comes first."""
        start = next(i for i, line in enumerate(self.printed) if line.startswith("Try, in another terminal"))
        groups, comment = [], None
        for line in self.printed[start + 2:]:
            text = line.strip()
            if not text:
                break
            if text.startswith("#"):
                comment = (comment + " " if comment else "") + text[1:].strip()
                continue
            self.assertTrue(text.startswith("$P "), line)
            if comment is not None or not groups:
                groups.append((comment or "", []))
                comment = None
            groups[-1][1].append(text)
        return groups

    def p_definition(self):
        """The line of the "Try" block that sets P, as printed: pasted, it must set P."""
        start = next(i for i, line in enumerate(self.printed) if line.startswith("Try, in another terminal"))
        line = self.printed[start + 1].strip()
        self.assertTrue(line.startswith('P="'), line)
        return line

    def run_hint(self, command, retry_in_use=True):
        """The fields of the reply to a printed command, run as a person pastes it; a terminal still
        held after the reply before is asked again, as the printed note says."""
        deadline = time.monotonic() + 30
        while True:
            done = subprocess.run(["bash", "-c", f'{self.p_definition()}\n{command}'], cwd="/",
                                  capture_output=True, text=True, timeout=200)
            fields = fields_of(done.stdout)
            self.last_output = done.stdout
            if not (retry_in_use and fields.get("v_errorcode") == "DEVICE_INUSE" and time.monotonic() < deadline):
                return fields
            time.sleep(0.5)

    # ---- The checks ------------------------------------------------------------------------------

    def assertApproved(self, fields, entry):
        self.assertEqual((fields.get("v_errorcode"), fields.get("code")), ("SUCCESS", "AUTH"), fields)
        self.assertEqual(fields.get("rcpt_entry_mode"), entry, fields)
        # A full approval: nothing on the receipt may read "partially approved".
        self.assertNotIn("authamount", fields)
        self.assertNotIn("REVERSED", fields.get("v_flowflags", ""))

    def test_first_sale_is_approved_with_a_receipt_of_its_entry(self):
        reply = fields_of("\n".join(line.strip() for line in self.printed
                                    if re.match(r"^  (v_errorcode|code|rcpt_entry_mode|authamount|v_flowflags)=", line)))
        self.assertApproved(reply, SWIPED)
        # Printed whole, it runs as printed, from any folder.
        start = next(i for i, line in enumerate(self.printed) if line.startswith("A sale of 12.34"))
        command = " ".join(line.strip().rstrip("\\") for line in self.printed[start + 1:start + 4])
        self.assertTrue(command.startswith("python3 /"), command)
        self.assertApproved(self.run_hint(command.replace("amount=12.34", "amount=2.00")), SWIPED)

    def test_every_printed_request_works_as_printed(self):
        checks = {  # a word of the comment -> the check of its commands' replies
            "": self.check_simple,
            "same sale again": lambda cmds: self.assertApproved(self.run_hint(cmds[0]), SWIPED),
            "chip card approved online": lambda cmds: self.assertApproved(self.run_hint(cmds[0]), CHIP),
            "keyed entry": lambda cmds: self.assertApproved(self.run_hint(cmds[0]), KEYED),
            "cancel a sale": self.check_cancel,
            "quick sale": self.check_quick_sale,
            "settle": self.check_settle,
            "EMV configuration": self.check_simple,
            "Augusta": self.check_simple,
        }
        groups = self.hints()
        self.assertEqual(len(groups), len(checks), groups)
        for comment, commands in groups:
            with self.subTest(comment or commands[0]):
                key = next((k for k in checks if k and k in comment), "")
                self.assertTrue(key or not comment, f"no check for the hint: {comment}")
                checks[key](commands)

    def check_simple(self, commands):
        for command in commands:
            fields = self.run_hint(command)
            if "v_action=devicetypes" in command:  # a CSV reply
                self.assertIn("ingenico_rba", self.last_output)
                continue
            self.assertEqual(fields.get("v_errorcode"), "SUCCESS", (command, fields))

    def check_quick_sale(self, commands):
        self.assertEqual([re.search(r"v_action=(\w+)", c).group(1) for c in commands],
                         ["txnstart", "devicepolemsg", "txnfinish"])
        self.assertIn(f"v_device=IP:127.0.0.1:{self.terminal_ports()['swipes at once']} ", commands[0] + " ")
        started = self.run_hint(commands[0])
        pole = self.run_hint(commands[1], retry_in_use=False)
        finished = self.run_hint(commands[2], retry_in_use=False)
        self.assertApproved(finished, SWIPED)
        # The guide shows these three replies.
        for step, reply in (("txnstart", started), ("devicepolemsg", pole), ("txnfinish", finished)):
            with self.subTest(step):
                shown = doc_reply(step)
                self.assertEqual(sorted(reply), sorted(shown))
                for key in ("v_errorcode", "code", "verbiage"):
                    self.assertEqual(reply.get(key), shown.get(key), key)

    def check_settle(self, commands):
        self.assertEqual(len(commands), 2, commands)
        totals, settle = commands
        self.run_hint(totals)
        batches = list(csv.DictReader(io.StringIO(self.last_output)))
        self.assertIn(("1", "clerk", "open"), [(b["batchnum"], b["sub"], b["status"]) for b in batches], self.last_output)
        self.assertIn("batch=1 sub=clerk", settle)
        settled = self.run_hint(settle)
        self.assertEqual((settled.get("v_errorcode"), settled.get("code"), settled.get("verbiage")),
                         ("SUCCESS", "AUTH", "Batch settled"), settled)
        self.run_hint(totals)
        self.assertNotIn("1,clerk,open", self.last_output)

    def check_cancel(self, commands):
        self.assertEqual(len(commands), 2, commands)
        sale, cancel = commands
        self.assertIn("v_id=demo1", sale)
        # The sale's terminal must be the one whose customer takes a minute.
        self.assertIn(f"v_device=IP:127.0.0.1:{self.terminal_ports()['swipes after a minute']} ", sale + " ")
        started = subprocess.Popen(["bash", "-c", f'{self.p_definition()}\n{sale}'], cwd=ROOT,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            # The person in front of the second window sees the terminal waiting for the card.
            status = sale.split(" v_action=")[0] + " v_action=status v_id=demo1 username=demo:clerk password=demo"
            deadline = time.monotonic() + 120
            while not self.run_hint(status, retry_in_use=False).get("v_status", "").startswith("CARD"):
                self.assertLess(time.monotonic(), deadline, "the sale never waited for the card")
                self.assertIsNone(started.poll(), "the sale ended before it waited for the card")
                time.sleep(0.5)
            self.assertEqual(self.run_hint(cancel, retry_in_use=False).get("v_errorcode"), "SUCCESS")
            out, _ = started.communicate(timeout=120)
        finally:
            if started.poll() is None:
                started.kill()
                started.communicate()
        fields = fields_of(out)
        self.assertEqual((fields.get("v_errorcode"), fields.get("code")), ("CANCELED", "CANCEL"), fields)

    def test_tester_line_names_this_service_the_first_terminal_and_the_payment_servers_log(self):
        start = next(i for i, line in enumerate(self.printed) if line.strip().startswith("SSL_CERT_FILE="))
        line = self.printed[start].strip()
        while line.endswith("\\"):
            start += 1
            line = line[:-1] + self.printed[start].strip()
        m = re.fullmatch(r"SSL_CERT_FILE=(\S+) (\S+/VantrelTester) --location 127\.0\.0\.1:(\d+) +"
                         r"--connectivity IP --path 127\.0\.0\.1:(\d+) --type ingenico_rba +"
                         r"--tadmin-username (\S+) --tadmin-password (\S+) --tadmin-location 127\.0\.0\.1:(\d+) "
                         r"--tadmin-loglevel (\S+) +--logdir (\S+)", line)
        self.assertIsNotNone(m, line)
        # The tester keeps its log sets, the payment server's log among them, in the demo's folder.
        self.assertEqual(os.path.realpath(m.group(9)), os.path.realpath(os.path.join(BUILD_DIR, "demo", "tester-logs")))
        self.assertTrue(os.path.isdir(m.group(9)))
        ca, port, terminal = m.group(1), int(m.group(3)), int(m.group(4))
        user, password, tadmin_port = m.group(5), m.group(6), int(m.group(7))
        self.assertEqual(port, self.service_port())
        self.assertEqual(terminal, self.terminal_ports()["swipes at once"])
        self.assertEqual(tadmin_port, int(re.search(r"^Fake payment server on 127\.0\.0\.1:(\d+) ", self.text, re.M).group(1)))
        self.assertRegex(self.text, r"\(SSL_CERT_FILE makes the tester trust the demo payment server, whose log it pulls")

        # The file named verifies the payment server's certificate at the address the tester uses,
        # as the tester's check does with SSL_CERT_FILE: its tadmin account buffers the log, a sale
        # through the service lands in it, and the pull returns it, masked.
        def tadmin(what, secret=password):
            with pos_client.connect("127.0.0.1", tadmin_port, verify=True, cafile=ca, timeout=30) as conn:
                return conn.request({"username": user, "password": secret, "action": "setlogging",
                                     "setlogging": what, "buffer_size": "20971520", "debug": m.group(8)})

        self.assertEqual(tadmin("buffer").get("code"), "AUTH")
        sale = next(cmds[0] for comment, cmds in self.hints() if "same sale again" in comment)
        self.assertEqual(self.run_hint(sale).get("code"), "AUTH")
        self.assertEqual(tadmin("getbuffer", secret=password + "x").get("verbiage"), "Invalid username or password")
        pulled = tadmin("getbuffer")
        self.assertEqual(pulled.get("code"), "AUTH", pulled.fields)
        log = pulled.get("buffer")
        self.assertRegex(log, r" action sale -> kv AUTH: username=demo:clerk password=\*+ .*amount=12\.34")
        for clear in ("4111111111111111", "password=demo", password):
            self.assertNotIn(clear, log)

        # The tester takes the line's options: it checks them before it answers --help.
        env = dict(os.environ, HOME=os.path.join(BUILD_DIR, "demo"), QT_QPA_PLATFORM="offscreen")
        env["XDG_CONFIG_HOME"] = os.path.join(env["HOME"], "tester-config")
        checked = subprocess.run(["bash", "-c", line + " --help"], cwd=ROOT, env=env, capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertTrue(checked.stdout.startswith("Usage: "), checked.stdout)

    # ---- What the tester sends, against the demo -------------------------------------------------

    def common_of_the_tester(self, action):
        """The keys the tester's window adds to every request, as its printed line sets it up:
        credentials, the action and the first terminal."""
        return {"username": "demo:clerk", "password": "demo", "v_action": action,
                "v_device": f"IP:127.0.0.1:{self.terminal_ports()['swipes at once']}", "v_devicetype": "ingenico_rba"}

    def send_as_the_tester(self, fields):
        """A request as the tester sends it; a terminal still held after the reply before is asked
        again."""
        deadline = time.monotonic() + 30
        with pos_client.connect("127.0.0.1", self.service_port(), timeout=150) as conn:
            while True:
                reply = conn.request(fields)
                if reply.get("v_errorcode") != "DEVICE_INUSE" or time.monotonic() > deadline:
                    return reply
                time.sleep(0.5)

    def test_quick_sale_start_then_finish_as_the_tester_sends_them(self):
        # Quick Sale Start: one number for the v_id and the ordernum; no amount.
        start = dict(self.common_of_the_tester("txnstart"), action="sale", v_id="48271", ordernum="48271", laneid="1",
                     nsf="yes")
        started = self.send_as_the_tester(start)
        self.assertEqual((started.get("v_errorcode"), started.get("verbiage")), ("SUCCESS", "Transaction started"),
                         started.fields)
        # Quick Sale Finish: the amount typed in its prompt and the start's v_id; the customer
        # confirms the amount on the terminal.
        finished = self.send_as_the_tester(dict(self.common_of_the_tester("txnfinish"), amount="3.21", v_id="48271"))
        self.assertApproved(finished.fields, SWIPED)
        transcript = os.path.join(BUILD_DIR, "demo", "rba-sim-transcript.txt")
        with open(transcript, encoding="latin-1") as f:
            self.assertRegex(f.read(), r"> 24\.AMTV\.K3Z.*\$3\.21\n< 24\.0Y")

    def test_settlement_as_the_tester_prepares_and_sends_it(self):
        sale = dict(self.common_of_the_tester("txnrequest"), action="sale", amount="4.56", v_id="51234", ordernum="51234",
                    laneid="1", nsf="yes")
        self.assertEqual(self.send_as_the_tester(sale).get("code"), "AUTH")

        def totals():
            """The open batches as the Settle button asks for them: pass-through admin bt."""
            reply = self.send_as_the_tester({"v_action": "passthrough", "v_sharedsecret": "", "action": "admin",
                                         "admin": "bt", "username": "demo:clerk", "password": "demo"})
            self.assertIsNotNone(reply.csv, reply.fields)
            return list(csv.DictReader(io.StringIO(reply.csv)))

        batches = totals()
        self.assertTrue(batches, "no open batch after a sale")
        chosen = batches[0]
        self.assertEqual(chosen["status"], "open")
        self.assertGreaterEqual(int(chosen["totaltransnum"]), 1)
        # Upload Settlement File: action settle with the chosen batch and sub, sent as a pass-through.
        settled = self.send_as_the_tester(dict(self.common_of_the_tester("passthrough"), action="settle",
                                           batch=chosen["batchnum"], sub=chosen["sub"]))
        self.assertEqual((settled.get("v_errorcode"), settled.get("code"), settled.get("verbiage")),
                         ("SUCCESS", "AUTH", "Batch settled"), settled.fields)
        self.assertEqual((settled.get("totaltransnum"), settled.get("totaltransamount")),
                         (chosen["totaltransnum"], chosen["totaltransamount"]))
        self.assertNotIn(chosen["batchnum"], [b["batchnum"] for b in totals()])

    # ---- The guide and the scripts ----------------------------------------------------------------

    def test_the_guides_sale_reply_is_the_demos_first(self):
        with open(os.path.join(BUILD_DIR, "demo", "sale-reply.txt")) as f:
            self.assertEqual(fields_of(f.read()), doc_reply("sale"))

    def test_a_second_demo_on_this_build_is_refused_and_this_ones_files_stay(self):
        second = subprocess.run([os.path.join(ROOT, "scripts/run.sh"), "--built", BUILD_DIR], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("A demo already runs from", second.stderr)
        self.assertTrue(os.path.exists(os.path.join(BUILD_DIR, "demo", "sale-reply.txt")))
        self.assertEqual(self.run_hint("$P v_action=ping").get("verbiage"), "PONG")

    def test_the_printed_requests_read_their_replies_with_no_timeout(self):
        # As the guide tells a POS to read a sale's reply: a slow customer's sale is not given up on.
        start = next(i for i, line in enumerate(self.printed) if line.startswith("A sale of 12.34"))
        for line in (self.printed[start + 1], self.p_definition()):
            self.assertIn(" --no-timeout", line)
            self.assertNotIn("--timeout", line.replace("--no-timeout", ""))

    def test_the_cancel_terminal_is_said_to_wait_a_minute(self):
        # Which way the cancel example is made to work, in what run.sh prints.
        self.assertIn("the customer swipes after a minute", self.text)
        self.assertIn("takes a minute to swipe", self.text)


class DemoStart(unittest.TestCase):
    """How run.sh starts the service: on 8123 only when it is free on both loopback addresses,
    and, when the service does not start, with a failing exit status."""

    def run_demo(self, built):
        """run.sh --built `built` until it prints its last line or ends, then Ctrl-C when it still
        runs: (what it printed, its exit status)."""
        run_sh, lines = start_demo(built)
        status, rest = stop_demo(run_sh)
        self.assertIsNotNone(status, f"run.sh did not end on Ctrl-C\n{rest}")
        return "\n".join(lines) + rest, status

    def test_8123_taken_on_one_loopback_address_gives_the_service_another_port(self):
        with open(DEFAULT_PORT_LOCK, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not pos_client.bindable(8123):
                self.skipTest("8123 is taken here already")
            with socket.socket(socket.AF_INET6) as held:
                held.bind(("::1", 8123))
                held.listen()
                text, status = self.run_demo(BUILD_DIR)
        self.assertIn(LAST_LINE, text)
        port = int(re.search(r"listens on ::1 and 127\.0\.0\.1, port (\d+) \(TLS", text).group(1))
        self.assertNotEqual(port, 8123)
        first_sale = fields_of("\n".join(line.strip() for line in text.splitlines()
                                         if re.match(r"^  (v_errorcode|code)=", line)))
        self.assertEqual((first_sale.get("v_errorcode"), first_sale.get("code")), ("SUCCESS", "AUTH"), text)
        self.assertEqual(status, 0, text)

    def test_a_service_that_does_not_start_fails_the_demo(self):
        with tempfile.TemporaryDirectory() as built:
            os.mkdir(os.path.join(built, "bin"))
            os.symlink(os.path.join(BUILD_DIR, "lib"), os.path.join(built, "lib"))
            for helper in ("VantrelTester", "rba_sim", "idtech_sim"):
                os.symlink(os.path.join(BUILD_DIR, "bin", helper), os.path.join(built, "bin", helper))
            service = os.path.join(built, "bin", "VantrelHeadless")
            with open(service, "w") as f:
                f.write("#!/bin/sh\necho 'Failed to bind to network' >&2\nexit 2\n")
            os.chmod(service, 0o755)
            text, status = self.run_demo(built)
        self.assertIn("VantrelHeadless did not start", text)
        self.assertNotIn(LAST_LINE, text)
        self.assertNotEqual(status, 0, text)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""POS requests through the real VantrelHeadless: dispatch texts, the shared secret, a broken INI,
pass-through with the password check and merchant information, configuration change and
shutdown, against the fake payment server, driven by the POS client of tools/.

Each service runs with a temporary HOME and XDG_CONFIG_HOME and an INI that points the payment
server link at a fake server of its own (tools/fake_trevala, started here).

A broken INI makes the service listen on 8123 whatever the INI says; those cases run inside a
network namespace that the test makes (unshare -n), so that the port cannot clash with anything
else on the machine. Where namespaces cannot be made they are skipped.

Environment: VANTREL_HEADLESS (the program), POS_CLIENT_DIR (tools/pos_client), FAKE_TREVALA
(tools/fake_trevala/fake_trevala.py).
"""

import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.sax
import xml.sax.handler

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("POS_CLIENT_DIR", os.path.join(HERE, "../../../tools/pos_client")))
import pos_client  # noqa: E402
import comm_system_test as comm  # noqa: E402
import program_output  # noqa: E402

PROGRAM = os.environ.get("VANTREL_HEADLESS", "")
# Arguments every start gets (see comm_system_test).
PROGRAM_ARGS = os.environ.get("VANTREL_ARGS", "").split()
FAKE_TREVALA = os.environ.get("FAKE_TREVALA", os.path.join(HERE, "../../../tools/fake_trevala/fake_trevala.py"))
VERSION = "8.4.1 BUILD 51439 (linux)"
USER = {"username": "u1:clerk", "password": "Pa55word"}
SECRET = "s3cret"
BROKEN_INI_PORT = 8123


def answer(errorcode, verbiage=None, code=None):
    fields = {"v_errorcode": errorcode, "code": code or ("AUTH" if errorcode == "SUCCESS" else "DENY")}
    if verbiage is not None:
        fields["verbiage"] = verbiage
    return fields


def summary(reply):
    """The three keys every dispatch answer has."""
    return {k: reply.get(k) for k in ("v_errorcode", "code", "verbiage") if reply.get(k) is not None}


def wait_for(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class FakeServer(program_output.ReportedProgram):
    """tools/fake_trevala on a free loopback port, with its own rules file and request log."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vt-fake-")
        self.log_path = os.path.join(self.dir, "log.jsonl")
        self.rules_path = os.path.join(self.dir, "rules.json")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.kept_stderr = None
        self.port = None
        self.set_rules([])
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, FAKE_TREVALA, "--log", self.log_path, "--rules", self.rules_path, "--watch-stdin"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.reported_proc = self.proc
        program_output.register(self)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"fake server did not start: {line!r}")
        self.port = int(line.split()[1])

    def set_rules(self, rules):
        tmp = self.rules_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"rules": rules}, f)
        os.replace(tmp, self.rules_path)
        # The server notices a change by the file's modification time.
        os.utime(self.rules_path, ns=(time.time_ns(), time.time_ns() + 1))

    def requests(self):
        """Every request logged so far: its key/value dictionary."""
        out = []
        try:
            with open(self.log_path) as f:
                for line in f:
                    entry = json.loads(line)
                    if "request" in entry:
                        out.append(entry["request"])
        except FileNotFoundError:
            pass
        return out

    def asked(self, since=0):
        """What each request since `since` asked for: its action, or for admin what it asked."""
        names = []
        for r in self.requests()[since:]:
            if r.get("action") == "admin":
                names.append(r.get("merchinfo") if r.get("admin") == "merchinfo" else r.get("admin"))
            else:
                names.append(r.get("action"))
        return names

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
        if self.kept_stderr is None:
            self.kept_stderr = program_output.file_text(self.stderr_path)
        shutil.rmtree(self.dir, ignore_errors=True)

    def report_name(self):
        return "fake payment server (fake_trevala)"

    def report_where(self):
        return f"port {self.port}" if self.port else ""

    def report_texts(self):
        return [("standard error", self.kept_stderr if self.kept_stderr is not None
                 else program_output.file_text(self.stderr_path))]


class Service(program_output.ReportedProgram):
    """One VantrelHeadless with its own HOME and INI. Its stdout and stderr are read as they come
    (program_output.Drain), so that it never blocks on them and a failing test shows what it said."""

    def __init__(self, ini_text=None, port=None, options=(), user=None):
        self.home = tempfile.mkdtemp(prefix="vt-dispatch-")
        self.folder = os.path.join(self.home, "cfg", "Vantrel")
        self.ini = os.path.join(self.folder, "vantrel.ini")
        self.port = port or pos_client.free_port()
        # A port chosen here may be taken by another test between the choice and the start: it is
        # chosen again then (see start).
        self.port_chosen = port is None and str(self.port) not in " ".join(options)
        self.ini_text = ini_text
        self.options = list(options)
        self.user = user
        os.makedirs(self.folder, exist_ok=True)
        self.write_ini()
        self.proc = None
        self.out = self.err = None

    def ini_is_as_written(self):
        """True while the INI is the one written here (a test may have written its own since)."""
        if self.ini_text is None:
            return False
        try:
            with open(self.ini) as f:
                return f.read() == self.ini_text.replace("{port}", str(self.port))
        except OSError:
            return False

    def write_ini(self):
        if self.ini_text is not None:
            with open(self.ini, "w") as f:
                f.write(self.ini_text.replace("{port}", str(self.port)))

    @staticmethod
    def ini_for(fake, vantrel_extra=""):
        # The fake server's certificate is self-signed: the check is turned off explicitly.
        return (f"[vantrel]\nport = {{port}}\n{vantrel_extra}[trevala]\nhost = 127.0.0.1\nport = {fake.port}\n"
                "ssl_cert_validate = none\n")

    def start(self):
        return pos_client.on_free_ports(self.start_on, [self.port])

    def start_on(self, port):
        if port != self.port:
            self.port = port
            self.write_ini()
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "cfg"))
        kw = {}
        if self.user is not None:
            if "XDG_RUNTIME_DIR" in env:
                # A runtime folder must be its user's own (Vantrel's toolkit checks).
                env["XDG_RUNTIME_DIR"] = os.path.join(self.home, "run")
                os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
            # Files the service must reach belong to the user it runs as.
            for root, dirs, files in os.walk(self.home):
                for name in dirs + files + ["."]:
                    os.chown(os.path.join(root, name) if name != "." else root, self.user, self.user)
            os.chmod(self.home, 0o755)
            kw = {"user": self.user, "group": self.user, "extra_groups": []}
        self.proc = subprocess.Popen([PROGRAM] + PROGRAM_ARGS + self.options, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **kw)
        self.reported_proc = self.proc
        self.out = program_output.Drain(self.proc.stdout, f"service {self.proc.pid} stdout")
        self.err = program_output.Drain(self.proc.stderr, f"service {self.proc.pid} stderr")
        program_output.register(self)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.err.finish()
                err = self.err.so_far()
                if self.port_chosen and self.ini_is_as_written() and pos_client.lost_its_port(err, self.port):
                    raise pos_client.PortTaken(f"port {self.port} was taken before the service bound it")
                raise AssertionError(f"service exited with {self.proc.returncode}: {err!r}")
            if pos_client.serves_here(self.proc.pid, "::1", self.port):
                return self
            time.sleep(0.05)
        raise AssertionError("service did not listen in time")

    def connect(self):
        return pos_client.connect("::1", self.port, timeout=20)

    def wait_exit(self, timeout=30):
        """The exit code and output once the service ends by itself."""
        deadline = time.monotonic() + timeout
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, b""
        if not self.output_closed(max(0.0, deadline - time.monotonic())):
            return None, b""
        code, self.proc = self.proc.returncode, None
        return code, self.out.so_far() + self.err.so_far()

    def output_closed(self, timeout=None):
        """Waits until the ended service's stdout and stderr have closed; False when one is still
        open after `timeout` seconds."""
        deadline = None if timeout is None else time.monotonic() + timeout
        for drain in (self.out, self.err):
            if not drain.finish(None if deadline is None else max(0.0, deadline - time.monotonic())):
                return False
        return True

    def stderr_so_far(self):
        """What the service has written on standard error so far (bytes)."""
        return self.err.so_far() if self.err is not None else b""

    def stop(self):
        if self.proc is None:
            return None, b""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def cleanup(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.output_closed()
            self.proc = None
        shutil.rmtree(self.home, ignore_errors=True)

    def report_name(self):
        return os.path.basename(self.reported_proc.args[0]) if self.reported_proc else "service"

    def report_where(self):
        return f"POS port {self.port}"

    def report_texts(self):
        if self.out is None:
            return []
        return [(name, drain.so_far().decode(errors="replace"))
                for name, drain in (("standard output", self.out), ("standard error", self.err))]


class ServiceTest(program_output.ReportingTestCase):
    """A fresh fake server and service for each test; `vantrel_extra` goes into [vantrel]."""

    vantrel_extra = ""

    def setUp(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        self.service = Service(Service.ini_for(self.fake, self.vantrel_extra))
        self.addCleanup(self.service.cleanup)
        self.addCleanup(self.check_clean_stop)
        self.service.start()
        self.conns = []

    def check_clean_stop(self):
        """Every service ends with exit code 0 and says nothing (no sanitizer report either)."""
        if self.service.proc is not None:
            code, output = self.service.stop()
            self.assertEqual((code, output), (0, b""))

    def connect(self):
        conn = self.service.connect()
        self.conns.append(conn)
        self.addCleanup(conn.close)
        return conn

    def request(self, fields, conn=None):
        return (conn or self.connect()).request(fields)

    def assertAnswers(self, rows, extra=None):
        conn = self.connect()
        for fields, expected in rows:
            with self.subTest(fields=fields):
                request = dict(fields)
                request.update(extra or {})
                self.assertEqual(summary(conn.request(request)), expected)


class Dispatch(ServiceTest):
    def test_dispatch_texts(self):
        bad = "Shared secret should not be provided"
        self.assertAnswers([
            ({"v_action": "version"}, answer("SUCCESS", VERSION)),
            ({"v_action": "ping", "v_sharedsecret": "x"}, answer("SUCCESS", "PONG")),
            ({"v_action": "version", "v_sharedsecret": "x"}, answer("INVALID_PARAM", bad)),
            ({"username": "u1:clerk"}, answer("MISSING_PARAM", "Missing parameter: v_action")),
            ({"v_action": "foo"}, answer("INVALID_PARAM", "Unrecognized v_action: foo")),
            ({"v_action": "txnstart", "amount": "1.00"}, answer("INVALID_PARAM", "Amount cannot be specified with txnstart")),
            ({"v_action": "txnrequest"}, answer("MISSING_PARAM", "Missing parameter: username")),
            ({"v_action": "txnrequest", "username": "u1", "password": "x"},
             answer("INVALID_PARAM", "Username must specify a subuser")),
            ({"v_action": "txnrequest", "username": "u1:clerk"}, answer("MISSING_PARAM", "Missing parameter: password")),
            (dict(USER, v_action="txnstart"), answer("INVALID_USE", "Transaction id required for txnstart")),
            (dict(USER, v_action="status", v_id="none"), answer("UID_NOT_FOUND", "No outstanding transaction found")),
            (dict(USER, v_action="cancel"), answer("INVALID_USE", "v_id missing or invalid command")),
            ({"v_action": "modifyconfig"}, answer("INVALID_USE", "Modify config operation only allowed when shared secret is set")),
        ])
        # Nothing above needed the payment server.
        self.assertEqual(self.fake.requests(), [])

    def test_the_same_texts_over_xml(self):
        reply = self.connect().request({"v_action": "foo"}, framing="xml")
        self.assertEqual(summary(reply), answer("INVALID_PARAM", "Unrecognized v_action: foo"))

    def test_payment_server_keys_that_are_no_xml_names_keep_the_xml_reply_well_formed(self):
        odd = {"xmlns:p": "urn:example", "a:b": "colon", "3ds": "Y", "two words": "blank"}
        self.fake.set_rules([{"match": {"action": "sale"}, "reply": dict(odd, code="AUTH", ttid="61"),
                              "merge_default": True}])
        sale = dict(USER, v_action="passthrough", action="sale", amount="1.00", account="4111111111111111",
                    expdate="1230")
        reply = self.connect().request(sale, framing="xml")  # the POS client reads it with ElementTree
        self.assertEqual(summary(reply), answer("SUCCESS", reply.get("verbiage")))
        body = reply.raw.split(b"\r\n\r\n", 1)[1]
        # A namespace-aware reader takes the whole reply: every key is there, the odd ones escaped.
        names = {}

        class Elements(xml.sax.handler.ContentHandler):
            def startElementNS(self, name, qname, attrs):
                self.text, self.name = "", name

            def characters(self, content):
                self.text += content

            def endElementNS(self, name, qname):
                names[name] = self.text

        parser = xml.sax.make_parser()
        parser.setFeature(xml.sax.handler.feature_namespaces, True)
        parser.setContentHandler(Elements())
        parser.parse(io.BytesIO(body))
        escaped = {"xmlns_x003A_p": "urn:example", "a_x003A_b": "colon", "_x0033_ds": "Y",
                   "two_x0020_words": "blank"}
        self.assertEqual({k[1]: v for k, v in names.items() if k[1] in escaped}, escaped)
        self.assertTrue(all(namespace is None for namespace, _ in names), names)
        self.assertEqual((names[(None, "code")], names[(None, "ttid")]), ("AUTH", "61"))
        self.assertEqual({k: reply.get(k) for k in escaped}, escaped)

    def test_passthrough_end_to_end_and_merchant_information_cached(self):
        conn = self.connect()
        sale = dict(USER, v_action="passthrough", action="sale", amount="1.00", account="4111111111111111",
                    expdate="1230")
        first = conn.request(sale)
        self.assertEqual(first.get("v_errorcode"), "SUCCESS", first)
        self.assertEqual(first.get("code"), "AUTH")
        self.assertTrue(first.get("ttid"))
        self.assertEqual(self.fake.asked(), ["chkpwd", "getperms", "cardparams", "termparams", "sale"])
        sent = self.fake.requests()[-1]
        self.assertEqual((sent["username"], sent["amount"], sent["v_version"]), ("u1:clerk", "1.00", VERSION))
        self.assertFalse(any(k.startswith("v_") and k not in ("v_version", "v_groupid") for k in sent), sent)

        # A second request of the same user asks for no merchant information again.
        before = len(self.fake.requests())
        second = conn.request(dict(sale, amount="2.00"))
        self.assertEqual(second.get("v_errorcode"), "SUCCESS")
        self.assertEqual(self.fake.asked(before), ["chkpwd", "sale"])

    def test_passthrough_that_cannot_carry_a_mac_skips_password_and_merchant_checks(self):
        reply = self.request(dict(USER, v_action="passthrough", action="admin", admin="getperms"))
        # A comma-separated answer reaches the POS as it came.
        self.assertTrue(reply.csv.startswith("username,obscure,"), reply)
        self.assertEqual(self.fake.asked(), ["getperms"])

    def test_password_refused_by_the_payment_server(self):
        self.fake.set_rules([{"match": {"action": "chkpwd"}, "reply": {"code": "DECLINE", "verbiage": "Bad login"}}])
        reply = self.request(dict(USER, v_action="passthrough", action="sale", amount="1.00"))
        self.assertEqual(summary(reply), answer("TREVALA_ERROR", "Bad login"))
        self.assertEqual(self.fake.asked(), ["chkpwd"])

    def test_requests_that_cannot_run_here_are_never_success(self):
        # A sale without a terminal: headless, its card entry fails at once; with the desktop dialog
        # the dialog waits for the card, and the POS cancels it.
        for n, fields in enumerate((dict(USER, v_action="txnrequest", action="sale", amount="1.00"),
                                    dict(USER, v_action="deviceinfo", v_device="USB:1", v_devicetype="ingenico_rba"))):
            with self.subTest(fields=fields):
                conn = self.connect()
                v_id = f"n{n}"
                ident = conn.send(dict(fields, v_id=v_id))
                try:
                    reply = conn.read_reply(ident, timeout=10)
                except TimeoutError:
                    self.request(dict(USER, v_action="cancel", v_id=v_id))
                    reply = conn.read_reply(ident, timeout=30)
                self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS", reply)
                self.assertIn(reply.get("code"), ("DENY", "CANCEL"))


class PassthroughPayment(ServiceTest):
    """A pass-through sale whose answer takes a while: once it is at the server, the POS gets that
    answer or, when it has gone away, an approval is voided."""

    def slow_sale(self, ttid):
        self.fake.set_rules([
            {"match": {"action": "sale"}, "reply": {"code": "AUTH", "ttid": ttid, "verbiage": "Approved"}, "delay": 3.0},
            {"match": {"action": "void"}, "reply": {"code": "AUTH", "verbiage": "Voided"}},
        ])
        conn = self.connect()
        sale_id = conn.send(dict(USER, v_action="passthrough", action="sale", amount="1.00", v_id="pt-1"))
        self.assertTrue(wait_for(lambda: "sale" in self.fake.asked()))
        return conn, sale_id

    def test_cancel_is_refused_and_the_approval_delivered(self):
        conn, sale_id = self.slow_sale("5001")
        other = self.connect()  # while the server still works on the sale
        self.assertEqual(summary(other.request(dict(USER, v_action="cancel", v_id="pt-1"))),
                         answer("INVALID_USE", "Not eligible for cancellation"))
        self.assertEqual(other.request(dict(USER, v_action="status", v_id="pt-1")).get("v_cancelable"), "no")
        reply = conn.read_reply(sale_id)
        self.assertEqual(summary(reply), answer("SUCCESS", "Approved"))
        self.assertEqual(reply.get("ttid"), "5001")
        self.assertNotIn("void", self.fake.asked())

    def test_pos_gone_before_the_approval_voids_it(self):
        conn, _ = self.slow_sale("5002")
        conn.close()
        self.assertTrue(wait_for(lambda: "void" in self.fake.asked(), timeout=30))
        void = [r for r in self.fake.requests() if r.get("action") == "void"]
        self.assertEqual(len(void), 1)
        self.assertEqual((void[0].get("ttid"), void[0].get("reversal_reason")), ("5002", "DELIVERYFAILURE"))


class SharedSecret(ServiceTest):
    vantrel_extra = f"sharedsecret = {SECRET}\n"

    def test_rows(self):
        self.assertAnswers([
            ({"v_action": "ping"}, answer("SUCCESS", "PONG")),
            ({"v_action": "ping", "v_sharedsecret": "wrong"}, answer("SUCCESS", "PONG")),
            ({"v_action": "version"}, answer("MISSING_PARAM", "Missing parameter: v_sharedsecret")),
            ({"v_action": "version", "v_sharedsecret": ""}, answer("MISSING_PARAM", "Missing parameter: v_sharedsecret")),
            ({"v_action": "version", "v_sharedsecret": "wrong"}, answer("INVALID_PARAM", "Invalid sharedsecret")),
            ({"v_action": "version", "v_sharedsecret": SECRET.upper()}, answer("INVALID_PARAM", "Invalid sharedsecret")),
            ({"v_action": "version", "v_sharedsecret": SECRET}, answer("SUCCESS", VERSION)),
        ])

    def secret(self, fields):
        return dict(fields, v_sharedsecret=SECRET)

    def test_modifyconfig_refuses_an_invalid_port_and_leaves_the_ini(self):
        with open(self.service.ini, "rb") as f:
            before = f.read()
        for port in ("70000", "0", "12ab"):
            with self.subTest(port=port):
                reply = self.request(self.secret(dict(USER, v_action="modifyconfig", **{"trevala/port": port})))
                self.assertEqual(summary(reply), answer("INVALID_USE", f"Trevala port ({port}) is invalid"))
        with open(self.service.ini, "rb") as f:
            self.assertEqual(f.read(), before)
        # The failed changes left nothing pending.
        reply = self.request(self.secret(dict(USER, v_action="passthrough", action="sale", amount="1.00")))
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply)

    def test_modifyconfig_refuses_settings_it_does_not_take(self):
        with open(self.service.ini, "rb") as f:
            before = f.read()
        reply = self.request(self.secret(dict(USER, v_action="modifyconfig", **{
            "vantrel/idle_message": "Hi", "vantrel/port": "1", "vantrel.sharedsecret": "n3wS3cret"})))
        self.assertEqual(summary(reply), answer(
            "INVALID_PARAM", "Invalid parameter: vantrel/port, vantrel.sharedsecret (not taken: modifyconfig changes "
            "only trevala/host, trevala/port and vantrel/idle_message; nothing was modified)"))
        self.assertNotIn(b"n3wS3cret", reply.raw)
        with open(self.service.ini, "rb") as f:
            self.assertEqual(f.read(), before)
        # The settings it takes alone are.
        reply = self.request(self.secret(dict(USER, v_action="modifyconfig", **{"vantrel/idle_message": "Hi"})))
        self.assertEqual(summary(reply), answer("SUCCESS", "Configuration modified"))

    def test_modifyconfig_moves_the_link_and_parks_requests_meanwhile(self):
        second = FakeServer()
        self.addCleanup(second.stop)
        self.fake.set_rules([{"match": {"action": "sale", "amount": "9.99"}, "echo": True, "delay": 2.0}])
        slow, change, parked = self.connect(), self.connect(), self.connect()

        slow_id = slow.send(self.secret(dict(USER, v_action="passthrough", action="sale", amount="9.99")))
        self.assertTrue(wait_for(lambda: "sale" in self.fake.asked()))
        change_id = change.send(self.secret({"v_action": "modifyconfig", "username": USER["username"],
                                             "password": USER["password"], "trevala.host": "127.0.0.1",
                                             "trevala/port": str(second.port)}))
        # Admitted once its password check has been answered: from then on new requests wait.
        self.assertTrue(wait_for(lambda: self.fake.asked().count("chkpwd") == 2))
        time.sleep(0.3)
        parked_id = parked.send(self.secret(dict(USER, v_action="passthrough", action="sale", amount="1.00")))
        # Immediate answers still come at once.
        self.assertEqual(summary(parked.request(self.secret({"v_action": "version"}))), answer("SUCCESS", VERSION))
        self.assertEqual(parked.read_replies(timeout=0.5), [])
        self.assertEqual(second.requests(), [])

        self.assertEqual(slow.read_reply(slow_id).get("v_errorcode"), "SUCCESS")
        self.assertEqual(summary(change.read_reply(change_id)), answer("SUCCESS", "Configuration modified"))
        reply = parked.read_reply(parked_id)
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply)
        # The parked request went to the new server, whose merchant information was asked anew.
        self.assertEqual(second.asked(), ["chkpwd", "getperms", "cardparams", "termparams", "sale"])
        self.assertEqual(self.fake.asked().count("sale"), 1)
        with open(self.service.ini) as f:
            ini = f.read()
        self.assertIn(str(second.port), ini)
        self.assertNotIn(str(self.fake.port), ini)

    def test_requests_whose_connection_goes_are_dropped(self):
        self.fake.set_rules([{"match": {"action": "sale", "amount": "9.99"}, "echo": True, "delay": 1.5}])
        slow, change, parked = self.connect(), self.connect(), self.connect()
        slow.send(self.secret(dict(USER, v_action="passthrough", action="sale", amount="9.99")))
        self.assertTrue(wait_for(lambda: "sale" in self.fake.asked()))
        change_id = change.send(self.secret(dict(USER, v_action="modifyconfig", **{"vantrel/idle_message": "Hi"})))
        self.assertTrue(wait_for(lambda: self.fake.asked().count("chkpwd") == 2))
        time.sleep(0.3)
        parked.send(self.secret(dict(USER, v_action="passthrough", action="sale", amount="1.00")))
        time.sleep(0.3)
        # The parked request's POS goes away: it is dropped without running. The running one's
        # POS goes away too: it is canceled, and its send is waited for before it ends.
        parked.close()
        slow.close()
        self.assertEqual(summary(change.read_reply(change_id)), answer("SUCCESS", "Configuration modified"))
        time.sleep(0.3)
        self.assertEqual(self.fake.asked().count("sale"), 1)
        self.assertEqual(summary(change.request(self.secret({"v_action": "version"}))), answer("SUCCESS", VERSION))

    def test_modifyconfig_not_allowed_without_local_listening(self):
        service = Service(Service.ini_for(self.fake, f"sharedsecret = {SECRET}\nlocalonly = false\n"))
        self.addCleanup(service.cleanup)
        service.start()
        with service.connect() as conn:
            reply = conn.request(self.secret(dict(USER, v_action="modifyconfig", **{"trevala/port": "443"})))
        self.assertEqual(summary(reply), answer("INVALID_USE", "Modify config operation only allowed when listening locally"))


class Shutdown(ServiceTest):
    def test_shutdown_waits_for_a_running_passthrough(self):
        self.fake.set_rules([{"match": {"action": "sale", "amount": "9.99"}, "echo": True, "delay": 2.0}])
        slow, first, second = self.connect(), self.connect(), self.connect()
        slow_id = slow.send(dict(USER, v_action="passthrough", action="sale", amount="9.99", v_id="slow-1"))
        self.assertTrue(wait_for(lambda: "sale" in self.fake.asked()))

        shutdown_id = first.send(dict(USER, v_action="shutdown"))
        self.assertTrue(wait_for(lambda: self.fake.asked().count("chkpwd") == 2))
        time.sleep(0.3)
        self.assertEqual(summary(second.request(dict(USER, v_action="shutdown"))),
                         answer("PENDING_TRAN", "Shutdown in progress"))
        self.assertEqual(summary(second.request(dict(USER, v_action="passthrough", action="sale", amount="1.00"))),
                         answer("INVALID_USE", "Vantrel is shutting down"))
        # Requests about running transactions are still served.
        status = second.request(dict(USER, v_action="status", v_id="slow-1"))
        self.assertEqual(status.get("v_errorcode"), "SUCCESS", status)
        self.assertEqual(first.read_replies(timeout=0.2), [])

        self.assertEqual(slow.read_reply(slow_id).get("v_errorcode"), "SUCCESS")
        self.assertEqual(summary(first.read_reply(shutdown_id)), answer("SUCCESS", "Shutdown"))
        self.assertEqual(self.service.wait_exit(), (0, b""))

    def test_shutdown_needs_the_password(self):
        self.fake.set_rules([{"match": {"action": "chkpwd"}, "reply": {"code": "DECLINE", "verbiage": "Bad login"}}])
        self.assertEqual(summary(self.request(dict(USER, v_action="shutdown"))), answer("TREVALA_ERROR", "Bad login"))
        self.assertEqual(summary(self.request({"v_action": "ping"})), answer("SUCCESS", "PONG"))


# ---- A broken INI, inside a network namespace ------------------------------------------------------

def netns_available():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True)
    return probe.returncode == 0


def ini_note(text, code):
    """The line a service that starts without a usable INI prints on standard error, naming the
    file in `text`; nothing when started silent."""
    if "--silent-startup" in PROGRAM_ARGS:
        return ""
    text = text if text.endswith(".") else text + "."
    return f"Vantrel runs without a usable configuration file: {text} Every request but ping and version is refused with {code}.\n"


def port_note(port):
    """The line of a port option that a service without a usable INI does not use."""
    if "--silent-startup" in PROGRAM_ARGS:
        return ""
    return f"Vantrel: --port {port} is not used while the configuration file cannot be used. The POS port is {BROKEN_INI_PORT}.\n"


# name, INI text (None: no file), file mode, whether it needs an unprivileged user, v_errorcode, text
BROKEN_INIS = [
    ("missing", None, None, False, "INI_CANNOT_FIND", "INI FILE: does not exist, '{ini}'. Correct and restart Vantrel."),
    ("unreadable", "[vantrel]\nport = 9\n", 0o222, True, "INI_CANNOT_READ",
     "INI FILE: cannot be read, '{ini}'. Correct and restart Vantrel."),
    ("unwritable", "[vantrel]\nport = 9\n", 0o444, True, "INI_CANNOT_WRITE",
     "INI FILE: cannot be written, '{ini}'. Correct and restart Vantrel."),
    ("unparsable", "[vantrel\nport = 9\n", None, False, "INI_CANNOT_PARSE", "Could not parse vantrel config file at '{ini}'"),
    ("no payment server", f"[vantrel]\nport = {BROKEN_INI_PORT}\n", None, False, "INI_INVALID_PARAM",
     "trevala/host missing from '{ini}'"),
]


def broken_ini_probe():
    """Inside the namespace: what a service with each broken INI answers, as JSON on stdout."""
    results = {}
    for name, text, mode, unprivileged, _, _ in BROKEN_INIS:
        user = 65534 if unprivileged and os.geteuid() == 0 else None
        service = Service(text, port=BROKEN_INI_PORT, options=["-c", "{ini}"], user=user)
        service.options = ["-c", service.ini]
        if mode is not None:
            os.chmod(service.ini, mode)
        try:
            service.start()
            with service.connect() as conn:
                rows = {}
                for label, fields in (("ping", {"v_action": "ping"}),
                                      ("version", {"v_action": "version", "v_sharedsecret": SECRET}),
                                      ("status", dict(USER, v_action="status", v_id="1")),
                                      ("sale", dict(USER, v_action="txnrequest", v_sharedsecret=SECRET)),
                                      ("list", {"v_action": "hidlist"}),
                                      ("shutdown", {"v_action": "shutdown"})):
                    rows[label] = summary(conn.request(fields))
            code, output = service.wait_exit()
            results[name] = {"ini": service.ini, "rows": rows, "exit": code, "output": output.decode(errors="replace")}
        finally:
            service.cleanup()
    print(json.dumps(results))


PORT_OPTION = 9000


def port_rule_probe():
    """Inside the namespace: a service without an INI given --port, first with 8123 free, then
    with 8123 taken; as JSON on stdout."""
    results = {}
    service = Service(None, port=BROKEN_INI_PORT, options=["--port", str(PORT_OPTION)])
    try:
        service.start()
        refused = []
        for host in ("::1", "127.0.0.1"):
            try:
                socket.create_connection((host, PORT_OPTION), timeout=5).close()
            except ConnectionRefusedError:
                refused.append(host)
        with service.connect() as conn:
            shutdown = summary(conn.request({"v_action": "shutdown"}))
        code, output = service.wait_exit()
        results["unused"] = {"ini": service.ini, "refused": refused, "shutdown": shutdown, "exit": code,
                             "output": output.decode(errors="replace")}
    finally:
        service.cleanup()

    holder = socket.socket(socket.AF_INET6)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # both families
    holder.bind(("::", BROKEN_INI_PORT))
    holder.listen()
    service = Service(None, port=BROKEN_INI_PORT)
    try:
        env = dict(os.environ, HOME=service.home, XDG_CONFIG_HOME=os.path.join(service.home, "cfg"))
        run = subprocess.run([PROGRAM] + PROGRAM_ARGS + ["--port", str(PORT_OPTION)], env=env, capture_output=True,
                             timeout=60)
        results["busy"] = {"ini": service.ini, "exit": run.returncode,
                           "output": (run.stdout + run.stderr).decode(errors="replace")}
    finally:
        holder.close()
        service.cleanup()
    print(json.dumps(results))


def run_in_netns(test, probe):
    """Runs this file with `probe` in a new network namespace; its JSON output."""
    if not netns_available():
        test.skipTest("network namespaces cannot be made here")
    script = f'ip link set lo up && exec "{sys.executable}" "{os.path.abspath(__file__)}" {probe}'
    run = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, timeout=400, env=dict(os.environ))
    test.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
    return json.loads(run.stdout)


class BrokenIni(unittest.TestCase):
    def test_every_ini_error(self):
        results = run_in_netns(self, "--broken-ini-probe")
        for name, _, _, _, errorcode, text in BROKEN_INIS:
            with self.subTest(name):
                got = results[name]
                error = answer(errorcode, text.format(ini=got["ini"]))
                self.assertEqual(got["rows"], {
                    "ping": answer("SUCCESS", "PONG"),
                    # The secret a POS sends does not hide the INI error, nor stop version.
                    "version": answer("SUCCESS", VERSION),
                    "status": error, "sale": error, "list": error,
                    # No payment server to check the password with: the shutdown goes ahead.
                    "shutdown": answer("SUCCESS", "Shutdown"),
                })
                # The service said at start what is wrong and with which file.
                self.assertEqual((got["exit"], got["output"]), (0, ini_note(text.format(ini=got["ini"]), errorcode)))

    def test_port_option_is_not_used_without_an_ini(self):
        results = run_in_netns(self, "--port-rule-probe")
        # No INI at its default place.
        missing = "Internal error: ini missing ('{ini}')"
        got = results["unused"]
        # It listens on 8123 only, and says so.
        self.assertEqual(got["refused"], ["::1", "127.0.0.1"])
        self.assertEqual(got["shutdown"], answer("SUCCESS", "Shutdown"))
        self.assertEqual((got["exit"], got["output"]),
                         (0, ini_note(missing.format(ini=got["ini"]), "INI_CANNOT_FIND") + port_note(PORT_OPTION)))
        # With 8123 taken it cannot start, and says why after the same two lines.
        got = results["busy"]
        busy = f"{BROKEN_INI_PORT}: Address already in use"
        failure = comm.start_failure_output(f"Failed to bind to network: [::1]:{busy}; 127.0.0.1:{busy}").decode()
        self.assertEqual((got["exit"], got["output"]),
                         (2, ini_note(missing.format(ini=got["ini"]), "INI_CANNOT_FIND") + port_note(PORT_OPTION) + failure))


class ChosenPortTaken(unittest.TestCase):
    def test_the_service_starts_on_another_port_and_the_taker_is_never_connected_to(self):
        # Another program listens on both loopback addresses of the port chosen for the service,
        # as another test's service given the same port would. That test may count its
        # connections: this one must never connect to it while it finds out.
        service = Service("[vantrel]\nport = {port}\n[trevala]\nhost = pay.example.invalid\nport = 443\n")
        self.addCleanup(service.cleanup)
        taken = service.port
        holders = [socket.create_server(("127.0.0.1", taken)),
                   socket.create_server(("::1", taken), family=socket.AF_INET6)]
        for holder in holders:
            self.addCleanup(holder.close)
            holder.setblocking(False)
        service.start()
        self.assertNotEqual(service.port, taken)
        self.assertTrue(pos_client.process_listens(service.proc.pid, service.port))
        for holder in holders:
            with self.assertRaises(BlockingIOError, msg=f"connected to {holder.getsockname()}"):
                holder.accept()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--broken-ini-probe":
        broken_ini_probe()
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] == "--port-rule-probe":
        port_rule_probe()
        sys.exit(0)
    unittest.main()

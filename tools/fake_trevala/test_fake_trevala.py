"""Self-test of the fake payment server: its wire form, rules, and TLS with client certificates."""

import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import fake_trevala as ft

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_trevala.py")


class Wire(unittest.TestCase):
    def items(self, data, max_frame=ft.MAX_FRAME):
        reader = ft.FrameReader(max_frame)
        reader.feed(data)
        return list(reader.items())

    def test_frames_and_errors(self):
        cases = [
            (b"\x021\x1ca=b\r\n\x03", [("frame", "1", "a=b\r\n")]),
            (b"xy\x021\x1c\x03", [("error", "Missing STX"), ("frame", "1", "")]),
            (b"\x021\x1ca=b\x022\x1cc=d\x03", [("error", "Missing ETX"), ("frame", "2", "c=d")]),
            (b"\x02\x1ca=b\x03", [("error", "Missing FS")]),
            (b"\x021\x1ca=b", []),
        ]
        for data, want in cases:
            self.assertEqual(self.items(data), want, data)

    def test_frame_cap(self):
        self.assertEqual(self.items(b"\x021\x1c" + b"x" * 20 + b"\x03\x022\x1c\x03", max_frame=16),
                         [("error", "Frame too large"), ("frame", "2", "")])

    def test_body(self):
        cases = [
            ("amount = 1.00 \r\n", [("amount", "1.00")]),
            ('a="a""b"', [("a", 'a"b')]),
            ('n="x\r\ny"\r\nb=2', [("n", "x\r\ny"), ("b", "2")]),
            ("a=1\nb=2\rc=3", [("a", "1"), ("b", "2"), ("c", "3")]),
            ("junk\r\n\r\nV_ACTION=a\r\nv_action=b", [("V_ACTION", "b")]),
            ("PING\r\n", []),
        ]
        for body, want in cases:
            self.assertEqual(ft.parse_kv(body), want, body)

    def test_values_read_back(self):
        values = ["", 'a"b', "x\r\ny", "a\rb", " lead", "trail ", "\tt", "=x"]
        pairs = [(f"k{i}", v) for i, v in enumerate(values)]
        self.assertEqual(ft.parse_kv(ft.kv_body(pairs)), pairs)

    def test_rule_matching(self):
        req = ft.Request("1", [("Action", "sale"), ("amount", "1.00")])
        self.assertTrue(ft.matches(req.get("action"), "sale"))
        self.assertTrue(ft.matches(req.get("amount"), ["2.00", "1.00"]))
        self.assertTrue(ft.matches(req.get("amount"), "*"))
        self.assertTrue(ft.matches(req.get("ttid"), None))
        self.assertFalse(ft.matches(req.get("ttid"), "*"))
        self.assertEqual(ft.fill("${id}:${amount}:${none}", req), "1:1.00:")

    def test_omit_takes_keys_out_of_the_merged_answer(self):
        req = ft.Request("1", [("action", "sale"), ("amount", "2.50"), ("v_entrymode", "CHIP")])
        rule = {"match": {"action": "sale"}, "merge_default": True, "reply": {"rcpt_entry": "${v_entrymode}"},
                "omit": ["AuthAmount", "missing"]}
        got = dict(ft.rule_answer(rule, req, ft.Fixtures({})).pairs)
        self.assertNotIn("authamount", got)
        self.assertEqual((got["code"], got["rcpt_entry"]), ("AUTH", "CHIP"))
        self.assertIn("ttid", got)  # the rest of the fixture's approval stays
        # Without omit the fixture answers the amount it was asked.
        del rule["omit"]
        self.assertEqual(dict(ft.rule_answer(rule, req, ft.Fixtures({})).pairs)["authamount"], "2.50")

    def test_fixture_answers(self):
        fx = ft.Fixtures({})
        sale = fx.answer(ft.Request("1", [("action", "sale"), ("amount", "2.50"),
                                          ("trackdata", ";5454545454545454=2512101?")]))[1]
        got = dict(sale.pairs)
        self.assertEqual((got["code"], got["authamount"], got["cardtype"]), ("AUTH", "2.50", "MC"))
        void = dict(fx.answer(ft.Request("2", [("action", "void"), ("ttid", got["ttid"])]))[1].pairs)
        self.assertEqual(void["code"], "AUTH")
        again = dict(fx.answer(ft.Request("3", [("action", "void"), ("ttid", got["ttid"])]))[1].pairs)
        self.assertEqual(again["code"], "DENY")
        capks = fx.answer(ft.Request("4", [("action", "termload"), ("termload", "capks")]))[1]
        self.assertEqual(capks.kind, "raw")
        self.assertTrue(capks.text.startswith("rid,key_index,modulus,exponent,checksum\r\n"))
        login = ft.Fixtures({"u": "right"}).answer(ft.Request("5", [("action", "chkpwd"), ("username", "u"),
                                                                      ("password", "wrong")]))[1]
        self.assertEqual(login.code(), "DENY")


class Batches(unittest.TestCase):
    """The open batches a settlement reads and closes (admin bt, settle, admin forcesettle)."""

    @staticmethod
    def ask(fx, user="demo:clerk", **keys):
        answer = fx.answer(ft.Request("1", [("username", user), ("password", "pw")] + list(keys.items())))[1]
        return answer.text if answer.kind == "raw" else dict(answer.pairs)

    def totals(self, fx, user="demo:clerk", admin="bt"):
        return self.ask(fx, user, action="admin", admin=admin).splitlines()

    def test_sales_returns_and_voids_add_up_in_the_logins_open_batch(self):
        fx = ft.Fixtures({})
        self.assertEqual(self.totals(fx), [",".join(ft.BATCH_COLUMNS)])  # none open yet
        self.ask(fx, action="sale", amount="12.34", trackdata=";4111111111111111=3012101?")
        self.ask(fx, action="sale", amount="7.5", trackdata=";4111111111111111=3012101?")
        voided = self.ask(fx, action="sale", amount="100.00", trackdata=";4111111111111111=3012101?")["ttid"]
        self.assertEqual(self.ask(fx, action="void", ttid=voided)["code"], "AUTH")
        self.ask(fx, action="return", amount="1.00", trackdata=";4111111111111111=3012101?")
        for money_free in ("preauth", "balanceinq"):  # nothing to settle
            self.ask(fx, action=money_free, amount="50.00", trackdata=";4111111111111111=3012101?")
        self.ask(fx, "demo:other", action="sale", amount="2.00")  # another sub of the same login
        self.ask(fx, "shop:clerk", action="sale", amount="3.00")  # another login
        self.assertEqual(self.totals(fx), ["batchnum,sub,status,totaltransnum,totaltransamount",
                                           "1,clerk,open,3,18.84", "2,other,open,1,2.00"])
        self.assertEqual(self.totals(fx, admin="batchtotals"), self.totals(fx))
        self.assertEqual(self.totals(fx, "shop:clerk")[1:], ["3,clerk,open,1,3.00"])

    def test_settle_closes_the_batch_and_the_next_sale_opens_another(self):
        fx = ft.Fixtures({})
        self.ask(fx, action="sale", amount="12.34")
        cases = [  # keys, code, verbiage
            ({"batch": "1"}, "DENY", "Missing batch or sub"),
            ({"batch": "2", "sub": "clerk"}, "DENY", "Batch not open"),
            ({"batch": "1", "sub": "other"}, "DENY", "Batch not open"),
            ({"batch": "1", "sub": "clerk"}, "AUTH", "Batch settled"),
            ({"batch": "1", "sub": "clerk"}, "DENY", "Batch not open"),  # settled already
        ]
        for keys, code, verbiage in cases:
            got = self.ask(fx, action="settle", **keys)
            self.assertEqual((got["code"], got["verbiage"]), (code, verbiage), keys)
        self.assertEqual(self.totals(fx)[1:], [])
        self.ask(fx, action="sale", amount="5.00")
        self.assertEqual(self.totals(fx)[1:], ["2,clerk,open,1,5.00"])
        forced = self.ask(fx, action="admin", admin="forcesettle", batch="2", sub="clerk")
        self.assertEqual((forced["code"], forced["verbiage"], forced["batch"], forced["totaltransnum"],
                          forced["totaltransamount"]), ("AUTH", "Batch force settled", "2", "1", "5.00"))
        self.assertEqual(self.totals(fx)[1:], [])


class TadminLog(unittest.TestCase):
    """The debug log a tadmin account buffers and pulls (action=setlogging)."""

    PAN = "4111111111111111"

    @staticmethod
    def ask(fx, ident, **keys):
        """Answers one request as the server does: the fixture's answer, then its log line."""
        req = ft.Request(ident, list(keys.items()))
        answer = fx.answer(req)[1]
        fx.note(ft.log_line(1, req, answer))
        return dict(answer.pairs)

    def setlogging(self, fx, what, user="tadmin", password="t-pass", **extra):
        return self.ask(fx, what, username=user, password=password, action="setlogging", setlogging=what, **extra)

    def test_only_a_known_tadmin_account(self):
        cases = [  # tadmins, users, user, password, code
            ({"tadmin": "t-pass"}, {}, "tadmin", "t-pass", "AUTH"),
            ({"tadmin": "t-pass"}, {}, "tadmin", "t-pas", "DENY"),
            ({"tadmin": "t-pass"}, {}, "tadmin", None, "DENY"),
            ({"tadmin": "t-pass"}, {}, "other", "t-pass", "DENY"),
            ({"tadmin": "t-pass"}, {}, None, None, "DENY"),
            # An ordinary login is no tadmin account, and a tadmin needs no ordinary login.
            ({"tadmin": "t-pass"}, {"u:c": "pw"}, "u:c", "pw", "DENY"),
            ({"tadmin": "t-pass"}, {"u:c": "pw"}, "tadmin", "t-pass", "AUTH"),
            # Without tadmin accounts, as any request: the logins when there are some.
            ({}, {"u:c": "pw"}, "u:c", "bad", "DENY"),
            ({}, {"u:c": "pw"}, "u:c", "pw", "AUTH"),
            ({}, {}, "anyone", "anything", "AUTH"),
        ]
        for tadmins, users, user, password, code in cases:
            with self.subTest(tadmins=tadmins, users=users, user=user, password=password):
                keys = {k: v for k, v in (("username", user), ("password", password)) if v is not None}
                fx = ft.Fixtures(users, tadmins)
                got = self.ask(fx, "1", action="setlogging", setlogging="buffer", **keys)
                self.assertEqual(got["code"], code, got)
                if code == "DENY":
                    self.assertEqual(got["verbiage"], "Invalid username or password")
                    self.assertIsNone(fx.log_buffer)  # nothing started

    def test_buffer_then_getbuffer_returns_the_requests_masked(self):
        fx = ft.Fixtures({}, {"tadmin": "t-pass"})
        self.assertEqual(self.ask(fx, "0", action="sale", amount="1.00")["code"], "AUTH")  # before: not logged
        self.assertEqual(self.setlogging(fx, "buffer", buffer_size="20971520", debug="TRAN")["code"], "AUTH")
        # A second start is refused in the words the tester takes as "use the running one".
        again = self.setlogging(fx, "buffer")
        self.assertEqual((again["code"], again["verbiage"]), ("DENY", "A buffer already exists"))
        self.ask(fx, "s1", action="sale", amount="2.50", username="u:c", password="Pa55word",
                 trackdata=f"%B{self.PAN}^CARD/TEST^3012101?", cv="123", note=f"card {self.PAN} twice\r\nsecond")
        self.ask(fx, "s2", action="sale", amount="3.00", account=self.PAN, expdate="3012", icc="9F0206000000000300")
        got = self.setlogging(fx, "getbuffer")
        self.assertEqual(got["code"], "AUTH", got)
        log = got["buffer"]
        lines = log.split("\n")
        # One line a request since the start, the second start and the pull's own line included.
        self.assertEqual([line.split(" action ")[1].split(" ")[0] for line in lines],
                         ["setlogging", "setlogging", "sale", "sale"], log)
        self.assertRegex(lines[2], r" conn 1 id s1 action sale -> kv AUTH: .*amount=2\.50 ")
        self.assertIn("note=card ************1111 twice\\r\\nsecond", lines[2])
        for secret in (self.PAN, "Pa55word", "t-pass", "cv=123", "3012101", "9F0206"):
            self.assertNotIn(secret, log)
        self.assertIn("password=********", lines[0])
        # The pull ends the buffer.
        after = self.setlogging(fx, "getbuffer")
        self.assertEqual((after["code"], after["verbiage"]), ("DENY", "No current buffer"))
        self.assertEqual(self.setlogging(fx, "buffer")["code"], "AUTH")

    def test_buffer_keeps_the_newest_lines_within_its_size(self):
        cases = [  # buffer_size asked, the size kept
            ("300", 300), ("0", ft.MAX_LOG_BUFFER), ("x", ft.MAX_LOG_BUFFER), (None, ft.MAX_LOG_BUFFER),
            (str(ft.MAX_LOG_BUFFER * 4), ft.MAX_LOG_BUFFER),
        ]
        for asked, kept in cases:
            with self.subTest(asked=asked):
                self.assertEqual(ft.buffer_size(asked), kept)
        fx = ft.Fixtures({}, {"tadmin": "t-pass"})
        self.setlogging(fx, "buffer", buffer_size="300")
        for n in range(10):
            self.ask(fx, f"n{n}", action="ping")
        log = self.setlogging(fx, "getbuffer")["buffer"]
        lines = log.split("\n")
        self.assertRegex(lines[0], r"^\(\d+ older lines dropped\)$")
        self.assertIn(" id n9 ", lines[-1])
        self.assertLessEqual(len(log) - len(lines[0]), 300)


def exchange(port, ctx, data, hostname="localhost"):
    """The bytes answered to data, up to the end of a frame, over one TLS connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=hostname) as s:
            s.sendall(data)
            got = b""
            while not got.endswith(b"\x03"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got


class ServerProcess(unittest.TestCase):
    """The server as a program, started with its test CA and the options of a test."""

    def start(self, *options):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.pki = os.path.join(self.tmp.name, "pki")
        self.log = os.path.join(self.tmp.name, "log.jsonl")
        self.proc = subprocess.Popen([sys.executable, SCRIPT, "--test-pki", self.pki, "--log", self.log,
                                      "--watch-stdin", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.stop)
        line = self.proc.stdout.readline().decode()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def context(self, with_cert):
        ctx = ssl.create_default_context(cafile=os.path.join(self.pki, "ca.pem"))
        if with_cert:
            ctx.load_cert_chain(os.path.join(self.pki, "client.pem"), os.path.join(self.pki, "client.key"))
        return ctx



class TadminOverTls(ServerProcess):
    def test_tadmin_log_round_trip_at_the_address_checked(self):
        self.start("--tadmin-user", "tadmin:t-pass")
        # Checked as the tester checks it: the CA alone trusted, the address in the certificate.
        ctx = self.context(False)

        def ask(ident, body):
            reply = exchange(self.port, ctx, b"\x02" + ident + b"\x1c" + body + b"\x03", hostname="127.0.0.1")
            self.assertTrue(reply.startswith(b"\x02" + ident + b"\x1c"), reply)
            return dict(ft.parse_kv(reply[len(ident) + 2:-1].decode("latin-1")))

        tadmin = b"username=tadmin\r\npassword=t-pass\r\naction=setlogging\r\n"
        self.assertEqual(ask(b"b1", tadmin + b"setlogging=buffer\r\nbuffer_size=20971520\r\n")["code"], "AUTH")
        self.assertEqual(ask(b"s1", b"action=sale\r\namount=1.00\r\naccount=4111111111111111\r\n")["code"], "AUTH")
        wrong = ask(b"g0", b"username=tadmin\r\npassword=t-pas\r\naction=setlogging\r\nsetlogging=getbuffer\r\n")
        self.assertEqual((wrong["code"], wrong["verbiage"]), ("DENY", "Invalid username or password"))
        got = ask(b"g1", tadmin + b"setlogging=getbuffer\r\n")
        self.assertEqual(got["code"], "AUTH", got)
        self.assertRegex(got["buffer"], r" id s1 action sale -> kv AUTH: .*account=\*{8}")
        self.assertIn(" id g0 action setlogging -> kv DENY", got["buffer"])
        self.assertNotIn("4111111111111111", got["buffer"])
        self.assertNotIn("t-pas", got["buffer"])


class ClientCertificates(ServerProcess):
    """The server with a test CA that requires a client certificate."""

    def setUp(self):
        self.start("--require-client-cert")

    def exchange(self, ctx, data):
        return exchange(self.port, ctx, data)

    def test_with_and_without_a_client_certificate(self):
        reply = self.exchange(self.context(True), b"\x02a1\x1caction=chkpwd\r\npassword=x\r\n\x03")
        self.assertTrue(reply.startswith(b"\x02a1\x1ccode=AUTH\r\n"), reply)
        # Under TLS 1.3 the refusal may come after the client's side of the handshake, as an
        # error or as a plain close: either way no answer.
        try:
            refused = self.exchange(self.context(False), b"\x02a2\x1caction=chkpwd\r\n\x03")
        except (ssl.SSLError, ConnectionError, OSError):
            refused = b""
        self.assertEqual(refused, b"")
        time.sleep(0.2)
        with open(self.log) as f:
            entries = [json.loads(line) for line in f]
        connects = [e for e in entries if e.get("event") == "connect"]
        self.assertEqual(connects[0]["client_cert"], "commonName=fake-trevala-client")
        request = next(e for e in entries if e.get("id") == "a1")
        self.assertEqual(request["request"]["password"], "********")


if __name__ == "__main__":
    unittest.main()

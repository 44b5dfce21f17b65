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


class ClientCertificates(unittest.TestCase):
    """The server with a test CA that requires a client certificate."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.pki = os.path.join(self.tmp.name, "pki")
        self.log = os.path.join(self.tmp.name, "log.jsonl")
        self.proc = subprocess.Popen([sys.executable, SCRIPT, "--test-pki", self.pki, "--require-client-cert",
                                      "--log", self.log, "--watch-stdin"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])

    def tearDown(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.tmp.cleanup()

    def context(self, with_cert):
        ctx = ssl.create_default_context(cafile=os.path.join(self.pki, "ca.pem"))
        if with_cert:
            ctx.load_cert_chain(os.path.join(self.pki, "client.pem"), os.path.join(self.pki, "client.key"))
        return ctx

    def exchange(self, ctx, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(data)
                got = b""
                while not got.endswith(b"\x03"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                return got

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

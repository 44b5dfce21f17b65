#!/usr/bin/env python3
"""The real VantrelHeadless's POS port probed as a careless or hostile local program would:
a flood of pipelined pings on one connection, XML replies carrying bytes that XML cannot hold
as they are, configuration changes that cannot be written, a write-back's stale temporary file,
an unusable CA folder and TLS 1.2 suites without forward secrecy.

Services and the fake payment server are those of dispatch_system_test. Environment:
VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA as there.
"""

import os
import select
import shutil
import socket
import ssl
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import comm_system_test as comm
import dispatch_system_test as dispatch
from dispatch_system_test import SECRET, USER, FakeServer, Service, answer, summary
import program_output

STX, FS, ETX = 0x02, 0x1C, 0x03


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def tls_socket(port, timeout=20):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("::1", port), timeout=timeout)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ctx.wrap_socket(raw)


class FrameCounter:
    """Counts STX/FS/ETX replies and checks that their identifiers come as 0, 1, 2, ..."""

    def __init__(self):
        self.buf = bytearray()
        self.count = 0
        self.out_of_order = None

    def feed(self, data):
        self.buf += data
        start = 0
        while True:
            etx = self.buf.find(ETX, start)
            if etx < 0:
                break
            fs = self.buf.find(FS, start)
            ident = bytes(self.buf[start + 1:fs])
            if self.out_of_order is None and (self.buf[start] != STX or ident != str(self.count).encode()):
                self.out_of_order = (self.count, bytes(self.buf[start:etx + 1]))
            self.count += 1
            start = etx + 1
        del self.buf[:start]


class PipelinedFlood(program_output.ReportingTestCase):
    COUNT = 100000

    def setUp(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        self.service = Service(Service.ini_for(self.fake))
        self.addCleanup(self.service.cleanup)
        comm.start_for_memory_figures(self.service)

    def test_hundred_thousand_pings_on_one_connection(self):
        flood = tls_socket(self.service.port)
        other = tls_socket(self.service.port)
        self.addCleanup(flood.close)
        self.addCleanup(other.close)
        # Warm up both connections, then take the peak so far as the base.
        for sock in (flood, other):
            sock.sendall(b"\x02w\x1cping\x03")
            self.assertTrue(sock.recv(4096).startswith(b"\x02w\x1c"))
        base_kib = peak_rss_kib(self.service.proc.pid)

        data = b"".join(b"\x02%d\x1cping\x03" % i for i in range(self.COUNT))
        flood.setblocking(False)
        counter = FrameCounter()
        sent = 0
        ping_sent_at = ping_latency = None
        ping_reply = b""
        started = time.monotonic()
        deadline = started + 600
        while counter.count < self.COUNT and time.monotonic() < deadline:
            want_write = [flood] if sent < len(data) else []
            readable, writable, _ = select.select([flood, other], want_write, [], 5)
            if flood in writable:
                try:
                    sent += flood.send(data[sent:sent + 65536])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
            if flood in readable or flood.pending():
                try:
                    chunk = flood.recv(262144)
                    self.assertTrue(chunk, "the service closed the flooding connection")
                    counter.feed(chunk)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
            # A ping on another connection, once the flood is well under way.
            if ping_sent_at is None and counter.count >= self.COUNT // 4:
                other.sendall(b"\x02o\x1cping\x03")
                ping_sent_at = time.monotonic()
            if other in readable and ping_latency is None:
                ping_reply += other.recv(4096)
                if ping_reply.endswith(b"\x03"):
                    ping_latency = time.monotonic() - ping_sent_at
        elapsed = time.monotonic() - started
        grown_kib = peak_rss_kib(self.service.proc.pid) - base_kib
        print(f"\n{self.COUNT} pipelined pings: {elapsed:.1f} s, other ping {ping_latency:.3f} s, "
              f"peak RSS grew by {grown_kib} KiB")

        self.assertEqual(counter.count, self.COUNT)
        self.assertIsNone(counter.out_of_order)
        self.assertTrue(ping_reply.startswith(b"\x02o\x1c") and b"PONG" in ping_reply, ping_reply)
        self.assertLess(ping_latency, 1.0)
        self.assertLess(grown_kib, 32 * 1024)
        self.assertEqual(self.service.stop()[0], 0)


class OneService(program_output.ReportingTestCase):
    """Replies, configuration changes and TLS suites, on one service with a shared secret."""

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeServer()
        cls.service = Service(Service.ini_for(cls.fake, f"sharedsecret = {SECRET}\n"))
        try:
            cls.service.start()
        except Exception:
            cls.service.cleanup()
            cls.fake.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        result = cls.service.stop()
        cls.service.cleanup()
        cls.fake.stop()
        if result != (0, b""):
            raise AssertionError(f"service ended with {result!r}")

    def setUp(self):
        self.conn = self.service.connect()
        self.addCleanup(self.conn.close)

    def request(self, fields, **kw):
        return self.conn.request(dict(fields, v_sharedsecret=SECRET), **kw)

    # -- XML replies --

    def post(self, elements):
        document = (b'<TrevalaTrans><Trans identifier="%s"><v_sharedsecret>%s</v_sharedsecret>%s</Trans></TrevalaTrans>'
                    % (elements[0], SECRET.encode(), elements[1]))
        self.conn.send_raw(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(document) + document)
        return self.conn.read_reply(timeout=20)  # the POS client reads it with xml.etree

    def test_xml_payment_server_bytes_become_utf8_and_controls_go(self):
        # The fake server sends its texts as Latin-1 bytes: a control byte and an e acute.
        self.fake.set_rules([{"match": {"action": "sale"},
                              "reply": {"code": "AUTH", "ttid": "77", "verbiage": "APPROVED\u0001 Caf\u00e9"}}])
        reply = self.request(dict(USER, v_action="passthrough", action="sale", amount="1.00"), framing="xml")
        self.assertEqual(summary(reply), answer("SUCCESS", "APPROVED Caf\u00e9"))
        self.assertEqual(reply.get("ttid"), "77")
        self.assertIn("APPROVED Caf\u00e9".encode(), reply.raw)

    def test_xml_echoed_request_texts_lose_their_controls(self):
        reply = self.post((b"a&#x1;b", b"<v_action>ping</v_action>"))
        self.assertEqual((reply.identifier, summary(reply)), ("ab", answer("SUCCESS", "PONG")))
        reply = self.post((b"7", b"<v_action>fo&#x1;o\xc3\xa9</v_action>"))
        self.assertEqual((reply.identifier, summary(reply)),
                         ("7", answer("INVALID_PARAM", "Unrecognized v_action: foo\u00e9")))
        # The body parses with a standard parser on its own as well.
        body = reply.raw.split(b"\r\n\r\n", 1)[1]
        self.assertEqual(ET.fromstring(body).find("Resp/verbiage").text, "Unrecognized v_action: foo\u00e9")

    # -- Configuration changes that cannot be written --

    def modify(self, fields):
        return summary(self.request(dict(USER, v_action="modifyconfig", **fields)))

    def ini_bytes(self):
        with open(self.service.ini, "rb") as f:
            return f.read()

    def test_modify_value_the_ini_cannot_hold(self):
        before = self.ini_bytes()
        self.assertEqual(self.modify({"vantrel/idle_message": "Hello\r\nthere"}),
                         answer("INVALID_PARAM", "Invalid parameter: vantrel/idle_message "
                                                 "(INI value may not contain CR or LF)"))
        self.assertEqual(self.ini_bytes(), before)

    def test_modify_with_the_ini_replaced_by_a_folder(self):
        before = self.ini_bytes()
        aside = self.service.ini + ".aside"
        os.rename(self.service.ini, aside)
        os.mkdir(self.service.ini)
        try:
            reply = self.modify({"trevala/host": "127.0.0.1", "vantrel/idle_message": "Hi there"})
        finally:
            os.rmdir(self.service.ini)
            os.rename(aside, self.service.ini)
        self.assertEqual(reply["v_errorcode"], "INI_CANNOT_WRITE", reply)
        self.assertTrue(reply["verbiage"].startswith("Configuration not modified: "), reply)
        self.assertEqual(self.ini_bytes(), before)
        # Nothing of the failed change was kept to be written later.
        self.assertEqual(self.modify({"vantrel.idle_message": "Welcome"}), answer("SUCCESS", "Configuration modified"))
        self.assertNotIn(b"Hi there", self.ini_bytes())

    # -- TLS suites --

    def connects(self, *args):
        run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.service.port}", *args],
                             input=b"", capture_output=True, timeout=60)
        return run.returncode == 0 and b"Cipher is (NONE)" not in run.stdout

    @unittest.skipUnless(shutil.which("openssl"), "no openssl program")
    def test_tls12_without_forward_secrecy_is_refused(self):
        self.assertFalse(self.connects("-tls1_2", "-cipher", "AES256-GCM-SHA384"))
        self.assertFalse(self.connects("-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"))
        self.assertTrue(self.connects("-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"))
        self.assertTrue(self.connects("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"))
        self.assertTrue(self.connects("-tls1_3"))


class StartUp(program_output.ReportingTestCase):
    def setUp(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)

    def service(self, vantrel_extra=""):
        service = Service(Service.ini_for(self.fake, vantrel_extra))
        self.addCleanup(service.cleanup)
        return service

    def test_stale_write_back_file_is_removed(self):
        service = self.service(f"sharedsecret = {SECRET}\n")
        stale = os.path.join(service.folder, ".vantrel.ini.x7Yq2Z")
        with open(stale, "w") as f:
            f.write(f"[vantrel]\nsharedsecret = {SECRET}\n")
        os.chmod(stale, 0o644)
        service.start()
        self.assertFalse(os.path.exists(stale))
        self.assertEqual([n for n in os.listdir(service.folder) if n.startswith(".")], [])
        self.assertEqual(service.stop()[0], 0)

    def test_ca_folder_that_does_not_exist_stops_the_start(self):
        service = self.service("ssl_cadir = /nonexistent\n")
        env = dict(os.environ, HOME=service.home, XDG_CONFIG_HOME=os.path.join(service.home, "cfg"))
        run = subprocess.run([dispatch.PROGRAM] + dispatch.PROGRAM_ARGS, env=env, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout + run.stderr,
                         comm.start_failure_output("Could not load ca files: '/nonexistent' is not a folder that can be read"))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Sales on an RBA terminal that dials in: the real VantrelHeadless with its device servers on (a
plain and a TLS listener for Ingenico RBA), tools/rba_sim in its dial-in mode, the fake payment
server and the POS client. The POS names the terminal "IPCLIENT:<serial number>".

The terminal is identified by its serial number when it dials in and answers the heartbeat while
idle; a sale borrows its connection and hands it back when the service closes the terminal, so the
next sale runs over the same connection. A terminal that goes away while idle makes a later sale
fail, never SUCCESS.

Anyone on the shop's network reaches the device servers: a terminal dialling in from 127.0.0.1 while
another address (127.0.0.2), or a hundred others (127.0.0.2 to 127.0.0.101), flood the same port
with connections that never identify is identified and takes a sale all the same, and the flood
leaves a few lines in the service's output, not one per connection.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import RBA_SIM, TERMINAL_WAIT, FlowSystemTest, SimulatorProcess, retry_in_use  # noqa: E402
from dispatch_system_test import USER, FakeServer, Service, pos_client, wait_for  # noqa: E402
from sale_system_test import MASKED, PAN, sale_rule, shown  # noqa: E402

SERIAL = "80012345"
# The IP-client open ends with the encryption read (as the transcript writes it, GS escaped); the
# serial number is known by then.
IDENTIFIED = "61.91\\x1D1"
ANSWERED = "61.291\\x1D1\\x1D"


def make_certificate(folder):
    key, cert = os.path.join(folder, "dev.key"), os.path.join(folder, "dev.cert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return key, cert


class DialInSimulator(SimulatorProcess):
    """rba_sim dialling in to 127.0.0.1:port (over TLS trusting `ca` when given), with a transcript."""

    def __init__(self, port, ca=None, *options):
        self.dir = tempfile.mkdtemp(prefix="vt-rba-dial-")
        self.transcript = os.path.join(self.dir, "transcript.txt")
        tls = ["--tls", "--ca", ca] if ca else []
        self.start([RBA_SIM, "--dial", f"127.0.0.1:{port}", *tls, "--transcript", self.transcript, *options],
                   "dial")
        self.output = b""

    def device(self):
        return {"v_device": f"IPCLIENT:{SERIAL}", "v_devicetype": "ingenico_rba"}

    def lines(self, direction):
        """The payloads the terminal received ('>') or sent ('<'), in order."""
        try:
            with open(self.transcript) as f:
                return [line[2:].rstrip("\n") for line in f if line.startswith(direction + " ")]
        except FileNotFoundError:
            return []

    def received(self):
        return self.lines(">")

    def count_dials(self):
        """Dial-in connections made so far (rba_sim says "dial ..." for each). Read from the pipe
        itself: the first line was read through the buffered file, which holds nothing more."""
        fd = self.proc.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.output += chunk
        return 1 + self.output.count(b"\ndial ") + self.output.startswith(b"dial ")

    def identified(self):
        """The terminal answered the last request of the identification."""
        return IDENTIFIED in self.received() and any(p.startswith(ANSWERED) for p in self.lines("<"))


class DialInTest(FlowSystemTest):
    """The fake payment server and a service with a plain and a TLS device server for RBA."""

    tls = False

    def start_service_with_device_servers(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        self.certs = tempfile.mkdtemp(prefix="vt-dial-cert-")
        self.addCleanup(shutil.rmtree, self.certs, True)
        key, self.cert = make_certificate(self.certs)
        # Ports chosen here may be taken by another test before the service binds them: then the
        # device server does not start (the service runs on), and all is tried again on others.
        def start(plain_port, tls_port):
            servers = (f"[device_server]\nipserver = ingenico_rba:{plain_port}\n"
                       f"sslserver = ingenico_rba:{tls_port}\nssl_key = {key}\nssl_cert = {self.cert}\n")
            service = Service(Service.ini_for(self.fake) + servers)
            self.addCleanup(service.cleanup)
            service.start()
            if not pos_client.listens_on_all(service.proc.pid, (plain_port, tls_port)):
                service.cleanup()
                raise pos_client.PortTaken(f"the device servers did not listen on {plain_port} and {tls_port}")
            return service, plain_port, tls_port

        self.service, self.plain_port, self.tls_port = pos_client.on_free_ports(
            start, [pos_client.free_port(), pos_client.free_port()])
        self.addCleanup(self.check_clean_stop)
        self.port = self.tls_port if self.tls else self.plain_port

    def start_terminal(self):
        """rba_sim dialling in (over TLS when the test says so); not waited for."""
        self.sim = DialInSimulator(self.port, self.cert if self.tls else None, "--model", "iSC250", "--version",
                                   "190000", "--serial", SERIAL, "--pan", PAN, "--swipe")
        self.addCleanup(shutil.rmtree, self.sim.dir, True)
        self.addCleanup(self.sim.stop)

    def sale(self, conn):
        request = dict(USER, **self.sim.device(), v_action="txnrequest", action="sale", amount="12.34")
        return retry_in_use(lambda: conn.request(request, timeout=TERMINAL_WAIT))

    def sales_asked(self):
        return [r for r in self.fake.requests() if r.get("action") == "sale"]


class DialInSale(DialInTest):
    def setUp(self):
        self.start_service_with_device_servers()
        self.start_terminal()
        self.assertTrue(wait_for(self.sim.identified), self.sim.received())
        time.sleep(0.3)  # the server registers the serial number once the answer is in

    def test_two_sales_over_one_dial_in_then_the_terminal_goes_away(self):
        self.fake.set_rules([sale_rule()])
        conn = self.connect()
        for n in (1, 2):
            with self.subTest(sale=n):
                reply = self.sale(conn)
                self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
                self.assertEqual(reply.get("account"), MASKED)
                self.assertEqual(reply.get("rcpt_line1"), "THANK YOU")
                self.assertTrue(reply.get("ttid"))
                for key, value in reply.fields.items():
                    self.assertNotIn(PAN, value, key)
                self.assertEqual(len(self.sales_asked()), n)
        self.assertTrue(wait_for(lambda: "APPROVED" in shown(self.sim)), shown(self.sim))
        # A load makes the terminal reboot and dial in again (the service reconnects through the
        # device server); nothing else does: the first sale handed the connection back, and the
        # second opened over it (a reopen: its swap check, no identification or unit data).
        time.sleep(0.5)  # a close that dropped the connection would have the terminal dial again
        received = self.sim.received()
        reboots = [i for i, p in enumerate(received) if p == "97."]
        self.assertGreaterEqual(len(reboots), 1)
        self.assertEqual(self.sim.count_dials(), 1 + len(reboots))
        approved = next(i for i, p in enumerate(received) if "APPROVED" in p)
        second = received[approved:reboots[1] if len(reboots) > 1 else len(received)]
        self.assertIn("61.4\\x1D10\\x1C", second)
        self.assertNotIn("07.", second)
        self.assertEqual(len([p for p in received if p.startswith("23.")]), 2)

        # The terminal goes away while idle with the server: the next sale cannot open it.
        self.sim.stop()
        time.sleep(0.5)
        reply = self.sale(conn)
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("DEVICE_ERROR", "DENY"), reply.fields)
        self.assertEqual(reply.get("verbiage"), "Could not open device: Device failed to open connection")
        self.assertEqual(len(self.sales_asked()), 2)
        self.assertEqual([r for r in self.fake.requests() if r.get("action") in ("reversal", "void")], [])


    def test_heartbeat_while_idle_then_a_sale(self):
        if self.tls:
            self.skipTest("the heartbeat does not depend on the transport; the wait is long")
        # The device server asks an idle terminal for its status every 30 s, over the connection
        # it dialled in with.
        self.assertTrue(wait_for(lambda: "11." in self.sim.received(), timeout=45), self.sim.received())
        self.assertTrue(wait_for(lambda: any(p.startswith("11.") for p in self.sim.lines("<"))))
        self.assertEqual(self.sim.count_dials(), 1)
        self.fake.set_rules([sale_rule()])
        reply = self.sale(self.connect())
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)


class DialInSaleTls(DialInSale):
    tls = True


class Flood:
    """Threads that dial in to 127.0.0.1:port from other loopback addresses (thread i from
    sources[i % len(sources)]) and never say a word (over TLS: after the handshake), each dialling
    again as soon as the service closes its connection, as hosts on the shop's network flooding
    the device server would."""

    def __init__(self, port, tls, sources=("127.0.0.2",), threads=100):
        self.port, self.tls = port, tls
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.dials = 0
        self.threads = [threading.Thread(target=self.run, args=(sources[i % len(sources)],)) for i in range(threads)]
        for thread in self.threads:
            thread.start()

    def run(self, source):
        while not self.stopping.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=2,
                                                source_address=(source, 0))
            except OSError:
                time.sleep(0.01)
                continue
            with self.lock:
                self.dials += 1
            try:
                if self.tls:
                    sock = self.context.wrap_socket(sock, server_hostname="terminal")
                while not self.stopping.is_set():
                    try:
                        if not sock.recv(4096):
                            break
                    except socket.timeout:
                        continue
            except (OSError, ssl.SSLError):
                pass  # closed by the service, during the handshake or after it
            finally:
                sock.close()

    def count(self):
        with self.lock:
            return self.dials

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


class DialInDuringAFlood(DialInTest):
    def setUp(self):
        self.start_service_with_device_servers()

    def identify_and_sell_during(self, flood):
        """Once the flood has dialled 500 times, the terminal dials in: it is identified within two
        attempts and takes a sale. The service's output once stopped."""
        try:
            self.assertTrue(wait_for(lambda: flood.count() > 500, timeout=60), flood.count())
            attempts, started = 0, time.monotonic()
            while True:
                attempts += 1
                self.start_terminal()
                if wait_for(self.sim.identified, timeout=15):
                    break
                self.sim.stop()
                self.assertLess(attempts, 3, "the terminal was kept out by the flood")
            print(f"\nidentified at attempt {attempts}, {time.monotonic() - started:.1f} s after the first, "
                  f"during a flood of {flood.count()} dial-ins")
            time.sleep(0.3)  # the server registers the serial number once the answer is in
            self.fake.set_rules([sale_rule()])
            reply = self.sale(self.connect())
            self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        finally:
            flood.stop()
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)
        return output

    def test_a_terminal_dialling_in_during_a_flood_from_another_address_identifies_and_sells(self):
        # The flood takes every waiting place and is refused beyond them.
        output = self.identify_and_sell_during(Flood(self.port, self.tls))
        # Each kind of warning at most once a minute: one refusal line for the whole flood.
        lines = [line for line in output.decode(errors="replace").splitlines() if line.strip()]
        refused = [line for line in lines if "from its address, which no address has more of" in line]
        self.assertEqual(len(refused), 1, lines)
        self.assertIn("Device server: Dial-in connection from 127.0.0.2:", refused[0])
        self.assertLessEqual(len(lines), 5, lines)

    def test_a_terminal_dialling_in_during_a_flood_from_a_hundred_addresses_identifies_and_sells(self):
        # More addresses than waiting places: each holds at most one, and every new dial-in of the
        # flood takes the place of another. The terminal keeps its place until as many have come
        # after it as there are places, which is time enough to identify it.
        sources = [f"127.0.0.{i}" for i in range(2, 102)]
        self.identify_and_sell_during(Flood(self.port, self.tls, sources=sources))


class DialInDuringAFloodTls(DialInDuringAFlood):
    tls = True


if __name__ == "__main__":
    unittest.main()

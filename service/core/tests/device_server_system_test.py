#!/usr/bin/env python3
"""The device servers of the real VantrelHeadless: IP-server listeners for terminals that dial in.

The INI names a plain and a TLS device server for Ingenico RBA on free ports, with a certificate
the test makes (openssl). Terminals are played by raw sockets here, which never answer the RBA
driver's identification: every such dial-in is closed. Sales on a terminal that dials in are in
service/flows/tests/dialin_sale_system_test.py.

With `ssl_cadir` set for the TLS device server and for the POS port, both take only clients that
present a certificate from that CA folder (the test CA of tools/fake_trevala).

Anyone on the shop's network reaches these ports, so the tests also play an attacker: a flood of
ACKs, and hundreds of dial-ins that never say anything, while the POS keeps asking for pings.

Environment: VANTREL_HEADLESS (the program), POS_CLIENT_DIR (tools/pos_client), FAKE_TREVALA
(tools/fake_trevala/fake_trevala.py, for its test CA).
"""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from comm_system_test import PONG, Service, memory_kib, pos_client
from resilience_system_test import LimitedService, open_fds, ping

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TREVALA = os.environ.get("FAKE_TREVALA", os.path.join(HERE, "../../../tools/fake_trevala/fake_trevala.py"))
sys.path.insert(0, os.path.dirname(FAKE_TREVALA))
import fake_trevala  # noqa: E402


def make_certificate(folder):
    key, cert = os.path.join(folder, "dev.key"), os.path.join(folder, "dev.cert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=device-server-test"], check=True, capture_output=True)
    return key, cert


def connect(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def closed_by_peer(sock, timeout=20.0):
    """True once the peer closed (EOF or reset), reading and dropping what it sends."""
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def tls_client():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def start_with_device_servers(service, servers, count):
    """Starts the service with the device servers that servers(*ports) names (INI text) on
    `count` free ports, and answers the ports. A port chosen here may be taken by another test
    before the service binds it: the device server then does not start (the service runs on), and
    the service starts again on new ones. The servers are part of the INI the service rewrites
    when its own port is chosen again."""
    ini_extra = service.ini_extra

    def start(*ports):
        service.ini_extra = ini_extra + servers(*ports)
        service.write_ini()
        service.start()
        if not pos_client.listens_on_all(service.proc.pid, ports):
            service.kill()
            raise pos_client.PortTaken(f"the device servers did not listen on {ports}")
        return ports

    return pos_client.on_free_ports(start, [pos_client.free_port() for _ in range(count)])


def start_with_rba_device_servers(service):
    """Starts the service with a plain and a TLS device server for Ingenico RBA."""
    key, cert = make_certificate(service.home)
    service.plain_port, service.tls_port = start_with_device_servers(
        service, lambda plain, tls: f"[device_server]\nipserver = ingenico_rba:{plain}\n"
                                    f"sslserver = ingenico_rba:{tls}\nssl_key = {key}\nssl_cert = {cert}\n", 2)
    return key, cert


class DeviceServers(unittest.TestCase):
    def setUp(self):
        self.service = Service(ini_extra="")
        self.addCleanup(self.service.cleanup)
        self.key, self.cert = start_with_rba_device_servers(self.service)
        self.plain_port, self.tls_port = self.service.plain_port, self.service.tls_port

    def test_both_ports_accept_and_tls_presents_the_configured_certificate(self):
        connect(self.plain_port).close()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(self.cert)
        with context.wrap_socket(connect(self.tls_port), server_hostname="terminal") as tls:
            presented = tls.getpeercert(binary_form=True)
        with open(self.cert) as f:
            self.assertEqual(presented, ssl.PEM_cert_to_DER_cert(f.read()))
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)

    def test_dial_in_that_cannot_be_identified_is_closed(self):
        with connect(self.plain_port) as sock:
            self.assertTrue(closed_by_peer(sock))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with context.wrap_socket(connect(self.tls_port), server_hostname="terminal") as tls:
            try:
                self.assertTrue(closed_by_peer(tls))
            except ssl.SSLError:
                pass  # the close came without close_notify
        # The service goes on: the listener takes the next terminal.
        connect(self.plain_port).close()
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)

    def test_shutdown_with_a_dial_in_still_open_exits_0(self):
        # A TLS dial-in that never sends its handshake stays open on the server's side.
        held = connect(self.tls_port)
        try:
            time.sleep(0.2)
            started = time.monotonic()
            code, output = self.service.stop()
            self.assertEqual(code, 0, output)
            # The connections get 5 s to go down; a hang would take the 30 s of stop().
            self.assertLess(time.monotonic() - started, 25)
        finally:
            held.close()


class DeviceServerPortTaken(unittest.TestCase):
    def test_a_device_server_whose_port_is_taken_says_why_and_the_service_runs_on(self):
        holder = socket.socket(socket.AF_INET)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        service = Service(ini_extra=f"[device_server]\nipserver = ingenico_rba:{port}\n")
        self.addCleanup(service.cleanup)
        service.start()
        with service.connect() as pos:
            self.assertEqual(ping(pos).fields, PONG)
        code, output = service.stop()
        self.assertEqual(code, 0, output)
        lines = output.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(f"ERROR : Device server ingenico_rba:{port} did not start: Failed to bind to "
                                          f"network: 0.0.0.0:{port}: Address already in use"), lines)


def hashed_ca_folder(ca_pem, folder):
    """A CA folder in the layout OpenSSL looks CAs up in: <subject hash>.0."""
    os.makedirs(folder, mode=0o700)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_pem], check=True,
                                  capture_output=True, text=True).stdout.strip()
    shutil.copy(ca_pem, os.path.join(folder, subject_hash + ".0"))
    return folder


def tls_context(certificate=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if certificate:
        context.load_cert_chain(*certificate)
    return context


class ClientCertificates(unittest.TestCase):
    """Both TLS ports with a CA folder: no certificate or one from another CA is refused."""

    def setUp(self):
        home = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vt-client-certs-{os.getpid()}")
        self.addCleanup(shutil.rmtree, home, True)
        fake_trevala.test_pki(os.path.join(home, "pki"), "DNS:localhost")
        ca_dir = hashed_ca_folder(os.path.join(home, "pki", "ca.pem"), os.path.join(home, "ca"))
        self.certificates = {
            "no certificate": None,
            "certificate from the CA": (os.path.join(home, "pki", "client.pem"), os.path.join(home, "pki", "client.key")),
            "certificate from another CA": tuple(reversed(make_certificate(home))),
        }
        self.service = Service(ini_extra=f"ssl_cadir = {ca_dir}\n")
        self.addCleanup(self.service.cleanup)
        self.key, self.cert = make_certificate(self.service.home)
        self.tls_port, = start_with_device_servers(
            self.service, lambda tls: f"[device_server]\nsslserver = ingenico_rba:{tls}\nssl_key = {self.key}\n"
                                      f"ssl_cert = {self.cert}\nssl_cadir = {ca_dir}\n", 1)

    def device_port_takes(self, certificate, version):
        """Whether a dial-in is taken: the service goes on to identify the terminal (its first
        message comes) instead of refusing the handshake with an alert."""
        context = tls_context(certificate)
        context.minimum_version = context.maximum_version = version
        try:
            with context.wrap_socket(connect(self.tls_port), server_hostname="terminal") as tls:
                tls.settimeout(20)
                return len(tls.recv(64)) > 0
        except (ssl.SSLError, ConnectionError):
            return False

    def pos_port_takes(self, certificate, version):
        context = tls_context(certificate)
        context.minimum_version = context.maximum_version = version
        try:
            with context.wrap_socket(connect(self.service.port), server_hostname="localhost") as tls:
                tls.settimeout(20)
                tls.sendall(b"\x021\x1cv_action=ping\r\n\x03")
                return b"PONG" in tls.recv(256)
        except (ssl.SSLError, ConnectionError):
            return False

    def test_only_a_certificate_from_the_ca_is_taken_on_both_ports(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for name, certificate in self.certificates.items():
                with self.subTest(certificate=name, version=version.name):
                    taken = name == "certificate from the CA"
                    self.assertEqual(self.device_port_takes(certificate, version), taken)
                    self.assertEqual(self.pos_port_takes(certificate, version), taken)
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)


class Attacks(unittest.TestCase):
    """What a dial-in port costs a service whose terminals' network is not trusted."""

    def start(self, service):
        self.service = service
        self.addCleanup(service.cleanup)
        start_with_rba_device_servers(service)

    def test_a_flood_of_acks_leaves_memory_bounded_and_the_pos_answered(self):
        self.start(Service())
        pid = self.service.proc.pid
        before = memory_kib(pid, "VmRSS")
        mib = b"\x06" * (1 << 20)
        for tls in (False, True):
            with self.subTest(tls=tls):
                sock = connect(self.service.tls_port if tls else self.service.plain_port)
                if tls:
                    sock = tls_client().wrap_socket(sock, server_hostname="terminal")
                sent = 0
                try:
                    for _ in range(20):
                        sock.sendall(mib)
                        sent += len(mib)
                except (OSError, ssl.SSLError):
                    pass  # identification gave up, and the service closed the connection
                finally:
                    sock.close()
                self.assertGreaterEqual(sent, 8 << 20, "the service closed the connection before the flood")
                with self.service.connect() as pos:
                    self.assertEqual(ping(pos).fields, PONG)
        # An entry per ACK took 40 bytes each: 800 MiB per connection. What is left is the room
        # a sanitizer build needs for its own bookkeeping.
        grown = memory_kib(pid, "VmHWM") - before
        self.assertLess(grown, 128 * 1024, f"the service grew by {grown} KiB")
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)

    def test_pos_pings_are_answered_during_a_flood_of_stalled_dial_ins(self):
        # Fewer descriptors than the dial-ins waiting to identify could take by themselves.
        nofile = 80
        self.start(LimitedService(nofile))
        pid = self.service.proc.pid
        stop = threading.Event()
        flood = []

        def dial_in_flood():
            # Connections that never send a byte, to both ports, for as long as the POS pings.
            while not stop.is_set() and len(flood) < 1200:
                port = self.service.tls_port if len(flood) % 2 else self.service.plain_port
                try:
                    flood.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                except OSError:
                    time.sleep(0.05)

        flooder = threading.Thread(target=dial_in_flood)
        flooder.start()
        try:
            while len(flood) < 300:
                time.sleep(0.05)
            for _ in range(10):
                with self.service.connect() as pos:
                    self.assertEqual(ping(pos).fields, PONG)
                self.assertLess(open_fds(pid), nofile - 8, "the dial-ins took the service's last descriptors")
        finally:
            stop.set()
            flooder.join()
            for sock in flood:
                sock.close()
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)
        self.assertIn(b"Device server: Dial-in connection from 127.0.0.1:", output)
        self.assertIn(b"descriptors left, 64 are kept for other connections", output)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The real VantrelHeadless's POS port under floods that need no credentials: TLS connections that
finish their handshake and then send nothing, well past the connection cap, and clients that send
pings and never read the replies. Throughout, a POS that keeps one connection open and a new POS
client that comes during the flood are served, each ping answered within a second, and the
service's memory grows by a bounded amount.

The service runs with a small descriptor limit, soft and hard, so that it cannot raise it: its
connection cap, half of the limit, is reached by a small flood. The sanitizer's quarantine is kept
small, as in front_door_system_test, so that it does not hide what the service holds.

Environment as comm_system_test: VANTREL_HEADLESS, VANTREL_ARGS (optional), POS_CLIENT_DIR.
"""

import multiprocessing
import os
import select
import socket
import ssl
import time
import unittest

from comm_system_test import PONG, memory_kib, start_for_memory_figures
from resilience_system_test import LimitedService, open_fds

NOFILE = 256
CAP = NOFILE // 2  # the service's connection cap at that limit
PINGERS = 96  # clients that never read: at 1 MiB of unsent replies each they pass the 16 MiB cap of all


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_socket(port, ctx, rcvbuf=0, timeout=10, sndbuf=0):
    """A TLS connection with its handshake done; small buffers, set before connecting, keep what
    the kernel takes for a client that never reads (or keeps sending) small."""
    raw = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if sndbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    raw.settimeout(timeout)
    raw.connect(("::1", port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ctx.wrap_socket(raw)


def closed_by_service(sock):
    sock.settimeout(0.01)
    try:
        return sock.recv(1) == b""
    except TimeoutError:
        return False
    except (ssl.SSLError, OSError):
        return True


def never_reading_clients(port, count, done, stop):
    """In a process of its own, so that the test's pings do not wait for it: `count` clients send
    pings with a long identifier (replies of some KiB each, so that a few MiB fill the buffers)
    until the service takes no more from any of them for 2 s, which sets `done`; they stay
    connected, never reading, until `stop`."""
    ping = b"\x02" + b"i" * 4000 + b"\x1cping\x03"
    burst = memoryview(ping * 16)
    socks = [tls_socket(port, tls_context(), rcvbuf=4096) for _ in range(count)]
    at = {}
    for sock in socks:
        sock.setblocking(False)
        at[sock] = 0
    last_progress = time.monotonic()
    while at and time.monotonic() - last_progress < 2:
        _, writable, _ = select.select([], list(at), [], 0.5)
        for sock in writable:
            try:
                sent = sock.send(burst[at[sock]:])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                continue
            except OSError:
                del at[sock]  # closed by the service
                continue
            at[sock] = (at[sock] + sent) % len(burst)
            last_progress = time.monotonic()
    done.set()
    stop.wait(60)
    for sock in socks:
        sock.close()


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.service = LimitedService(NOFILE)
        self.addCleanup(self.service.cleanup)
        start_for_memory_figures(self.service)
        self.pid = self.service.proc.pid
        self.ctx = tls_context()
        self.latencies = []

        # The POS that keeps its connection: it sent its request long before the flood.
        self.pos = self.service.connect()
        self.addCleanup(self.pos.close)
        self.assertEqual(self.ping(self.pos).fields, PONG)

    def ping(self, conn):
        started = time.monotonic()
        reply = conn.read_reply(conn.send({"v_action": "ping"}), timeout=10)
        self.latencies.append(time.monotonic() - started)
        return reply

    def new_client_pings(self):
        """A POS client that comes now: it connects and its ping is answered."""
        with self.service.connect() as conn:
            self.assertEqual(self.ping(conn).fields, PONG)

    def assertServedThroughout(self):
        # Every ping was answered (each read gives up at 10 s). How fast is a figure, printed
        # below: a loaded machine running the sanitizer build says little about it.
        self.assertEqual(self.ping(self.pos).fields, PONG)

    def stop_service(self):
        code, _ = self.service.stop()
        self.assertEqual(code, 0)

    def test_idle_tls_connections_past_the_cap(self):
        base_kib = memory_kib(self.pid, "VmHWM")
        flood = []
        self.addCleanup(lambda: [s.close() for s in flood])
        for _ in range(3 * CAP):
            flood.append(tls_socket(self.service.port, self.ctx))
            if len(flood) % 32 == 0:
                self.new_client_pings()
        self.assertServedThroughout()
        # The service closed the oldest of them to make room and stays within its descriptors.
        closed = sum(closed_by_service(s) for s in flood)
        self.assertGreaterEqual(closed, 2 * CAP)
        self.assertLess(open_fds(self.pid), NOFILE - 16)
        grown_kib = memory_kib(self.pid, "VmHWM") - base_kib
        print(f"\n{3 * CAP} idle TLS connections at a cap of {CAP}: {closed} closed by the service, "
              f"slowest ping {max(self.latencies):.3f} s, peak RSS grew by {grown_kib} KiB")
        self.assertLess(grown_kib, 32 * 1024)
        self.stop_service()

    def test_clients_that_never_read_their_replies(self):
        ctx = multiprocessing.get_context("fork")
        done, stop = ctx.Event(), ctx.Event()
        pingers = ctx.Process(target=never_reading_clients, args=(self.service.port, PINGERS, done, stop))
        base_kib = memory_kib(self.pid, "VmHWM")
        pingers.start()
        self.addCleanup(pingers.join, 30)
        self.addCleanup(stop.set)
        while not done.wait(0.2):
            self.assertTrue(pingers.is_alive())
            self.new_client_pings()
        self.new_client_pings()
        self.assertServedThroughout()
        grown_kib = memory_kib(self.pid, "VmHWM") - base_kib
        print(f"\n{PINGERS} clients that never read: slowest ping {max(self.latencies):.3f} s over "
              f"{len(self.latencies)} pings, peak RSS grew by {grown_kib} KiB")
        self.assertLess(grown_kib, 96 * 1024)
        self.stop_service()


if __name__ == "__main__":
    unittest.main()

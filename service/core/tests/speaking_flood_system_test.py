#!/usr/bin/env python3
"""The real VantrelHeadless's POS port at its connection cap, flooded by clients that speak: each
flooding thread opens TLS connections one after another, sends one ping on each, reads its PONG
and keeps the connection open; in the second case it also keeps pinging every other connection it
keeps. Meanwhile a new client comes every second, connects and pings: each one is answered.

The service runs with a small descriptor limit (LimitedService), so that its connection cap, half
of the limit, is reached by a small flood.

Run by hand with --figures, it prints how many of 20 new clients' pings are answered for 1, 2 and
4 flooding threads, for each kind of flood (a figure, not a check: the service's speed on the
machine decides how fast a flood goes).

Environment as comm_system_test: VANTREL_HEADLESS, VANTREL_ARGS (optional), POS_CLIENT_DIR.
"""

import collections
import multiprocessing
import ssl
import sys
import threading
import time
import unittest

from comm_system_test import PONG, pos_client
from flood_system_test import tls_context, tls_socket
from resilience_system_test import LimitedService

NOFILE = 256
CAP = NOFILE // 2  # the service's connection cap at that limit
PING = b"\x02" b"1" b"\x1c" b"ping" b"\x03"


def pinged(sock):
    """Sends a ping and reads its reply (one frame); False when the connection is gone."""
    try:
        sock.sendall(PING)
        data = b""
        while not data.endswith(b"\x03"):
            chunk = sock.recv(4096)
            if not chunk:
                return False
            data += chunk
        return True
    except (OSError, ssl.SSLError):
        return False


def speaking_flood(port, threads, keep_pinging, stop, made):
    """In a process of its own, so that the test's clients do not wait for it: `threads` threads
    each open TLS connections one after another, ping once on each and keep it open (up to 2 * CAP
    per thread: the service has closed the older ones by then). With keep_pinging, every other
    connection kept is pinged again, one of them after each new connection, round robin. `made`
    counts the connections whose ping was answered."""

    def run():
        ctx = tls_context()
        kept, active = collections.deque(), []
        turn = 0
        while not stop.is_set():
            try:
                sock = tls_socket(port, ctx, timeout=5)
            except (OSError, ssl.SSLError):
                continue  # refused, or closed during its handshake
            if not pinged(sock):
                sock.close()
                continue
            with made.get_lock():
                made.value += 1
            kept.append(sock)
            if keep_pinging and len(kept) % 2 == 0:
                active.append(sock)
            if active:
                turn = (turn + 1) % len(active)
                if not pinged(active[turn]):
                    active.pop(turn)
            while len(kept) > 2 * CAP:
                old = kept.popleft()
                if old in active:
                    active.remove(old)
                old.close()
        for sock in kept:
            sock.close()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def new_client_answered(port, timeout=10, host="::1"):
    """A POS client that comes now to `host`: whether it connects and its ping is answered, each
    within `timeout` seconds."""
    try:
        with pos_client.connect(host, port, timeout=timeout) as conn:
            return conn.request({"v_action": "ping"}, timeout=timeout).fields == PONG
    except (OSError, ssl.SSLError, TimeoutError):
        return False


def pings_answered_during_flood(port, threads, keep_pinging, clients):
    """Floods the port until the flood has made twice the cap's connections, then lets `clients`
    new clients come, one a second. How many of them were answered, and how many connections the
    flood made in all."""
    ctx = multiprocessing.get_context("fork")
    stop, made = ctx.Event(), ctx.Value("i", 0)
    flood = ctx.Process(target=speaking_flood, args=(port, threads, keep_pinging, stop, made))
    flood.start()
    try:
        deadline = time.monotonic() + 120
        while made.value < 2 * CAP and time.monotonic() < deadline:
            time.sleep(0.1)
        answered = 0
        for _ in range(clients):
            started = time.monotonic()
            answered += new_client_answered(port)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
        return answered, made.value
    finally:
        stop.set()
        flood.join(30)
        if flood.is_alive():
            flood.kill()


class SpeakingFloods(unittest.TestCase):
    """At the cap the connection idle the longest since its last request goes, and a newcomer is
    not closed before it has had the time to send its first request: a flood's own oldest
    connections make the room."""

    CLIENTS = 10
    THREADS = 2

    def setUp(self):
        self.service = LimitedService(NOFILE)
        self.addCleanup(self.service.cleanup)
        self.service.start()

    def check(self, keep_pinging):
        answered, made = pings_answered_during_flood(self.service.port, self.THREADS, keep_pinging, self.CLIENTS)
        self.assertGreaterEqual(made, 2 * CAP, "the flood did not reach the cap")
        self.assertEqual(answered, self.CLIENTS)
        code, _ = self.service.stop()
        self.assertEqual(code, 0)

    def test_a_flood_that_speaks_once_keeps_no_new_client_out(self):
        self.check(keep_pinging=False)

    def test_a_flood_that_keeps_pinging_keeps_no_new_client_out(self):
        self.check(keep_pinging=True)


def figures():
    for keep_pinging in (False, True):
        kind = "keeps pinging half of its connections" if keep_pinging else "pings once on each connection"
        for threads in (1, 2, 4):
            service = LimitedService(NOFILE)
            try:
                service.start()
                answered, made = pings_answered_during_flood(service.port, threads, keep_pinging, 20)
                print(f"flood that {kind}, {threads} thread(s): {answered} of 20 new clients' pings answered "
                      f"({made} flood connections)", flush=True)
                service.stop()
            finally:
                service.cleanup()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--figures":
        figures()
        sys.exit(0)
    unittest.main()

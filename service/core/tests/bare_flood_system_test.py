#!/usr/bin/env python3
"""The real VantrelHeadless's POS port under the cheapest flood of all: plain TCP connects as fast
as a local process can make them (non-blocking, no TLS, no byte sent), which either keep their
sockets or close them at once. Throughout, a POS that connected before the flood keeps pinging
on its connection, and new POS clients come, connect and ping: every ping is answered (a new
client whose connect the kernel drops at the full accept queue connects again, as a POS does).

The service runs with a small descriptor limit (LimitedService), so that its connection cap, half
of the limit, is reached at once by a flood that keeps its sockets.

A flood on one loopback address leaves the POS clients of the other their turn: the service
listens on ::1 and 127.0.0.1, and a POS written for IPv4 comes to the latter.

Run by hand with --figures [NOFILE], it prints for 1, 2 and 4 flooding processes, keeping or
closing their sockets: how many of 20 new clients' pings are answered at their first connect, the
slowest ping on the connection kept from before the flood, and the flood's connects per second
(figures, not checks: the machine decides how fast a flood goes). With --figures-one-address
[NOFILE], the same for 1 to 4 processes flooding one address with connects that send a byte, while
the clients and the kept connection use the other.

Environment as comm_system_test: VANTREL_HEADLESS, VANTREL_ARGS (optional), POS_CLIENT_DIR.
"""

import collections
import itertools
import multiprocessing
import resource
import socket
import ssl
import sys
import time
import unittest

from comm_system_test import PONG, pos_client
from resilience_system_test import LimitedService
from speaking_flood_system_test import new_client_answered

NOFILE = 256


def bare_flood(port, keep, stop, made, address="::1", speak=False):
    """One flooding process: non-blocking connects to the POS port at `address`, one after
    another, that send nothing (with `speak`, one byte each, so that the kernel hands them over at
    once); with `keep`, each socket stays open (the oldest closed once the process holds as many
    as its descriptors allow, less some), else it is closed at once. `made` counts the connects."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    most = max(64, min(hard, 16384) - 64)
    kept = collections.deque()
    while not stop.is_set():
        for _ in range(256):
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.connect((address, port))
            except BlockingIOError:
                pass
            except OSError:
                sock.close()
                continue
            if speak:
                try:
                    sock.send(b"\x16")
                except OSError:
                    pass  # not connected yet: the kernel dropped or holds the connect
            if keep:
                kept.append(sock)
                if len(kept) > most:
                    kept.popleft().close()
            else:
                sock.close()
        with made.get_lock():
            made.value += 256
    for sock in kept:
        sock.close()


class Flood:
    """`processes` flooding processes, started on entry and stopped on exit; see bare_flood."""

    def __init__(self, port, processes, keep, address="::1", speak=False):
        ctx = multiprocessing.get_context("fork")
        self.stop, self.made = ctx.Event(), ctx.Value("l", 0)
        self.workers = [ctx.Process(target=bare_flood, args=(port, keep, self.stop, self.made, address, speak))
                        for _ in range(processes)]

    def __enter__(self):
        for worker in self.workers:
            worker.start()
        # Under way before the clients are timed: some thousands of connects.
        deadline = time.monotonic() + 30
        while self.made.value < 4096 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.started = time.monotonic()
        self.at_start = self.made.value
        return self

    def rate(self):
        return (self.made.value - self.at_start) / max(time.monotonic() - self.started, 1e-3)

    def __exit__(self, *exc):
        self.stop.set()
        for worker in self.workers:
            worker.join(30)
            if worker.is_alive():
                worker.kill()


def ping(conn, timeout):
    """Latency of one ping on `conn`, or None when it was not answered."""
    started = time.monotonic()
    try:
        reply = conn.request({"v_action": "ping"}, timeout=timeout)
    except (OSError, ssl.SSLError, TimeoutError):
        return None
    return time.monotonic() - started if reply.fields == PONG else None


def new_client_answered_trying(port, timeout, tries, host="::1"):
    """A new POS client to `host`: whether its ping is answered within `timeout` seconds, connecting anew
    every `timeout / tries` seconds, as a POS that cannot get through does. A flood that connects
    faster than the service takes connections keeps the kernel's accept queue full, and the kernel
    then drops new connects and handshakes, which no program behind the port can prevent: each new
    connect is another chance to come when the service has just taken a batch."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        if new_client_answered(port, min(left, timeout / tries), host):
            return True
    return False


def during_flood(port, processes, keep, clients, timeout, tries=1, flooded="::1", speak=False, host="::1",
                 give_up=False):
    """With the flood on `flooded` running: `clients` new clients to `host`, one about every half
    second, each after a ping on the connection to `host` kept from before. The new clients
    answered (each connecting up to `tries` times within `timeout`), the kept connection's ping
    latencies (None for one not answered), and the flood's connects per second. With `give_up`,
    no more clients come after one that was not answered."""
    with pos_client.connect(host, port, timeout=timeout) as kept:
        assert ping(kept, timeout) is not None
        with Flood(port, processes, keep, flooded, speak) as flood:
            answered, latencies = 0, []
            for _ in range(clients):
                started = time.monotonic()
                latencies.append(ping(kept, timeout))
                came = new_client_answered_trying(port, timeout, tries, host)
                answered += came
                if give_up and not came:
                    break
                time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))
            return answered, latencies, flood.rate()


class BareConnectFloods(unittest.TestCase):
    """The listener takes connections a batch per turn of its loop and serves the connections it
    has between batches; at the cap, a connection that sent nothing goes before one whose
    handshake or first request is under way."""

    CLIENTS = 10
    PROCESSES = 2

    def setUp(self):
        self.service = LimitedService(NOFILE)
        self.addCleanup(self.service.cleanup)
        self.service.start()

    def check(self, keep):
        # Each wait is long: what counts is that every ping is answered, not how fast. On a machine
        # whose cores are all busy, the flood can outpace a sanitizer build's accepts: a new client
        # then connects again, as a POS does (the figures count first tries only).
        answered, latencies, _ = during_flood(self.service.port, self.PROCESSES, keep, self.CLIENTS, timeout=60,
                                              tries=12, give_up=True)
        self.assertEqual(answered, self.CLIENTS)
        self.assertNotIn(None, latencies)
        code, _ = self.service.stop()
        self.assertEqual(code, 0)

    def test_a_flood_that_keeps_its_sockets_keeps_no_pos_out(self):
        self.check(keep=True)

    def test_a_flood_that_closes_its_sockets_keeps_no_pos_out(self):
        self.check(keep=False)

    def test_a_flood_on_one_loopback_address_keeps_no_pos_out_of_the_other(self):
        # The service listens on ::1 and on 127.0.0.1; a POS written for IPv4 comes to the latter.
        # Each flooding connect sends a byte, so the kernel hands it over at once, and keeps its
        # socket, so the service has a newcomer to push out for each: the flooded address always
        # has connections waiting, and the other's must get their turn all the same.
        for flooded, host in (("::1", "127.0.0.1"), ("127.0.0.1", "::1")):
            with self.subTest(flooded=flooded):
                answered, latencies, _ = during_flood(self.service.port, 3, True, self.CLIENTS, timeout=60,
                                                      tries=12, flooded=flooded, speak=True, host=host,
                                                      give_up=True)
                self.assertEqual(answered, self.CLIENTS)
                self.assertNotIn(None, latencies)
        code, _ = self.service.stop()
        self.assertEqual(code, 0)


def figure(nofile, processes, keep, **where):
    """One figure on a new service with descriptor limit `nofile`: during_flood with 20 new clients,
    each given 10 s, and 20 pings on the kept connection. The new clients answered, the latencies
    of the kept connection's answered pings, shortest first, and the flood's connects per second."""
    service = LimitedService(nofile)
    try:
        service.start()
        answered, latencies, rate = during_flood(service.port, processes, keep, 20, timeout=10, **where)
        service.stop()
    finally:
        service.cleanup()
    return answered, sorted(t for t in latencies if t is not None), rate


def figures(nofile):
    for keep, processes in itertools.product((True, False), (1, 2, 4)):
        kind = "keeps its sockets" if keep else "closes its sockets at once"
        answered, done, rate = figure(nofile, processes, keep)
        worst = f"{done[-1]:.3f} s" if done else "none"
        print(f"descriptor limit {nofile}, flood of {processes} process(es) that {kind} "
              f"({rate:.0f} connects/s): {answered} of 20 new clients' pings answered; kept "
              f"connection: {len(done)} of 20 pings answered, slowest {worst}", flush=True)


def figures_one_address(nofile):
    for (flooded, host), keep, processes in itertools.product((("::1", "127.0.0.1"), ("127.0.0.1", "::1")),
                                                              (True, False), (1, 2, 3, 4)):
        kind = "keeps its sockets" if keep else "closes them at once"
        answered, done, rate = figure(nofile, processes, keep, flooded=flooded, speak=True, host=host)
        worst = f"{done[-1]:.3f} s" if done else "none"
        median = f"{done[len(done) // 2]:.3f} s" if done else "none"
        print(f"descriptor limit {nofile}, flood on {flooded} of {processes} process(es) sending a byte "
              f"each that {kind} ({rate:.0f} connects/s): {answered} of 20 new clients on {host} answered; "
              f"kept connection on {host}: {len(done)} of 20 pings answered, median {median}, "
              f"slowest {worst}", flush=True)


FIGURES = {"--figures": figures, "--figures-one-address": figures_one_address}

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in FIGURES:
        FIGURES[sys.argv[1]](int(sys.argv[2]) if len(sys.argv) > 2 else NOFILE)
        sys.exit(0)
    unittest.main()

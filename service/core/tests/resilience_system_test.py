#!/usr/bin/env python3
"""The real VantrelHeadless under more clients than it has descriptors, and stopped under idle
connections.

Environment as comm_system_test: VANTREL_HEADLESS, VANTREL_ARGS (optional), POS_CLIENT_DIR.
"""

import os
import resource
import socket
import subprocess
import time
import unittest

import comm_system_test as comm
from comm_system_test import PONG, Service, pos_client


def cpu_seconds(pid):
    """User + system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line; the split above starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class LimitedService(Service):
    """A service whose open-file limit, soft and hard, is `nofile`: it cannot raise it."""

    def __init__(self, nofile, **kw):
        super().__init__(**kw)
        self.nofile = nofile

    def spawn(self, env):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

        return subprocess.Popen([comm.PROGRAM] + comm.PROGRAM_ARGS, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=limit)


def closed(sock):
    """Whether the service has closed this client's connection (read without waiting)."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def ping(conn, timeout=20):
    identifier = conn.send({"v_action": "ping"})
    return conn.read_reply(identifier, timeout=timeout)


class DescriptorFlood(unittest.TestCase):
    """More clients than the service has descriptors. Its POS connections are capped at half of
    them, so it never runs out: a new client beyond the cap takes the place of the longest idle
    connection that never sent a request. (How a listener that does run out behaves, refusing one
    waiting client at a time without spinning, is base_tcp's test.)"""

    NOFILE = 64

    def setUp(self):
        self.service = LimitedService(self.NOFILE)
        self.addCleanup(self.service.cleanup)
        self.service.start()

    def test_stays_within_its_descriptors_serves_new_clients_and_does_not_spin(self):
        pid = self.service.proc.pid
        existing = self.service.connect()
        self.addCleanup(existing.close)
        self.assertEqual(ping(existing).fields, PONG)

        # The kernel completes their connections into the listen queue whether or not the
        # service accepts them; the service takes them all, closing the oldest.
        flood = []
        for _ in range(2 * self.NOFILE):
            flood.append(socket.create_connection(("::1", self.service.port), timeout=10))
        self.addCleanup(lambda: [s.close() for s in flood])
        deadline = time.monotonic() + 30
        while sum(closed(s) for s in flood) < len(flood) - self.NOFILE // 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(sum(closed(s) for s in flood), len(flood) - self.NOFILE // 2)
        self.assertLess(open_fds(pid), self.NOFILE - 8)

        # Nothing to do once they are all taken: no spinning.
        time.sleep(0.3)
        before = cpu_seconds(pid)
        time.sleep(1.0)
        used = cpu_seconds(pid) - before
        self.assertLess(used, 0.4, f"the service used {used:.2f} s of CPU in 1 s under a flood of idle clients")

        # The connection it holds is served, and so is a new client, at once.
        self.assertEqual(ping(existing).fields, PONG)
        with self.service.connect() as fresh:
            self.assertEqual(ping(fresh, timeout=10).fields, PONG)
        code, _ = self.service.stop()
        self.assertEqual(code, 0)


class Shutdown(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.cleanup)
        self.service.start()

    # Stop() kills a service that has not exited 30 s after its SIGTERM, which fails these tests
    # with a code other than 0: a POS that never reads must not hold the exit up. How long the
    # grace for replies in flight is belongs to the event loop's own tests, on a manual clock.

    def test_sigterm_with_an_idle_pos_that_never_reads(self):
        idle = self.service.connect()
        self.addCleanup(idle.close)
        self.assertEqual(ping(idle).fields, PONG)
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)

    def test_sigterm_with_replies_a_pos_never_reads(self):
        idle = self.service.connect()
        self.addCleanup(idle.close)
        stuck = self.service.connect()
        self.addCleanup(stuck.close)
        # Pings whose replies outgrow every socket buffer, never read.
        stuck.sock.settimeout(5)
        try:
            stuck.send_raw(b"".join(b"\x02%d\x1cping\x03" % i for i in range(30000)))
        except (OSError, TimeoutError):
            pass  # the service stopped reading: its replies are backed up
        self.assertEqual(ping(idle).fields, PONG)
        code, output = self.service.stop()
        self.assertEqual(code, 0, output)


if __name__ == "__main__":
    unittest.main()

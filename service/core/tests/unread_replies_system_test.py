#!/usr/bin/env python3
"""The real VantrelHeadless with many POS clients that send pings with a 4000-byte identifier and
never read a reply. The replies they leave wait in the service's buffers or in the kernel's send
queues of its sockets; both count against the service's caps, so the kernel's share stays bounded,
and each such connection is closed 30 to 40 s after the last of its bytes went out.

Kernel TCP memory is read from outside: what the kernel holds for the service's own sockets (`ss`:
each socket's received and queued-to-send bytes), and the whole machine's TCP memory of
/proc/net/sockstat, printed as a figure only (other programs on the machine share it).

The service's descriptor limit (LimitedService) leaves room for every client under its connection
cap: none of them is closed to make room.

Environment as comm_system_test: VANTREL_HEADLESS, VANTREL_ARGS (optional), POS_CLIENT_DIR.
"""

import multiprocessing
import os
import re
import resource
import select
import ssl
import subprocess
import time
import unittest

from comm_system_test import PONG
from flood_system_test import tls_context, tls_socket
from resilience_system_test import LimitedService, ping

CLIENTS = 400
NOFILE = 1024  # a connection cap of 512
PAGE = os.sysconf("SC_PAGE_SIZE")
GONE = select.POLLERR | select.POLLHUP | select.POLLRDHUP


def service_socket_bytes(port):
    """Bytes the kernel holds for the sockets of the service's POS port: received and not read
    (skmem r), queued to send (w)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"], capture_output=True,
                         text=True, check=True).stdout
    return sum(int(r) + int(w) for r, w in re.findall(r"skmem:\(r(\d+),.*?,w(\d+),", out))


def machine_tcp_bytes():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * PAGE
    return 0


def never_reading_clients(port, count, pings, done, closed, stop):
    """In a process of its own: `count` TLS clients send pings with a 4000-byte identifier, bursts
    of 16: `pings` each, or with None until the service takes no more from any of them; once none
    has sent anything for 2 s `done` is set. They never read. `closed` counts those the service
    has closed, seen without reading (a reset or the end of the stream), until `stop`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count)), hard))
    ping = b"\x02" + b"i" * 4000 + b"\x1cping\x03"
    burst = memoryview(ping * 16)
    ctx = tls_context()
    socks = [tls_socket(port, ctx, rcvbuf=4096, sndbuf=4096) for _ in range(count)]
    at, left = {}, {}
    for sock in socks:
        sock.setblocking(False)
        at[sock] = 0
        left[sock] = None if pings is None else pings * len(ping)
    poller = select.poll()
    by_fd = {}
    for sock in socks:
        poller.register(sock, select.POLLOUT)
        by_fd[sock.fileno()] = sock
    last_progress = time.monotonic()
    while at and time.monotonic() - last_progress < 2:
        for fd, _ in poller.poll(500):
            sock = by_fd[fd]
            if sock not in at:
                continue
            chunk = burst[at[sock]:]
            if left[sock] is not None:
                chunk = chunk[:left[sock]]
            try:
                sent = sock.send(chunk)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                continue
            except OSError:
                sent = None  # closed by the service
            if sent is not None:
                at[sock] = (at[sock] + sent) % len(burst)
                last_progress = time.monotonic()
                if left[sock] is not None:
                    left[sock] -= sent
            if sent is None or left[sock] == 0:
                del at[sock]
                poller.unregister(sock)
    done.set()
    watch = select.poll()
    for sock in socks:
        watch.register(sock, GONE)
    gone = set()
    while not stop.is_set():
        for fd, events in watch.poll(500):
            if events & GONE and fd not in gone:
                gone.add(fd)
                watch.unregister(fd)
        closed.value = len(gone)
    for sock in socks:
        sock.close()


class UnreadReplies(unittest.TestCase):
    def setUp(self):
        self.service = LimitedService(NOFILE)
        self.addCleanup(self.service.cleanup)
        self.service.start()

    def flood(self, pings):
        """CLIENTS clients that never read, each sending `pings` pings (None: until the service
        takes no more): all are closed, the kernel's memory for the service's sockets stays
        bounded, and a POS that reads is served throughout. How long after they stopped sending
        the last was closed, and the most the kernel held, are printed as figures."""
        port = self.service.port
        base_service, base_machine = service_socket_bytes(port), machine_tcp_bytes()
        ctx = multiprocessing.get_context("fork")
        done, stop, closed = ctx.Event(), ctx.Event(), ctx.Value("i", 0)
        clients = ctx.Process(target=never_reading_clients, args=(port, CLIENTS, pings, done, closed, stop))
        clients.start()
        self.addCleanup(clients.join, 30)
        self.addCleanup(stop.set)
        peak_service = peak_machine = 0

        def sample():
            nonlocal peak_service, peak_machine
            peak_service = max(peak_service, service_socket_bytes(port) - base_service)
            peak_machine = max(peak_machine, machine_tcp_bytes() - base_machine)

        while not done.wait(0.5):
            self.assertTrue(clients.is_alive())
            sample()
        sent_at = time.monotonic()
        # A POS that reads its replies is served meanwhile.
        with self.service.connect() as pos:
            self.assertEqual(ping(pos, timeout=10).fields, PONG)
        # Closed 30 to 40 s after their last byte went: 90 s is room for a loaded machine.
        while closed.value < CLIENTS and time.monotonic() - sent_at < 90:
            sample()
            time.sleep(0.5)
        all_closed = time.monotonic() - sent_at
        left = service_socket_bytes(port) - base_service
        mib = 1 << 20
        print(f"\n{CLIENTS} clients that never read, {pings or 'unbounded'} pings each: {closed.value} closed "
              f"{all_closed:.0f} s after they stopped sending; kernel memory of the service's sockets at most "
              f"{peak_service / mib:.1f} MiB ({left / mib:.1f} MiB left), the machine's TCP memory grew by at most "
              f"{peak_machine / mib:.1f} MiB")
        self.assertEqual(closed.value, CLIENTS)
        # The service's cap of 16 MiB of replies waiting over all connections, and the kernel's
        # buffers of each connection: 32 KiB each way, twice that with the kernel's bookkeeping.
        self.assertLess(peak_service, 16 * mib + CLIENTS * 2 * 64 * 1024)
        self.assertLess(left, 1 * mib)
        with self.service.connect() as pos:
            self.assertEqual(ping(pos, timeout=10).fields, PONG)
        code, _ = self.service.stop()
        self.assertEqual(code, 0)

    def test_replies_a_client_never_reads_are_counted_in_the_kernel_too(self):
        # 32 replies of 4 KiB each: a kernel buffer as large as it likes would take them all, with
        # no byte left waiting in the service's own buffers.
        self.flood(pings=32)

    def test_clients_that_keep_sending_and_never_read(self):
        self.flood(pings=None)


if __name__ == "__main__":
    unittest.main()

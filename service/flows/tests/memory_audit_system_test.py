#!/usr/bin/env python3
"""No copy of a secret outlives its request in the running service's memory.

One VantrelHeadless takes a pass-through sale with a card number and a security code over the
key=value framing, one with track data over the XML framing, and a debit sale swiped and with a
PIN on the RBA terminal simulator (tools/rba_sim), each with the clerk's password, each on a POS
connection that stays open and then sends a ping, a newer and shorter request. Once every reply
is in, the test reads the service's memory (/proc/<pid>/maps and /proc/<pid>/mem) and counts each
secret in clear: the password, the card numbers, the track data, the security code and the PIN
block must all be gone, while those connections are still open and again once the service has
closed them.

The service runs with VT_TEST_READABLE_MEMORY=1: it otherwise makes itself non-dumpable, and only
a process with CAP_SYS_PTRACE could read it. Mappings larger than 4 GiB are the sanitizers'
shadow reservations, which hold no copies of data; they are skipped.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import TERMINAL_WAIT, RbaSimulator, retry_in_use  # noqa: E402
from dispatch_system_test import FakeServer, Service, wait_for  # noqa: E402
import pos_client  # noqa: E402  (on the path once dispatch_system_test is imported)
import program_output  # noqa: E402

PASSWORD = "Mk7memPw3x"
USER = {"username": "u1:clerk", "password": PASSWORD}
KEYED_PAN = "4716382950174630"  # in a key=value pass-through
TRACK_PAN = "6011527463908158"  # in the track of an XML pass-through
TRACK = f";{TRACK_PAN}=2811101000000?"
SWIPED_PAN = "5372049183650270"  # swiped on the terminal
SWIPED_TRACK = f"{SWIPED_PAN}=2704"
CVV = "8264"
PIN = "486253"
PIN_BLOCK = "0" + format(len(PIN), "X") + PIN + "F" * (14 - len(PIN))  # the simulator's block
# Kept by the service on purpose (the merchant-information cache is keyed by the user): shows
# that the scan reads the memory where the secrets were.
KEPT = "u1:clerk"

SECRETS = {
    "password": PASSWORD,
    "keyed card number": KEYED_PAN,
    "track card number": TRACK_PAN,
    "track data": TRACK[1:],
    "swiped card number": SWIPED_PAN,
    "swiped track data": SWIPED_TRACK,
    "security code": f"cvv={CVV}",
    "PIN block": PIN_BLOCK,
}

DEBIT_RULES = [
    {"match": {"action": "cardtype"}, "merge_default": True, "reply": {"cardtype": "otherdebit"}},
    {"match": {"action": "admin", "merchinfo": "cardparams"},
     "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
              ["visa", "123456789", "FDMS", "r", ""],
              ["otherdebit", "123456780", "FDMS", "r", ""]]},
]

SHADOW_SIZE = 4 << 30


def readable_regions(pid):
    """(start, end, name) of every readable mapping worth searching."""
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(None, 5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5].strip() if len(fields) > 5 else ""
            if fields[1][0] != "r" or name in ("[vvar]", "[vsyscall]") or end - start >= SHADOW_SIZE:
                continue
            yield start, end, name


def count_in_memory(pid, needles):
    """How often each needle (bytes) sits in the process's memory, where (the address, its
    mapping and the bytes around it, for the failure message), and how many bytes were read."""
    counts = dict.fromkeys(needles, 0)
    where = []
    total = 0
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end, name in readable_regions(pid):
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue  # a guard page or a mapping that went meanwhile
            total += len(data)
            for needle in needles:
                for match in re.finditer(re.escape(needle), data):
                    counts[needle] += 1
                    around = data[max(0, match.start() - 64):match.end() + 64]
                    where.append(f"{start + match.start():#x} {name or '[anon]'} {around!r}")
    return counts, where, total


def pos_connections(service, client_ports):
    """How many of the test's own POS connections (their local ports) the service holds
    established, from the kernel's tables. Only these: another test's client may reach this port
    too."""
    held = pos_client.process_tcp_sockets(service.proc.pid, service.port, pos_client.TCP_ESTABLISHED)
    return sum(s.remote_port in client_ports for s in held)


class MemoryAudit(program_output.ReportingTestCase):
    def setUp(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        os.environ["VT_TEST_READABLE_MEMORY"] = "1"
        self.addCleanup(os.environ.pop, "VT_TEST_READABLE_MEMORY", None)
        self.service = Service(Service.ini_for(self.fake))
        self.addCleanup(self.service.cleanup)
        self.service.start()

    def request(self, fields, conn, framing="kv", wait=TERMINAL_WAIT):
        return retry_in_use(lambda: conn.request(dict(USER, **fields), framing=framing, timeout=wait))

    def kept_connection(self):
        conn = self.service.connect()
        self.addCleanup(conn.close)
        return conn

    def assertNoSecretInMemory(self, when, settle=10):
        """No secret in the service's memory `when`: looked at again for up to `settle` seconds,
        since a request's last steps (closing the terminal) may follow its reply."""
        pid = self.service.proc.pid
        needles = {name: secret.encode() for name, secret in SECRETS.items()}
        deadline = time.monotonic() + settle
        while True:
            counts, where, total = count_in_memory(pid, list(needles.values()))
            found = {name: counts[needle] for name, needle in needles.items() if counts[needle]}
            if not found or time.monotonic() > deadline:
                break
            time.sleep(1)
        kept, _, _ = count_in_memory(pid, [KEPT.encode()])
        self.assertGreater(total, 1 << 20)
        self.assertGreater(kept[KEPT.encode()], 0)
        self.assertEqual(found, {}, f"{when}:\n" + "\n".join(where))

    def test_no_secret_outlives_its_request(self):
        self.fake.set_rules(DEBIT_RULES)
        keyed_conn, xml_conn, debit_conn = (self.kept_connection() for _ in range(3))
        client_ports = {conn.sock.getsockname()[1] for conn in (keyed_conn, xml_conn, debit_conn)}
        keyed = self.request({"v_action": "passthrough", "action": "sale", "amount": "1.00", "account": KEYED_PAN,
                              "expdate": "1128", "cvv": CVV}, keyed_conn)
        self.assertEqual(keyed.get("v_errorcode"), "SUCCESS", keyed.fields)
        tracked = self.request({"v_action": "passthrough", "action": "sale", "amount": "2.00", "trackdata": TRACK},
                               xml_conn, framing="xml")
        self.assertEqual(tracked.get("v_errorcode"), "SUCCESS", tracked.fields)
        sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--serial", "80012345", "--pan", SWIPED_PAN,
                           "--expiry", "2704", "--swipe", "--select", "a", "--pin", PIN)
        self.addCleanup(sim.stop)
        debit = self.request(dict(sim.device(), v_action="txnrequest", action="sale", amount="12.34"), debit_conn)
        self.assertEqual(debit.get("v_errorcode"), "SUCCESS", debit.fields)
        sim.stop()
        # A newer, shorter request on each connection, which stays open.
        for conn, framing in ((keyed_conn, "kv"), (xml_conn, "xml"), (debit_conn, "kv")):
            self.assertEqual(conn.request({"v_action": "ping"}, framing=framing, timeout=30).get("v_errorcode"),
                             "SUCCESS")

        # The secrets did reach the payment server (whose log masks them): they crossed the
        # service's memory.
        sent = self.fake.requests()
        self.assertTrue(any("account" in r and "cvv" in r for r in sent), sent)
        self.assertEqual(sum("trackdata" in r for r in sent if r.get("action") == "sale"), 2, sent)
        self.assertTrue(any("pin" in r for r in sent), sent)

        # The POS keeps its connections open: what it sent last (the ping) may stay, not what came
        # before it.
        self.assertEqual(pos_connections(self.service, client_ports), 3)
        self.assertNoSecretInMemory("with the POS connections open")

        # And once the service has closed its side of them.
        for conn in (keyed_conn, xml_conn, debit_conn):
            conn.close()
        self.assertTrue(wait_for(lambda: pos_connections(self.service, client_ports) == 0, timeout=30))
        self.assertNoSecretInMemory("after the POS connections closed", settle=0.5)

        code, output = self.service.stop()
        self.assertEqual((code, output), (0, b""))


if __name__ == "__main__":
    unittest.main()

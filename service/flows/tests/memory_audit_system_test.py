#!/usr/bin/env python3
"""No copy of a secret outlives its request in the running service's memory.

One VantrelHeadless takes a pass-through sale with a card number and a security code over the
key=value framing, one with track data over the XML framing, and a debit sale swiped and with a
PIN on the RBA terminal simulator (tools/rba_sim), each with the clerk's password. Once every
reply is in and the service has closed the POS connections, the test reads the service's memory
(/proc/<pid>/maps and /proc/<pid>/mem) and counts each secret in clear: the password, the card
numbers, the track data, the security code and the PIN block must all be gone.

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
from flow_system_fixture import RbaSimulator, retry_in_use  # noqa: E402
from dispatch_system_test import FakeServer, Service, wait_for  # noqa: E402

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


def pos_connections(port):
    """Established TCP connections on the service's POS port, from the kernel's tables."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        count += 1
        except FileNotFoundError:
            pass
    return count


class MemoryAudit(unittest.TestCase):
    def setUp(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        os.environ["VT_TEST_READABLE_MEMORY"] = "1"
        self.addCleanup(os.environ.pop, "VT_TEST_READABLE_MEMORY", None)
        self.service = Service(Service.ini_for(self.fake))
        self.addCleanup(self.service.cleanup)
        self.service.start()

    def request(self, fields, framing="kv", wait=120):
        def send():
            with self.service.connect() as conn:
                return conn.request(dict(USER, **fields), framing=framing, timeout=wait)
        return retry_in_use(send)

    def test_no_secret_outlives_its_request(self):
        self.fake.set_rules(DEBIT_RULES)
        keyed = self.request({"v_action": "passthrough", "action": "sale", "amount": "1.00", "account": KEYED_PAN,
                              "expdate": "1128", "cvv": CVV})
        self.assertEqual(keyed.get("v_errorcode"), "SUCCESS", keyed.fields)
        tracked = self.request({"v_action": "passthrough", "action": "sale", "amount": "2.00", "trackdata": TRACK},
                               framing="xml")
        self.assertEqual(tracked.get("v_errorcode"), "SUCCESS", tracked.fields)
        sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--serial", "80012345", "--pan", SWIPED_PAN,
                           "--expiry", "2704", "--swipe", "--select", "a", "--pin", PIN)
        self.addCleanup(sim.stop)
        debit = self.request(dict(sim.device(), v_action="txnrequest", action="sale", amount="12.34"))
        self.assertEqual(debit.get("v_errorcode"), "SUCCESS", debit.fields)
        sim.stop()

        # The secrets did reach the payment server (whose log masks them): they crossed the
        # service's memory.
        sent = self.fake.requests()
        self.assertTrue(any("account" in r and "cvv" in r for r in sent), sent)
        self.assertEqual(sum("trackdata" in r for r in sent if r.get("action") == "sale"), 2, sent)
        self.assertTrue(any("pin" in r for r in sent), sent)

        # Every request is over once the service has closed its side of the POS connections.
        self.assertTrue(wait_for(lambda: pos_connections(self.service.port) == 0, timeout=30))
        time.sleep(0.5)
        pid = self.service.proc.pid
        needles = {name: secret.encode() for name, secret in SECRETS.items()}
        counts, where, total = count_in_memory(pid, list(needles.values()))
        kept, _, _ = count_in_memory(pid, [KEPT.encode()])
        self.assertGreater(total, 1 << 20)
        self.assertGreater(kept[KEPT.encode()], 0)
        found = {name: counts[needle] for name, needle in needles.items() if counts[needle]}
        self.assertEqual(found, {}, "\n".join(where))

        code, output = self.service.stop()
        self.assertEqual((code, output), (0, b""))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Device loading of an XPI terminal through the real VantrelHeadless: the XPI terminal simulator
(tools/xpi_sim) on a pseudo-terminal, the fake payment server's load data, driven by the POS client.
The EMV tables the terminal parsed match the load data, and an E2E key package from the payment
server is installed across the terminal's reboot.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA (as dispatch_system_test), XPI_SIM (the
simulator program).
"""

import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "../../../tools/fake_trevala"))
from flow_system_fixture import TERMINAL_WAIT, FlowSystemTest, XpiSimulator as Simulator  # noqa: E402
from dispatch_system_test import USER, summary  # noqa: E402
import fake_trevala  # noqa: E402


def package(keyid):
    """An E2E key package of test bytes (never real keys), as the payment server hands it out."""
    def b64(seed, size):
        return base64.b64encode(bytes.fromhex(fake_trevala.test_hex(seed, size))).decode()
    return {"text": "|".join([
        "keytype:VerifoneRSA", f"KEYID:{keyid}", f"KEY:{b64('key', 1500)}", f"KEYP7S:{b64('keyp7s', 200)}",
        f"KEYIDP7S:{b64('keyidp7s', 100)}", "TERMID:4321"]), "key": bytes.fromhex(fake_trevala.test_hex("key", 1500))}


class XpiLoad(FlowSystemTest):
    def start(self, *options, rules=()):
        self.sim = Simulator("--serial", "XPI-0042", "--reboot-ms", "1000", *options)
        self.addCleanup(self.sim.stop)
        self.start_service(rules=list(rules))

    def load(self):
        return self.connect().request(dict(USER, **self.sim.device(), v_action="deviceload", v_forceload="full"),
                                      timeout=TERMINAL_WAIT)

    def test_the_emv_tables_the_terminal_parsed_are_the_load_data(self):
        self.start()
        reply = self.load()
        self.assertEqual(summary(reply), {"v_errorcode": "SUCCESS", "code": "AUTH",
                                          "verbiage": "Device loaded successfully"}, reply)
        received = self.sim.received()
        # One D11 per CAPK row of the payment server, each carrying its RID and modulus.
        capks = fake_trevala.capk_rows()[1:]
        d11 = [p for p in received if p.startswith(b"D11")]
        self.assertEqual(len(d11), len(capks))
        for row in capks:
            rid, modulus = row[0].encode(), bytes.fromhex(row[2])
            self.assertTrue(any(rid in p and modulus in p for p in d11), row[:2])
        # Every AID of the payment server is in the terminal's tables.
        aids = [p for p in received if p.startswith(b"D13") or p.startswith(b"D17")]
        for aid, *_ in fake_trevala.AIDS:
            self.assertTrue(any(aid.encode() in p for p in aids), aid)
        self.assertIn(b"D251100010100000000", received)
        self.assertNotIn(b"*01P00", received)  # the merchant uses no E2E keys

    def test_an_e2e_package_is_installed_across_the_reboot(self):
        pkg = package("NEWKEY7")
        self.start("--encryption", "TRA", "--keyid", "OLDKEY", rules=[
            {"match": {"action": "admin", "admin": "merchinfo", "merchinfo": "termparams"},
             "reply": {"e2ekeys": "true"}, "merge_default": True},
            {"match": {"action": "termload", "termload": "e2ekeys"},
             "reply": {"keyblock": pkg["text"]}, "merge_default": True},
        ])
        reply = self.load()
        self.assertEqual(summary(reply), {"v_errorcode": "SUCCESS", "code": "AUTH",
                                          "verbiage": "Device loaded successfully"}, reply)
        received = self.sim.received()
        self.assertIn(b"*01P00", received)
        after = received[received.index(b"*01P00"):]
        names = [p[40:] for p in after if p.startswith(b"OD")]
        self.assertEqual(names, [b"XPIPubKey.PEM.p7s", b"XPIPubKeyID.DAT.p7s", b"XPIPubKey.PEM", b"XPIPubKeyID.DAT"])
        key_start = next(i for i, p in enumerate(after) if p.startswith(b"OD") and p.endswith(b"XPIPubKey.PEM"))
        key_end = after.index(b"C", key_start)
        self.assertEqual(b"".join(p[7:] for p in after[key_start + 1:key_end] if p.startswith(b"W")), pkg["key"])
        # The exit byte: the terminal takes a lone "S" only, between frames and followed by nothing
        # (xpi_sim), and the driver wrote it on the connection it then closed. It came after the
        # last file and before anything of the reopen.
        self.assertEqual(after.count(b"S"), 1)
        exit_at = after.index(b"S")
        self.assertEqual(after[exit_at - 1], b"C")
        self.assertEqual(after[exit_at + 1], b"S00200")
        # After the reboot: the terminal id, the encryption mode, and the key id the terminal
        # reports is the package's.
        resumed = after[exit_at:]
        self.assertIn(b"E16TID\x1c00004321", resumed)
        self.assertIn(b"E10TRA", resumed)
        self.assertIn(b"E14", resumed)
        keyids = [p for p in self.sim.sent() if p.startswith(b"E14")]
        self.assertEqual(keyids[0], b"E1400OLDKEY")
        self.assertEqual(keyids[-1], b"E1400NEWKEY7")


if __name__ == "__main__":
    unittest.main()

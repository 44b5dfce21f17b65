#!/usr/bin/env python3
"""Device requests through the real VantrelHeadless to the RBA terminal simulator (tools/rba_sim) on
TCP, with the fake payment server, driven by the POS client: what the RBA driver offers today
(open, terminal information, clock, reboot), the load data a device load fetches from the payment
server, and the capability refusals that never reach the terminal.

Each test runs its own simulator, fake server and service (temporary HOME; flow_system_fixture).

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA (as dispatch_system_test), RBA_SIM (the
simulator program).
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import TERMINAL_WAIT, FlowSystemTest, RbaSimulator  # noqa: E402
from dispatch_system_test import USER, summary, wait_for  # noqa: E402
import pos_client  # noqa: E402  (on the path once dispatch_system_test is imported)


class DeviceFlows(FlowSystemTest):
    model = "iSC250"

    def setUp(self):
        self.sim = RbaSimulator("--model", self.model, "--serial", "80012345", "--reboot-ms", "1000")
        self.addCleanup(self.sim.stop)
        self.start_service()

    def request(self, fields, conn=None):
        """The reply to a request for the simulator, retried while the terminal is held."""
        return self.device_request(fields, conn or self.connect())

    def test_device_information(self):
        reply = self.request({"v_action": "deviceinfo"})
        self.assertEqual(summary(reply), {"v_errorcode": "SUCCESS", "code": "AUTH", "verbiage": "Device info"})
        self.assertEqual(reply.get("serialnum"), "80012345")
        self.assertEqual(reply.get("v_version"), "8.4.1 BUILD 51439 (linux)")
        # The terminal information and the clock came from the terminal.
        received = self.sim.received()
        self.assertTrue(any(p.startswith("07.") for p in received), received)
        self.assertTrue(any(p.startswith("28.") for p in received), received)

    def test_capability_refusals_never_reach_the_terminal(self):
        conn = self.connect()
        self.assertEqual(summary(self.request({"v_action": "deviceprint", "v_text": "Thank you"}, conn)),
                         {"v_errorcode": "DEVICE_ERROR", "code": "DENY", "verbiage": "Device does not support printing"})
        self.assertEqual(summary(self.request({"v_action": "passthroughmac", "action": "sale", "amount": "1.00"}, conn)),
                         {"v_errorcode": "INVALID_USE", "code": "DENY",
                          "verbiage": "MACing is required but device cannot perform MACing"})
        self.assertFalse(any(p.startswith("91.") for p in self.sim.received()))
        self.assertNotIn("sale", self.fake.asked())

    def termloads(self, since):
        return [r.get("termload") for r in self.fake.requests()[since:] if r.get("action") == "termload"]

    def test_device_load_fetches_the_load_data_once_per_load_id(self):
        reply = self.request({"v_action": "deviceload", "v_forceload": "full"})
        self.assertEqual(self.termloads(0), ["loadid", "capks", "aidlist", "cardparams", "termparams"])
        load_id = reply.get("id")
        self.assertTrue(load_id, reply)
        # The RBA driver cannot load a terminal yet: the service says so rather than SUCCESS.
        # Once it can, the load answers "Device loaded successfully".
        if reply.get("v_errorcode") == "SUCCESS":
            self.assertEqual(summary(reply), {"v_errorcode": "SUCCESS", "code": "AUTH",
                                              "verbiage": "Device loaded successfully"})
        else:
            self.assertEqual(reply.get("v_errorcode"), "DEVICE_NOT_LOADED", reply)

        # Another terminal with the same LOAs gets the same load id and the data fetched before.
        other = RbaSimulator("--model", self.model, "--serial", "80099999")
        self.addCleanup(other.stop)
        since = len(self.fake.requests())
        reply = self.connect().request(dict(USER, **other.device(), v_action="deviceload", v_forceload="full"),
                                      timeout=TERMINAL_WAIT)
        self.assertEqual(self.termloads(since), ["loadid"])
        self.assertEqual(reply.get("id"), load_id)

    def test_a_rebooting_terminal_is_held_by_its_request(self):
        first = self.connect()
        reboot_id = first.send(dict(USER, **self.sim.device(), v_action="devicereboot", v_id="A"))
        # Held once the reboot runs: the request's status says so.
        other = self.connect()
        self.assertTrue(wait_for(lambda: other.request(dict(USER, v_action="status", v_id="A")).get("v_status")
                                 == "DEVICEREBOOT", timeout=30))
        reply = other.request(dict(USER, **self.sim.device(), v_action="deviceinfo", v_id="B"), timeout=TERMINAL_WAIT)
        self.assertEqual(summary(reply), {"v_errorcode": "DEVICE_INUSE", "code": "DENY",
                                          "verbiage": "Device is currently in use by another caller"})
        self.assertEqual(reply.get("v_id"), "A")

        reply = first.read_reply(reboot_id, timeout=TERMINAL_WAIT)
        self.assertEqual(summary(reply), {"v_errorcode": "SUCCESS", "code": "AUTH", "verbiage": "Reboot complete"})
        self.assertTrue(any(p.startswith("97.") for p in self.sim.received()))
        self.assertEqual(summary(self.request({"v_action": "deviceinfo", "v_id": "B"}, other))["v_errorcode"], "SUCCESS")


class PrintingTerminal(FlowSystemTest):
    """An iWL250, the model with a printer."""

    def setUp(self):
        self.sim = RbaSimulator("--model", "iWL250", "--serial", "80054321")
        self.addCleanup(self.sim.stop)
        self.start_service()

    def test_print_text_holding_framing_bytes_is_printed_without_them(self):
        # Character references in the XML framing reach the text as the bytes they name: ETX
        # would end the terminal's frame early (and it would refuse the frame), STX, FS and GS
        # start frames and fields.
        fields = dict(USER, **self.sim.device(), v_action="deviceprint",
                      v_text="THANK[ETX] YOU[STX][FS][GS]!")
        body = pos_client.encode_xml_request("p1", fields)
        for name, ref in ((b"[ETX]", b"&#3;"), (b"[STX]", b"&#x2;"), (b"[FS]", b"&#28;"), (b"[GS]", b"&#x1D;")):
            body = body.replace(name, ref)
        conn = self.connect()
        conn.send_raw(pos_client.encode_http_request(body))
        reply = conn.read_reply("p1", timeout=TERMINAL_WAIT)
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        self.assertEqual([p for p in self.sim.received() if p.startswith("91.")], ["91.0THANK YOU!"])


if __name__ == "__main__":
    unittest.main()

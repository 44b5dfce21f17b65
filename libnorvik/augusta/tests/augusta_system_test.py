#!/usr/bin/env python3
"""The Augusta through the real VantrelHeadless: idtech_sim --model augusta serves a HID socket in a
folder that the service reaches through VT_HID_SOCKET_DIR; the fake payment server answers the
service; the POS client sends the requests. Device information (the open identifies the reader and
sets its clock), and a firmware upload across the reader's switch into its bootloader and back.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA (as dispatch_system_test), IDTECH_SIM
(the simulator program).
"""

import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../service/flows/tests"))
from flow_system_fixture import TERMINAL_WAIT, FlowSystemTest, IdtechSimulator  # noqa: E402
from dispatch_system_test import USER, summary  # noqa: E402

SERIAL = "AUG0000042"


def firmware(size=1856):
    """A firmware file: header, header block 1 with the version and device name, filler."""
    data = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    data[18:22] = bytes([0x00, 0x01, 0x20, 0x00])
    block = bytes([1, 16]) + b"Version 1.02.003" + bytes([2, 7]) + b"Augusta"
    data[64:64 + len(block)] = block
    return bytes(data)


class AugustaSystem(FlowSystemTest):
    def setUp(self):
        self.sim = IdtechSimulator("augusta", serial=SERIAL)
        self.addCleanup(self.sim.stop)
        self.use_hid_sockets(self.sim.sockets)
        self.start_service()

    def request(self, fields):
        return self.connect().request(dict(USER, **self.sim.device(), **fields), timeout=TERMINAL_WAIT)

    def test_device_information_sets_the_clock(self):
        reply = self.request({"v_action": "deviceinfo"})
        self.assertEqual(summary(reply), {"v_errorcode": "SUCCESS", "code": "AUTH", "verbiage": "Device info"})
        self.assertEqual(reply.get("serialnum"), SERIAL)
        received = self.sim.received()
        for command in ("784602", "7831", "784620", "72460802", "72460201", "725301290130"):
            self.assertIn(command, received)
        self.assertTrue(any(p.startswith("785301500806") for p in received), received)

    def test_firmware_upload_across_the_bootloader(self):
        data = firmware()
        reply = self.request({"v_action": "deviceupload", "v_filename": "augusta.fw",
                              "v_b64data": base64.b64encode(data).decode()})
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply)
        received = self.sim.received()
        self.assertIn("78467A495246570000000000000000", received)
        blocks = [p for p in received if p.startswith("42")]
        self.assertEqual([b[:10] for b in blocks], ["4200000000", "4201000000", "4200200100", "42FFFFFFFF"])
        # The reader came back under its own identity.
        self.assertTrue(os.path.exists(os.path.join(self.sim.sockets, f"0ACD-3820-{SERIAL}.hid")))


if __name__ == "__main__":
    unittest.main()

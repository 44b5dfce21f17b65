#!/usr/bin/env python3
"""Stand-alone prompts and a firmware upload through the real VantrelHeadless to the ID TECH
Spectrum Pro simulator (tools/idtech_sim) on a pseudo-terminal, with a PIN pad behind the reader:
a confirmation answered yes and no, a phone number entered, and a firmware file compared with
what the reader received.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA (as dispatch_system_test), IDTECH_SIM
(the simulator program).
"""

import base64
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import FlowSystemTest, IdtechSimulator  # noqa: E402
from dispatch_system_test import summary  # noqa: E402


class SpectrumPro(FlowSystemTest):
    def start(self, *options):
        out = tempfile.mkdtemp(prefix="vt-firmware-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        self.firmware = os.path.join(out, "firmware.bin")
        self.sim = IdtechSimulator("spectrum_pro", "--pinpad", "connected", "--firmware-out", self.firmware, *options)
        self.addCleanup(self.sim.stop)
        self.start_service()
        self.conn = self.connect()

    def request(self, fields):
        """The reply to a request for the reader, retried while it is held."""
        return self.device_request(fields, self.conn)

    def test_confirmation_answered_yes_then_no(self):
        self.start("--keys", "f1,f3")
        for answer in ("yes", "no"):
            reply = self.request({"v_action": "reqconfirm", "v_message": "Add a donation of $1.00?"})
            self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply)
            self.assertEqual(reply.get("v_confirmed"), answer, reply)

    def test_phone_number_entered(self):
        self.start("--input", "5558675309")
        reply = self.request({"v_action": "reqinput", "v_inputtype": "phonenum"})
        self.assertEqual(reply.get("v_errorcode"), "SUCCESS", reply)
        self.assertEqual(reply.get("v_input"), "5558675309", reply)

    def test_firmware_upload_reaches_the_reader_whole(self):
        self.start()
        image = bytes((i * 7 + i // 251) & 0xFF for i in range(256 + 4096 + 100))
        reply = self.request({"v_action": "deviceupload", "v_filename": "SP K21 APP V1.01.004.bin",
                              "v_b64data": base64.b64encode(image).decode()})
        self.assertEqual(summary(reply)["v_errorcode"], "SUCCESS", reply)
        with open(self.firmware, "rb") as f:
            self.assertEqual(f.read(), image)


if __name__ == "__main__":
    unittest.main()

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
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../core/tests"))
from dispatch_system_test import USER, FakeServer, Service, summary  # noqa: E402

IDTECH_SIM = os.environ.get("IDTECH_SIM", "")


class Simulator:
    """idtech_sim as a Spectrum Pro on a pseudo-terminal."""

    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="vt-idtech-")
        self.firmware = os.path.join(self.dir, "firmware.bin")
        self.proc = subprocess.Popen([IDTECH_SIM, "--model", "spectrum_pro", "--pty", "--pinpad", "connected",
                                      "--firmware-out", self.firmware, *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("pty "):
            self.stop()
            raise RuntimeError(f"idtech_sim did not start: {line!r}")
        self.path = line.split(" ", 1)[1].strip()

    def device(self):
        return {"v_device": f"SER:{self.path}", "v_devicetype": "idtech_spectrum_pro"}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class SpectrumPro(unittest.TestCase):
    def start(self, *options):
        self.sim = Simulator(*options)
        self.addCleanup(self.sim.stop)
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        self.service = Service(Service.ini_for(self.fake))
        self.addCleanup(self.service.cleanup)
        self.addCleanup(self.check_clean_stop)
        self.service.start()
        self.conn = self.service.connect()
        self.addCleanup(self.conn.close)

    def check_clean_stop(self):
        code, output = self.service.stop()
        self.assertEqual((code, output), (0, b""))

    def request(self, fields):
        """The service answers before it has closed the reader of the request before; a POS that
        comes back at once retries while it is held."""
        deadline = time.monotonic() + 30
        while True:
            reply = self.conn.request(dict(USER, **self.sim.device(), **fields), timeout=120)
            if reply.get("v_errorcode") != "DEVICE_INUSE" or time.monotonic() > deadline:
                return reply
            time.sleep(0.2)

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
        with open(self.sim.firmware, "rb") as f:
            self.assertEqual(f.read(), image)


if __name__ == "__main__":
    unittest.main()

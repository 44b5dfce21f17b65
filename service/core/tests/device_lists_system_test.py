#!/usr/bin/env python3
"""The device lists from the real VantrelHeadless, over both framings, driven by the POS client.

One service for the class, with a temporary HOME (comm_system_test.RunningService). No terminal is attached
where these tests run, so the HID lists hold their header row alone; the serial and Bluetooth
lists depend on the machine and are checked for their header rows.

Environment: VANTREL_HEADLESS (the program), POS_CLIENT_DIR (tools/pos_client).
"""

import unittest
from xml.sax.saxutils import unescape

from comm_system_test import RunningService

DEVICE_TYPES = (
    "devicetype,manufacturer,model,connectivity,functionality\r\n"
    "ingenico_rba,Ingenico,Ingenico RBA 14+,HID|SERIAL|BLUETOOTH|IP|IPCLIENT,"
    "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|UPLOAD|PRINT|REBOOT|CONFIRM|FREEFORM|POLEDISPLAY\r\n"
    "verifone_vx,Verifone,Verifone XPI,SERIAL,"
    "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|REBOOT|CONFIRM|FREEFORM\r\n"
    "idtech_spectrum_pro,ID TECH,ID TECH Spectrum Pro,HID|SERIAL,PIN|AMOUNTPROMPT|UPLOAD|REBOOT|CONFIRM|FREEFORM\r\n"
    "idtech_augusta,ID TECH,ID TECH Augusta,HID,UPLOAD|REBOOT\r\n"
)
HID_HEADER = "devicetype,manufacturer,model,product,serialnum\r\n"


class DeviceLists(RunningService):
    def body(self, action, framing):
        """The list as it came: the frame's body, or the bytes of the XML reply's DataBlock
        (an XML reader gives its rows with LF line ends, as XML normalises them)."""
        reply = self.conn.request({"v_action": action}, framing=framing)
        self.assertIsNotNone(reply.csv, reply)
        if framing == "kv":
            return reply.csv
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.get("code"), "SUCCESS")
        raw = reply.raw.decode()
        start = raw.index("<DataBlock>") + len("<DataBlock>")
        block = unescape(raw[start:raw.index("</DataBlock>", start)])
        self.assertEqual(reply.csv, block.replace("\r\n", "\n"))
        return block

    def test_devicetypes_exactly(self):
        for framing in ("kv", "xml"):
            with self.subTest(framing=framing):
                self.assertEqual(self.body("devicetypes", framing), DEVICE_TYPES)

    def test_hid_lists_hold_the_header_alone(self):
        for action in ("hidlist", "usblist"):
            for framing in ("kv", "xml"):
                with self.subTest(action=action, framing=framing):
                    self.assertEqual(self.body(action, framing), HID_HEADER)

    def test_serial_and_bluetooth_lists_begin_with_their_headers(self):
        for action, header in (("seriallist", "port,desc\r\n"), ("bluetoothlist", "name,mac,uuid\r\n")):
            for framing in ("kv", "xml"):
                with self.subTest(action=action, framing=framing):
                    self.assertTrue(self.body(action, framing).startswith(header))

    def test_lists_need_no_user(self):
        # The lists answer before the user and password checks; a request that needs a user
        # still gets them on the same connection.
        reply = self.conn.request({"v_action": "status", "v_id": "1"})
        self.assertEqual(reply.get("v_errorcode"), "MISSING_PARAM")
        self.assertEqual(self.body("devicetypes", "kv"), DEVICE_TYPES)


if __name__ == "__main__":
    unittest.main()

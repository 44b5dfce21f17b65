#!/usr/bin/env python3
"""Vantrel beside VantrelHeadless: what the dialog changes for the POS, and a start without a
display. The services, the fake payment server and the POS client are those of the service's
dispatch system test.

Environment: VANTREL (the program with the dialog), VANTREL_HEADLESS, POS_CLIENT_DIR,
FAKE_TREVALA as there. Vantrel runs with its dialog offscreen (QT_QPA_PLATFORM=offscreen).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../core/tests"))
import dispatch_system_test as dispatch  # noqa: E402
import program_output  # noqa: E402

VANTREL = os.environ.get("VANTREL", "")
HEADLESS = os.environ.get("VANTREL_HEADLESS", "")
GUI_ONLY_REFUSED = "GUI only requested but GUI not supported"


class GuiOnly(program_output.ReportingTestCase):
    """A guionly request is refused where there is no dialog, and only there."""

    def refusal(self, program, platform):
        saved = dispatch.PROGRAM, os.environ.get("QT_QPA_PLATFORM")
        dispatch.PROGRAM = program
        os.environ["QT_QPA_PLATFORM"] = platform
        fake = dispatch.FakeServer()
        service = dispatch.Service(dispatch.Service.ini_for(fake))
        try:
            service.start()
            with service.connect() as conn:
                ident = conn.send(dict(dispatch.USER, v_action="txnrequest", action="sale", amount="1.00",
                                       v_flags="guionly", v_id="g1"))
                try:
                    reply = conn.read_reply(ident, timeout=5)
                except TimeoutError:
                    # The dialog took the sale and waits for the card: the POS cancels it.
                    with service.connect() as other:
                        other.request(dict(dispatch.USER, v_action="cancel", v_id="g1"))
                    reply = conn.read_reply(ident, timeout=30)
            self.assertEqual(service.stop(), (0, b""))
            return reply
        finally:
            dispatch.PROGRAM = saved[0]
            if saved[1] is None:
                os.environ.pop("QT_QPA_PLATFORM", None)
            else:
                os.environ["QT_QPA_PLATFORM"] = saved[1]
            service.cleanup()
            fake.stop()

    def test_guionly_refused_by_the_headless_program_only(self):
        headless = self.refusal(HEADLESS, "offscreen")
        self.assertEqual((headless.get("v_errorcode"), headless.get("verbiage")), ("INVALID_USE", GUI_ONLY_REFUSED))
        gui = self.refusal(VANTREL, "offscreen")
        self.assertNotEqual(gui.get("verbiage"), GUI_ONLY_REFUSED, gui)
        self.assertNotEqual(gui.get("v_errorcode"), "SUCCESS", gui)


class NoDisplay(unittest.TestCase):
    def test_exit_2_and_no_crash_report(self):
        home = tempfile.mkdtemp(prefix="vt-gui-")
        try:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
            env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "cfg"))
            run = subprocess.run([VANTREL], env=env, capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 2, run.stderr)
            reports = [n for _, _, files in os.walk(home) for n in files if n.endswith(".ct")]
            self.assertEqual(reports, [])
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

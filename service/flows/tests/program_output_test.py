#!/usr/bin/env python3
"""What a failing system test shows of its programs (program_output), checked on inner tests run
here: a real RBA terminal simulator (tools/rba_sim) that said something on standard error and in
its transcript, the real VantrelHeadless that said something on standard error, and the fake
payment server. The inner tests' standard error is captured and read.

The simulator says something on standard error by dialling in to a port where nothing listens (it
serves its TCP port all the same); its transcript holds a keyed card number, which the report
masks. The service says on standard error that a TLS device server without its key and
certificate did not start.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import atexit
import contextlib
import io
import os
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import FlowSystemTest, RbaSimulator  # noqa: E402
from dispatch_system_test import FakeServer, Service, wait_for  # noqa: E402
import program_output  # noqa: E402

STARTED = time.monotonic()  # about when program_output's watchdog was set
PAN = "4761739273584619"
MASKED_PAN = PAN[:6] + "XXXXXX" + PAN[-4:]
EXPIRY = "2811"
# The customer keys the card on the terminal: the answer holds the card number in clear.
KEYED_CARD_REQUEST = b"23.Enter card\x1cCCOD\x1c1\x1cH"
KEYED_ANSWER = f"< 23.0HB{MASKED_PAN}^={EXPIRY}"
# A TLS device server without its key and certificate: the service runs on without it and says so.
NO_TLS_FILES = "[device_server]\nsslserver = ingenico_rba:9\n"
TLS_SERVER_LINE = "TLS device server ingenico_rba:9 did not start"
PASSING_SERIAL, CLASS_SERIAL = "PASSING1", "KEPTSIM1"


def frame(payload):
    body = payload + b"\x03"
    lrc = 0
    for b in body:
        lrc ^= b
    return b"\x02" + body + bytes([lrc])


def ask(port, payload):
    """Sends one message to the simulator on its TCP port and acknowledges its answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(frame(payload))
        data = b""
        while not re.search(rb"\x02[^\x03]*\x03.", data, re.S):
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError(f"the simulator closed the connection after {data!r}")
            data += chunk
        sock.sendall(b"\x06")


# A loopback port bound here and never listened on: a connect to it is refused, and no other
# program can take it meanwhile.
NOBODY_LISTENS = socket.socket()
NOBODY_LISTENS.bind(("127.0.0.1", 0))
atexit.register(NOBODY_LISTENS.close)


def talking_simulator():
    """An RBA simulator that has said something on standard error and answered a keyed card."""
    sim = RbaSimulator("--pan", PAN, "--expiry", EXPIRY, "--dial", f"127.0.0.1:{NOBODY_LISTENS.getsockname()[1]}")
    try:
        ask(sim.port, KEYED_CARD_REQUEST)
        if not wait_for(lambda: "failed" in sim.said()[0][1] and KEYED_ANSWER[2:8] in "".join(sim.answered())):
            raise AssertionError("the simulator said nothing: " + program_output.mask_card_numbers(repr(sim.said())))
    except BaseException:
        sim.stop()
        raise
    return sim


def inner_tests():
    """The inner tests, made here so that the test program does not run them by itself: a
    simulator of the class's, a passing test with a simulator of its own, then a failing test
    with a talking simulator and the service."""

    class Inner(FlowSystemTest):
        @classmethod
        def setUpClass(cls):
            cls.class_sim = RbaSimulator("--serial", CLASS_SERIAL)
            try:
                ask(cls.class_sim.port, b"07.")
            except BaseException:
                cls.class_sim.stop()
                raise

        @classmethod
        def tearDownClass(cls):
            cls.class_sim.stop()

        def test_1_passes(self):
            sim = RbaSimulator("--serial", PASSING_SERIAL)
            self.addCleanup(sim.stop)
            ask(sim.port, b"07.")

        def test_2_fails(self):
            # Its check that the service stopped saying nothing fails too.
            self.start_service(NO_TLS_FILES)
            type(self).service_port = self.service.port
            sim = talking_simulator()
            self.addCleanup(sim.stop)
            type(self).sim_port = sim.port
            self.assertTrue(wait_for(lambda: TLS_SERVER_LINE in self.service.stderr_so_far().decode()))
            self.fail("failed on purpose")

    return Inner


def run_inner(*names):
    """Runs the named inner tests; their result, and what went to standard error meanwhile."""
    cases = inner_tests()
    suite = unittest.TestSuite(cases(name) for name in names)
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=2).run(suite)
    return cases, result, err.getvalue()


class ReportOfAFailingTest(unittest.TestCase):
    maxDiff = None

    def test_the_failing_test_shows_what_its_programs_said_masked(self):
        cases, result, err = run_inner("test_1_passes", "test_2_fails")
        self.assertEqual(result.errors, [])
        self.assertEqual({test.id().rsplit(".", 1)[1] for test, _ in result.failures}, {"test_2_fails"})
        # One report, for the failing test.
        titles = re.findall(r"^======== (.*) ========$", err, re.M)
        self.assertEqual(len(titles), 2, err)
        self.assertTrue(titles[0].startswith(cases("test_2_fails").id() + " failed"), titles)
        # Its simulator, with its standard error and its transcript, the card number masked.
        self.assertIn("---- rba_sim (RbaSimulator), pid ", err)
        self.assertIn(f"serving tcp {cases.sim_port}: ended with exit code 0 ----", err)
        self.assertRegex(err, r"\nrba_sim: dial 127\.0\.0\.1:\d+ failed: ")
        self.assertIn("\n> 23.Enter card\\x1CCCOD\\x1C1\\x1CH\n", err)
        self.assertIn("\n" + KEYED_ANSWER + "\n", err)
        self.assertNotIn(PAN, err)
        # The simulator of the class, which still runs, with what it said so far.
        self.assertRegex(err, r"serving tcp \d+: running ----\n-- standard error: nothing\n-- transcript:\n"
                              rf"> 07\.\n< 07\.\\x1C[^\n]*{CLASS_SERIAL}")
        # Not the simulator of the test before, which had ended when this one began.
        self.assertNotIn(PASSING_SERIAL, err)
        # The service, with what it said on standard error, and the fake payment server.
        service = re.search(rf"---- VantrelHeadless, pid \d+, POS port {cases.service_port}: ended with exit code 0 "
                            r"----\n-- standard output: nothing\n-- standard error:\n(.*?)\n----", err, re.S)
        self.assertTrue(service, err)
        self.assertIn(TLS_SERVER_LINE, service.group(1))
        self.assertRegex(err, r"---- fake payment server \(fake_trevala\), pid \d+, port \d+: ended with exit "
                              r"code 0 ----")

    def test_a_passing_test_writes_nothing(self):
        _, result, err = run_inner("test_1_passes")
        self.assertTrue(result.wasSuccessful())
        self.assertNotIn("========", err)
        self.assertNotIn("rba_sim", err)

    def test_long_texts_show_their_end_and_card_numbers_are_masked(self):
        class Talkative(program_output.ReportedProgram):
            def report_texts(self):
                return [("transcript", "".join(f"line {n} 5413330089010434\n" for n in range(1, 251))),
                        # A card number where a long line is cut.
                        ("standard error", "x" * 390 + PAN + "y" * 94)]

        text = program_output.report("title", [Talkative()])
        self.assertIn("-- transcript, the last 200 lines (50 left out):\nline 51 541333XXXXXX0434\n", text)
        self.assertIn("line 250 541333XXXXXX0434\n-- standard error:\n", text)
        self.assertNotIn("line 50 ", text)
        self.assertTrue(text.endswith("\n" + "x" * 390 + MASKED_PAN[:10] + "... (100 more characters)\n"
                                      "======== end of: title ========\n"), text)
        # Runs of 13 to 19 digits are card numbers; longer runs may hold one.
        self.assertEqual(program_output.mask_card_numbers("t=1765612345 4111111111111 370000000000002 "
                                                          "6011000990139424 " + b"4111111111111111".hex()),
                         "t=1765612345 411111XXX1111 370000XXXXX0002 601100XXXXXX9424 343131XXXXXXXXXXXXXXXXXXXXXX3131")


def watchdog_child():
    """Run as a program by ReportBeforeCTestsLimit: the fake payment server, the service and a
    talking simulator, all running when the watchdog reports, then stopped."""
    fake = FakeServer()
    service = Service(Service.ini_for(fake, NO_TLS_FILES))
    sim = None
    try:
        service.start()
        sim = talking_simulator()
        time.sleep(max(0.0, STARTED + program_output.WATCHDOG_EARLIEST_S + 3 - time.monotonic()))
    finally:
        if sim is not None:
            sim.stop()
        service.cleanup()
        fake.stop()


class ReportBeforeCTestsLimit(unittest.TestCase):
    def test_the_watchdog_shows_the_running_programs_and_every_thread(self):
        # A limit of 40 s: the watchdog reports at its earliest, 10 s in, before comm_system_test's
        # own dump (20 s before the limit), which the child does not live to see.
        env = dict(os.environ, VT_TEST_TIMEOUT="40")
        run = subprocess.run([sys.executable, os.path.abspath(__file__), "--watchdog-child"], env=env,
                             capture_output=True, timeout=120)
        err = run.stderr.decode(errors="replace")
        self.assertEqual(run.returncode, 0, err)
        self.assertIn("======== CTest's limit for this test (40 s) is near, during no test; what its programs "
                      "said so far ========\n", err)
        self.assertRegex(err, r"---- VantrelHeadless, pid \d+, POS port \d+: running ----\n"
                              r"-- standard output: nothing\n-- standard error:\n[^\n]*" + re.escape(TLS_SERVER_LINE))
        self.assertRegex(err, r"---- rba_sim \(RbaSimulator\), pid \d+, serving tcp \d+: running ----\n"
                              r"-- standard error:\nrba_sim: dial 127\.0\.0\.1:\d+ failed: ")
        self.assertIn("\n" + KEYED_ANSWER + "\n", err)
        self.assertNotIn(PAN, err)
        # Then where each Python thread waits: the child's main thread in its sleep.
        threads = err[err.index("Every Python thread, where it waits:\n"):]
        self.assertRegex(threads, r"Thread 0x[0-9a-f]+ \(most recent call first\):")
        self.assertIn("in watchdog_child", threads)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--watchdog-child":
        watchdog_child()
        sys.exit(0)
    unittest.main()

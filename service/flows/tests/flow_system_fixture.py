"""What the system tests of the device and card flows share: the terminal simulators as child
processes, and a test case that runs the fake payment server and the real VantrelHeadless
(dispatch_system_test's FakeServer and Service) next to a simulator.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA (as dispatch_system_test), and the
simulator programs a test uses: RBA_SIM, IDTECH_SIM, XPI_SIM, TCPX_SIM. With VT_KEEP_TRANSCRIPTS naming
a folder, each simulator's transcript is copied there when it stops (named by the CTest test,
VT_TEST_NAME, the simulator's place in its run and its kind), so two builds' terminal traffic can be compared.
Each simulator's standard error goes to a file in its folder; a test that fails shows it with the
end of the transcript (program_output).
"""

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../core/tests"))
from dispatch_system_test import USER, FakeServer, Service, wait_for  # noqa: E402
import program_output  # noqa: E402

RBA_SIM = os.environ.get("RBA_SIM", "")
IDTECH_SIM = os.environ.get("IDTECH_SIM", "")
XPI_SIM = os.environ.get("XPI_SIM", "")
TCPX_SIM = os.environ.get("TCPX_SIM", "")

# The test card of the sales, and the account as a payment server masks it.
PAN = "4111111111111111"
MASKED = "XXXXXXXXXXXX1111"
# What a real payment server adds to an approval: the masked account and the receipt lines.
RECEIPT = {"account": MASKED, "rcpt_entry": "${v_entrymode}", "rcpt_line1": "THANK YOU"}
# How long a request to a terminal waits for its reply: as long as it takes, as a POS does; the
# service's own limits end it, CTest's limit (and program_output's watchdog) the test.
TERMINAL_WAIT = math.inf


class SimulatorProcess(program_output.ReportedProgram):
    """A simulator program whose first line on stdout says where it serves (`<kind> <where>`)."""

    stopped = 0  # simulators stopped so far in this test program: names the kept transcripts

    def start(self, argv, kind):
        """Runs argv and returns the rest of its first line; raises when the program did not start."""
        if not getattr(self, "dir", None):
            self.dir = tempfile.mkdtemp(prefix="vt-sim-")
        self.program = os.path.basename(argv[0])
        self.served = ""
        self.kept = None
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err)
        self.reported_proc = self.proc
        program_output.register(self)
        line = self.proc.stdout.readline().decode()
        if not line.startswith(kind + " "):
            self.stop()
            raise RuntimeError(f"{os.path.basename(argv[0])} did not start: {line!r}")
        self.served = line.strip()
        return line[len(kind) + 1:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.keep_transcript()
        if self.kept is None:
            self.kept = self.said()
        # The transcript and card file hold the test card's data: gone with the simulator (what
        # it said stays in memory for a report).
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)

    def said(self):
        """Its standard error and transcript as they are now: (title, text) pairs."""
        files = (("standard error", self.stderr_path), ("transcript", getattr(self, "transcript", None)))
        return [(title, program_output.file_text(path)) for title, path in files if path is not None]

    def report_name(self):
        return f"{self.program} ({type(self).__name__})"

    def report_where(self):
        return f"serving {self.served}" if self.served else ""

    def report_texts(self):
        return self.kept if self.kept is not None else self.said()

    def keep_transcript(self):
        keep = os.environ.get("VT_KEEP_TRANSCRIPTS")
        transcript = getattr(self, "transcript", None)
        if not keep or not transcript or not os.path.exists(transcript):
            return
        SimulatorProcess.stopped += 1
        program = os.environ.get("VT_TEST_NAME") or os.path.splitext(os.path.basename(sys.argv[0]))[0]
        os.makedirs(keep, exist_ok=True)
        shutil.copyfile(transcript, os.path.join(
            keep, f"{program}-{SimulatorProcess.stopped:03d}-{type(self).__name__}.txt"))


class RbaSimulator(SimulatorProcess):
    """rba_sim on a free loopback port, with a transcript of every frame."""

    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="vt-rba-")
        self.transcript = os.path.join(self.dir, "transcript.txt")
        where = self.start([RBA_SIM, "--tcp", "0", "--transcript", self.transcript, *options], "tcp")
        self.port = int(where.split()[0])

    def device(self):
        return {"v_device": f"IP:127.0.0.1:{self.port}", "v_devicetype": "ingenico_rba"}

    def received(self):
        """The payloads the terminal received, in order."""
        try:
            with open(self.transcript) as f:
                return [line[2:].rstrip("\n") for line in f if line.startswith("> ")]
        except FileNotFoundError:
            return []

    def answered(self):
        """The payloads the terminal sent, in order."""
        try:
            with open(self.transcript) as f:
                return [line[2:].rstrip("\n") for line in f if line.startswith("< ")]
        except FileNotFoundError:
            return []


class TranscriptSimulator(SimulatorProcess):
    """A simulator writing every message to `self.transcript`: "> " for what it received, bytes
    outside printable ASCII as "\\xHH"."""

    def received(self):
        """The payloads the terminal received, in order, as bytes."""
        return self.transcript_lines("> ")

    def sent(self):
        """The payloads the terminal sent, in order, as bytes."""
        return self.transcript_lines("< ")

    def transcript_lines(self, prefix):
        def unescape(text):
            return re.sub(rb"\\x([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode("latin-1"))
        try:
            with open(self.transcript, encoding="latin-1") as f:
                return [unescape(line[2:].rstrip("\n")) for line in f if line.startswith(prefix)]
        except FileNotFoundError:
            return []


class XpiSimulator(TranscriptSimulator):
    """xpi_sim on a pseudo-terminal."""

    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="vt-xpi-")
        self.transcript = os.path.join(self.dir, "transcript.txt")
        self.path = self.start([XPI_SIM, "--pty", "--transcript", self.transcript, *options], "pty").split()[0]

    def device(self):
        return {"v_device": f"SER:{self.path}", "v_devicetype": "verifone_vx"}


class TcpxSimulator(TranscriptSimulator):
    """tcpx_sim on a pseudo-terminal presenting the card of `card` (the key=value pairs of its card
    file); the messages it received are "id.bytes", packed ones unpacked."""

    def __init__(self, card=None, *options):
        self.dir = tempfile.mkdtemp(prefix="vt-tcpx-")
        self.transcript = os.path.join(self.dir, "transcript.txt")
        argv = [TCPX_SIM, "--pty", "--transcript", self.transcript, *options]
        if card:
            path = os.path.join(self.dir, "card.txt")
            with open(path, "w") as f:
                f.writelines(f"{key}={value}\n" for key, value in card.items())
            argv += ["--card", path]
        self.path = self.start(argv, "pty").split()[0]

    def device(self):
        return {"v_device": f"SER:{self.path}", "v_devicetype": "ingenico_tcpx"}


def sale_rule(reply=None, **extra):
    """A rule of the fake payment server approving sales with the receipt keys."""
    rule = {"match": {"action": "sale"}, "reply": dict(RECEIPT, **(reply or {})), "merge_default": True}
    rule.update(extra)
    return rule


def load_id_rule(load_id):
    """A rule of the fake payment server giving `load_id` for any terminal's LOAs."""
    return {"match": {"action": "termload", "termload": "loadid"}, "reply": {"id": load_id}, "merge_default": True}


DECLINE_RULE = {"match": {"action": "sale"},
                "reply": {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE",
                          "verbiage": "Insufficient funds"}}
class IdtechSimulator(SimulatorProcess):
    """idtech_sim as an Augusta or a Spectrum Pro, with a transcript of every frame. The Augusta
    serves a HID socket in the folder `sockets` (the service finds it through VT_HID_SOCKET_DIR,
    see FlowSystemTest.use_hid_sockets), the Spectrum Pro a pseudo-terminal. `card` holds the
    test card's keys (track1, track2, pan, expiry, ...); files the reader writes go in `dir`."""

    DEVICE_TYPES = {"augusta": "idtech_augusta", "spectrum_pro": "idtech_spectrum_pro"}

    def __init__(self, model, *options, card=None, serial="SIM0000001"):
        self.model = model
        self.serial = serial
        self.dir = tempfile.mkdtemp(prefix="vt-idtech-")
        self.sockets = os.path.join(self.dir, "hid")
        os.makedirs(self.sockets)
        self.transcript = os.path.join(self.dir, "transcript.txt")
        if card is not None:
            card_file = os.path.join(self.dir, "card.txt")
            with open(card_file, "w") as f:
                f.writelines(f"{key}={value}\n" for key, value in card.items())
            options = ("--card", card_file, *options)
        way = ["--hid-socket", self.sockets] if model == "augusta" else ["--pty"]
        where = self.start([IDTECH_SIM, "--model", model, "--serial", serial, *way, "--transcript",
                            self.transcript, *options], "hid" if model == "augusta" else "pty")
        self.path = where.strip()

    def device(self):
        address = f"USB:{self.serial}" if self.model == "augusta" else f"SER:{self.path}"
        return {"v_device": address, "v_devicetype": self.DEVICE_TYPES[self.model]}

    def received(self):
        """The payloads (hex) the reader received, in order."""
        try:
            with open(self.transcript) as f:
                return [line[2:].split(" ")[0].rstrip("\n") for line in f if line.startswith("> ")]
        except FileNotFoundError:
            return []

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def retry_in_use(send):
    """The reply of send(), sent again while the terminal is held. The service answers before it has
    closed the terminal of the request before; a POS that comes back at once retries while it is held."""
    deadline = time.monotonic() + 30
    while True:
        reply = send()
        if reply.get("v_errorcode") != "DEVICE_INUSE" or time.monotonic() > deadline:
            return reply
        time.sleep(0.2)


class FlowSystemTest(program_output.ReportingTestCase):
    """Runs a fresh fake server and service with start_service(); the simulator is the test's own."""

    def start_service(self, vantrel_extra="", rules=None):
        """The fake server (answering by `rules` when given) and a service with `vantrel_extra` in
        [vantrel]; both stopped after the test, the service checked to stop cleanly first."""
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        if rules is not None:
            self.fake.set_rules(rules)
        self.service = Service(Service.ini_for(self.fake, vantrel_extra))
        self.addCleanup(self.service.cleanup)
        self.addCleanup(self.check_clean_stop)
        self.service.start()

    def check_clean_stop(self):
        """The service ends with exit code 0 and says nothing (no sanitizer report either), unless
        the test has stopped it itself."""
        if self.service.proc is None:
            return
        code, output = self.service.stop()
        self.assertEqual((code, output), (0, b""))

    def use_hid_sockets(self, folder):
        """The service started next finds the simulators' HID sockets in `folder` as USB devices."""
        os.environ["VT_HID_SOCKET_DIR"] = folder
        self.addCleanup(os.environ.pop, "VT_HID_SOCKET_DIR", None)

    def connect(self):
        conn = self.service.connect()
        self.addCleanup(conn.close)
        return conn

    def device_request(self, fields, conn, timeout=TERMINAL_WAIT):
        """The reply to a request for the test's simulator (`self.sim`), retried while it is held."""
        return retry_in_use(lambda: conn.request(dict(USER, **self.sim.device(), **fields), timeout=timeout))


class SaleSystemTest(FlowSystemTest):
    """Sales for the test's simulator (`self.sim`), with what the payment server was asked."""

    def sale(self, conn=None, wait=TERMINAL_WAIT, **fields):
        request = dict(USER, **self.sim.device(), v_action="txnrequest", action="sale", amount="12.34")
        request.update(fields)
        return (conn or self.connect()).request(request, timeout=wait)

    def requests_for(self, action):
        return [r for r in self.fake.requests() if r.get("action") == action]

    def assertLoadDataFetchedOnce(self):
        """The payment server was asked once for the load id of the terminal's LOAs and once for
        each part of the load data, the parameters for those LOAs."""
        loads = self.requests_for("termload")
        self.assertEqual([r.get("termload") for r in loads], ["loadid", "capks", "aidlist", "cardparams", "termparams"])
        loa = loads[0].get("loa")
        self.assertTrue(loa)
        self.assertEqual([r.get("loa") for r in loads[3:]], [loa, loa])

    def assertNoCardData(self, reply):
        for key, value in reply.fields.items():
            self.assertNotIn(PAN, value, key)
            self.assertNotIn(PAN[6:12], value.replace(MASKED, ""), key)

    def assertCardDeclineReversed(self, reply):
        """The card refused what the server approved: EMV_CARD_DENY, and the approval reversed once."""
        self.assertEqual(reply.get("v_errorcode"), "EMV_CARD_DENY", reply.fields)
        self.assertEqual(reply.get("code"), "DENY")
        self.assertEqual(reply.get("v_flowflags"), "REVERSED")
        reversals = self.requests_for("reversal")
        self.assertEqual(len(reversals), 1)
        self.assertEqual(reversals[0].get("reversal_reason"), "CARDDECLINE")
        self.assertTrue(reversals[0].get("ttid"))
        self.assertNoCardData(reply)

    def assertApproved(self, reply):
        """SUCCESS with the receipt keys, one sale asked, nothing reversed, no card data."""
        self.assertEqual((reply.get("v_errorcode"), reply.get("code")), ("SUCCESS", "AUTH"), reply.fields)
        self.assertEqual(reply.get("account"), MASKED)
        self.assertEqual(reply.get("rcpt_line1"), "THANK YOU")
        self.assertTrue(reply.get("ttid"))
        self.assertNoCardData(reply)
        sale = self.requests_for("sale")
        self.assertEqual(len(sale), 1)
        self.assertEqual(sale[0].get("amount"), "12.34")
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])

    def assertDeclined(self, reply):
        """Never SUCCESS for what the payment server did not approve; nothing to reverse."""
        self.assertNotEqual(reply.get("v_errorcode"), "SUCCESS", reply.fields)
        self.assertEqual(reply.get("code"), "DENY", reply.fields)
        self.assertEqual(reply.get("verbiage"), "Insufficient funds")
        self.assertNotIn("v_flowflags", reply.fields)
        self.assertEqual(len(self.requests_for("sale")), 1)
        self.assertEqual(self.requests_for("reversal") + self.requests_for("void"), [])
        self.assertNoCardData(reply)

    def cancel_while_waiting(self, waiting):
        """A sale that the POS cancels once `waiting()` says the terminal waits for the customer:
        the cancel succeeds, the sale ends CANCELED and the payment server never hears of it."""
        result = {}
        worker = threading.Thread(target=lambda: result.update(reply=self.sale(v_id="c1")))
        worker.start()
        self.addCleanup(worker.join)
        self.assertTrue(wait_for(waiting, timeout=60))
        cancel = self.connect().request(dict(USER, v_action="cancel", v_id="c1"), timeout=30)
        self.assertEqual(cancel.get("v_errorcode"), "SUCCESS", cancel.fields)
        worker.join()
        reply = result["reply"]
        self.assertEqual(reply.get("v_errorcode"), "CANCELED", reply.fields)
        self.assertEqual(reply.get("code"), "CANCEL")
        self.assertEqual(self.requests_for("sale"), [])
        return reply

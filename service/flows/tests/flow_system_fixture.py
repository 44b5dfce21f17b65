"""What the system tests of the device and card flows share: the terminal simulators as child
processes, and a test case that runs the fake payment server and the real VantrelHeadless
(dispatch_system_test's FakeServer and Service) next to a simulator.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA (as dispatch_system_test), and the
simulator programs a test uses: RBA_SIM, IDTECH_SIM, XPI_SIM.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../core/tests"))
from dispatch_system_test import USER, FakeServer, Service  # noqa: E402

RBA_SIM = os.environ.get("RBA_SIM", "")
IDTECH_SIM = os.environ.get("IDTECH_SIM", "")
XPI_SIM = os.environ.get("XPI_SIM", "")


class SimulatorProcess:
    """A simulator program whose first line on stdout says where it serves (`<kind> <where>`)."""

    def start(self, argv, kind):
        """Runs argv and returns the rest of its first line; raises when the program did not start."""
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith(kind + " "):
            self.stop()
            raise RuntimeError(f"{os.path.basename(argv[0])} did not start: {line!r}")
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


class FlowSystemTest(unittest.TestCase):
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
        """The service ends with exit code 0 and says nothing (no sanitizer report either)."""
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

    def device_request(self, fields, conn, timeout):
        """The reply to a request for the test's simulator (`self.sim`), retried while it is held."""
        return retry_in_use(lambda: conn.request(dict(USER, **self.sim.device(), **fields), timeout=timeout))

"""The idtech_sim program as system tests start it: its ways in, its frames and its faults."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.environ.get("IDTECH_SIM", "idtech_sim")


def frame(payload: bytes) -> bytes:
    lrc = 0
    for b in payload:
        lrc ^= b
    return b"\x02" + len(payload).to_bytes(2, "little") + payload + bytes([lrc, sum(payload) & 0xFF, 0x03])


def reports(data: bytes):
    """Host to reader: 65-byte reports, report id first."""
    out = []
    for pos in range(0, len(data), 63):
        chunk = data[pos:pos + 63]
        more = 0x80 if pos + 63 < len(data) else 0
        out.append(bytes([0, len(chunk) | more]) + chunk + bytes(63 - len(chunk)))
    return out


def read_exactly(sock, n, timeout=3.0):
    sock.settimeout(timeout)
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


class Program:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, text=True)
        self.lines = {}

    def ready(self, count=1):
        for _ in range(count):
            kind, value = self.proc.stdout.readline().split(" ", 1)
            self.lines[kind] = value.strip()
        return self

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(5)
        self.proc.stdout.close()
        return code


class IdtechSimProgram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def test_tcp_frames_faults_and_transcript(self):
        transcript = os.path.join(self.dir, "t.txt")
        sim = Program("--model", "spectrum_pro", "--tcp", "0", "--fault", "nak:F200:1", "--fault", "notice:1",
                      "--transcript", transcript).ready()
        try:
            port = int(sim.lines["tcp"])
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(frame(b"\x76\x46\x25\x00\x00"))
                notice = frame(b"\x62\x46\xa3")
                nak = frame(b"\x15\xf2\x00")
                self.assertEqual(read_exactly(s, len(notice) + len(nak)), notice + nak)
                # A frame with a bad LRC is ignored; the next good one is answered (unknown: 6900).
                bad = bytearray(frame(b"\x72\x46\x01"))
                bad[-3] ^= 1
                s.sendall(bytes(bad) + frame(b"\x72\x46\x01"))
                answer = frame(b"\x15\x69\x00")
                self.assertEqual(read_exactly(s, len(answer)), answer)
        finally:
            self.assertEqual(sim.stop(), 0)
        with open(transcript) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines, ["> 7646250000", "< 6246A3", "< 15F200", "! bad frame: LRC", "> 724601", "< 156900"])

    def test_hid_socket_and_pty(self):
        sim = Program("--model", "augusta", "--hid-socket", self.dir, "--pty").ready(2)
        try:
            self.assertEqual(sim.lines["hid"], os.path.join(self.dir, "0ACD-3820-SIM0000001.hid"))
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.connect(sim.lines["hid"])
                for r in reports(frame(b"\x72\x46" + bytes(100))):
                    s.send(r)
                s.settimeout(3)
                report = s.recv(100)
                self.assertEqual(len(report), 64)
                self.assertEqual(report[0], 9)  # one report: the 9-byte frame, no more bit
                self.assertEqual(report[1:10], frame(b"\x15\x69\x00"))
            fd = os.open(sim.lines["pty"], os.O_RDWR | os.O_NOCTTY)
            try:
                import tty
                tty.setraw(fd)
                os.write(fd, frame(b"\x72\x46\x02"))
                answer = frame(b"\x15\x69\x00")
                got = b""
                deadline = time.time() + 3
                while len(got) < len(answer) and time.time() < deadline:
                    got += os.read(fd, 64)
                self.assertEqual(got, answer)
            finally:
                os.close(fd)
        finally:
            self.assertEqual(sim.stop(), 0)

    def test_augusta_socket_follows_the_bootloader_switch(self):
        sim = Program("--model", "augusta", "--hid-socket", self.dir, "--serial", "AUG1").ready(1)
        try:
            own = os.path.join(self.dir, "0ACD-3820-AUG1.hid")
            bootloader = os.path.join(self.dir, "0ACD-3820-Bootloader0001.hid")
            self.assertEqual(sim.lines["hid"], own)
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.connect(own)
                for r in reports(frame(bytes.fromhex("78467A495246570000000000000000"))):
                    s.send(r)
                s.settimeout(3)
                report = s.recv(100)
                self.assertEqual(report[1:8], frame(b"\x06"))
            deadline = time.time() + 10
            while not os.path.exists(bootloader) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(bootloader))
            self.assertFalse(os.path.exists(own))
        finally:
            self.assertEqual(sim.stop(), 0)

    def test_spectrum_pro_customer(self):
        """The customer of --card/--insert dips when the reader is polled; --keys are pressed on listening."""
        card = os.path.join(self.dir, "card.txt")
        with open(card, "w") as f:
            f.write("track2=;4111111111111111=2512101?\n")
        sim = Program("--model", "spectrum_pro", "--tcp", "0", "--card", card, "--insert", "--pinpad", "paired",
                      "--keys", "enter").ready()
        try:
            with socket.create_connection(("127.0.0.1", int(sim.lines["tcp"]))) as s:
                def ask(payload, reply_length):
                    s.sendall(frame(payload))
                    got = read_exactly(s, reply_length + 6)
                    self.assertEqual(got[:3], b"\x02" + reply_length.to_bytes(2, "little"))
                    return got[3:-3]

                def status():
                    reply = ask(b"\x76\x46\x25\x00\x00", 12)
                    self.assertEqual(reply[:6], b"\x06\x67\x46\x25\x06\x00")
                    return reply[6:]

                self.assertEqual(status(), bytes([0, 0x3C, 0, 0, 0, 0x10]))
                deadline = time.time() + 10
                seen = set()
                while time.time() < deadline and 0x02 not in seen:
                    byte4 = status()[4]
                    seen.add(byte4 & 0x10)
                    seen.add(byte4 & 0x02)
                    time.sleep(0.2)
                self.assertIn(0x10, seen)  # the card went in
                self.assertIn(0x02, seen)  # and came out, its stripe read
                s.sendall(frame(b"\x76\x46\x30\x00\x00"))
                head = read_exactly(s, 4)
                self.assertEqual(head[3], 0x80)  # the record's type byte
                read_exactly(s, int.from_bytes(head[1:3], "little") + 2)
                self.assertEqual(ask(b"\x75\x46\x0b", 4), b"\x06WFP")
                self.assertEqual(read_exactly(s, 8), frame(b"\x06E"))
        finally:
            self.assertEqual(sim.stop(), 0)

    def test_card_file_and_bad_usage(self):
        card = os.path.join(self.dir, "card.txt")
        with open(card, "w") as f:
            f.write("# test card\ntrack2=;4111111111111111=2512101?\nscheme=1\n")
        sim = Program("--model", "spectrum_pro", "--tcp", "0", "--card", card, "--swipe", "--pinpad", "paired",
                      "--keys", "1,2,enter").ready()
        self.assertEqual(sim.stop(), 0)
        with open(card, "w") as f:
            f.write("colour=red\n")
        bad_card = subprocess.run([PROGRAM, "--model", "augusta", "--tcp", "0", "--card", card], capture_output=True)
        self.assertEqual(bad_card.returncode, 1)
        self.assertIn(b"unknown key", bad_card.stderr)
        for args in (["--tcp", "0"], ["--model", "vx520", "--tcp", "0"], ["--model", "augusta"],
                     ["--model", "augusta", "--tcp", "0", "--fault", "sneeze"],
                     ["--model", "augusta", "--tcp", "0", "--pinpad", "maybe"]):
            self.assertEqual(subprocess.run([PROGRAM, *args], capture_output=True).returncode, 2, args)


if __name__ == "__main__":
    sys.exit(unittest.main())

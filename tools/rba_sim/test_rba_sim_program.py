"""The rba_sim program as system tests start it: its port, unit data, a reboot, options on
standard input, the transcript and the card file."""
import os
import select
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ.get("RBA_SIM", "rba_sim")
ACK = b"\x06"
NAK = b"\x15"
FS = b"\x1c"


def frame(payload: bytes) -> bytes:
    body = payload + b"\x03"
    lrc = 0
    for b in body:
        lrc ^= b
    return b"\x02" + body + bytes([lrc])


class Terminal:
    """A connection to the simulator that reads acknowledgements and frames one at a time."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(5)
        self.buf = b""

    @classmethod
    def connect(cls, port):
        return cls(socket.create_connection(("127.0.0.1", port), timeout=5))

    def close(self):
        self.sock.close()

    def send(self, payload: bytes):
        self.sock.sendall(frame(payload))

    def _fill(self):
        chunk = self.sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk

    def next(self):
        """The next ACK or NAK byte, or the payload of the next frame (its LRC checked)."""
        while not self.buf:
            self._fill()
        if self.buf[:1] in (ACK, NAK):
            b, self.buf = self.buf[:1], self.buf[1:]
            return b
        while b"\x03" not in self.buf or len(self.buf) < self.buf.index(b"\x03") + 2:
            self._fill()
        assert self.buf[:1] == b"\x02", self.buf
        end = self.buf.index(b"\x03")
        payload = self.buf[1:end]
        whole = self.buf[:end + 2]
        self.buf = self.buf[end + 2:]
        assert whole == frame(payload), whole
        return payload

    def closed(self):
        try:
            self.sock.settimeout(2)
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class RbaSimProgram(unittest.TestCase):
    def start(self, *args):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.transcript = os.path.join(self.tmp.name, "transcript.txt")
        self.proc = subprocess.Popen([PROGRAM, "--tcp", "0", "--transcript", self.transcript, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        line = self.proc.stdout.readline().split()
        self.assertEqual(line[0], "tcp")
        self.port = int(line[1])
        self.assertGreater(self.port, 0)

    def stop(self, proc=None):
        """Ends the program (the test's own by default): SIGTERM must end it cleanly."""
        proc = proc or self.proc
        proc.terminate()
        self.assertEqual(proc.wait(timeout=5), 0)
        proc.stdin.close()
        proc.stdout.close()

    def test_answers_unit_data_and_records_the_transcript(self):
        self.start("--model", "iSC250", "--serial", "87654321")
        t = Terminal.connect(self.port)
        t.send(b"07.")
        self.assertEqual(t.next(), ACK)
        reply = t.next()
        fields = reply[3:].split(FS)
        self.assertTrue(reply.startswith(b"07."))
        self.assertGreaterEqual(len(fields), 23)
        self.assertEqual((fields[1], fields[2], fields[8], fields[14]), (b"iSC250", b"87654321", b"2304", b"526"))
        t.send(b"61.4\x1d10\x1c")
        self.assertEqual(t.next(), ACK)
        self.assertEqual(t.next(), b"61.24\x1d10\x1d87654321")
        t.close()
        with open(self.transcript) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "> 07.")
        self.assertTrue(lines[1].startswith("< 07.\\x1CiSC250\\x1C87654321\\x1C"), lines[1])
        self.assertEqual(lines[2], "> 61.4\\x1D10\\x1C")

    def test_reboots_on_97(self):
        self.start("--reboot-ms", "400")
        t = Terminal.connect(self.port)
        t.send(b"97.")
        self.assertEqual(t.next(), ACK)
        self.assertTrue(t.closed())
        t.close()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        deadline = time.time() + 5
        while True:
            try:
                t = Terminal.connect(self.port)
                break
            except OSError:
                self.assertLess(time.time(), deadline, "never accepted again")
                time.sleep(0.05)
        t.send(b"11.")
        self.assertEqual(t.next(), ACK)
        self.assertEqual(t.next(), b"11.00")
        t.close()

    def test_a_card_in_the_reader_and_a_busy_status(self):
        self.start("--card-in", "--remove-delay", "60000", "--status", "05")
        t = Terminal.connect(self.port)
        status = b"33.01.0000" + FS * 4
        t.send(status)
        self.assertEqual(t.next(), ACK)
        self.assertEqual(t.next()[3 + 10:3 + 11], b"I")  # body character 11: the card flag
        t.send(b"11.")
        self.assertEqual(t.next(), ACK)
        self.assertEqual(t.next(), b"11.05")
        t.close()

    def test_applies_options_from_standard_input(self):
        self.start()
        t = Terminal.connect(self.port)
        for line in ["--fault nak:1", "--model iWL250"]:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            self.assertEqual(self.proc.stdout.readline().strip(), "ok")
        t.send(b"07.")
        self.assertEqual(t.next(), NAK)
        t.send(b"07.")
        self.assertEqual(t.next(), ACK)
        self.assertEqual(t.next()[3:].split(FS)[1], b"iWL250")
        t.close()

    def test_signature_on_demand(self):
        self.start("--signature-delay", "0")
        t = Terminal.connect(self.port)

        def ask(payload):
            t.send(payload)
            self.assertEqual(t.next(), ACK)
            return t.next()

        self.assertEqual(ask(b"20.PLEASE SIGN"), b"20.0")
        self.assertEqual(ask(b"29.10000712"), b"29.200007123")  # the built-in strokes
        # A file of pen data, then none: chosen on standard input from the next "20." on.
        pen = os.path.join(self.tmp.name, "pen.bin")
        with open(pen, "wb") as f:
            f.write(b"\x60" + b"!!!" * 100)
        for line, status, count in [("--signature " + pen, b"20.0", b"29.200007122"),
                                    ("--signature none", b"20.1", b"29.6")]:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            self.assertEqual(self.proc.stdout.readline().strip(), "ok")
            self.assertEqual(ask(b"20.PLEASE SIGN"), status)
            self.assertEqual(ask(b"29.10000712"), count)
        t.close()

    def test_dials_in_and_again_after_a_reboot(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(10)
        self.addCleanup(server.close)
        port = server.getsockname()[1]
        proc = subprocess.Popen([PROGRAM, "--dial", f"127.0.0.1:{port}", "--reboot-ms", "200"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            t = Terminal(server.accept()[0])
            self.assertEqual(proc.stdout.readline().strip(), f"dial 127.0.0.1:{port}")
            t.send(b"97.")
            self.assertEqual(t.next(), ACK)
            self.assertTrue(t.closed())
            t.close()
            t = Terminal(server.accept()[0])  # back once it has booted
            self.assertEqual(proc.stdout.readline().strip(), f"dial 127.0.0.1:{port}")
            t.send(b"11.")
            self.assertEqual(t.next(), ACK)
            self.assertEqual(t.next(), b"11.00")
            t.close()
        finally:
            self.stop(proc)

    def test_says_when_it_cannot_dial_and_keeps_trying(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        port = server.getsockname()[1]  # nothing listens on it yet
        self.addCleanup(server.close)
        proc = subprocess.Popen([PROGRAM, "--dial", f"127.0.0.1:{port}"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([proc.stderr], [], [], 20)
            self.assertTrue(ready, "no line about the failed attempt")
            line = proc.stderr.readline().strip()
            self.assertTrue(line.startswith(f"rba_sim: dial 127.0.0.1:{port} failed: "), line)
            self.assertTrue(line.endswith("; trying again every second"), line)
            # Once a minute at most: the next attempts, a second apart, say nothing.
            ready, _, _ = select.select([proc.stderr], [], [], 2.5)
            self.assertFalse(ready, proc.stderr.readline() if ready else "")
            # It is still trying.
            server.listen(1)
            server.settimeout(10)
            t = Terminal(server.accept()[0])
            self.assertEqual(proc.stdout.readline().strip(), f"dial 127.0.0.1:{port}")
            t.close()
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(timeout=5), 0)
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()

    def test_dials_in_over_tls_trusting_only_its_ca_file(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        key, cert = os.path.join(tmp.name, "host.key"), os.path.join(tmp.name, "host.cert")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(10)
        self.addCleanup(server.close)
        port = server.getsockname()[1]
        proc = subprocess.Popen([PROGRAM, "--dial", f"127.0.0.1:{port}", "--tls", "--ca", cert],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            t = Terminal(context.wrap_socket(server.accept()[0], server_side=True))
            self.assertEqual(proc.stdout.readline().strip(), f"dial 127.0.0.1:{port}")
            t.send(b"11.")
            self.assertEqual(t.next(), ACK)
            self.assertEqual(t.next(), b"11.00")
            t.close()
        finally:
            self.stop(proc)
        # --tls and --ca belong to --dial.
        bad = subprocess.run([PROGRAM, "--tcp", "0", "--tls"], capture_output=True, text=True, timeout=5)
        self.assertEqual(bad.returncode, 2)

    def test_card_file_and_bad_options(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        card = os.path.join(tmp.name, "card.txt")
        with open(card, "w") as f:
            f.write("# a swiped card\nswipe\npan 5454545454545454\nname JOHN Q PUBLIC\n")
        self.start("--card", card)
        bad = subprocess.run([PROGRAM, "--tcp", "0", "--pan", "12ab"], capture_output=True, text=True, timeout=5)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("--pan", bad.stderr)
        none = subprocess.run([PROGRAM, "--model", "iPP350"], capture_output=True, text=True, timeout=5)
        self.assertEqual(none.returncode, 2)


if __name__ == "__main__":
    unittest.main()

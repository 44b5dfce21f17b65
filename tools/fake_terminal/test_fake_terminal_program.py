"""The fake_terminal program as system tests start it: a script, a TCP port, a reboot."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.environ.get("FAKE_TERMINAL", "fake_terminal")


def frame(payload: bytes) -> bytes:
    body = payload + b"\x03"
    lrc = 0
    for b in body:
        lrc ^= b
    return b"\x02" + body + bytes([lrc])


def read_exactly(sock, n, timeout=2.0):
    sock.settimeout(timeout)
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


class FakeTerminalProgram(unittest.TestCase):
    def setUp(self):
        self.script = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        self.script.write("# test script\non 00. reply 00.\\x1c0000\non 97. reboot 400\n")
        self.script.close()
        self.proc = subprocess.Popen([PROGRAM, "--tcp", "0", "--script", self.script.name],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.assertEqual(line[0], "tcp")
        self.port = int(line[1])

    def tearDown(self):
        self.proc.terminate()
        self.assertEqual(self.proc.wait(5), 0)
        os.unlink(self.script.name)

    def test_answers_and_reboots(self):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(frame(b"00.REQ"))
            reply = frame(b"00.\x1c0000")
            self.assertEqual(read_exactly(s, 1 + len(reply)), b"\x06" + reply)
            s.sendall(frame(b"97."))
            self.assertEqual(read_exactly(s, 2), b"\x06")  # then the close
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port))
        time.sleep(0.7)
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(frame(b"00.AGAIN"))
            self.assertEqual(read_exactly(s, 1), b"\x06")

    def test_bad_usage(self):
        bad = subprocess.run([PROGRAM, "--fault", "sneeze:1"], capture_output=True)
        self.assertEqual(bad.returncode, 2)


class FakeTerminalDialIn(unittest.TestCase):
    """--dial: the terminal connects to us, over TCP or TLS, and dials again after a reboot."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.script = os.path.join(self.folder, "script.txt")
        with open(self.script, "w") as f:
            f.write("on SERIAL reply SERIAL\\s42\non REBOOT reboot 200\n")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.proc = None

    def tearDown(self):
        if self.proc is not None:
            self.proc.terminate()
            self.assertEqual(self.proc.wait(5), 0)
        self.listener.close()
        subprocess.run(["rm", "-rf", self.folder])

    def start(self, *extra):
        self.proc = subprocess.Popen([PROGRAM, "--dial", f"127.0.0.1:{self.port}", "--script", self.script, *extra],
                                     stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.proc.stdout.readline().split(), ["dial", f"127.0.0.1:{self.port}"])

    def test_dials_answers_and_dials_again_after_a_reboot(self):
        self.start()
        conn, _ = self.listener.accept()
        with conn:
            conn.sendall(frame(b"SERIAL"))
            reply = frame(b"SERIAL 42")
            self.assertEqual(read_exactly(conn, 1 + len(reply)), b"\x06" + reply)
            conn.sendall(frame(b"REBOOT"))
            self.assertEqual(read_exactly(conn, 2), b"\x06")  # then the close
        conn, _ = self.listener.accept()
        with conn:
            conn.sendall(frame(b"SERIAL"))
            self.assertEqual(read_exactly(conn, 1), b"\x06")

    def test_dials_over_tls_trusting_the_given_certificate(self):
        import ssl
        key, cert = os.path.join(self.folder, "k.pem"), os.path.join(self.folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.start("--tls", "--ca", cert)
        raw, _ = self.listener.accept()
        with context.wrap_socket(raw, server_side=True) as conn:
            conn.sendall(frame(b"SERIAL"))
            reply = frame(b"SERIAL 42")
            self.assertEqual(read_exactly(conn, 1 + len(reply), timeout=10), b"\x06" + reply)


if __name__ == "__main__":
    sys.exit(unittest.main())

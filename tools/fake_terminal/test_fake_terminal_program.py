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


if __name__ == "__main__":
    sys.exit(unittest.main())

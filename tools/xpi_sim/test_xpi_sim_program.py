"""The xpi_sim program as system tests start it: its ready lines, both transports, a reboot."""
import os
import signal
import socket
import subprocess
import sys
import termios
import time
import tty
import unittest

PROGRAM = os.environ.get("XPI_SIM", "xpi_sim")

ACK = b"\x06"


def frame(payload: bytes) -> bytes:
    body = payload + b"\x03"
    lrc = 0
    for b in body:
        lrc ^= b
    return b"\x02" + body + bytes([lrc])


def read_exactly(read, n, timeout=2.0):
    got = b""
    end = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < end:
        chunk = read(n - len(got))
        if chunk is None:
            time.sleep(0.01)
            continue
        if not chunk:
            break
        got += chunk
    return got


class XpiSimProgram(unittest.TestCase):
    def start(self, *args):
        proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(5), 0)

    def test_ready_lines_and_both_transports(self):
        proc = self.start("--tcp", "0", "--pty", "--model", "vx820", "--serial", "SN-1")
        tcp = proc.stdout.readline().split()
        pty = proc.stdout.readline().split()
        self.assertEqual(tcp[0], "tcp")
        self.assertEqual(pty[0], "pty")

        # One connection at a time: the TCP one, made second, replaces the pseudo-terminal.
        fd = os.open(pty[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            os.write(fd, frame(b"E00"))

            def read(n):
                try:
                    return os.read(fd, n)
                except BlockingIOError:
                    return None

            self.assertEqual(read_exactly(read, 1 + len(frame(b"E01NOE"))), ACK + frame(b"E01NOE"))
        finally:
            os.close(fd)

        with socket.create_connection(("127.0.0.1", int(tcp[1]))) as s:
            s.settimeout(2.0)
            s.sendall(frame(b"S95"))
            got = read_exactly(s.recv, 1 + 3 + 2 + 96 + 2)
            self.assertEqual(got[:1], ACK)
            self.assertTrue(got[2:].startswith(b"S9500vx820\x1c08.24\x1c"))
            self.assertIn(b"SN-1            ", got)

    def test_reboot_refuses_then_answers_again(self):
        proc = self.start("--tcp", "0", "--reboot-ms", "400")
        port = int(proc.stdout.readline().split()[1])
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(2.0)
            s.sendall(frame(b"M421"))
            self.assertEqual(read_exactly(s.recv, 2), ACK)  # then the close
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port))
        time.sleep(0.7)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(2.0)
            s.sendall(frame(b"S01"))
            self.assertEqual(read_exactly(s.recv, 1), ACK)

    def test_bad_usage(self):
        for args in (["--tcp", "0", "--fault", "sneeze:1"], ["--tcp", "0", "--encryption", "XYZ"], ["--model", "mx915"]):
            with self.subTest(args=args):
                bad = subprocess.run([PROGRAM, *args], capture_output=True, timeout=5)
                self.assertEqual(bad.returncode, 2)


if __name__ == "__main__":
    sys.exit(unittest.main())

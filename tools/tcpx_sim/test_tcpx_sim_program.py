"""The tcpx_sim program as system tests and demos start it: its command line, its first line of
output, and the simulated terminal on the line (TCP here, the pseudo-terminal in the C++ tests)."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

# The line's framing and a blocking read, as the fake terminal's program test has them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_terminal"))
from test_fake_terminal_program import frame, read_exactly  # noqa: E402

PROGRAM = os.environ.get("TCPX_SIM", "tcpx_sim")


def p16(data: bytes) -> bytes:
    """Six bits a character plus 0x40, written from the protocol text on its own."""
    out = bytearray()
    for i in range(0, len(data), 3):
        group = data[i:i + 3]
        b = list(group) + [0] * (3 - len(group))
        chars = [b[0] >> 2, ((b[0] << 4) & 0x30) | (b[1] >> 4), ((b[1] << 2) & 0x3C) | (b[2] >> 6), b[2] & 0x3F]
        out += bytes(c | 0x40 for c in chars[:len(group) + 1])
    if data and len(data) % 3 == 0:
        out.append(0x40)
    return bytes(out)


def names() -> bytes:
    return b"VANTREL".ljust(12, b"\0") + b"VEGA".ljust(12, b"\0")


def sync_message(kind: int) -> bytes:
    body = bytes([kind, 0, 1]) + names()
    return len(body).to_bytes(2, "big") + body


def emv_packet(seq: int, data: bytes) -> bytes:
    body = bytes([4, seq, 0, 1]) + names() + bytes([2, 0]) + len(data).to_bytes(2, "little") + data
    return len(body).to_bytes(2, "big") + body


class TcpxSimProgram(unittest.TestCase):
    def start(self, *args):
        proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        return proc, proc.stdout.readline().split()

    def stop(self, proc):
        proc.terminate()
        self.assertEqual(proc.wait(5), 0)
        proc.stdout.close()

    def test_session_and_command_over_tcp(self):
        card = tempfile.NamedTemporaryFile("w", suffix=".card", delete=False)
        card.write("# a chip card\nentry=insert\nlanguage=fr\n")
        card.close()
        self.addCleanup(os.unlink, card.name)
        _, line = self.start("--tcp", "0", "--card", card.name, "--serial", "87654321", "--contactless", "no",
                             "--ack-async", "no", "--vega-fault", "ack_future:1")
        self.assertEqual(line[0], "tcp")
        with socket.create_connection(("127.0.0.1", int(line[1]))) as s:
            # Session open through the line: its ACK, then VEGA's reply of the same type, status 0.
            s.sendall(frame(b"F1." + p16(sync_message(2))))
            reply_body = bytes([2, 0, 1]) + b"VEGA".ljust(12, b"\0") + b"VANTREL".ljust(12, b"\0")
            reply = frame(b"F1." + p16(len(reply_body).to_bytes(2, "big") + reply_body))
            self.assertEqual(read_exactly(s, 1 + len(reply)), b"\x06" + reply)
            # An EMV packet (EMV_START): no line ACK (--ack-async no), VEGA's acknowledgement with the
            # next id (the fault), then with its own on the repeat.
            s.sendall(frame(b"F1." + p16(emv_packet(0, b"\x00\x05"))))
            future = frame(b"F1." + p16(bytes([0, 2, 5, 1])))
            self.assertEqual(read_exactly(s, len(future)), future)
            # The card's kernel took the start: it asks for the card's language, "fr".
            body = bytes([4, 0, 0, 1]) + b"VEGA".ljust(12, b"\0") + b"VANTREL".ljust(12, b"\0") + bytes([5, 0xFF, 2, 0])
            body += b"fr"
            language = frame(b"F1." + p16(len(body).to_bytes(2, "big") + body))
            self.assertEqual(read_exactly(s, len(language)), language)
            s.sendall(frame(b"F1." + p16(emv_packet(0, b"\x00\x05"))))
            own = frame(b"F1." + p16(bytes([0, 2, 5, 0])))
            self.assertEqual(read_exactly(s, len(own)), own)

    def test_terminal_commands_over_tcp(self):
        transcript = os.path.join(tempfile.mkdtemp(), "transcript.txt")
        _, line = self.start("--tcp", "0", "--serial", "87654321", "--contactless", "no", "--loadid", "L1",
                             "--status", "50:1", "--transcript", transcript)
        with socket.create_connection(("127.0.0.1", int(line[1]))) as s:
            exchanges = [
                (b"51.S", b"51.0S87654321        "),
                (b"5D.5", b"5D.05N"),
                (b"50.", b"50.1"),
                (b"60.0", b"60.0L1" + b"\0" * 298),
                (b"6U.0000000", b"6U.0"),
                (b"6U.0070000", b"6U.3"),
                (b"6T.120240229123456", b"6T.0"),
                (b"6T.1202402", b"6T.1"),
            ]
            for command, reply in exchanges:
                with self.subTest(command=command):
                    s.sendall(frame(command))
                    self.assertEqual(read_exactly(s, 1 + len(frame(reply))), b"\x06" + frame(reply))
                    s.sendall(b"\x06")
        # Every message both ways, a line each; bytes outside printable ASCII escaped.
        with open(transcript) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:4], ["> 51.S", "< 51.0S87654321        ", "> 5D.5", "< 5D.05N"])
        self.assertIn("< 60.0L1" + "\\x00" * 298, lines)
        self.assertEqual(len(lines), 2 * len(exchanges))

    def test_pty_with_a_link(self):
        link = os.path.join(tempfile.mkdtemp(), "tcpx")
        _, line = self.start("--pty", link, "--model", "iUP250")
        self.assertEqual(line, ["pty", link])
        self.assertTrue(os.path.realpath(link).startswith("/dev/pts/"))
        _, line = self.start("--pty", "--reboot-ms", "100")
        self.assertEqual(line[0], "pty")
        self.assertTrue(line[1].startswith("/dev/pts/"))

    def test_bad_usage(self):
        bad_card = tempfile.NamedTemporaryFile("w", suffix=".card", delete=False)
        bad_card.write("colour=blue\n")
        bad_card.close()
        self.addCleanup(os.unlink, bad_card.name)
        cases = [
            ([], 2),
            (["--tcp", "0", "--pty"], 2),
            (["--tcp", "0", "--bogus"], 2),
            (["--tcp", "0", "--menu"], 2),
            (["--tcp", "0", "--menu", "70000"], 2),
            (["--tcp", "0", "--reboot-ms", "x"], 2),
            (["--tcp", "0", "--ack-async", "maybe"], 2),
            (["--tcp", "0", "--pin-status", ""], 2),
            (["--tcp", "99999"], 2),
            (["--tcp", "0", "--fault", "sneeze:1"], 2),
            (["--tcp", "0", "--vega-fault", "sneeze"], 2),
            (["--tcp", "0", "--contactless", "maybe"], 2),
            (["--tcp", "0", "--key", "AB"], 2),
            (["--tcp", "0", "--status", "50"], 2),
            (["--tcp", "0", "--remove-after-ms", "soon"], 2),
            (["--tcp", "0", "--input-ms", "-1"], 2),
            (["--tcp", "0", "--card", bad_card.name], 1),
            (["--tcp", "0", "--card", "/nonexistent/card"], 1),
            (["--tcp", "0", "--transcript", "/nonexistent/transcript.txt"], 1),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                self.assertEqual(subprocess.run([PROGRAM, *args], capture_output=True).returncode, code)


if __name__ == "__main__":
    sys.exit(unittest.main())

"""Self-test of the POS client: its encoders and decoders against hand-written wire bytes, and
reply matching over a local connection."""

import io
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import pos_client as pc


class KvFraming(unittest.TestCase):
    def test_request_frames(self):
        cases = [
            ("1", [("v_action", "ping")], b"\x021\x1cv_action=ping\r\n\x03"),
            ("ab", [("amount", "1.00"), ("a", 'a"b')], b'\x02ab\x1camount=1.00\r\na="a""b"\r\n\x03'),
            ("7", [("memo", "x\r\ny")], b'\x027\x1cmemo="x\r\ny"\r\n\x03'),
            ("7", [("pad", " x "), ("q", ' "x')], b'\x027\x1cpad=" x "\r\nq=" ""x"\r\n\x03'),
            ("9", [("empty", "")], b"\x029\x1cempty=\r\n\x03"),
            ("9", [], b"\x029\x1c\x03"),
        ]
        for ident, fields, wire in cases:
            with self.subTest(wire=wire):
                self.assertEqual(pc.encode_kv_frame(ident, fields), wire)
        self.assertEqual(pc.encode_kv_frame("1", body="ping"), b"\x021\x1cping\x03")

    def test_body_decoding(self):
        cases = [
            (b"amount = 1.00 \r\n", {"amount": "1.00"}),
            (b'a="a""b"\r\n', {"a": 'a"b'}),
            (b'memo="x\r\ny"\r\nnext=1', {"memo": "x\r\ny", "next": "1"}),
            (b"a=1\nb=2\rc=3\r\n\r\n", {"a": "1", "b": "2", "c": "3"}),
            (b"k=a\rb", {"k": "a"}),                      # a bare CR ends the line
            (b"V_ACTION=a\r\nv_action=b\r\n", {"V_ACTION": "b"}),
            (b"PING\r\nno equals\r\n", {}),
            (b"", {}),
            (b"e=\r\nx=a=b\r\n", {"e": "", "x": "a=b"}),
            (b'q = \t"v" trailing\r\n', {"q": "v"}),
            (b"t=\tv\t\r\n", {"t": "\tv\t"}),             # only spaces are trimmed
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(pc.decode_kv_body(body), want)

    def test_round_trip_of_awkward_values(self):
        fields = {"a": 'say "hi"', "b": "line1\nline2", "c": " padded ", "d": "\xe9\udcff"}
        frame = pc.encode_kv_frame("id", fields)
        self.assertEqual(pc.decode_kv_body(frame[4:-1]), fields)

    def test_reply_frames(self):
        reply = pc.decode_kv_frame(b'\x0242\x1cv_errorcode=SUCCESS\r\ncode=AUTH\r\nmsg="a""b"\r\n\x03')
        self.assertEqual((reply.framing, reply.identifier), ("kv", "42"))
        self.assertEqual(reply.fields, {"v_errorcode": "SUCCESS", "code": "AUTH", "msg": 'a"b'})
        self.assertEqual(reply["V_ERRORCODE"], "SUCCESS")
        self.assertIsNone(reply.csv)

        csv = pc.decode_kv_frame(b"\x021\x1cname,type\r\nd1,rba\r\n\x03")
        self.assertEqual(csv.csv, "name,type\r\nd1,rba\r\n")
        self.assertEqual(csv.fields, {})

        empty = pc.decode_kv_frame(b"\x02\x1cv_errorcode=INVALID_USE\r\ncode=DENY\r\nverbiage=Missing STX\r\n\x03")
        self.assertEqual(empty.identifier, "")
        self.assertEqual(empty["verbiage"], "Missing STX")

        for bad in (b"\x021\x1ca=b", b"x\x021\x1c\x03", b"\x021\x03"):
            with self.assertRaises(pc.ProtocolError, msg=bad):
                pc.decode_kv_frame(bad)


RESP_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n<TrevalaResp>\n'
            b'  <DataTransferStatus code="SUCCESS" />\n'
            b'  <Resp identifier="7">\n    <v_errorcode>SUCCESS</v_errorcode>\n    <code>AUTH</code>\n'
            b'    <memo>a &amp; b</memo>\n  </Resp>\n</TrevalaResp>\n')
CSV_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n<TrevalaResp><DataTransferStatus code="SUCCESS"/>'
           b'<Resp identifier="8"><code>SUCCESS</code><DataBlock>name,type\r\nd1,rba\r\n</DataBlock></Resp>'
           b'</TrevalaResp>')


def http_response(body, extra=b""):
    return (b"HTTP/1.0 200 OK\r\nServer: KHTTP v1.1.0\r\nContent-Length: %d\r\n"
            b"Content-Type: text/plain\r\n%s\r\n" % (len(body), extra)) + body


class XmlFraming(unittest.TestCase):
    def test_request_document(self):
        self.assertEqual(
            pc.encode_xml_request("7", [("v_action", "ping"), ("memo", "a<b&\"c\"")]),
            b'<?xml version="1.0" encoding="UTF-8"?>\n<TrevalaTrans><Trans identifier="7">'
            b'<v_action>ping</v_action><memo>a&lt;b&amp;"c"</memo></Trans></TrevalaTrans>')

    def test_http_request_with_length_and_chunked(self):
        self.assertEqual(
            pc.encode_http_request(b"<x/>", host="::1"),
            b"POST / HTTP/1.1\r\nHost: [::1]\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<x/>")
        self.assertEqual(
            pc.encode_http_request(b"<abc/>", chunked=True, chunk_size=4),
            b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"4\r\n<abc\r\n2\r\n/>\r\n0\r\n\r\n")

    def test_http_responses(self):
        wire = http_response(RESP_XML)
        self.assertIsNone(pc.decode_http_response(wire[:-1]))
        status, headers, body, used = pc.decode_http_response(wire + b"HTTP/1.0")
        self.assertEqual((status, body, used), (200, RESP_XML, len(wire)))
        self.assertEqual(headers[0], ("Server", "KHTTP v1.1.0"))

        chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n1\r\nd\r\n0\r\n\r\n"
        self.assertIsNone(pc.decode_http_response(chunked[:-2]))
        self.assertEqual(pc.decode_http_response(chunked)[2:], (b"abcd", len(chunked)))

        no_length = b"HTTP/1.0 200 OK\r\n\r\nbody"
        self.assertIsNone(pc.decode_http_response(no_length))
        self.assertEqual(pc.decode_http_response(no_length, eof=True)[2], b"body")

        with self.assertRaises(pc.ProtocolError):
            pc.decode_http_response(b"SIP/2.0 200 OK\r\n\r\n")

    def test_xml_replies(self):
        reply = pc.decode_xml_reply(RESP_XML)
        self.assertEqual((reply.framing, reply.identifier, reply.transfer_status), ("xml", "7", "SUCCESS"))
        self.assertEqual(reply.fields, {"v_errorcode": "SUCCESS", "code": "AUTH", "memo": "a & b"})
        self.assertIsNone(reply.csv)

        csv = pc.decode_xml_reply(CSV_XML)
        self.assertEqual(csv.identifier, "8")
        self.assertEqual(csv.csv, "name,type\nd1,rba\n")  # XML reads CR LF as LF
        self.assertEqual(csv["code"], "SUCCESS")

        for bad in (b"<Other/>", b"<TrevalaResp/>", b"not xml"):
            with self.assertRaises(pc.ProtocolError, msg=bad):
                pc.decode_xml_reply(bad)


class Reader(unittest.TestCase):
    def test_mixed_stream_fed_byte_by_byte(self):
        wire = (b"\x021\x1ca=1\r\n\x03" + http_response(RESP_XML) + b"\x022\x1cname,type\r\n\x03"
                + http_response(CSV_XML))
        reader, got = pc.ReplyReader(), []
        for i in range(len(wire)):
            reader.feed(wire[i:i + 1])
            got += reader.replies()
        self.assertEqual([(r.framing, r.identifier) for r in got],
                         [("kv", "1"), ("xml", "7"), ("kv", "2"), ("xml", "8")])
        self.assertEqual(got[1].status, 200)
        self.assertEqual(reader.buf, b"")

    def test_junk_is_an_error(self):
        reader = pc.ReplyReader()
        reader.feed(b"junk")
        with self.assertRaises(pc.ProtocolError):
            reader.replies()


class FakeService:
    """Plain TCP stand-in that answers kv frames in reverse order of arrival once it holds
    `batch` of them, echoing each identifier, so matching by identifier is needed."""

    def __init__(self, batch, delay=0.0):
        self.batch, self.delay = batch, delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conn, _ = self.listener.accept()
        with conn:
            frames = []
            while len(frames) < self.batch:
                data = conn.recv(4096)
                if not data:
                    return
                self.received += data
                frames = self.received.split(b"\x03")[:-1]  # complete frames only
            time.sleep(self.delay)
            for frame in reversed(frames):
                ident = frame[1:frame.index(b"\x1c")]
                conn.sendall(b"\x02" + ident + b"\x1cv_errorcode=SUCCESS\r\nid=" + ident + b"\r\n\x03")
            conn.recv(1)

    def close(self):
        self.listener.close()
        self.thread.join(5)


class Matching(unittest.TestCase):
    def test_replies_matched_by_identifier(self):
        service = FakeService(batch=3)
        try:
            with pc.connect("127.0.0.1", service.port, tls=False, timeout=5) as conn:
                ids = conn.send_many([{"v_action": "ping"}] * 3)
                self.assertEqual(ids, ["1", "2", "3"])
                for ident in ids:
                    self.assertEqual(conn.read_reply(ident)["id"], ident)
                with self.assertRaises(TimeoutError):
                    conn.read_reply(timeout=0.2)
        finally:
            service.close()
        self.assertEqual(service.received.count(b"v_action=ping"), 3)

    def test_command_line(self):
        service = FakeService(batch=1)
        out = io.StringIO()
        try:
            rc = pc.main(["--host", "127.0.0.1", "--port", str(service.port), "--no-tls", "--id", "x9",
                          "--split", "1", "v_action=ping"], out=out)
        finally:
            service.close()
        self.assertEqual(rc, 0)
        self.assertEqual(out.getvalue(), "v_errorcode=SUCCESS\nid=x9\n")
        self.assertEqual(service.received, b"\x02x9\x1cv_action=ping\r\n\x03")

    def test_command_line_waits_for_a_slow_reply_only_without_a_timeout(self):
        for options, rc, printed in ((["--timeout", "0.2"], 1, ""),
                                     (["--no-timeout"], 0, "v_errorcode=SUCCESS\nid=1\n")):
            with self.subTest(options=options):
                service = FakeService(batch=1, delay=1.0)
                out = io.StringIO()
                try:
                    got = pc.main(["--host", "127.0.0.1", "--port", str(service.port), "--no-tls", *options,
                                   "v_action=txnrequest"], out=out)
                finally:
                    service.close()
                self.assertEqual((got, out.getvalue()), (rc, printed))


class ProcessSockets(unittest.TestCase):
    # Another program's outgoing connection, made before our listener took the port, with the
    # port as its own local port: it counts for that program, not for us.
    OUTGOING_FROM = """
import socket, sys
target = socket.create_server(("127.0.0.1", 0))
out = socket.socket()
out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
out.bind(("127.0.0.1", 0))
out.connect(target.getsockname())
print(out.getsockname()[1], flush=True)
sys.stdin.read()
"""

    def test_only_the_process_own_sockets_on_the_port(self):
        other = subprocess.Popen([sys.executable, "-c", self.OUTGOING_FROM], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(other.wait)
        self.addCleanup(other.stdin.close)
        port = int(other.stdout.readline())
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))  # allowed: the other socket is not listening
        listener.listen()
        client = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(client.close)
        accepted, _ = listener.accept()
        self.addCleanup(accepted.close)

        me = os.getpid()
        self.assertEqual(pc.process_tcp_sockets(me, port, pc.TCP_LISTEN), [("127.0.0.1", "0.0.0.0", 0)])
        self.assertEqual(pc.process_tcp_sockets(me, port, pc.TCP_ESTABLISHED),
                         [("127.0.0.1", "127.0.0.1", client.getsockname()[1])])
        [outgoing] = pc.process_tcp_sockets(other.pid, port, pc.TCP_ESTABLISHED)
        self.assertEqual(outgoing.address, "127.0.0.1")
        self.assertNotEqual(outgoing.remote_port, port)
        self.assertEqual(pc.process_tcp_sockets(other.pid, port, pc.TCP_LISTEN), [])
        self.assertTrue(pc.process_listens(me, port))
        self.assertFalse(pc.process_listens(other.pid, port))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The real VantrelHeadless on its POS port over TLS, driven by the POS client of tools/.

Each service runs with a temporary HOME and XDG_CONFIG_HOME, an INI naming a free port, and is
stopped with SIGTERM (exit code 0) at the end of its test.

Environment: VANTREL_HEADLESS (the program), VANTREL_ARGS (its extra arguments, optional),
POS_CLIENT_DIR (tools/pos_client).

The local-only checks that need a non-loopback address run inside a network namespace that the
test makes (unshare -n), with the documentation addresses 192.0.2.1 and 2001:db8::1 on its
loopback interface; no packet leaves the machine. Where namespaces cannot be made they are
skipped, and the listening sockets' addresses are checked instead.
"""

import faulthandler
import json
import os
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("POS_CLIENT_DIR", os.path.join(os.path.dirname(__file__), "../../../tools/pos_client")))
import pos_client  # noqa: E402

PROGRAM = os.environ.get("VANTREL_HEADLESS", "")
# A run that hangs says where each thread waits, shortly before CTest's time limit ends it (the
# system tests of the service import this module).
if os.environ.get("VT_TEST_TIMEOUT", "").isdigit():
    faulthandler.dump_traceback_later(max(int(os.environ["VT_TEST_TIMEOUT"]) - 20, 10))
# Arguments every start gets: Vantrel runs with "--silent-startup", so that a start failure ends
# at once instead of waiting on its error box.
PROGRAM_ARGS = os.environ.get("VANTREL_ARGS", "").split()


def memory_kib(pid, field):
    """VmRSS (resident now) or VmHWM (the most resident so far) of the process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def start_for_memory_figures(service):
    """Starts the service with the sanitizer's quarantine made small: by design it keeps freed
    memory for a while (256 MB), which would hide what the service itself holds."""
    saved = os.environ.get("ASAN_OPTIONS")
    os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + "quarantine_size_mb=4"
    try:
        service.start()
    finally:
        if saved is None:
            del os.environ["ASAN_OPTIONS"]
        else:
            os.environ["ASAN_OPTIONS"] = saved


def start_failure_output(reason):
    """What a start that fails for `reason` writes: VantrelHeadless prints the reason as one line
    on standard error, unless silent; Vantrel shows it in its dialog, or nothing when silent."""
    if os.path.basename(PROGRAM) != "VantrelHeadless" or "--silent-startup" in PROGRAM_ARGS:
        return b""
    return b"Vantrel cannot start: " + reason.encode() + b"\n"

STX, FS, ETX = b"\x02", b"\x1c", b"\x03"
NET_V4, NET_V6 = "192.0.2.1", "2001:db8::1"

PONG = {"verbiage": "PONG", "v_errorcode": "SUCCESS", "code": "AUTH"}


def invalid(text=None):
    fields = {"v_errorcode": "INVALID_USE", "code": "DENY"}
    if text is not None:
        fields["verbiage"] = text
    return fields


def frame(identifier, body):
    return STX + identifier.encode() + FS + (body if isinstance(body, bytes) else body.encode()) + ETX


class Service:
    """One VantrelHeadless with its own HOME."""

    def __init__(self, port=None, ini_extra="", home=None):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="vt-comm-")
        self.folder = os.path.join(self.home, "cfg", "Vantrel")
        self.port = port or pos_client.free_port()
        # A port chosen here may be taken by another test before the service binds it: it is
        # chosen again then (see start).
        self.port_chosen = port is None
        self.ini_extra = ini_extra
        os.makedirs(self.folder, exist_ok=True)
        self.write_ini()
        self.proc = None

    def write_ini(self):
        with open(os.path.join(self.folder, "vantrel.ini"), "w") as ini:
            # A payment server is named so that the INI passes its checks; nothing connects to it.
            ini.write(f"[vantrel]\nport = {self.port}\n{self.ini_extra}[trevala]\nhost = pay.example.invalid\nport = 443\n")

    def start(self, wait=True):
        return pos_client.on_free_ports(lambda port: self.start_on(port, wait), [self.port])

    def start_on(self, port, wait):
        if port != self.port:
            self.port = port
            self.write_ini()
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "cfg"))
        self.proc = self.spawn(env)
        if wait:
            self.wait_listening()
        return self

    def spawn(self, env):
        return subprocess.Popen([PROGRAM] + PROGRAM_ARGS, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_listening(self, host="::1", timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                err = self.proc.stderr.read()
                if self.port_chosen and pos_client.lost_its_port(err, self.port):
                    self.proc.stdout.close()
                    self.proc.stderr.close()
                    raise pos_client.PortTaken(f"port {self.port} was taken before the service bound it")
                raise AssertionError(f"service exited with {self.proc.returncode}: {err!r}")
            if pos_client.serves_here(self.proc.pid, host, self.port):
                return
            time.sleep(0.05)
        raise AssertionError("service did not listen in time")

    def connect(self, host="::1", **kw):
        return pos_client.connect(host, self.port, timeout=10, **kw)

    def stop(self):
        """SIGTERM; the exit code and the output (stdout + stderr)."""
        if self.proc is None:
            return None, b""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        code, self.proc = self.proc.returncode, None
        return code, out + err

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.communicate()
            self.proc = None

    def cleanup(self):
        self.kill()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


class RunningService(unittest.TestCase):
    """One service for every test of the class."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service().start()

    @classmethod
    def tearDownClass(cls):
        code, output = cls.service.stop()
        cls.service.cleanup()
        if code != 0 or output:
            raise AssertionError(f"service ended with {code}, output {output!r}")

    def setUp(self):
        self.conn = self.service.connect()

    def tearDown(self):
        self.conn.close()

    def assertReply(self, reply, fields, identifier=None):
        self.assertEqual(reply.fields, fields)
        if identifier is not None:
            self.assertEqual(reply.identifier, identifier)

    def send_raw_replies(self, data, count, split=None):
        self.conn.send_raw(data, split=split)
        return self.conn.read_replies(count, timeout=10)


class Ping(RunningService):
    def test_ping_forms(self):
        self.conn.send_raw(frame("a", "PING"))
        self.assertReply(self.conn.read_reply("a"), PONG)
        self.conn.send_raw(frame("b", "ping"))
        self.assertReply(self.conn.read_reply("b"), PONG)
        self.assertReply(self.conn.request({"v_action": "ping"}), PONG)
        self.assertReply(self.conn.request({"V_ACTION": "Ping"}), PONG)
        # A line end makes the body a line without "=": no keys.
        self.conn.send_raw(frame("c", "PING\r\n"))
        self.assertReply(self.conn.read_reply("c"), invalid())

    def test_ping_over_xml(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                reply = self.conn.request({"v_action": "ping"}, framing="xml", chunked=chunked, chunk_size=7)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.transfer_status, "SUCCESS")
                self.assertReply(reply, PONG)
        ident, data = self.conn.encode({}, framing="xml")
        self.conn.send_raw(data)
        self.assertReply(self.conn.read_reply(ident), invalid())

    def test_version_goes_through_the_dispatcher(self):
        self.assertReply(self.conn.request({"v_action": "version"}),
                         {"verbiage": "8.4.1 BUILD 51439 (linux)", "v_errorcode": "SUCCESS", "code": "AUTH"})


class Stream(RunningService):
    def test_two_frames_in_one_segment(self):
        ids = self.conn.send_many([{"v_action": "ping"}, {"v_action": "ping"}])
        replies = self.conn.read_replies(2)
        self.assertEqual([r.identifier for r in replies], ids)
        for r in replies:
            self.assertReply(r, PONG)

    def test_frame_split_byte_by_byte(self):
        ident = self.conn.send({"v_action": "ping"}, split=1)
        self.assertReply(self.conn.read_reply(ident), PONG)
        ident = self.conn.send({"v_action": "ping"}, framing="xml", split=1)
        self.assertReply(self.conn.read_reply(ident), PONG)

    def test_framings_mixed_on_one_connection(self):
        ids, data = [], b""
        for framing in ("kv", "xml", "kv", "xml", "xml", "kv"):
            ident, request = self.conn.encode({"v_action": "ping"}, framing=framing)
            ids.append((ident, framing))
            data += request
        self.conn.send_raw(data)
        replies = self.conn.read_replies(len(ids))
        self.assertEqual([(r.identifier, r.framing) for r in replies], ids)
        for r in replies:
            self.assertReply(r, PONG)

    def test_request_behind_garbage_is_answered_at_once(self):
        replies = self.send_raw_replies(b"garbage\r\nmore garbage" + frame("9", "ping"), 2)
        self.assertReply(replies[0], invalid("Missing STX"), "")
        self.assertReply(replies[1], PONG, "9")

    def test_blank_bytes_are_skipped_silently(self):
        replies = self.send_raw_replies(b"\r\n \t" + frame("1", "ping") + b"\r\n" + frame("2", "ping") + b"\r\n", 2)
        self.assertEqual([r.identifier for r in replies], ["1", "2"])
        self.assertEqual(self.conn.read_replies(timeout=0.3), [])


class FramingErrors(RunningService):
    """The failure rows of the STX/FS/ETX framing; the connection stays open after each."""

    def test_rows(self):
        rows = [
            ("first byte not STX", b"x" * 8, [("", invalid("Missing STX"))]),
            ("STX, no ETX, second STX later", STX + b"1" + FS + b"v_action=ping" + frame("2", "ping"),
             [("", invalid("Missing ETX")), ("2", PONG)]),
            ("frame without FS", STX + b"abcdef" + ETX, [("", invalid("Missing FS"))]),
            ("empty identifier", frame("", "ping"), [("", invalid("Missing FS"))]),
            ("empty body", frame("1", "") + frame("2", "ping"), [("1", invalid()), ("2", PONG)]),
            ("only lines without =", frame("1", "hello\r\nworld"), [("1", invalid())]),
        ]
        for name, data, expected in rows:
            with self.subTest(name):
                replies = self.send_raw_replies(data, len(expected))
                self.assertEqual([(r.identifier, r.fields) for r in replies], expected)
                self.assertReply(self.conn.request({"v_action": "ping"}), PONG)

    def test_unfinished_frame_waits(self):
        self.conn.send_raw(STX + b"1" + FS + b"v_action=pi")
        self.assertEqual(self.conn.read_replies(timeout=0.3), [])
        self.conn.send_raw(b"ng" + ETX)
        self.assertReply(self.conn.read_reply("1"), PONG)

    def test_frame_too_large_closes_the_connection(self):
        self.conn.send_raw(STX + b"big" + FS + b"a=" + b"x" * (1 << 20))
        self.assertReply(self.conn.read_reply(timeout=10), invalid("Frame too large"), "big")
        self.assertEqual(self.conn.read_replies(timeout=5), [])
        self.assertTrue(self.conn.closed_by_peer)


class XmlErrors(RunningService):
    def post(self, body, head="POST / HTTP/1.1"):
        body = body.encode() if isinstance(body, str) else body
        return f"{head}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body

    def test_texts(self):
        rows = [
            ("no content", self.post(""), "No content returned"),
            ("not XML", self.post("<TrevalaTrans><Trans"), "Could not parse XML data"),
            ("two Trans", self.post('<TrevalaTrans><Trans identifier="1"/><Trans identifier="2"/></TrevalaTrans>'),
             "Multiple XML transactions detected! Only one XML transaction is allowed"),
            ("no Trans", self.post("<TrevalaTrans/>"),
             "Multiple XML transactions detected! Only one XML transaction is allowed"),
            ("no identifier", self.post("<TrevalaTrans><Trans><v_action>ping</v_action></Trans></TrevalaTrans>"),
             "XML transaction missing identifier"),
            ("invalid head", b"POST /\r\n\r\n", "unsupported HTTP version"),
            ("negative Content-Length", b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "invalid content length"),
        ]
        for name, data, text in rows:
            with self.subTest(name):
                replies = self.send_raw_replies(data, 1)
                self.assertEqual((replies[0].framing, replies[0].identifier), ("xml", ""))
                self.assertReply(replies[0], invalid(text))
                self.assertReply(self.conn.request({"v_action": "ping"}, framing="xml"), PONG)

    def test_message_too_large_closes_the_connection(self):
        self.conn.send_raw(b"POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n<TrevalaTrans>")
        reply = self.conn.read_reply(timeout=10)
        self.assertEqual(reply.get("v_errorcode"), "INVALID_USE")
        self.assertTrue(reply.get("verbiage").startswith("message too large"))
        self.assertEqual(self.conn.read_replies(timeout=5), [])
        self.assertTrue(self.conn.closed_by_peer)


def listening_addresses(service):
    """Local addresses of the service's listeners on its POS port."""
    return [s.address for s in pos_client.process_tcp_sockets(service.proc.pid, service.port, pos_client.TCP_LISTEN)]


def netns_available():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True)
    return probe.returncode == 0


class LocalOnly(unittest.TestCase):
    def test_default_listens_on_loopback_only(self):
        service = Service().start()
        try:
            self.assertEqual(listening_addresses(service), ["127.0.0.1", "::1"])
        finally:
            service.stop()
            service.cleanup()

    def test_localonly_false_without_a_shared_secret_says_why_the_port_stays_on_loopback(self):
        warning = ("WARN  : POS port listens on loopback only: vantrel/localonly is false, but vantrel/sharedsecret "
                   "is not set (a POS on another machine needs both)")
        rows = [
            ("localonly = false\n", [warning]),
            ("localonly = OFF\nsharedsecret =\n", [warning]),
            ("localonly = false\nsharedsecret = s3cret\n", []),
        ]
        for extra, said in rows:
            with self.subTest(extra=extra):
                service = Service(ini_extra=extra)
                try:
                    service.start()
                    with service.connect() as pos:
                        self.assertEqual(pos.request({"v_action": "ping"}).get("verbiage"), "PONG")
                    code, output = service.stop()
                finally:
                    service.cleanup()
                self.assertEqual(code, 0, output)
                # Each line starts with the time it was written.
                lines = [line.split(" ", 2)[2] for line in output.decode(errors="replace").splitlines()]
                self.assertEqual(lines, said)

    def test_sockets_in_a_namespace(self):
        if not netns_available():
            self.skipTest("network namespaces cannot be made here")
        script = (f"ip link set lo up && ip addr add {NET_V4}/32 dev lo && "
                  f"ip -6 addr add {NET_V6}/128 dev lo nodad && "
                  f'exec "{sys.executable}" "{os.path.abspath(__file__)}" --netns-probe')
        run = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, timeout=240,
                             env=dict(os.environ))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        results = json.loads(run.stdout)
        self.assertEqual(results["default"], {"127.0.0.1": "PONG", "::1": "PONG", NET_V4: "refused", NET_V6: "refused"})
        # Without a shared secret "localonly = false" is not enough.
        self.assertEqual(results["localonly_false"][NET_V4], "refused")
        self.assertEqual(results["localonly_false"][NET_V6], "refused")
        self.assertEqual(results["shared_secret"],
                         {"127.0.0.1": "PONG", "::1": "PONG", NET_V4: "PONG", NET_V6: "PONG"})
        # Only a recognised false word opens the other interfaces.
        self.assertEqual(results["localonly_unknown"],
                         {"127.0.0.1": "PONG", "::1": "PONG", NET_V4: "refused", NET_V6: "refused"})

    def test_a_machine_without_ipv6_listens_on_ipv4_alone(self):
        if not netns_available():
            self.skipTest("network namespaces cannot be made here")
        # IPv6 switched off on the namespace's loopback: ::1 cannot be bound (EADDRNOTAVAIL).
        script = ("ip link set lo up && sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 && "
                  f'exec "{sys.executable}" "{os.path.abspath(__file__)}" --netns-no-ipv6-probe')
        run = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, timeout=120,
                             env=dict(os.environ))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertEqual(json.loads(run.stdout), {"listening": ["127.0.0.1"], "127.0.0.1": "PONG"})


def netns_probe():
    """Inside the namespace: which addresses answer a ping, for three INIs."""
    def reach(port, host):
        try:
            with pos_client.connect(host, port, timeout=5) as conn:
                return conn.request({"v_action": "ping"}).get("verbiage")
        except ConnectionRefusedError:
            return "refused"
        except OSError as exc:
            return f"error: {exc}"

    results = {}
    for name, extra in (("default", ""), ("localonly_false", "localonly = false\n"),
                        ("shared_secret", "localonly = false\nsharedsecret = s3cret\n"),
                      ("localonly_unknown", "localonly = banana\nsharedsecret = s3cret\n")):
        service = Service(ini_extra=extra).start()
        try:
            results[name] = {h: reach(service.port, h) for h in ("127.0.0.1", "::1", NET_V4, NET_V6)}
        finally:
            service.stop()
            service.cleanup()
    print(json.dumps(results))


def netns_no_ipv6_probe():
    """Inside a namespace without IPv6: where the service listens, and whether it answers."""
    with socket.socket(socket.AF_INET) as probe:  # pos_client.free_port() needs ::1
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    service = Service(port=port).start(wait=False)
    try:
        service.wait_listening(host="127.0.0.1")
        with pos_client.connect("127.0.0.1", service.port, timeout=5) as conn:
            answer = conn.request({"v_action": "ping"}).get("verbiage")
        print(json.dumps({"listening": listening_addresses(service), "127.0.0.1": answer}))
    finally:
        service.stop()
        service.cleanup()


class Certificate(unittest.TestCase):
    def test_generated_then_reused(self):
        service = Service()
        try:
            cert_path = os.path.join(service.folder, "server.cert")
            key_path = os.path.join(service.folder, "server.key")
            self.assertFalse(os.path.exists(cert_path))
            service.start()
            self.assertEqual(stat.S_IMODE(os.stat(key_path).st_mode), 0o600)
            with open(cert_path) as f:
                pem = f.read()
            self.assertEqual(self.served_certificate(service.port), ssl.PEM_cert_to_DER_cert(pem))
            self.assertEqual(service.stop()[0], 0)
            mtime = os.stat(cert_path).st_mtime_ns

            service.start()
            self.assertEqual(self.served_certificate(service.port), ssl.PEM_cert_to_DER_cert(pem))
            self.assertEqual(os.stat(cert_path).st_mtime_ns, mtime)
            self.assertEqual(service.stop()[0], 0)
        finally:
            service.cleanup()

    @staticmethod
    def served_certificate(port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw) as tls:
                return tls.getpeercert(binary_form=True)


class BoundPort(unittest.TestCase):
    def test_exit_2_saying_why(self):
        holder = socket.socket(socket.AF_INET6)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # both families
        holder.bind(("::", 0))
        holder.listen()
        service = Service(port=holder.getsockname()[1])
        try:
            service.start(wait=False)
            code, output = service.proc.wait(timeout=60), b""
            out, err = service.proc.communicate()
            output = out + err
            service.proc = None
            self.assertEqual(code, 2)
            # The reason names the addresses and the port that could not be bound.
            busy = f"{service.port}: Address already in use"
            self.assertEqual(output, start_failure_output(f"Failed to bind to network: [::1]:{busy}; 127.0.0.1:{busy}"))
            # Binding comes before the certificate: nothing was generated.
            self.assertFalse(os.path.exists(os.path.join(service.folder, "server.cert")))
        finally:
            holder.close()
            service.cleanup()

    def test_a_port_taken_on_one_loopback_address_alone_fails_the_start(self):
        # Another program on one address would answer the POS clients that reach it there.
        for family, address, named in ((socket.AF_INET, "127.0.0.1", "127.0.0.1"), (socket.AF_INET6, "::1", "[::1]")):
            with self.subTest(taken=address):
                code, output, port, certificate = pos_client.on_free_ports(
                    lambda port: self.start_with_port_held(family, address, port), [pos_client.free_port()])
                self.assertEqual(code, 2)
                self.assertEqual(output, start_failure_output(
                    f"Failed to bind to network: {named}:{port}: Address already in use"))
                self.assertFalse(certificate)

    def start_with_port_held(self, family, address, port):
        """A start while the port is held on one address: the exit code, the output, the port,
        and whether a certificate was made. A test running beside this one may hold the port on the
        other address too, which the output then names, or take it first: that is tried again on a new
        port."""
        with socket.socket(family) as holder:
            try:
                holder.bind((address, port))
            except OSError as e:
                raise pos_client.PortTaken(f"port {port} was taken before the test held it") from e
            holder.listen()
            service = Service(port=port)
            try:
                service.start(wait=False)
                code = service.proc.wait(timeout=60)
                out, err = service.proc.communicate()
                service.proc = None
                if (out + err).count(b"Address already in use") > 1:
                    raise pos_client.PortTaken(f"port {port} was taken on the other address as well")
                return code, out + err, port, os.path.exists(os.path.join(service.folder, "server.cert"))
            finally:
                service.cleanup()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--netns-probe":
        netns_probe()
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] == "--netns-no-ipv6-probe":
        netns_no_ipv6_probe()
        sys.exit(0)
    unittest.main()

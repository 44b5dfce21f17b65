#!/usr/bin/env python3
"""POS client for tests: talks to the service's POS port the way a point-of-sale program does.

Two framings, chosen per request:

  kv   one frame  STX (0x02) | identifier | FS (0x1C) | key=value lines | ETX (0x03)
       and the reply is a frame of the same shape with the identifier echoed; its body is
       key=value lines (a value holding a double quote or a line feed is double-quoted, ""
       inside standing for one quote) or raw CSV text.
  xml  an HTTP/1.1 POST whose body is
           <TrevalaTrans><Trans identifier="7"><v_action>ping</v_action></Trans></TrevalaTrans>
       sent with Content-Length or chunked; the reply is an HTTP response whose body is
           <TrevalaResp><DataTransferStatus code="SUCCESS"/>
             <Resp identifier="7"><v_errorcode>SUCCESS</v_errorcode>...</Resp></TrevalaResp>
       (a CSV reply: <code>SUCCESS</code><DataBlock>csv</DataBlock> inside Resp).

Used as a module:

    import pos_client
    with pos_client.connect("::1", 8123) as conn:
        reply = conn.request({"v_action": "ping"})               # kv framing
        reply = conn.request({"v_action": "ping"}, framing="xml")
        conn.send_raw(b"junk\\x021\\x1cping\\x03", split=1)       # one byte per write
        replies = conn.read_replies(count=5)
    reply.identifier, reply.fields, reply.csv, reply.get("V_ERRORCODE")

Several connections are several Connection objects. Replies are matched by identifier: a reply
that arrives while another one is awaited is kept until it is asked for. Replies to framing
errors carry an empty identifier.

As a program:

    pos_client.py --host ::1 --port 8123 v_action=ping
    pos_client.py --port 8123 --xml --chunked v_action=ping
    pos_client.py --port 8123 --raw-hex 02311c50494e4703 --split 1 --replies 1
    pos_client.py --port 8123 --cert pos.pem --key pos.key v_action=ping   # vantrel/ssl_cadir set

prints the reply keys as key=value lines (a CSV reply as its text).

Text goes on the wire as UTF-8; bytes that are not UTF-8 come back as surrogate escapes, so any
byte string survives a round trip. Standard library only.
"""

import argparse
import collections
import errno
import itertools
import math
import os
import random
import re
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ET

STX, FS, ETX = 0x02, 0x1C, 0x03
ENCODING = "utf-8"
ERRORS = "surrogateescape"

__all__ = [
    "Reply", "ProtocolError", "Connection", "connect",
    "encode_kv_body", "encode_kv_frame", "decode_kv_body", "decode_kv_frame",
    "encode_xml_request", "encode_http_request", "decode_http_response", "decode_xml_reply",
    "ReplyReader",
]


class ProtocolError(Exception):
    """The service sent something that is neither a reply frame nor an HTTP response."""


def _to_bytes(text):
    return text if isinstance(text, (bytes, bytearray)) else str(text).encode(ENCODING, ERRORS)


def _to_text(data):
    return bytes(data).decode(ENCODING, ERRORS)


def _items(fields):
    return fields.items() if hasattr(fields, "items") else fields


# ---------------------------------------------------------------------------------------------
# Replies


class Reply:
    """One reply. framing is "kv" or "xml"; fields holds the keys in the order they came;
    csv is the raw CSV text of a device-list style reply (None otherwise)."""

    def __init__(self, framing, identifier, fields=None, csv=None, raw=b"", status=None, headers=None):
        self.framing = framing
        self.identifier = identifier
        self.fields = dict(fields or {})
        self.csv = csv
        self.raw = bytes(raw)
        self.status = status      # HTTP status code (xml framing)
        self.headers = headers or []  # HTTP headers as (name, value) pairs (xml framing)

    def get(self, key, default=None):
        """Value of key, compared without regard to case."""
        lower = key.lower()
        for k, v in self.fields.items():
            if k.lower() == lower:
                return v
        return default

    def __getitem__(self, key):
        value = self.get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __contains__(self, key):
        return self.get(key) is not None

    def __repr__(self):
        what = f"csv={self.csv!r}" if self.csv is not None else f"fields={self.fields!r}"
        return f"Reply({self.framing}, id={self.identifier!r}, {what})"


# ---------------------------------------------------------------------------------------------
# STX/FS/ETX key=value framing


def _quote(value):
    # Outside quotes a CR or LF ends the line and spaces at either end are trimmed, so such
    # values travel quoted; a value that itself starts with a quote would be read as quoted.
    if any(c in value for c in '"\r\n') or value != value.strip(" ") or value.lstrip(" \t").startswith('"'):
        return '"' + value.replace('"', '""') + '"'
    return value


def encode_kv_body(fields):
    """key=value lines, CR LF after each, values quoted where needed."""
    out = []
    for key, value in _items(fields):
        key = _to_text(key) if isinstance(key, (bytes, bytearray)) else str(key)
        value = _to_text(value) if isinstance(value, (bytes, bytearray)) else str(value)
        out.append(f"{key}={_quote(value)}\r\n")
    return _to_bytes("".join(out))


def encode_kv_frame(identifier, fields=None, body=None):
    """One request frame. body (text or bytes) goes out unchanged instead of fields."""
    payload = _to_bytes(body) if body is not None else encode_kv_body(fields or {})
    return bytes([STX]) + _to_bytes(identifier) + bytes([FS]) + payload + bytes([ETX])


def _store(pairs, index, key, value):
    lower = key.lower()
    if lower in index:
        pairs[index[lower]] = value   # a key given again keeps its first spelling and place
    else:
        index[lower] = key
        pairs[key] = value


def decode_kv_body(body):
    """key=value lines (CR LF, LF or CR) to an ordered dict. Keys compare without regard to case;
    a repeated key keeps its last value. Lines without "=" are skipped."""
    text = _to_text(body) if isinstance(body, (bytes, bytearray)) else body
    pairs, index = {}, {}
    i, n = 0, len(text)
    while i < n:
        eol = i
        while eol < n and text[eol] not in "\r\n":
            eol += 1
        eq = text.find("=", i, eol)
        if eq < 0:
            i = eol + 1
            continue
        key = text[i:eq].strip(" ")
        j = eq + 1
        while j < n and text[j] in " \t":
            j += 1
        if j < n and text[j] == '"':
            value, j = [], j + 1
            while j < n:
                if text[j] == '"':
                    if j + 1 < n and text[j + 1] == '"':
                        value.append('"')
                        j += 2
                        continue
                    j += 1
                    break
                value.append(text[j])
                j += 1
            value = "".join(value)
            eol = j  # the rest of the line after the closing quote is ignored
            while eol < n and text[eol] not in "\r\n":
                eol += 1
        else:
            value = text[eq + 1:eol].strip(" ")
        if key:
            _store(pairs, index, key, value)
        i = eol + 1
    return pairs


def _looks_like_csv(body):
    first = body.split(b"\n", 1)[0].split(b"\r", 1)[0]
    return b"=" not in first and body != b""


def decode_kv_frame(frame):
    """A complete frame (STX .. ETX) to a Reply. A body whose first line has no "=" is CSV."""
    frame = bytes(frame)
    if len(frame) < 3 or frame[0] != STX or frame[-1] != ETX:
        raise ProtocolError(f"not a frame: {frame[:40]!r}")
    fs = frame.find(bytes([FS]))
    if fs < 0:
        raise ProtocolError(f"frame without FS: {frame[:40]!r}")
    identifier = _to_text(frame[1:fs])
    body = frame[fs + 1:-1]
    if _looks_like_csv(body):
        return Reply("kv", identifier, csv=_to_text(body), raw=frame)
    return Reply("kv", identifier, decode_kv_body(body), raw=frame)


# ---------------------------------------------------------------------------------------------
# XML over HTTP


def encode_xml_request(identifier, fields):
    """The request document: TrevalaTrans / Trans identifier=... / one element per key."""
    root = ET.Element("TrevalaTrans")
    trans = ET.SubElement(root, "Trans", {"identifier": _to_text(_to_bytes(identifier))})
    for key, value in _items(fields):
        child = ET.SubElement(trans, _to_text(_to_bytes(key)))
        child.text = _to_text(_to_bytes(value))
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8", xml_declaration=False)


def encode_http_request(body, chunked=False, chunk_size=64, path="/", host="localhost", method="POST",
                        version="1.1", headers=None):
    """An HTTP request carrying body, with Content-Length or with a chunked body."""
    body = _to_bytes(body)
    host = f"[{host}]" if ":" in host and not host.startswith("[") else host  # an IPv6 address
    head = [f"{method} {path} HTTP/{version}", f"Host: {host}", "Content-Type: text/xml"]
    head += [f"{k}: {v}" for k, v in (headers or [])]
    if chunked:
        head.append("Transfer-Encoding: chunked")
        size = max(1, chunk_size)
        payload = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                           for i in range(0, len(body), size)) + b"0\r\n\r\n"
    else:
        head.append(f"Content-Length: {len(body)}")
        payload = body
    return _to_bytes("\r\n".join(head) + "\r\n\r\n") + payload


def _split_head(data):
    """(head lines, offset of the body) or None while the head is incomplete."""
    end = data.find(b"\r\n\r\n")
    lf_end = data.find(b"\n\n")
    if end < 0 and lf_end < 0:
        return None
    if end < 0 or (0 <= lf_end < end):
        head, body_at = data[:lf_end], lf_end + 2
    else:
        head, body_at = data[:end], end + 4
    return [line.rstrip(b"\r") for line in head.split(b"\n")], body_at


def _dechunk(data, at):
    """(body, end offset) of a chunked body starting at `at`, or None while incomplete."""
    body = bytearray()
    while True:
        eol = data.find(b"\n", at)
        if eol < 0:
            return None
        size_text = data[at:eol].split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError as exc:
            raise ProtocolError(f"bad chunk size {size_text!r}") from exc
        at = eol + 1
        if size == 0:
            # Trailer lines up to an empty line.
            while True:
                eol = data.find(b"\n", at)
                if eol < 0:
                    return None
                line, at = data[at:eol].rstrip(b"\r"), eol + 1
                if not line:
                    return bytes(body), at
        if len(data) < at + size:
            return None
        body += data[at:at + size]
        at += size
        if data[at:at + 2] == b"\r\n":
            at += 2
        elif data[at:at + 1] == b"\n":
            at += 1
        elif len(data) - at < 2:
            return None


def decode_http_response(data, eof=False):
    """(status, headers, body, bytes used) of the first HTTP response in data, or None while
    it is incomplete. Without Content-Length or chunking the body runs to the end of the
    connection, so it is complete only at eof."""
    data = bytes(data)
    split = _split_head(data)
    if split is None:
        return None
    lines, body_at = split
    match = re.match(rb"HTTP/1\.[01] +(\d{3})", lines[0])
    if not match:
        raise ProtocolError(f"bad status line {lines[0][:60]!r}")
    status = int(match.group(1))
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if sep:
            headers.append((_to_text(name.strip()), _to_text(value.strip())))
    lookup = {k.lower(): v for k, v in reversed(headers)}
    if "chunked" in lookup.get("transfer-encoding", "").lower():
        done = _dechunk(data, body_at)
        if done is None:
            return None
        return status, headers, done[0], done[1]
    if "content-length" in lookup:
        length = int(lookup["content-length"])
        if len(data) < body_at + length:
            return None
        return status, headers, data[body_at:body_at + length], body_at + length
    if not eof:
        return None
    return status, headers, data[body_at:], len(data)


def decode_xml_reply(body, status=None, headers=None, raw=b""):
    """A TrevalaResp document to a Reply: the children of Resp in order; a Resp holding a
    DataBlock is a CSV reply (csv is its text, fields still hold code and DataBlock)."""
    try:
        root = ET.fromstring(bytes(body))
    except ET.ParseError as exc:
        raise ProtocolError(f"reply is not XML: {exc}") from exc
    if root.tag != "TrevalaResp":
        raise ProtocolError(f"reply root is {root.tag!r}, not TrevalaResp")
    resp = root.find("Resp")
    if resp is None:
        raise ProtocolError("reply without Resp")
    fields, index = {}, {}
    for child in resp:
        _store(fields, index, child.tag, child.text or "")
    csv = fields.get("DataBlock") if resp.find("DataBlock") is not None else None
    reply = Reply("xml", resp.get("identifier", ""), fields, csv=csv, raw=raw, status=status, headers=headers)
    transfer = root.find("DataTransferStatus")
    reply.transfer_status = transfer.get("code") if transfer is not None else None
    return reply


# ---------------------------------------------------------------------------------------------
# Reading a stream of replies


class ReplyReader:
    """Cuts replies out of the bytes the service sends; both framings may be mixed."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data

    def replies(self, eof=False):
        """Every complete reply in the buffer, in the order they came."""
        out = []
        while self.buf:
            if self.buf[0] == STX:
                etx = self.buf.find(bytes([ETX]))
                if etx < 0:
                    break
                frame = bytes(self.buf[:etx + 1])
                del self.buf[:etx + 1]
                out.append(decode_kv_frame(frame))
            elif self.buf[:5].upper() == b"HTTP/"[:len(self.buf[:5])]:
                done = decode_http_response(self.buf, eof=eof) if len(self.buf) >= 5 else None
                if done is None:
                    break
                status, headers, body, used = done
                raw = bytes(self.buf[:used])
                del self.buf[:used]
                out.append(decode_xml_reply(body, status, headers, raw))
            else:
                raise ProtocolError(f"unexpected bytes from the service: {bytes(self.buf[:40])!r}")
        return out


# ---------------------------------------------------------------------------------------------
# Connections


class Connection:
    """One POS connection (TLS unless tls=False). Blocking, with timeouts in seconds; a
    connection made with timeout=None waits for connects and replies however long they take."""

    def __init__(self, host="::1", port=8123, tls=True, verify=False, cafile=None, timeout=30.0,
                 server_hostname=None, certfile=None, keyfile=None):
        self.host, self.port, self.timeout = host, port, timeout
        raw = socket.create_connection((host, port), timeout=timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            if verify and cafile:
                ctx.load_verify_locations(cafile=cafile)
            elif verify:
                ctx.load_default_certs()
            else:
                # The service makes its own self-signed certificate.
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            if certfile:
                # For a service whose vantrel/ssl_cadir asks for a client certificate.
                ctx.load_cert_chain(certfile, keyfile)
            try:
                self.sock = ctx.wrap_socket(raw, server_hostname=server_hostname or host)
            except Exception:
                raw.close()
                raise
        else:
            self.sock = raw
        self.reader = ReplyReader()
        self.waiting = []      # replies read but not asked for yet, in arrival order
        self.closed_by_peer = False
        self._ids = itertools.count(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None

    def next_identifier(self):
        return str(next(self._ids))

    # -- sending --

    def send_raw(self, data, split=None, delay=0.0):
        """Writes data as it is: in one write, or in writes of `split` bytes (1: byte by byte),
        `delay` seconds apart."""
        data = _to_bytes(data)
        if not split:
            self.sock.sendall(data)
            return
        for i in range(0, len(data), split):
            self.sock.sendall(data[i:i + split])
            if delay:
                time.sleep(delay)

    def encode(self, fields, framing="kv", identifier=None, chunked=False, chunk_size=64, path="/"):
        """(identifier, bytes) of one request, without sending it."""
        identifier = self.next_identifier() if identifier is None else identifier
        if framing == "kv":
            return identifier, encode_kv_frame(identifier, fields)
        if framing == "xml":
            body = encode_xml_request(identifier, fields)
            return identifier, encode_http_request(body, chunked=chunked, chunk_size=chunk_size, path=path,
                                                   host=self.host)
        raise ValueError(f"unknown framing {framing!r}")

    def send(self, fields, framing="kv", identifier=None, chunked=False, chunk_size=64, split=None, delay=0.0):
        """Sends one request; returns its identifier."""
        identifier, data = self.encode(fields, framing, identifier, chunked, chunk_size)
        self.send_raw(data, split=split, delay=delay)
        return identifier

    def send_many(self, requests, framing="kv"):
        """Sends several requests in one write (one TCP segment as far as the stack allows);
        returns their identifiers."""
        ids, data = [], b""
        for fields in requests:
            identifier, frame = self.encode(fields, framing)
            ids.append(identifier)
            data += frame
        self.send_raw(data)
        return ids

    # -- receiving --

    def _deadline(self, timeout):
        """When a wait of `timeout` seconds ends (the connection's own when None; never when that
        is None too)."""
        timeout = self.timeout if timeout is None else timeout
        return math.inf if timeout is None else time.monotonic() + timeout

    def _fill(self, deadline):
        """Reads once; False on timeout or when the service closed the connection."""
        remaining = deadline - time.monotonic()
        if remaining <= 0 or self.closed_by_peer:
            return False
        self.sock.settimeout(None if remaining == math.inf else remaining)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return False
        except (ssl.SSLError, ConnectionError):
            data = b""
        if not data:
            self.closed_by_peer = True
            self.waiting += self.reader.replies(eof=True)
            return False
        self.reader.feed(data)
        self.waiting += self.reader.replies()
        return True

    def read_reply(self, identifier=None, timeout=None):
        """The reply with this identifier (the next reply of any identifier when None). Raises
        TimeoutError when none comes in time."""
        deadline = self._deadline(timeout)
        while True:
            for i, reply in enumerate(self.waiting):
                if identifier is None or reply.identifier == identifier:
                    return self.waiting.pop(i)
            if not self._fill(deadline):
                for i, reply in enumerate(self.waiting):
                    if identifier is None or reply.identifier == identifier:
                        return self.waiting.pop(i)
                why = "connection closed" if self.closed_by_peer else "timed out"
                raise TimeoutError(f"no reply{'' if identifier is None else ' for ' + repr(identifier)}: {why}")

    def read_replies(self, count=None, timeout=None):
        """Replies in arrival order: `count` of them (TimeoutError if fewer come), or, with
        count None, all that arrive until `timeout` passes quietly."""
        if count is not None:
            return [self.read_reply(timeout=timeout) for _ in range(count)]
        deadline = self._deadline(timeout)
        while self._fill(deadline):
            pass
        out, self.waiting = self.waiting, []
        return out

    def request(self, fields, framing="kv", identifier=None, chunked=False, timeout=None, **kw):
        """Sends a request and waits for its reply."""
        identifier = self.send(fields, framing, identifier, chunked, **kw)
        return self.read_reply(identifier, timeout)


def listener_ports():
    """The ports free_port chooses from: from 10000 up to the range the kernel hands out to
    outgoing connections, which tests running beside one churn through (a flood of connects takes
    thousands). None, for the kernel's own choice, where that range leaves too little room below."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return range(10000, low) if low - 10000 >= 2000 else None


LOOPBACK = ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1"))


def lacking(exc):
    """Whether a bind failed because the machine lacks the address (no IPv6, say): the service
    then listens without it, as it does."""
    return exc.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT)


def bindable(port, reuse=False):
    """Whether the port can be bound on both loopback addresses now (on those the machine has);
    with `reuse`, as the service binds (SO_REUSEADDR: connections closing on the port do not
    count)."""
    for family, address in LOOPBACK:
        try:
            with socket.socket(family) as s:
                if reuse:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((address, port))
        except OSError as exc:
            if not lacking(exc):
                return False
    return True


def kernel_port():
    """A port the kernel chooses, free on the first loopback address the machine has when chosen."""
    for family, address in LOOPBACK:
        try:
            with socket.socket(family) as s:
                s.bind((address, 0))
                return s.getsockname()[1]
        except OSError as exc:
            if not lacking(exc):
                raise
    raise RuntimeError("no loopback address")


def free_port():
    """A port free on both loopback addresses, for starting a service under test. Another
    program may take it before the service binds it: on_free_ports starts again on others."""
    ports = listener_ports()
    for _ in range(200):
        port = random.choice(ports) if ports else kernel_port()
        if bindable(port):
            return port
    raise RuntimeError("no free port")


class PortTaken(Exception):
    """A program under test did not get a port chosen for it: another program took it first."""


def lost_its_port(output, port):
    """Whether a program under test that could not start lost its port to another program: its
    output says so, or (a program started silent says nothing) the port is taken now."""
    return b"Address already in use" in output or not bindable(port, reuse=True)


def on_free_ports(start, ports, tries=3):
    """start(*ports), and while it raises PortTaken, start again on as many new ports from
    free_port(), `tries` times in all. What start answers; the last PortTaken goes to the caller."""
    for attempt in range(tries):
        try:
            return start(*ports)
        except PortTaken:
            if attempt == tries - 1:
                raise
            ports = [free_port() for _ in ports]


TCP_LISTEN = "0A"
TCP_ESTABLISHED = "01"


TcpSocket = collections.namedtuple("TcpSocket", "address remote_address remote_port")


def _proc_address(field, family):
    """("127.0.0.1", 443) from /proc/net/tcp's "0100007F:01BB" (tcp6's in its family)."""
    address, hexport = field.rsplit(":", 1)
    raw = bytes.fromhex(address)
    # /proc shows each 32-bit word in host (little-endian) order.
    raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(family, raw), int(hexport, 16)


def process_tcp_sockets(pid, port, state):
    """The process's own TCP sockets whose local port is `port` and whose kernel state is `state`
    (TCP_LISTEN, TCP_ESTABLISHED), from /proc, as TcpSocket sorted. Only the process's own:
    another program's socket may have the same local port number. Raises OSError when /proc does
    not tell."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(table) as f:
                next(f)
                rows = [line.split() for line in f]
        except FileNotFoundError:
            continue  # no IPv6 here
        for fields in rows:
            # local address, remote, state, ..., inode
            if fields[3] != state or fields[9] not in inodes:
                continue
            address, local_port = _proc_address(fields[1], family)
            if local_port == port:
                found.append(TcpSocket(address, *_proc_address(fields[2], family)))
    return sorted(found)


def process_listens(pid, port):
    """Whether the process holds a TCP listener on the port (True when /proc does not tell)."""
    try:
        return bool(process_tcp_sockets(pid, port, TCP_LISTEN))
    except (OSError, StopIteration, IndexError, ValueError):
        return True


def serves_here(pid, host, port):
    """Whether the process itself listens on the port and a connection to host there succeeds.
    The connection comes second: another program that listens on the port (another test's
    service given the same one) is never connected to, so that its own count of connections holds."""
    if not process_listens(pid, port):
        return False
    try:
        with connect(host, port, timeout=5):
            return True
    except OSError:
        return False


def listens_on_all(pid, ports, timeout=10.0):
    """Whether the process holds a listener on every port within `timeout` seconds. A service
    whose device server lost its port to another program never does: it runs on without it."""
    deadline = time.monotonic() + timeout
    while not all(process_listens(pid, port) for port in ports):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def connect(host="::1", port=8123, **kw):
    """A new Connection; see Connection for the options."""
    return Connection(host, port, **kw)


# ---------------------------------------------------------------------------------------------
# Command line


def _parse_pairs(items):
    fields = []
    for item in items:
        key, sep, value = item.partition("=")
        if not sep:
            raise SystemExit(f"pos_client: '{item}' is not key=value")
        fields.append((key, value))
    return fields


def _print_reply(reply, show_id, out):
    if show_id:
        print(f"# identifier={reply.identifier}", file=out)
    if reply.csv is not None:
        out.write(reply.csv if reply.csv.endswith("\n") else reply.csv + "\n")
    else:
        for key, value in reply.fields.items():
            print(f"{key}={value}", file=out)


def main(argv=None, out=sys.stdout):
    parser = argparse.ArgumentParser(description="Send a request to the service's POS port and print the reply.")
    parser.add_argument("--host", default="::1", help="the service's address (default ::1)")
    parser.add_argument("--port", type=int, default=8123, help="the service's POS port (default 8123)")
    parser.add_argument("--xml", action="store_true", help="XML over HTTP instead of the STX/FS/ETX frame")
    parser.add_argument("--chunked", action="store_true", help="with --xml: chunked body")
    parser.add_argument("--id", dest="identifier", help="request identifier (default: 1, 2, ...)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for a reply (default 30)")
    parser.add_argument("--no-timeout", action="store_true",
                        help="wait for the reply however long it takes, as a POS reads a sale's reply")
    parser.add_argument("--no-tls", action="store_true", help="plain TCP")
    parser.add_argument("--verify", action="store_true", help="verify the service's certificate")
    parser.add_argument("--cafile", help="with --verify: trusted certificates")
    parser.add_argument("--cert", help="client certificate (PEM), for a service with vantrel/ssl_cadir")
    parser.add_argument("--key", help="with --cert: its key, when not in the same file")
    parser.add_argument("--raw-hex", help="send these bytes (hex) instead of a request")
    parser.add_argument("--raw", help="send this text (Python escapes allowed, e.g. \\x02) instead of a request")
    parser.add_argument("--split", type=int, help="write the bytes in pieces of this size (1: byte by byte)")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds between split writes")
    parser.add_argument("--replies", type=int, default=None,
                        help="with raw bytes: replies to wait for (default: all within the timeout)")
    parser.add_argument("--show-id", action="store_true", help="print each reply's identifier")
    parser.add_argument("pairs", nargs="*", metavar="key=value",
                        help="the request's keys, e.g. v_action=ping (docs/pos-integration.md lists them)")
    args = parser.parse_args(argv)

    try:
        timeout = None if args.no_timeout else args.timeout
        with Connection(args.host, args.port, tls=not args.no_tls, verify=args.verify, cafile=args.cafile,
                        timeout=timeout, certfile=args.cert, keyfile=args.key) as conn:
            if args.raw_hex is not None or args.raw is not None:
                data = bytes.fromhex(args.raw_hex) if args.raw_hex is not None else \
                    args.raw.encode("latin-1").decode("unicode_escape").encode("latin-1")
                conn.send_raw(data, split=args.split, delay=args.delay)
                replies = conn.read_replies(args.replies)
            else:
                if not args.pairs:
                    parser.error("give key=value pairs, --raw or --raw-hex")
                identifier = conn.send(_parse_pairs(args.pairs), "xml" if args.xml else "kv", args.identifier,
                                       chunked=args.chunked, split=args.split, delay=args.delay)
                replies = [conn.read_reply(identifier)]
    except (OSError, ProtocolError) as exc:
        print(f"pos_client: {exc}", file=sys.stderr)
        return 1
    for reply in replies:
        _print_reply(reply, args.show_id or len(replies) > 1, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

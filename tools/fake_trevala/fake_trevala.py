#!/usr/bin/env python3
"""Fake Trevala payment server for tests.

Speaks the payment server's wire over TLS: every request and every answer is one frame

    STX (0x02) | identifier | FS (0x1C) | body | ETX (0x03)

whose body is key=value lines (CR LF, LF or CR; a value may be double-quoted, "" inside
standing for one quote, and may then span lines), or, for answers only, raw comma-separated
text whose first line has no "=". The identifier of a request comes back unchanged on its
answer. A connection may carry many requests at once; answers go out as each is ready, so
they may come out of order.

What it answers comes from rules (a JSON file, re-read whenever it changes) and, when no rule
matches, from built-in fixtures for the requests the service makes: chkpwd, admin (getperms,
merchinfo cardparams/termparams, imageadd, bt/batchtotals, forcesettle), cardtype, the
sale-type actions, reversal, void, settle, emvcomplete, termload (loadid, capks, aidlist,
cardparams, termparams, interackeys, e2ekeys), setlogging and ping.

Batches: every approved sale-type transaction that moves money (not a preauth, incremental,
balance inquiry or AVS check) goes into the open batch of its login's sub (the part of
"username" after ":"); a return counts negative, and a voided or reversed transaction drops out.
"action=admin admin=bt" (or "batchtotals") answers the login's open batches as CSV:

    batchnum,sub,status,totaltransnum,totaltransamount
    1,clerk,open,2,19.84

(the header alone when none is open). "action=settle" with "batch" and "sub" closes that open
batch, answering AUTH "Batch settled" with the batch's totals, and "action=admin
admin=forcesettle" does the same as "Batch force settled"; a batch that is not open is DENY
"Batch not open". The login's next transaction opens a new batch, numbered on from the last.

Debug log of a tadmin account (action=setlogging): "setlogging=buffer" starts buffering the log
(at most "buffer_size" bytes, 20 MiB at most, the oldest lines dropped past it; "debug", the
levels, is taken as given: every request is logged) and is answered AUTH, or DENY "A buffer
already exists" while one runs; "setlogging=getbuffer" answers AUTH with the log since then in
"buffer" and ends the buffer, or DENY "No current buffer". The log holds one line per request
received: time, connection, identifier, action, the answer's kind and code, and the request's
keys masked as in the request log, with every run of 13 to 19 digits masked too whatever its
key. With --tadmin-user accounts only they may use setlogging (anyone else: DENY "Invalid
username or password"); without, setlogging is checked like every other request. There is one
buffer for the whole server.

Rules file:

    {"rules": [
      {"name": "slow sale", "match": {"action": "sale", "amount": "12.00"},
       "reply": {"code": "AUTH", "ttid": "77", "echo_amount": "${amount}"}, "delay": 1.5},
      {"match": {"action": "admin", "admin": "getperms"}, "rows": [["obscure", "trantypes"], ["1", "sale"]]},
      {"match": {"action": "sale"}, "raw": "a,b\\r\\n1,2\\r\\n"},
      {"match": {"action": "void"}, "no_answer": true},
      {"match": {"action": "return"}, "drop": true},
      {"match": {"action": "ping"}, "wire": "garbage\\u0002${id}\\u001ccode=AUTH\\r\\n\\u0003"},
      {"match": {"action": "sale"}, "reply": {"phard_code": "RETRY"}, "merge_default": true, "times": 1},
      {"match": {"action": "sale"}, "echo": true, "split": 3},
      {"match": {"action": "sale"}, "merge_default": true, "reply": {}, "omit": ["authamount"]}
    ]}

match: request keys (any case) to values: a text matches exactly, a list any of its texts,
"*" any present value, null an absent key. One of reply (key/value answer; "${key}" in a value
is the request's value of key, "${id}" the identifier), rows (CSV answer, first row the
header), raw (raw answer body), wire (bytes written as they are, no framing added),
no_answer, drop (close the connection at once), echo (answer the request's own keys, secrets
left out, with "code" AUTH); merge_default puts the reply over the fixture's answer; omit (a
list of keys, any case) takes keys out of a key/value answer, the fixture's included; delay
(seconds) before answering; split (bytes per write, 10 ms apart); times (uses, then the rule is
skipped); gather (a count: the answer waits until that many requests on the connection matched
gathering rules, then they go out in the order of their delays, each that long after the last
of them arrived, whatever the timing of the machine).

Request log (--log): one JSON object per line, written as each request arrives:
{"seq", "time", "conn", "id", "request": {...}, "rule", "answer"}; also {"event": "connect" |
"disconnect" | "tls_error" | "frame_error", ...}. Passwords, keys and card data are masked.

On start it prints "PORT <n>" on stdout once it listens.
"""

import argparse
import asyncio
import collections
import hashlib
import hmac
import itertools
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

STX, FS, ETX = 0x02, 0x1C, 0x03
MAX_FRAME = 1 << 20

# ---------------------------------------------------------------------------------------------
# Wire form. Bytes map one to one onto str through Latin-1.


class FrameReader:
    """Splits a byte stream into frames; bad bytes become error entries."""

    def __init__(self, max_frame=MAX_FRAME):
        self.buf = bytearray()
        self.max_frame = max_frame
        self.skipping = False  # dropping the tail of an oversized frame

    def feed(self, data):
        if self.skipping:
            cut = next((i for i, b in enumerate(data) if b in (STX, ETX)), None)
            if cut is None:
                return
            self.skipping = False
            data = data[cut + 1:] if data[cut] == ETX else data[cut:]
        self.buf += data

    def items(self):
        """Yields ("frame", ident, body) and ("error", text) until the buffer needs more."""
        while self.buf:
            if self.buf[0] != STX:
                nxt = self.buf.find(bytes([STX]))
                del self.buf[:nxt if nxt >= 0 else len(self.buf)]
                yield ("error", "Missing STX")
                continue
            etx = self.buf.find(bytes([ETX]))
            end = etx if etx >= 0 else len(self.buf)
            stx2 = self.buf.find(bytes([STX]), 1, end)
            if stx2 >= 0:
                del self.buf[:stx2]
                yield ("error", "Missing ETX")
                continue
            if etx < 0:
                if len(self.buf) >= self.max_frame:
                    self.buf.clear()
                    self.skipping = True
                    yield ("error", "Frame too large")
                return
            frame = bytes(self.buf[1:etx])
            del self.buf[:etx + 1]
            if etx + 1 > self.max_frame:
                yield ("error", "Frame too large")
                continue
            fs = frame.find(bytes([FS]))
            if fs <= 0:
                yield ("error", "Missing FS")
                continue
            yield ("frame", frame[:fs].decode("latin-1"), frame[fs + 1:].decode("latin-1"))


def parse_kv(body):
    """key=value lines to a list of (key, value), in order, later duplicates (any case) replacing."""
    pairs = {}
    i, n = 0, len(body)
    while i < n:
        if body[i] in "\r\n":
            i += 1
            continue
        start = i
        while i < n and body[i] not in "=\r\n":
            i += 1
        if i >= n or body[i] != "=":
            continue
        key = body[start:i].strip(" ")
        i += 1
        j = i
        while j < n and body[j] in " \t":
            j += 1
        if j < n and body[j] == '"':
            out = []
            j += 1
            while j < n:
                if body[j] == '"':
                    if j + 1 < n and body[j + 1] == '"':
                        out.append('"')
                        j += 2
                        continue
                    break
                out.append(body[j])
                j += 1
            value = "".join(out)
            i = j
            while i < n and body[i] not in "\r\n":
                i += 1
        else:
            start = i
            while i < n and body[i] not in "\r\n":
                i += 1
            value = body[start:i].strip(" ")
        if key:
            lower = key.lower()
            if lower in pairs:
                pairs[lower] = (pairs[lower][0], value)
            else:
                pairs[lower] = (key, value)
    return list(pairs.values())


def quote_value(value):
    if any(c in value for c in '"\r\n') or value != value.strip(" "):
        return '"' + value.replace('"', '""') + '"'
    return value


def kv_body(pairs):
    return "".join(f"{k}={quote_value(v)}\r\n" for k, v in pairs)


def csv_cell(cell):
    cell = str(cell)
    if any(c in cell for c in ',"\r\n'):
        return '"' + cell.replace('"', '""') + '"'
    return cell


def csv_text(rows):
    return "".join(",".join(csv_cell(c) for c in row) + "\r\n" for row in rows)


def frame(ident, body):
    return b"\x02" + ident.encode("latin-1") + b"\x1c" + body.encode("latin-1") + b"\x03"


# ---------------------------------------------------------------------------------------------
# Requests and answers


class Request:
    def __init__(self, ident, pairs):
        self.ident = ident
        self.pairs = pairs
        self.by_key = {k.lower(): v for k, v in pairs}

    def get(self, key, default=None):
        return self.by_key.get(key.lower(), default)

    def action(self):
        return (self.get("action") or "").lower()


class Answer:
    """kind: kv (pairs), raw (text), wire (text sent as is), none, drop."""

    def __init__(self, kind, pairs=None, text="", delay=0.0, split=0):
        self.kind, self.pairs, self.text = kind, pairs or [], text
        self.delay, self.split = delay, split
        self.gather = 0

    def code(self):
        return next((v for k, v in self.pairs if k.lower() == "code"), None)


SECRET_KEYS = {"password", "passwd", "new_password", "newpassword", "trackdata", "account", "cv", "cvv",
               "cvv2", "pin", "pinblock", "icc", "tpk", "tak", "keyblock", "image", "mac", "macdata"}


def masked(pairs):
    return {k: ("********" if k.lower() in SECRET_KEYS and v else v) for k, v in pairs}


def known(accounts, user, password):
    """Whether user is one of accounts (name -> password) with that password, compared in
    constant time."""
    expected = accounts.get(user) if user is not None else None
    if expected is None or password is None:
        return False
    return hmac.compare_digest(expected.encode("utf-8", "surrogatepass"), password.encode("utf-8", "surrogatepass"))


def ok(**extra):
    pairs = [("code", "AUTH"), ("msoft_code", "INT_SUCCESS"), ("phard_code", "SUCCESS"),
             ("verbiage", "Transaction approved")]
    return Answer("kv", merge_pairs(pairs, extra.items()))


def deny(verbiage, msoft="INT_SUCCESS", phard="DECLINE", **extra):
    pairs = [("code", "DENY"), ("msoft_code", msoft), ("phard_code", phard), ("verbiage", verbiage)]
    return Answer("kv", merge_pairs(pairs, extra.items()))


def merge_pairs(base, extra):
    out = list(base)
    index = {k.lower(): i for i, (k, _) in enumerate(out)}
    for k, v in extra:
        if k.lower() in index:
            out[index[k.lower()]] = (out[index[k.lower()]][0], str(v))
        else:
            index[k.lower()] = len(out)
            out.append((k, str(v)))
    return out


# ---------------------------------------------------------------------------------------------
# Built-in fixtures

SALE_ACTIONS = {"sale", "redemption", "force", "ebtcbcash", "ebtcbsale", "ebtfssale", "ebtfsvoucher",
                "incremental", "preauth", "return", "merchreturn", "reload", "credit", "ebtfsreturn",
                "balanceinq", "ebtcbbalance", "ebtfsbalance", "avsonly", "activate", "issue", "cashout",
                "preauthcomplete", "ebtcbreturn"}
BALANCE_ACTIONS = {"balanceinq", "ebtcbbalance", "ebtfsbalance"}
TRANTYPES = ["sale", "return", "credit", "reload", "merchreturn", "redemption", "force", "preauth",
             "incremental", "void", "reversal", "balanceinq", "avsonly", "activate", "issue", "cashout",
             "cardtype", "emvcomplete", "termload", "admin", "interacmac", "imageadd"]
ADMINTYPES = ["getperms", "merchinfo", "imageadd", "settle", "batchtotals"]
# Sale-type actions that put no money in a batch, and those whose money goes back to the card.
UNBATCHED_ACTIONS = BALANCE_ACTIONS | {"preauth", "incremental", "avsonly"}
REFUND_ACTIONS = {"return", "merchreturn", "credit", "ebtfsreturn", "ebtcbreturn"}
BATCH_COLUMNS = ["batchnum", "sub", "status", "totaltransnum", "totaltransamount"]
CARD_PARAMS = [  # cardtype, auth_merchid, auth_proc, indcode, emv
    ["visa", "123456789", "FDMS", "r", "CONTACT|CONTACTLESS"],
    ["mc", "223456780", "FDMS", "r", "CONTACT|CONTACTLESS"],
    ["amex", "323456781", "AMEX", "r", "CONTACT"],
    ["disc", "423456782", "FDMS", "r", ""],
]
TERM_PARAMS = [("merch_name", "Fake Trevala Merchant"), ("merch_addr1", "1 Test Street"),
               ("merch_addr2", "Suite 2"), ("merch_addr3", "Testville"), ("merch_phone", "555-0100"),
               ("merch_email", "merchant@example.com"), ("merch_url", "https://example.com"), ("e2ekeys", "false")]
AIDS = [  # aid, description, aid_version, partial_matching
    ["A0000000031010", "VISA CREDIT", "008C", "1"],
    ["A0000000041010", "MASTERCARD", "0002", "1"],
    ["A000000025010801", "AMEX", "0001", "1"],
]
EMV_TERM = [("countrycode", "0840"), ("currencycode", "0840"), ("currencyexp", "2"),
            ("termcaps", "E0F8C8"), ("addltermcaps", "F000F0A001"), ("termtype", "22")]
CARD_PARAM_COLUMNS = ["rid_or_aid", "is_contactless", "offline_floor_limit", "threshold_value_biased",
                      "max_percent_biased", "target_percent_random", "tac_default", "tac_deny", "tac_online",
                      "default_ddol", "default_tdol", "term_ctls_rcpt_req", "term_option_status",
                      "term_trans_info", "merch_type_ind", "ctls_floor_limit", "ctls_nocvm_limit",
                      "ctls_msr_aid_version", "ctls_aid_version_list", "ctls_default_udol", "termcaps",
                      "pinbypass_allowed"]


def test_hex(seed, nbytes):
    """Deterministic test bytes (never real keys) as upper-case hex."""
    out = b""
    counter = 0
    while len(out) < nbytes:
        out += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return out[:nbytes].hex().upper()


def capk_rows():
    rows = [["rid", "key_index", "modulus", "exponent", "checksum"]]
    for rid, index in (("A000000003", "92"), ("A000000004", "F1"), ("A000000025", "C8")):
        modulus, exponent = test_hex(rid + index, 144), "03"
        checksum = hashlib.sha1(bytes.fromhex(rid + index + modulus + exponent)).hexdigest().upper()
        rows.append([rid, index, modulus, exponent, checksum])
    return rows


def card_param_rows():
    rows = [CARD_PARAM_COLUMNS]
    for rid, ctls in (("A000000003", "false"), ("A000000003", "true"), ("A000000004", "false")):
        rows.append([rid, ctls, "0", "0", "0", "0", "DC4000A800", "0010000000", "DC4004F800", "9F3704",
                     "9F0802", "1" if ctls == "true" else "0", "", "", "", "5000" if ctls == "true" else "",
                     "2500" if ctls == "true" else "", "", "", "", "E0F8C8", "1"])
    return rows


PAN_PATTERNS = [re.compile(r"%B(\d{12,19})\^"), re.compile(r";(\d{12,19})="), re.compile(r"^(\d{12,19})$")]


def card_brand(pan):
    if pan.startswith("4"):
        return "VISA"
    if pan[:2] in ("51", "52", "53", "54", "55") or 2221 <= int(pan[:4]) <= 2720:
        return "MC"
    if pan[:2] in ("34", "37"):
        return "AMEX"
    if pan.startswith("6011") or pan.startswith("65") or 644 <= int(pan[:3]) <= 649:
        return "DISC"
    return "UNKNOWN"


# A card number can sit in a key the request log does not mask (a pass-through field, a track
# in a note): in the debug log every run of digits as long as a PAN keeps only its last four.
PAN_RUN = re.compile(r"(?<!\d)\d{13,19}(?!\d)")
MAX_LOG_BUFFER = 20 << 20


def log_line(conn, req, answer):
    """One request as the debug log shows it: secrets, keys and card data masked."""
    def shown(value):
        return value.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    keys = " ".join(f"{k}={shown(v)}" for k, v in masked(req.pairs).items())
    now = time.time()
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
    line = f"{stamp} conn {conn} id {req.ident} action {req.action()} -> {answer.kind} {answer.code() or ''}: {keys}"
    return PAN_RUN.sub(lambda m: "*" * (len(m.group()) - 4) + m.group()[-4:], line)


class LogBuffer:
    """The lines logged since a tadmin account asked; past `size` bytes the oldest go."""

    def __init__(self, size):
        self.size = size
        self.lines = collections.deque()
        self.bytes = 0
        self.dropped = 0

    def add(self, line):
        self.lines.append(line)
        self.bytes += len(line) + 1
        while self.bytes > self.size and self.lines:
            self.bytes -= len(self.lines.popleft()) + 1
            self.dropped += 1

    def text(self):
        head = [f"({self.dropped} older lines dropped)"] if self.dropped else []
        return "\n".join(head + list(self.lines))


def buffer_size(text):
    """The size a "buffer" request asks for, clamped to what the server keeps."""
    try:
        size = int(text or "")
    except ValueError:
        size = 0
    return min(size, MAX_LOG_BUFFER) if size > 0 else MAX_LOG_BUFFER


class Fixtures:
    def __init__(self, users, tadmins=None):
        self.users = users  # name -> password; empty: any password is accepted
        self.tadmins = tadmins or {}  # name -> password of the accounts that may use setlogging
        self.ttids = itertools.count(100001)
        self.txns = {}  # ttid -> dict(action, cardtype, reversed, batch: (user, sub, number) or None, cents)
        self.batch_numbers = itertools.count(1)
        self.open_batches = {}  # (user, sub) -> number of the login's open batch
        self.log_buffer = None  # a LogBuffer while a tadmin account buffers the log

    def card_type(self, req):
        for key in ("trackdata", "account"):
            text = req.get(key) or ""
            for pattern in PAN_PATTERNS:
                m = pattern.search(text)
                if m:
                    return card_brand(m.group(1))
        if any(req.get(k) for k in ("e_trackdata", "e_account", "e_datafield", "icc")):
            return "VISA"
        return None

    def answer(self, req):
        """(fixture name, Answer) for a request that no rule took."""
        action = req.action()
        user, password = req.get("username"), req.get("password")
        if action == "setlogging" and self.tadmins:
            if not known(self.tadmins, user, password):
                return "login", deny("Invalid username or password", msoft="AUTH_FAILURE")
        elif self.users and user is not None and not known(self.users, user, password):
            return "login", deny("Invalid username or password", msoft="AUTH_FAILURE")
        if action in ("chkpwd", "ping"):
            return action, ok(verbiage="PONG" if action == "ping" else "Password is valid")
        if action == "admin":
            return "admin", self.admin(req)
        if action == "cardtype":
            return "cardtype", self.cardtype(req)
        if action in SALE_ACTIONS:
            return "sale", self.sale(req, action)
        if action in ("reversal", "void"):
            return action, self.take_back(req, action)
        if action == "settle":
            return action, self.settle(req, "Batch settled")
        if action == "emvcomplete":
            return action, ok(verbiage="EMV data received")
        if action == "interacmac":
            return action, ok(macdata="AAECAwQFBgcICQoLDA0ODw==")
        if action == "termload":
            return "termload", self.termload(req)
        if action == "setlogging":
            return "setlogging", self.setlogging(req)
        return "unknown", deny("Invalid action", msoft="DATA_BADTRANS", phard="")

    def admin(self, req):
        what = (req.get("admin") or "").lower()
        if what == "getperms":
            return Answer("raw", text=csv_text([["username", "obscure", "trantypes", "admintypes"],
                                                [req.get("username") or "", "1", "|".join(TRANTYPES),
                                                 "|".join(ADMINTYPES)]]))
        if what == "merchinfo":
            which = (req.get("merchinfo") or "").lower()
            if which == "cardparams":
                return Answer("raw", text=csv_text([["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"]]
                                                   + CARD_PARAMS))
            if which == "termparams":
                return ok(**dict(TERM_PARAMS))
            return deny("Unknown merchinfo request", msoft="DATA_BADTRANS", phard="")
        if what == "imageadd":
            if not req.get("ttid") or not req.get("image"):
                return deny("Missing ttid or image", msoft="DATA_BADTRANS", phard="")
            return ok(verbiage="Image added")
        if what in ("bt", "batchtotals"):
            return Answer("raw", text=csv_text(self.batch_rows(req)))
        if what == "forcesettle":
            return self.settle(req, "Batch force settled")
        return deny("Unknown admin request", msoft="DATA_BADTRANS", phard="")

    # -- Batches

    @staticmethod
    def login(req):
        """(user, sub) of the request's "username" ("user:sub")."""
        user, _, sub = (req.get("username") or "").partition(":")
        return user, sub

    def batch_totals(self, batch):
        """(count, cents) of the transactions of a batch (user, sub, number) still standing."""
        standing = [t["cents"] for t in self.txns.values() if t["batch"] == batch and not t["reversed"]]
        return len(standing), sum(standing)

    @staticmethod
    def money(cents):
        sign = "-" if cents < 0 else ""
        return f"{sign}{abs(cents) // 100}.{abs(cents) % 100:02d}"

    def batch_rows(self, req):
        user = self.login(req)[0]
        rows = [BATCH_COLUMNS]
        for (owner, sub), number in sorted(self.open_batches.items(), key=lambda item: item[1]):
            if owner != user:
                continue
            count, cents = self.batch_totals((owner, sub, number))
            rows.append([str(number), sub, "open", str(count), self.money(cents)])
        return rows

    def settle(self, req, verbiage):
        batch, sub = req.get("batch"), req.get("sub")
        if not batch or sub is None:
            return deny("Missing batch or sub", msoft="DATA_BADTRANS", phard="")
        key = (self.login(req)[0], sub)
        if str(self.open_batches.get(key)) != batch:
            return deny("Batch not open", msoft="DATA_BADTRANS", phard="")
        number = self.open_batches.pop(key)
        count, cents = self.batch_totals((*key, number))
        return ok(verbiage=verbiage, batch=str(number), totaltransnum=str(count), totaltransamount=self.money(cents))

    def batch_of(self, req, action, amount):
        """The open batch (user, sub, number) an approved transaction goes into, opened when the
        login has none; None for what moves no money."""
        if action in UNBATCHED_ACTIONS or amount is None:
            return None
        key = self.login(req)
        if key not in self.open_batches:
            self.open_batches[key] = next(self.batch_numbers)
        return (*key, self.open_batches[key])

    def cardtype(self, req):
        ttid = req.get("ttid")
        if ttid:
            txn = self.txns.get(ttid)
            if not txn:
                return deny("Transaction not found", msoft="DATA_BADTRANS", phard="")
            return ok(cardtype=txn["cardtype"], mac_required="false")
        brand = self.card_type(req)
        if brand is None:
            return deny("Missing card data", msoft="DATA_TRACKDATA", phard="")
        if brand == "UNKNOWN":
            return deny("Unknown card type", cardtype="UNKNOWN")
        return ok(cardtype=brand, mac_required="false")

    def sale(self, req, action):
        amount = req.get("amount")
        if amount is not None and not re.fullmatch(r"\d+(\.\d{1,2})?", amount):
            return deny("Invalid amount", msoft="DATA_BADTRANS", phard="")
        ttid = str(next(self.ttids))
        brand = self.card_type(req) or "VISA"
        whole, _, fraction = (amount or "0").partition(".")
        cents = int(whole) * 100 + int((fraction + "00")[:2])
        self.txns[ttid] = {"action": action, "cardtype": brand, "reversed": False,
                           "batch": self.batch_of(req, action, amount),
                           "cents": -cents if action in REFUND_ACTIONS else cents}
        extra = {"ttid": ttid, "auth": f"A{int(ttid) % 100000:05d}", "cardtype": brand}
        if amount is not None:
            extra["authamount"] = amount
        if action in BALANCE_ACTIONS:
            extra["balance"] = "100.00"
        return ok(**extra)

    def take_back(self, req, action):
        ttid = req.get("ttid")
        if not ttid:
            return deny("Missing ttid", msoft="DATA_BADTRANS", phard="")
        txn = self.txns.get(ttid)
        if not txn:
            return deny("Transaction not found", msoft="DATA_BADTRANS", phard="")
        if txn["reversed"]:
            return deny("Transaction already reversed")
        txn["reversed"] = True
        return ok(ttid=str(next(self.ttids)), verbiage="Transaction reversed" if action == "reversal" else "Transaction voided")

    def termload(self, req):
        what = (req.get("termload") or "").lower()
        loa = req.get("loa") or ""
        if what == "loadid":
            # A load id is hexadecimal text: terminals that keep their own store and report back
            # only hex digits, so anything else would never match and reload them every time.
            return ok(id=hashlib.sha1(loa.encode("latin-1")).hexdigest()[:10].upper())
        if what == "capks":
            return Answer("raw", text=csv_text(capk_rows()))
        if what == "aidlist":
            return Answer("raw", text=csv_text([["aid", "description", "aid_version", "partial_matching"]] + AIDS))
        if what == "cardparams":
            return Answer("raw", text=csv_text(card_param_rows()))
        if what == "termparams":
            return ok(loa_id=loa, **dict(EMV_TERM))
        if what == "interackeys":
            return ok(tpk=test_hex("tpk", 16), tak=test_hex("tak", 16))
        if what == "e2ekeys":
            return ok(keyblock=test_hex("keyblock", 48))
        return deny("Unknown termload request", msoft="DATA_BADTRANS", phard="")

    def setlogging(self, req):
        what = (req.get("setlogging") or "").lower()
        if what == "buffer":
            if self.log_buffer is not None:
                return deny("A buffer already exists", phard="")
            self.log_buffer = LogBuffer(buffer_size(req.get("buffer_size")))
            return ok(verbiage="Log buffering started")
        if what == "getbuffer":
            if self.log_buffer is None:
                return deny("No current buffer", phard="")
            text, self.log_buffer = self.log_buffer.text(), None
            return ok(buffer=text)
        return deny("Unknown setlogging request", msoft="DATA_BADTRANS", phard="")

    def note(self, line):
        if self.log_buffer is not None:
            self.log_buffer.add(line)


# ---------------------------------------------------------------------------------------------
# Rules


class Rules:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.rules = []
        self.reload()

    def reload(self):
        # Read every time: the file is small, and comparing the text cannot miss a quick rewrite.
        if not self.path:
            return
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text == self.stamp:
            return
        data = json.loads(text) if text.strip() else []
        rules = data.get("rules", []) if isinstance(data, dict) else data
        for n, rule in enumerate(rules):
            rule.setdefault("name", f"rule{n + 1}")
            rule["_used"] = 0
        self.rules, self.stamp = rules, text

    def find(self, req):
        self.reload()
        for rule in self.rules:
            times = rule.get("times")
            if times is not None and rule["_used"] >= times:
                continue
            if all(matches(req.get(k), want) for k, want in rule.get("match", {}).items()):
                rule["_used"] += 1
                return rule
        return None


def matches(have, want):
    if want is None:
        return have is None
    if want == "*":
        return have is not None
    if isinstance(want, list):
        return have in want
    return have == str(want)


TEMPLATE = re.compile(r"\$\{([^}]*)\}")


def fill(text, req):
    return TEMPLATE.sub(lambda m: req.ident if m.group(1) == "id" else (req.get(m.group(1)) or ""), str(text))


def rule_answer(rule, req, fixtures):
    delay, split = float(rule.get("delay", 0)), int(rule.get("split", 0))
    if rule.get("drop"):
        answer = Answer("drop")
    elif rule.get("no_answer"):
        answer = Answer("none")
    elif "wire" in rule:
        answer = Answer("wire", text=fill(rule["wire"], req))
    elif "raw" in rule:
        answer = Answer("raw", text=fill(rule["raw"], req))
    elif "rows" in rule:
        answer = Answer("raw", text=csv_text([[fill(c, req) for c in row] for row in rule["rows"]]))
    elif rule.get("echo"):
        pairs = [(k, v) for k, v in req.pairs if k.lower() not in SECRET_KEYS]
        answer = Answer("kv", merge_pairs([("code", "AUTH")], pairs))
    else:
        reply = [(k, fill(v, req)) for k, v in rule.get("reply", {}).items()]
        base = fixtures.answer(req)[1] if rule.get("merge_default") else None
        if base is not None and base.kind == "kv":
            answer = Answer("kv", merge_pairs(base.pairs, reply))
        else:
            answer = Answer("kv", reply)
    if answer.kind == "kv" and rule.get("omit"):
        omit = {k.lower() for k in rule["omit"]}
        answer.pairs = [(k, v) for k, v in answer.pairs if k.lower() not in omit]
    answer.delay, answer.split = delay, split
    answer.gather = int(rule.get("gather", 0))
    return answer


class Gather:
    """The answers of one connection's gathering rules, held until enough have arrived."""

    def __init__(self):
        self.held = []  # (delay, arrival, turn)
        self.arrivals = itertools.count()
        self.task = None

    async def wait(self, count, delay):
        """Returns at the answer's turn."""
        turn = asyncio.get_running_loop().create_future()
        self.held.append((delay, next(self.arrivals), turn))
        if len(self.held) >= count:
            held, self.held = sorted(self.held, key=lambda h: h[:2]), []
            self.task = asyncio.create_task(self.release(held))
        await turn

    @staticmethod
    async def release(held):
        # One after the other: each answer's handler is woken, and so writes, before the next.
        loop = asyncio.get_running_loop()
        start = loop.time()
        for delay, _, turn in held:
            await asyncio.sleep(max(0.0, start + delay - loop.time()))
            if not turn.done():
                turn.set_result(None)

    def close(self):
        if self.task is not None:
            self.task.cancel()


# ---------------------------------------------------------------------------------------------
# Server


class Server:
    def __init__(self, args):
        self.args = args
        self.rules = Rules(args.rules)
        users = dict(u.split(":", 1) for u in args.user)
        tadmins = dict(u.split(":", 1) for u in args.tadmin_user)
        self.fixtures = Fixtures(users, tadmins)
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        self.seq = itertools.count(1)
        self.conns = itertools.count(1)
        self.writers = set()

    def log(self, entry):
        entry = {"seq": next(self.seq), "time": round(time.time(), 3), **entry}
        if self.log_file:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    async def handle_conn(self, reader, writer):
        conn = next(self.conns)
        self.writers.add(writer)
        peer = writer.get_extra_info("peercert")
        subject = None
        if peer:
            subject = ",".join(f"{k}={v}" for rdn in peer.get("subject", ()) for k, v in rdn)
        self.log({"event": "connect", "conn": conn, "client_cert": subject})
        lock = asyncio.Lock()
        gather = Gather()
        tasks = set()
        frames = FrameReader()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                frames.feed(data)
                for item in frames.items():
                    if item[0] == "error":
                        self.log({"event": "frame_error", "conn": conn, "error": item[1]})
                        continue
                    task = asyncio.create_task(self.handle_request(conn, item[1], item[2], writer, lock, gather))
                    tasks.add(task)
                    task.add_done_callback(tasks.discard)
        except (ConnectionError, ssl.SSLError, OSError) as e:
            self.log({"event": "conn_error", "conn": conn, "error": str(e)})
        finally:
            for task in list(tasks):
                task.cancel()
            gather.close()
            self.writers.discard(writer)
            self.log({"event": "disconnect", "conn": conn})
            writer.close()

    async def handle_request(self, conn, ident, body, writer, lock, gather):
        if body.upper() == "PING":
            pairs = [("action", "ping")]
        else:
            pairs = parse_kv(body)
        req = Request(ident, pairs)
        rule = None
        try:
            rule = self.rules.find(req)
        except (OSError, ValueError) as e:
            self.log({"event": "rules_error", "error": str(e)})
        if rule is not None:
            name, answer = rule["name"], rule_answer(rule, req, self.fixtures)
        else:
            name, answer = self.fixtures.answer(req)
            name = "default:" + name
        self.log({"conn": conn, "id": ident, "request": masked(pairs), "rule": name, "answer": answer.kind,
                  "code": answer.code()})
        self.fixtures.note(log_line(conn, req, answer))
        if answer.gather > 0:
            await gather.wait(answer.gather, answer.delay)
        elif answer.delay > 0:
            await asyncio.sleep(answer.delay)
        if answer.kind == "none":
            return
        if answer.kind == "drop":
            writer.transport.abort()
            return
        if answer.kind == "wire":
            data = answer.text.encode("latin-1")
        elif answer.kind == "raw":
            data = frame(ident, answer.text)
        else:
            data = frame(ident, kv_body(answer.pairs))
        async with lock:
            if writer.is_closing():
                return
            if answer.split > 0:
                for i in range(0, len(data), answer.split):
                    writer.write(data[i:i + answer.split])
                    await writer.drain()
                    await asyncio.sleep(0.01)
            else:
                writer.write(data)
                await writer.drain()


# ---------------------------------------------------------------------------------------------
# Certificates


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def new_key_args(keyfile):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyfile]


def self_signed(folder, san):
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    openssl("req", "-x509", *new_key_args(key), "-out", cert, "-days", "7", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=" + san)
    return cert, key


def test_pki(folder, san):
    """A test CA with a server and a client certificate it signed; existing files are kept."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    if not os.path.exists(path("ca.pem")):
        openssl("req", "-x509", *new_key_args(path("ca.key")), "-out", path("ca.pem"), "-days", "7",
                "-subj", "/CN=Fake Trevala Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, cn, ext in (("server", "localhost", f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n"),
                          ("client", "fake-trevala-client", "extendedKeyUsage=clientAuth\n")):
        if os.path.exists(path(name + ".pem")):
            continue
        with open(path(name + ".ext"), "w") as f:
            f.write(ext)
        openssl("req", "-new", *new_key_args(path(name + ".key")), "-out", path(name + ".csr"), "-subj", "/CN=" + cn)
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-days", "7", "-out", path(name + ".pem"), "-extfile", path(name + ".ext"))
    return path("server.pem"), path("server.key"), path("ca.pem")


# ---------------------------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description="Fake Trevala payment server for tests.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port (printed as PORT <n>)")
    p.add_argument("--cert", help="server certificate (PEM); generated when absent")
    p.add_argument("--key", help="server key (PEM)")
    p.add_argument("--san", default="DNS:localhost,IP:127.0.0.1,IP:::1", help="names of a generated certificate")
    p.add_argument("--test-pki", metavar="DIR", help="make (or reuse) a test CA with server and client "
                   "certificates in DIR and serve with that server certificate")
    p.add_argument("--client-ca", help="CA file that client certificates must chain to")
    p.add_argument("--require-client-cert", action="store_true", help="refuse clients without a certificate")
    p.add_argument("--rules", help="JSON rules file, re-read when it changes (the format is at the top of this script)")
    p.add_argument("--log", help="request log, JSON lines")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                   help="accepted login (repeatable); without any, every password is accepted")
    p.add_argument("--tadmin-user", action="append", default=[], metavar="NAME:PASSWORD",
                   help="administrative account that may buffer and pull the debug log (setlogging; "
                   "repeatable); without any, setlogging is checked like every request")
    p.add_argument("--watch-stdin", action="store_true", help="exit when stdin closes")
    p.add_argument("--dump-defaults", action="store_true", help="print fixture tables as JSON and exit")
    args = p.parse_args()

    if args.dump_defaults:
        json.dump({"trantypes": TRANTYPES, "admintypes": ADMINTYPES, "cardparams": CARD_PARAMS,
                   "termparams": dict(TERM_PARAMS), "aids": AIDS, "emv_term": dict(EMV_TERM)}, sys.stdout, indent=1)
        print()
        return 0

    tmp = None
    client_ca = args.client_ca
    if args.test_pki:
        cert, key, ca = test_pki(args.test_pki, args.san)
        client_ca = client_ca or ca
    elif args.cert:
        cert, key = args.cert, args.key or args.cert
    else:
        tmp = tempfile.TemporaryDirectory(prefix="fake_trevala_")
        cert, key = self_signed(tmp.name, args.san)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED if args.require_client_cert else ssl.CERT_OPTIONAL
    elif args.require_client_cert:
        p.error("--require-client-cert needs --client-ca or --test-pki")

    server = Server(args)

    async def run():
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()

        def on_exception(_loop, context):
            exc = context.get("exception")
            if isinstance(exc, asyncio.CancelledError):
                return  # tasks cut short at shutdown
            kind = "tls_error" if isinstance(exc, ssl.SSLError) else "loop_error"
            server.log({"event": kind, "error": context.get("message", ""), "exception": repr(exc) if exc else None})

        loop.set_exception_handler(on_exception)
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        if args.watch_stdin:
            def watch():
                while sys.stdin.buffer.read(4096):
                    pass
                loop.call_soon_threadsafe(stop.set)
            threading.Thread(target=watch, daemon=True).start()
        srv = await asyncio.start_server(server.handle_conn, args.host, args.port, ssl=ctx)
        port = srv.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        async with srv:
            await stop.wait()
            srv.close()
            for w in list(server.writers):
                w.transport.abort()

    try:
        asyncio.run(run())
    finally:
        if tmp:
            tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())

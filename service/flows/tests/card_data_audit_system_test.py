#!/usr/bin/env python3
"""Card data and secrets stay out of everything the running system leaves behind.

One VantrelHeadless, started with every log setting the INI has turned up, takes a swiped sale, a
txnstart and its txnfinish, a keyed sale with a security code, a chip sale, a debit sale with a
PIN, a pass-through with a password and a merchant-information request, each through the RBA
terminal simulator (tools/rba_sim) or straight to the fake payment server (tools/fake_trevala). Then every place
those leave a trace is searched for the test cards and secrets in clear:

- every reply to the POS (its keys, values, CSV text and raw bytes);
- the service's stdout and stderr;
- every file under the service's HOME (its per-user folder: INI, certificates, crash reports,
  the device-library debug folder);
- the fake payment server's request log.

A card number is found in ASCII, as hex of its ASCII (either case, with or without spaces), as
packed BCD (raw bytes, and as hex text for an odd length, padded with F), and split by spaces or
dashes; any 8 of its digits in a row count, which no allowed masked form shows (first 6 and last
4 at most). Track data count by their separator and expiry right after a (masked) card number.
PIN blocks, PINs, security codes, the password and the shared secret count in ASCII and hex.
The shared secret may sit in the INI, where the merchant wrote it; a private key may sit only in
a file no other user can read.

Environment: VANTREL_HEADLESS, POS_CLIENT_DIR, FAKE_TREVALA, RBA_SIM (as flow_system_fixture).
"""

import os
import re
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flow_system_fixture import TERMINAL_WAIT, RbaSimulator, retry_in_use  # noqa: E402
from dispatch_system_test import FakeServer, Service  # noqa: E402
import program_output  # noqa: E402  (on the path once dispatch_system_test is imported)

PASSWORD = "Kx9audit7Pw"
SHARED_SECRET = "Ss4audit2Q"
USER = {"username": "u1:clerk", "password": PASSWORD, "v_sharedsecret": SHARED_SECRET}


class Card:
    def __init__(self, pan, expiry, name=None):
        self.pan, self.expiry, self.name = pan, expiry, name  # expiry as the track has it: YYMM


SWIPED = Card("4761739273584619", "2811", "AUDIT/SWIPED")
KEYED = Card("4012885736190242", "2909")
CHIP = Card("4557018693524788", "3107", "AUDIT/CHIP")
DEBIT = Card("5491316482073751", "2704", "AUDIT/DEBIT")
PASSED = Card("6011478205693833", "3012")  # given by the POS in a pass-through
CARDS = (SWIPED, KEYED, CHIP, DEBIT, PASSED)
CVV = "8264"
PIN = "486253"
PIN_BLOCK = "0" + format(len(PIN), "X") + PIN + "F" * (14 - len(PIN))  # the simulator's block

# The issuer approves; a chip card gets its answer (8A "00") to take back to the card.
SALE_RULES = [
    {"match": {"action": "sale", "icc": "*"}, "merge_default": True,
     "reply": {"rcpt_line1": "THANK YOU", "icc": "8A023030"}},
    {"match": {"action": "sale"}, "merge_default": True, "reply": {"rcpt_line1": "THANK YOU"}},
]
DEBIT_RULES = [
    {"match": {"action": "cardtype"}, "merge_default": True, "reply": {"cardtype": "otherdebit"}},
    {"match": {"action": "admin", "merchinfo": "cardparams"},
     "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
              ["visa", "123456789", "FDMS", "r", "CONTACT|CONTACTLESS"],
              ["otherdebit", "123456780", "FDMS", "r", ""]]},
]


# ---------------------------------------------------------------------------------------------
# What counts as card data or a secret in clear

def _hex_forms(text):
    raw = text.encode().hex()
    forms = {raw, raw.upper()}
    forms |= {" ".join(f[i:i + 2] for i in range(0, len(f), 2)) for f in list(forms)}
    return forms


def _digit_windows(pan, width=8):
    return {pan[i:i + width] for i in range(len(pan) - width + 1)}


def _packed(pan):
    return pan + ("F" if len(pan) % 2 else "")


def _compact(text):
    """The text without the spaces, line breaks and dashes a dump or a display puts in."""
    return re.sub(r"[\s\-]+", "", text)


def _token(secret):
    """The secret as a whole word: digits or letters on neither side."""
    return re.compile(r"(?<![0-9A-Za-z])" + re.escape(secret) + r"(?![0-9A-Za-z])")


def card_findings(text, card):
    """What of the card shows in clear in `text`: a list of short descriptions (empty: nothing)."""
    found = []
    if not text:
        return found
    compact = _compact(text)
    lower = compact.lower()
    for run in re.findall(r"\d{8,}", compact):
        if any(w in run for w in _digit_windows(card.pan)):
            found.append("card digits")
            break
    ascii_hex = card.pan.encode().hex()
    if any(ascii_hex[i:i + 16] in lower for i in range(0, len(ascii_hex) - 15, 2)):
        found.append("card number as hex of ASCII")
    if len(card.pan) % 2 and _packed(card.pan).lower() in lower:
        found.append("card number as packed BCD hex")
    tail = re.escape(card.pan[-4:])
    if re.search(r"[0-9X*]{0,15}" + tail + r"[=D^]" + re.escape(card.expiry), compact):
        found.append("track data (card number, separator, expiry)")
    if card.name and card.name in text:
        found.append("card holder name")
    return found


def card_findings_bytes(data, card):
    """card_findings over bytes, plus the card number packed two digits a byte."""
    found = card_findings(data.decode("latin-1"), card)
    packed = bytes.fromhex(_packed(card.pan))
    if any(packed[i:i + 5] in data for i in range(len(packed) - 4)):
        found.append("card number as packed BCD bytes")
    return found


def secret_findings(text, allow_shared_secret=False):
    found = []
    if not text:
        return found
    compact = _compact(text)
    lower = compact.lower()
    secrets = {"password": PASSWORD, "PIN": PIN, "security code": CVV}
    if not allow_shared_secret:
        secrets["shared secret"] = SHARED_SECRET
    for what, secret in secrets.items():
        if _token(secret).search(text) or any(h.replace(" ", "").lower() in lower for h in _hex_forms(secret)):
            found.append(what)
    if PIN_BLOCK.lower() in lower:
        found.append("PIN block")
    if "PRIVATE KEY" in text:
        found.append("private key")
    return found


def all_findings(where, data, allow_shared_secret=False):
    """Every finding in `data` (bytes or text) as "where: what (card)" lines."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    text = data.decode("latin-1")
    out = [f"{where}: {what}" for what in secret_findings(text, allow_shared_secret)]
    for card in CARDS:
        out += [f"{where}: {what} of {card.pan[-4:]}" for what in card_findings_bytes(data, card)]
    return out


# ---------------------------------------------------------------------------------------------

class ScannerSelfTest(unittest.TestCase):
    """The scanner finds each form it claims to and passes the masked forms the system may show."""

    def test_forms_found_and_masked_forms_passed(self):
        pan = SWIPED.pan
        found = [
            ("ascii", pan),
            ("inside a reply key", f"trackdata=;{pan}={SWIPED.expiry}101?"),
            ("split by spaces", " ".join(pan[i:i + 4] for i in range(0, 16, 4))),
            ("split by dashes", "-".join(pan[i:i + 4] for i in range(0, 16, 4))),
            ("first 12 digits", pan[:12] + "XXXX"),
            ("hex of ascii", pan.encode().hex().upper()),
            ("hex of ascii, lower case, in a dump", "\t" + " ".join(f"{b:02x}" for b in pan.encode())),
            ("masked number with its track tail", f"%B476173XXXXXX{pan[-4:]}^{SWIPED.name}^{SWIPED.expiry}101"),
            ("masked number with its track 2 tail", f";XXXXXXXXXXXX{pan[-4:]}={SWIPED.expiry}101?"),
        ]
        for name, text in found:
            with self.subTest(name):
                self.assertTrue(card_findings(text, SWIPED), text)
        self.assertIn("card number as packed BCD bytes", card_findings_bytes(b"\x5a\x08" + bytes.fromhex(pan), SWIPED))
        odd = Card("378282246310005", "2512")
        self.assertIn("card number as packed BCD hex", card_findings("5A08378282246310005f", odd))

        passed = [
            ("first 6 and last 4", f"476173XXXXXX{pan[-4:]}"),
            ("last 4", f"XXXXXXXXXXXX{pan[-4:]}"),
            ("stars", f"476173******{pan[-4:]}"),
            ("other digits", "ttid=1765612345 amount=12.34"),
        ]
        for name, text in passed:
            with self.subTest(name):
                self.assertEqual(card_findings(text, SWIPED), [], text)

    def test_secrets_found_as_words_and_hex(self):
        rows = [
            (f"password={PASSWORD}", ["password"]),
            (PASSWORD.encode().hex(), ["password"]),
            (f"cv={CVV}", ["security code"]),
            (f"pin={PIN_BLOCK}", ["PIN block"]),
            (f"v_sharedsecret={SHARED_SECRET}", ["shared secret"]),
            ("-----BEGIN PRIVATE KEY-----", ["private key"]),
            (f"time=1765{CVV}12.5 port=3{PIN}1", []),
            ("password=********", []),
        ]
        for text, want in rows:
            with self.subTest(text):
                self.assertEqual(secret_findings(text), want)
        self.assertEqual(secret_findings(f"sharedsecret = {SHARED_SECRET}", allow_shared_secret=True), [])


class CardDataAudit(program_output.ReportingTestCase):
    maxDiff = None

    def start_sim(self, card, *options):
        sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--serial", "80012345",
                           "--pan", card.pan, "--expiry", card.expiry, *(("--name", card.name) if card.name else ()),
                           *options)
        self.addCleanup(sim.stop)
        return sim

    def setUp(self):
        self.fake = FakeServer()
        self.addCleanup(self.fake.stop)
        # Every log setting turned up: the debug level and the device library's debug folder.
        self.service = Service()
        self.lnvdebug = os.path.join(self.service.home, "lnvdebug")
        ini = Service.ini_for(self.fake, f"sharedsecret = {SHARED_SECRET}\ndebug = 255\nlnvdebug = {self.lnvdebug}\n"
                                         "returnbin = true\n")
        with open(self.service.ini, "w") as f:
            f.write(ini.replace("{port}", str(self.service.port)))
        self.addCleanup(self.service.cleanup)
        self.service.start()
        self.replies = []

    def request(self, fields, wait=TERMINAL_WAIT):
        def send():
            with self.service.connect() as conn:
                return conn.request(dict(USER, **fields), timeout=wait)
        reply = retry_in_use(send)
        self.replies.append(reply)
        return reply

    def sale(self, sim, **fields):
        return self.request(dict(sim.device(), v_action="txnrequest", action="sale", amount="12.34", **fields))

    def test_nothing_in_clear_after_a_day_of_payments(self):
        self.fake.set_rules(SALE_RULES)
        swiped = self.sale(self.start_sim(SWIPED, "--swipe"))
        self.assertEqual(swiped.get("v_errorcode"), "SUCCESS", swiped.fields)
        # A txnstart answers with the masked account: first 6 and last 4 with returnbin.
        # The customer confirms the amount on the terminal at txnfinish.
        started_sim = self.start_sim(SWIPED, "--swipe", "--select", "Y")
        started = self.request(dict(started_sim.device(), v_action="txnstart", action="sale", v_id="audit-1"))
        self.assertEqual((started.get("v_errorcode"), started.get("account")),
                         ("SUCCESS", SWIPED.pan[:6] + "X" * 6 + SWIPED.pan[-4:]), started.fields)
        finished = self.request({"v_action": "txnfinish", "v_id": "audit-1", "amount": "5.00"})
        self.assertEqual(finished.get("v_errorcode"), "SUCCESS", finished.fields)
        keyed = self.sale(self.start_sim(KEYED, "--keyed", "--entry", CVV), v_flags="key|cvv")
        self.assertEqual(keyed.get("v_errorcode"), "SUCCESS", keyed.fields)
        chip = self.sale(self.start_sim(CHIP, "--insert", "--decision", "online"))
        self.assertEqual(chip.get("v_errorcode"), "SUCCESS", chip.fields)
        self.fake.set_rules(SALE_RULES + DEBIT_RULES)
        debit = self.sale(self.start_sim(DEBIT, "--swipe", "--select", "a", "--pin", PIN), username="u1:clerk2")
        self.assertEqual(debit.get("v_errorcode"), "SUCCESS", debit.fields)
        passed = self.request({"v_action": "passthrough", "action": "sale", "amount": "1.00", "account": PASSED.pan,
                               "expdate": PASSED.expiry[2:] + PASSED.expiry[:2], "cvv": CVV})
        self.assertEqual(passed.get("v_errorcode"), "SUCCESS", passed.fields)
        merchinfo = self.request({"v_action": "passthrough", "action": "admin", "admin": "merchinfo",
                                  "merchinfo": "cardparams"})
        self.assertTrue(merchinfo.csv, merchinfo)

        # The card data did reach the payment server: the search looks where they could be.
        sent = self.fake.requests()
        self.assertTrue(any(r.get("action") == "sale" and r.get("trackdata") for r in sent), sent)
        self.assertTrue(any(r.get("pin") or r.get("pinblock") or r.get("e_pin") for r in sent), sent)
        self.assertTrue(any(r.get("cv") or r.get("cvv") for r in sent), sent)

        code, output = self.service.stop()
        self.assertEqual(code, 0, output)

        findings = []
        for n, reply in enumerate(self.replies):
            where = f"reply {n + 1}"
            findings += all_findings(where, reply.raw)
            for key, value in reply.fields.items():
                findings += all_findings(f"{where} {key}", f"{key}={value}")
            findings += all_findings(f"{where} csv", reply.csv or "")
        findings += all_findings("stdout/stderr", output)
        self.assertTrue(os.path.isdir(self.lnvdebug))
        files = 0
        for root, _, names in os.walk(self.service.home):
            for name in names:
                path = os.path.join(root, name)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                files += 1
                with open(path, "rb") as f:
                    data = f.read()
                rel = os.path.relpath(path, self.service.home)
                in_ini = name.lower().endswith(".ini")
                found = all_findings(rel, data, allow_shared_secret=in_ini)
                if b"PRIVATE KEY" in data and stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0:
                    found.remove(f"{rel}: private key")
                findings += found
        self.assertGreater(files, 0)
        with open(self.fake.log_path, "rb") as f:
            findings += all_findings("payment server request log", f.read())
        self.assertEqual(findings, [])


if __name__ == "__main__":
    unittest.main()

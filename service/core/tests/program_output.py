"""What the programs a system test started said, shown when the test fails.

Each program a system test starts (the service, a terminal simulator, the fake payment server)
registers itself here once it runs and can tell what it said so far. When a test derived from
ReportingTestCase fails or errs, a report of every program that ran during it goes to standard
error: a heading per program (what it is, where it served, whether it still runs), then what it
said: its standard error, the service's standard output too, a simulator's transcript. A test
that only says "no reply" then shows why.

With VT_TEST_TIMEOUT set (CTest's limit for the test, in seconds), a watchdog writes the same
report and every Python thread's traceback shortly before that limit, so that a test CTest is
about to end still shows what it saw.

CTest keeps test output in its logs: card numbers in a report are masked.
"""

import faulthandler
import os
import re
import sys
import threading
import unittest

# Lines of each text a report shows: the last ones, which tell how it ended; and the characters
# shown of a line (a transcript's file writes run to kilobytes).
TAIL_LINES = 200
LINE_CHARS = 400
# The watchdog reports this long before CTest's limit, and never sooner than WATCHDOG_EARLIEST_S
# after the start (the later dump of comm_system_test comes 20 s before the limit).
WATCHDOG_MARGIN_S = 30
WATCHDOG_EARLIEST_S = 10

# Runs of 13 digits or more: a card number, or digits that hold one (track data, the hex of its
# ASCII).
_DIGIT_RUN = re.compile(r"[0-9]{13,}")

_lock = threading.Lock()
_programs = []
_current_test = None


def mask_card_numbers(text):
    """The text with every run of 13 digits or more masked: its first 6 and last 4 kept, 'X' between."""
    return _DIGIT_RUN.sub(lambda m: m[0][:6] + "X" * (len(m[0]) - 10) + m[0][-4:], text)


class ReportedProgram:
    """A program a system test started, as a report shows it. A class that starts programs derives
    from it, sets `reported_proc` to the running Popen, calls register(self) and says what the
    program is, where it serves and what it said."""

    reported_proc = None

    def report_name(self):
        return type(self).__name__

    def report_where(self):
        """Where it serves (a port, a pseudo-terminal), as a phrase; empty when not known."""
        return ""

    def report_texts(self):
        """What it said so far: (title, text) pairs."""
        return []

    def report_running(self):
        proc = self.reported_proc
        return proc is not None and proc.poll() is None

    def report_heading(self):
        proc = self.reported_proc
        parts = [self.report_name()]
        if proc is not None:
            parts.append(f"pid {proc.pid}")
        where = self.report_where()
        if where:
            parts.append(where)
        if proc is None:
            state = "not started"
        elif proc.poll() is None:
            state = "running"
        else:
            state = f"ended with exit code {proc.returncode}"
        return ", ".join(parts) + ": " + state


def file_text(path):
    """What a program wrote to the file at `path` so far; empty when there is none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Drain:
    """A program's pipe read to its end on a thread of its own: the program never blocks on a full
    pipe, and what it wrote so far can be read at any time."""

    def __init__(self, pipe, name):
        self.pipe = pipe
        self.lock = threading.Lock()
        self.data = bytearray()
        self.thread = threading.Thread(target=self._read, name=f"drain {name}", daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def so_far(self):
        with self.lock:
            return bytes(self.data)

    def finish(self, timeout=None):
        """Waits for the end of the pipe and closes it; False when it is still open after `timeout`."""
        self.thread.join(timeout)
        if self.thread.is_alive():
            return False
        self.pipe.close()
        return True


def register(program):
    """Adds a program that has just started to those reported (once)."""
    with _lock:
        if not any(p is program for p in _programs):
            _programs.append(program)


def forget_stopped():
    """Drops the programs that have ended: at the start of a test, those ran for an earlier one."""
    with _lock:
        _programs[:] = [p for p in _programs if p.report_running()]


def registered():
    with _lock:
        return list(_programs)


def _tail(text):
    """The last TAIL_LINES lines of `text`, each cut to LINE_CHARS, and how many came before them.
    Masked before it is cut: a cut must not leave part of a card number unmasked."""
    lines = mask_card_numbers(text).splitlines()
    shown = [line if len(line) <= LINE_CHARS else f"{line[:LINE_CHARS]}... ({len(line) - LINE_CHARS} more characters)"
             for line in lines[-TAIL_LINES:]]
    return shown, max(0, len(lines) - TAIL_LINES)


def report(title, programs):
    """The report of `programs` under `title`, card numbers masked."""
    out = [f"======== {title} ========"]
    for program in programs:
        try:
            out.append(f"---- {program.report_heading()} ----")
            texts = program.report_texts()
        except Exception as e:  # a report never hides the failure it is written for
            texts = [("what it said could not be read", repr(e))]
        for name, text in texts:
            lines, left_out = _tail(text)
            if not lines:
                out.append(f"-- {name}: nothing")
                continue
            more = f", the last {len(lines)} lines ({left_out} left out)" if left_out else ""
            out.append(f"-- {name}{more}:")
            out += lines
    out.append(f"======== end of: {title} ========")
    return mask_card_numbers("\n".join(out) + "\n")


def write_report(title, programs=None):
    """Writes the report of `programs` (those registered by default) to standard error; nothing
    when there are none."""
    programs = registered() if programs is None else programs
    if not programs:
        return
    sys.stderr.write(report(title, programs))
    sys.stderr.flush()


def _failures(result):
    if result is None:
        return 0
    return len(getattr(result, "failures", ())) + len(getattr(result, "errors", ()))


class ReportingTestCase(unittest.TestCase):
    """A test case that, when it fails or errs, writes to standard error what the programs that ran
    during it said. Class-level programs that still run are reported with what they said so far."""

    def run(self, result=None):
        global _current_test
        forget_stopped()
        _current_test = self.id()
        before = _failures(result)
        returned = super().run(result)
        if _failures(result if result is not None else returned) > before:
            write_report(f"{self.id()} failed; what its programs said")
        return returned


def _watchdog(limit):
    write_report(f"CTest's limit for this test ({limit} s) is near, during {_current_test or 'no test'}; "
                 "what its programs said so far")
    sys.stderr.write("Every Python thread, where it waits:\n")
    sys.stderr.flush()
    # faulthandler writes to a file descriptor: the real standard error when sys.stderr has none.
    try:
        out = sys.stderr if sys.stderr.fileno() >= 0 else sys.__stderr__
    except (AttributeError, OSError, ValueError):
        out = sys.__stderr__
    faulthandler.dump_traceback(file=out, all_threads=True)


def _start_watchdog():
    limit = os.environ.get("VT_TEST_TIMEOUT", "")
    if not limit.isdigit():
        return None
    timer = threading.Timer(max(int(limit) - WATCHDOG_MARGIN_S, WATCHDOG_EARLIEST_S), _watchdog, (int(limit),))
    timer.daemon = True
    timer.start()
    return timer


_watchdog_timer = _start_watchdog()

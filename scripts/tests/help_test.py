"""Every program answers --help: exit status 0 and its usage on standard output, and names an
option it does not know. And every option that run.sh, the README or the integrator's document
gives a program is one its help lists.

Environment: the built programs' paths in RBA_SIM, TCPX_SIM, XPI_SIM, IDTECH_SIM, FAKE_TERMINAL,
TLS_ECHO, TLS_LOAD, VANTREL_HEADLESS, VANTREL and VANTREL_TESTER.
"""

import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))

# Program name as the texts write it -> how to run it.
PROGRAMS = {
    "rba_sim": [os.environ.get("RBA_SIM", "")],
    "tcpx_sim": [os.environ.get("TCPX_SIM", "")],
    "xpi_sim": [os.environ.get("XPI_SIM", "")],
    "idtech_sim": [os.environ.get("IDTECH_SIM", "")],
    "fake_terminal": [os.environ.get("FAKE_TERMINAL", "")],
    "tls_echo": [os.environ.get("TLS_ECHO", "")],
    "tls_load": [os.environ.get("TLS_LOAD", "")],
    "VantrelHeadless": [os.environ.get("VANTREL_HEADLESS", "")],
    "Vantrel": [os.environ.get("VANTREL", "")],
    "VantrelTester": [os.environ.get("VANTREL_TESTER", "")],
    "pos_client.py": ["python3", os.path.join(ROOT, "tools/pos_client/pos_client.py")],
    "compare.py": ["python3", os.path.join(ROOT, "tools/tls_anchor/compare.py")],
    "fake_trevala.py": ["python3", os.path.join(ROOT, "tools/fake_trevala/fake_trevala.py")],
    "run.sh": [os.path.join(ROOT, "scripts/run.sh")],
}
# Words of the texts that stand for a program: run.sh's helpers and variables.
ALIASES = {"start_rba": "rba_sim", "pos": "pos_client.py", '"$bin/$program"': "VantrelHeadless"}


# What a program needs on its command line before an unknown option is looked at.
REQUIRED = {"compare.py": ["--echo", "tls_echo", "--load", "tls_load"]}


def run_program(name, *args):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "cfg"), QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        return subprocess.run(PROGRAMS[name] + list(args), capture_output=True, text=True, timeout=60, env=env)


def help_of(name):
    return run_program(name, "--help")


def options_given(text):
    """(program, option) for every "--option" written after a program's name on a command line
    of `text` (a line ending in a backslash goes on on the next). A program's path right after an
    option is that option's value (compare.py --echo build-rel/bin/tls_echo), not a command."""
    found = set()
    for line in re.sub(r"\\\n", " ", text).splitlines():
        program = None
        after_option = False
        for token in line.split():
            word = token.strip("`\"'[](),.:")
            is_option = bool(program and re.fullmatch(r"--[a-z][a-z-]*", word))
            if "=" not in word and word.split("/")[-1] in PROGRAMS and not after_option:
                program = word.split("/")[-1]
            elif word in ALIASES or token.strip("`") in ALIASES:
                program = ALIASES.get(word, ALIASES.get(token.strip("`")))
            elif is_option:
                found.add((program, word))
            after_option = is_option
            # A command ends at a pipe, a semicolon or a closing quote.
            if program and re.search(r"[|;)]|`$", token) and not token.startswith("`"):
                program = None
    return found


class Help(unittest.TestCase):
    def test_every_program_prints_its_usage_and_exits_0(self):
        for name in PROGRAMS:
            with self.subTest(name):
                run = help_of(name)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertRegex(run.stdout, r"^(usage|Usage|USAGE)[: ]", run.stdout)
                self.assertIn("--help", run.stdout.replace("-h, --help", "--help"))
                self.assertEqual(run.stderr, "")

    def test_an_unknown_option_is_named_and_refused(self):
        for name in PROGRAMS:
            for args in (["--no-such-option"], ["--no-such-option", "1"]):
                with self.subTest(f"{name} {args}"):
                    run = run_program(name, *REQUIRED.get(name, []), *args)
                    self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
                    said = run.stdout + run.stderr
                    self.assertIn("--no-such-option", said)
                    self.assertNotIn("needs a value", said)

    def test_the_headless_service_offers_nothing_of_the_dialog(self):
        # The program's own path (in the usage line) may hold the letters in a folder name.
        headless = help_of("VantrelHeadless").stdout.replace(PROGRAMS["VantrelHeadless"][0], "VantrelHeadless")
        self.assertNotIn("gui", headless.lower())
        self.assertIn("--silent-startup", headless)
        self.assertIn("gui message", help_of("Vantrel").stdout)

    def test_the_tester_lists_the_connectivity_values(self):
        tester = help_of("VantrelTester").stdout
        self.assertNotIn("preformed", tester)
        self.assertIn("HID, Serial, Bluetooth, IP, IP Client or None", tester)

    def test_every_option_the_texts_give_is_in_the_programs_help(self):
        given = set()
        for path in ("scripts/run.sh", "README.md", "docs/pos-integration.md"):
            with open(os.path.join(ROOT, path)) as f:
                given |= options_given(f.read())
        programs = {program for program, _ in given}
        # The parsing of the texts found the commands they give.
        self.assertLessEqual({"rba_sim", "idtech_sim", "VantrelHeadless", "VantrelTester", "pos_client.py",
                              "fake_trevala.py", "compare.py", "run.sh"}, programs)
        helps = {name: help_of(name).stdout for name in programs}
        for program, option in sorted(given):
            with self.subTest(f"{program} {option}"):
                self.assertRegex(helps[program], r"(?<![\w-])" + re.escape(option) + r"(?![\w-])")


if __name__ == "__main__":
    unittest.main()

"""The scripts' command lines: build-rel.sh and run.sh take a number of jobs (--jobs N, -j N, or
CMAKE_BUILD_PARALLEL_LEVEL) and refuse what they do not know before they set anything up, and
run.sh refuses to wipe the folder of a demo that still runs. None of these builds anything.
"""

import fcntl
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BUILD_REL = os.path.join(ROOT, "scripts/build-rel.sh")
RUN = os.path.join(ROOT, "scripts/run.sh")


def run(script, *args, env=None):
    environment = dict(os.environ)
    environment.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
    environment.update(env or {})
    return subprocess.run([script, *args], capture_output=True, text=True, timeout=60, env=environment)


class CommandLines(unittest.TestCase):
    def test_help_prints_the_usage_with_the_jobs_option(self):
        for script in (BUILD_REL, RUN):
            with self.subTest(os.path.basename(script)):
                done = run(script, "--help")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith("usage: scripts/"), done.stdout)
                self.assertIn("--jobs N", done.stdout)
                self.assertIn("CMAKE_BUILD_PARALLEL_LEVEL", done.stdout)

    def test_what_they_do_not_take_is_refused_before_anything_runs(self):
        cases = [  # arguments, environment, the first line on standard error
            (["--bogus"], {}, "unknown argument '--bogus'"),
            (["release"], {}, "unknown argument 'release'"),
            (["--jobs"], {}, "--jobs needs a number of jobs"),
            (["-j", "0"], {}, "-j: the number of jobs is a positive whole number, not '0'"),
            (["--jobs=two"], {}, "--jobs: the number of jobs is a positive whole number, not 'two'"),
            (["-j-3"], {}, "-j: the number of jobs is a positive whole number, not '-3'"),
            ([], {"CMAKE_BUILD_PARALLEL_LEVEL": "lots"},
             "CMAKE_BUILD_PARALLEL_LEVEL: the number of jobs is a positive whole number, not 'lots'"),
            # The option wins over the environment; its value is checked.
            (["-j", "x"], {"CMAKE_BUILD_PARALLEL_LEVEL": "2"}, "-j: the number of jobs is a positive whole number, not 'x'"),
        ]
        for script in (BUILD_REL, RUN):
            for args, env, first in cases:
                with self.subTest(f"{os.path.basename(script)} {args} {env}"):
                    done = run(script, *args, env=env)
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(first, done.stderr.splitlines()[0])
                    self.assertEqual(done.stdout, "")  # nothing set up, nothing built


class RunningDemo(unittest.TestCase):
    """run.sh --built DIR against a DIR whose demo still runs: its files stay."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = self.tmp.name
        os.makedirs(os.path.join(self.build, "bin"))
        os.makedirs(os.path.join(self.build, "demo"))
        self.marker = os.path.join(self.build, "demo", "sale-reply.txt")
        with open(self.marker, "w") as f:
            f.write("v_errorcode=SUCCESS\n")

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_demo_that_runs_keeps_its_files(self):
        with open(os.path.join(self.build, "demo.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # what the running demo holds
            done = run(RUN, "--built", self.build)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"A demo already runs from {self.build}/demo", done.stderr)
        self.assertTrue(os.path.exists(self.marker))

    def test_once_it_stopped_the_next_demo_may_start_there(self):
        # Free of the lock, run.sh goes on to look for the programs, which this folder lacks.
        done = run(RUN, "--built", self.build)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"{self.build}/bin/VantrelHeadless is missing", done.stderr)
        self.assertTrue(os.path.exists(self.marker))


if __name__ == "__main__":
    unittest.main()

"""The scripts' command lines: build-rel.sh, run.sh and test.sh take a number of jobs (--jobs N,
-j N, or CMAKE_BUILD_PARALLEL_LEVEL) and refuse what they do not know before they set anything up;
test.sh hands the number to both its builds and to CTest; deps.sh answers --help; and run.sh
refuses to wipe the folder of a demo that still runs. None of these builds anything: test.sh runs
on a copy of the scripts with stand-ins for cmake, ctest and the package tools that only write
down how they were called.
"""

import fcntl
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BUILD_REL = os.path.join(ROOT, "scripts/build-rel.sh")
RUN = os.path.join(ROOT, "scripts/run.sh")
TEST = os.path.join(ROOT, "scripts/test.sh")
DEPS = os.path.join(ROOT, "scripts/deps.sh")
JOB_SCRIPTS = (BUILD_REL, RUN, TEST)


def run(script, *args, env=None):
    environment = dict(os.environ)
    environment.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
    environment.update(env or {})
    return subprocess.run([script, *args], capture_output=True, text=True, timeout=60, env=environment)


class CommandLines(unittest.TestCase):
    def test_help_prints_the_usage_with_the_jobs_option(self):
        for script in JOB_SCRIPTS:
            with self.subTest(os.path.basename(script)):
                done = run(script, "--help")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith("usage: scripts/"), done.stdout)
                self.assertIn("--jobs N", done.stdout)
                self.assertIn("CMAKE_BUILD_PARALLEL_LEVEL", done.stdout)

    def test_help_from_another_folder_by_a_relative_path(self):
        for script in JOB_SCRIPTS + (DEPS,):
            with self.subTest(os.path.basename(script)):
                done = subprocess.run(["./" + os.path.basename(script), "--help"], cwd=os.path.dirname(script),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith("usage: scripts/" + os.path.basename(script)), done.stdout)

    def test_deps_answers_help_and_refuses_what_it_does_not_know(self):
        done = run(DEPS, "--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: scripts/deps.sh [--help]"), done.stdout)
        done = run(DEPS, "--jobs", "2")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("deps.sh: unknown argument '--jobs'", done.stderr.splitlines()[0])
        self.assertEqual(done.stdout, "")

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
        for script in JOB_SCRIPTS:
            for args, env, first in cases:
                with self.subTest(f"{os.path.basename(script)} {args} {env}"):
                    done = run(script, *args, env=env)
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(first, done.stderr.splitlines()[0])
                    self.assertEqual(done.stdout, "")  # nothing set up, nothing built


# Stand-ins on PATH: each writes how it was called to $STUB_LOG. cmake makes the folder of -B, as
# the real one does; the package tools say everything is installed (and sudo or apt-get, should
# anything call them, fail).
STUBS = {
    "cmake": 'echo "cmake $*" >> "$STUB_LOG"\n'
             'while [ $# -gt 0 ]; do if [ "$1" = -B ]; then mkdir -p "$2"; fi; shift; done\n',
    "ctest": 'echo "ctest in $(basename "$PWD"): $*" >> "$STUB_LOG"\n',
    "dpkg-query": "echo 'install ok installed'\n",
    "clang++": "exit 0\n",
    "sudo": 'echo "sudo $*" >> "$STUB_LOG"; exit 1\n',
    "apt-get": 'echo "apt-get $*" >> "$STUB_LOG"; exit 1\n',
}


class TestScriptJobs(unittest.TestCase):
    """test.sh as .ci/run calls it and with a number of jobs: what it asks cmake and ctest."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.makedirs(os.path.join(root, "scripts"))
        for name in ("test.sh", "jobs.sh", "deps.sh"):
            shutil.copy2(os.path.join(ROOT, "scripts", name), os.path.join(root, "scripts", name))
        self.stubs = os.path.join(root, "stubs")
        os.makedirs(self.stubs)
        for name, body in STUBS.items():
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.script = os.path.join(root, "scripts", "test.sh")
        self.log = os.path.join(root, "calls.txt")

    def tearDown(self):
        self.tmp.cleanup()

    def calls(self, *args, env=None):
        if os.path.exists(self.log):
            os.remove(self.log)
        done = run(self.script, *args,
                   env=dict(env or {}, PATH=self.stubs + os.pathsep + os.environ["PATH"], STUB_LOG=self.log))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(self.log) as f:
            return f.read().splitlines()

    def expected(self, jobs):
        return [
            'cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 '
            '-DVT_SANITIZE=ON',
            f"cmake --build build-asan -j {jobs}",
            f"ctest in build-asan: --output-on-failure -j {jobs}",
            'cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 -DVT_FUZZ=ON '
            '-DVT_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++',
            f"cmake --build build-fuzz -j {jobs} --target fuzzers",
            f"ctest in build-fuzz: --output-on-failure -L fuzz -j {jobs}",
        ]

    def test_without_arguments_one_job_per_core(self):
        cores = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(self.calls(), self.expected(cores))

    def test_the_number_of_jobs_reaches_both_builds_and_ctest(self):
        cases = [  # arguments, environment, jobs
            (["-j", "3"], {}, "3"),
            (["-j5"], {}, "5"),
            (["--jobs", "2"], {}, "2"),
            (["--jobs=7"], {}, "7"),
            ([], {"CMAKE_BUILD_PARALLEL_LEVEL": "4"}, "4"),
            (["-j", "6"], {"CMAKE_BUILD_PARALLEL_LEVEL": "4"}, "6"),  # the option wins
        ]
        for args, env, jobs in cases:
            with self.subTest(f"{args} {env}"):
                self.assertEqual(self.calls(*args, env=env), self.expected(jobs))

    def test_help_runs_nothing(self):
        done = run(self.script, "--help",
                   env={"PATH": self.stubs + os.pathsep + os.environ["PATH"], "STUB_LOG": self.log})
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: scripts/test.sh"), done.stdout)
        self.assertFalse(os.path.exists(self.log))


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

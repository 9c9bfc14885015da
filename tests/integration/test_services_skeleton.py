"""The background programs' skeleton, run for real: flags, exit codes, log lines and the lock."""
import os
import re
import subprocess
import tempfile
import time
import unittest

import harness

PROBE = os.path.join(harness.BUILD_DIR, "tests", "skeleton_probe")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def run(*args, **kw):
    return subprocess.run([PROBE, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20, **kw)


class SkeletonTest(unittest.TestCase):
    def test_help_exits_0_and_unknown_flags_exit_2(self):
        for flag in ("-h", "-help", "--help"):
            r = run(flag)
            self.assertEqual(r.returncode, 0, flag)
            self.assertIn("Usage of skeleton_probe:", r.stderr)
            self.assertIn("  -config string\n    \tfull path to config file\n", r.stderr)
        for args in (("-bogus",), ("--nope=1",), ("-config",)):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("Usage of skeleton_probe:", r.stderr)
        self.assertIn("flag provided but not defined: -bogus", run("-bogus").stderr)

    def test_flag_forms_and_log_lines(self):
        r = run("-product", "whatever", "--action=none", "-config=/x/y.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.splitlines()
        for line in lines:
            self.assertRegex(line, "^" + STAMP)
        texts = [re.sub("^" + STAMP, "", l) for l in lines]
        self.assertRegex(texts[0], r"^Skeleton Probe 4\.9\.\S+ \(\S+, \S+, \S+\) is starting\.\.\.$")
        self.assertEqual(texts[1:], ["Command line arguments:", "    Product    : whatever",
                                     "    Action     : none", "    ConfigFile : /x/y.json",
                                     "Skeleton Probe is stopped"])

    def test_fatal_error_exits_1(self):
        r = run("-action", "fail")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, STAMP + "Fatal error: Cannot determine action based on fail\n$")

    def test_second_instance_is_refused_and_a_killed_holders_lock_is_taken_over(self):
        with tempfile.TemporaryDirectory() as folder:
            first = subprocess.Popen([PROBE, "-action", "hold", "-config", folder], stdin=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.time() + 10
                line = ""
                while "locked" not in line and time.time() < deadline:
                    line = first.stderr.readline()
                self.assertIn("locked", line)
                second = run("-action", "hold", "-config", folder)
                self.assertEqual(second.returncode, 1)
                lock = os.path.join(folder, "probe.lock")
                self.assertIn("Cannot lock the prevent parallel run file of %s, error another instance is already "
                              "running; exiting this instance..." % lock, second.stderr)
                self.assertIn("Another probe action is probably running, exiting...", second.stderr)
                self.assertRegex(second.stderr, "Fatal error: another instance is already running\n$")
            finally:
                first.kill()
                first.wait()
                first.stderr.close()
                first.stdin.close()
            self.assertTrue(os.path.exists(os.path.join(folder, "probe.lock")))
            third = subprocess.run([PROBE, "-action", "hold", "-config", folder], input="", capture_output=True,
                                   text=True, timeout=20)
            self.assertEqual(third.returncode, 0, third.stderr)
            self.assertFalse(os.path.exists(os.path.join(folder, "probe.lock")))


if __name__ == "__main__":
    unittest.main()

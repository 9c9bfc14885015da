"""The background programs' skeleton, run for real: flags, exit codes, log lines, the lock and the
service loop."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from test_kestreld import NotifySocket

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
        r = run("-action", "fail", "-config", "/x/y.json")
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


MISSING_CONFIG = "Fatal error: -config is missing: the full path to the config file must be given\n"


class MissingConfigTest(unittest.TestCase):
    def test_each_one_shot_program_names_the_missing_flag(self):
        programs = [(PROBE, "none"), (harness.program("gatherd"), "history"), (harness.program("ledgerd"), "history"),
                    (harness.program("sweeperd"), "purge"), (harness.program("sorterd"), "categorize")]
        for path, action in programs:
            for extra in ((), ("-config", "")):
                with self.subTest(program=os.path.basename(path), args=extra):
                    r = subprocess.run([path, "-action", action, *extra], stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=20)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertTrue(r.stderr.endswith(MISSING_CONFIG), r.stderr)


class LogReader:
    """Reads a program's standard error line by line on a thread; waits for lines by their text."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(re.sub("^" + STAMP, "", line.rstrip("\n")))
                self.cond.notify_all()

    def wait_for(self, text, timeout=20):
        with self.cond:
            if not self.cond.wait_for(lambda: text in self.lines, timeout=harness.scaled(timeout)):
                raise AssertionError("no %r among %r" % (text, self.lines))


class ServiceLoopTest(unittest.TestCase):
    def setUp(self):
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)
        env = dict(os.environ, NOTIFY_SOCKET=self.notify.path)
        self.proc = subprocess.Popen([PROBE, "-action", "serve"], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.addCleanup(self._end)
        self.log = LogReader(self.proc.stderr)

    def _end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stderr.close()

    def wait_signals_taken(self):
        """Until the program's dispatcher has taken every signal sent to it (none is pending)."""
        deadline = time.monotonic() + harness.scaled(20)
        while time.monotonic() < deadline:
            with open("/proc/%d/status" % self.proc.pid) as f:
                pending = dict(l.split(":\t", 1) for l in f.read().splitlines() if ":\t" in l)
            if int(pending["ShdPnd"], 16) == 0:
                return
            time.sleep(0.01)
        raise AssertionError("signals still pending")

    def release_reload(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def test_a_hang_up_during_a_reload_causes_another_reload(self):
        self.assertEqual(self.notify.until("READY=1"), ["READY=1"])
        self.log.wait_for("started")
        self.proc.send_signal(signal.SIGHUP)
        self.log.wait_for("reload 1 begins")
        # Two hang-ups while the reload runs: one more reload follows it.
        self.proc.send_signal(signal.SIGHUP)
        self.proc.send_signal(signal.SIGHUP)
        self.release_reload()
        self.log.wait_for("reload 1 ends")
        self.log.wait_for("reload 2 begins")
        self.release_reload()
        self.log.wait_for("reload 2 ends")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=harness.scaled(20)), 0)
        self.log.thread.join(timeout=harness.scaled(10))
        self.assertEqual(self.notify.until("STOPPING=1"), ["STOPPING=1"])
        self.assertEqual(self.log.lines[-2:], ["stopping", "stopped after 2 reloads"])

    def test_a_stop_during_a_reload_wins_over_a_pending_hang_up(self):
        self.assertEqual(self.notify.until("READY=1"), ["READY=1"])
        self.proc.send_signal(signal.SIGHUP)
        self.log.wait_for("reload 1 begins")
        self.proc.send_signal(signal.SIGHUP)
        self.proc.send_signal(signal.SIGTERM)
        self.wait_signals_taken()
        self.release_reload()
        self.assertEqual(self.notify.until("STOPPING=1"), ["STOPPING=1"])
        self.assertEqual(self.proc.wait(timeout=harness.scaled(20)), 0)
        self.log.thread.join(timeout=harness.scaled(10))
        self.assertEqual(self.log.lines[-3:], ["reload 1 ends", "stopping", "stopped after 1 reloads"])


if __name__ == "__main__":
    unittest.main()

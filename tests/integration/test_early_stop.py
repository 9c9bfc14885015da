"""ostranyd stopped at any moment of its start, and signals it does not use."""
import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

import harness

CREATED = "filtering services created successfully."
RELOADING = "need to reload filtering services, reloading..."
RELOADED = "filtering services reloaded successfully, new configuration applied."
STARTS = 100
SLOTS = 4
# Long enough for a loaded machine to finish a start step; a daemon that hangs never ends at all.
STOP_WAIT = 20


def without_listeners(inst):
    """One listener on a port the system picks, so many daemons can run side by side."""
    cfg = json.loads(inst.read("etc/network.json"))
    cfg["plain_proxy"]["port"] = "0"
    cfg["secure_proxy"]["enable"] = False
    inst.write("etc/network.json", json.dumps(cfg))
    return inst


def signals_blocked(pid):
    """True once the daemon's main thread blocks SIGTERM, its first act in main."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return (int(line.split()[1], 16) >> (signal.SIGTERM - 1)) & 1 == 1
    except FileNotFoundError:
        pass
    return False


def start_and_stop(inst, args, delay):
    proc = subprocess.Popen([harness.program("ostranyd"), *args], env=inst.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Before main runs nothing can take a signal; the moments that count start there.
    deadline = time.monotonic() + 5
    while not signals_blocked(proc.pid) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.0005)
    time.sleep(delay)
    proc.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    try:
        _, err = proc.communicate(timeout=STOP_WAIT * harness.TIME_SCALE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return "no end within %d s of SIGTERM sent %.1f ms after start" % (STOP_WAIT, delay * 1000)
    if proc.returncode != 0:
        return "exit code %s after SIGTERM at %.1f ms: %s" % (proc.returncode, delay * 1000, err.decode(errors="replace"))
    if time.monotonic() - sent > STOP_WAIT * harness.TIME_SCALE:
        return "ended late"
    return None


class EarlyStop(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.installs = [without_listeners(harness.make_installation()) for _ in range(SLOTS)]

    @classmethod
    def tearDownClass(cls):
        for inst in cls.installs:
            shutil.rmtree(inst.root, ignore_errors=True)

    def run_starts(self, args):
        rng = random.Random(20261216)
        delays = [rng.uniform(0, 0.05) for _ in range(STARTS)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=SLOTS) as pool:
            failures = list(pool.map(lambda i: start_and_stop(self.installs[i % SLOTS], args, delays[i]),
                                     range(STARTS)))
        failures = [f for f in failures if f]
        self.assertEqual(failures, [], "%d of %d starts failed" % (len(failures), STARTS))

    def test_service_mode_always_stops(self):
        self.run_starts([])

    def test_console_mode_always_stops(self):
        self.run_starts(["--console"])


class UnusedSignals(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        without_listeners(self.inst)

    def assert_still_serving(self, proc):
        for sig in (signal.SIGUSR2, signal.SIGUSR1):
            proc.send_signal(sig)
        # Nothing may follow: the daemon keeps running and still takes its own signals. What comes next
        # (a reload, the stop) is taken after these: a lower number goes first when both are pending.
        self.assertIsNone(proc.poll())

    def test_service_ignores_user_signals(self):
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            self.assert_still_serving(proc)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM, timeout=5)
        self.assertEqual(code, 0, err)

    def test_console_ignores_user_signals(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            self.assert_still_serving(proc)
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM, timeout=5)
        self.assertEqual(code, 0, err)


class Reloads(harness.InstallationTest):

    def test_reloads_requested_back_to_back_never_overlap(self):
        without_listeners(self.inst)
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            for _ in range(20):
                proc.send_signal(signal.SIGHUP)
                time.sleep(0.01)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM, timeout=10)
        self.assertEqual(code, 0, err)
        # Each reload ends before the next begins.
        marks = [m for line in self.inst.daemon_log().splitlines() for m in (RELOADING, RELOADED) if m in line]
        self.assertGreaterEqual(len(marks), 2)
        self.assertEqual(marks, [RELOADING, RELOADED] * (len(marks) // 2), marks)


if __name__ == "__main__":
    unittest.main()

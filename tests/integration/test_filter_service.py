"""Creation and reload of the filtering services: policies and engines from the configuration files."""
import errno
import json
import os
import signal
import time
import unittest

import harness

STARTED = "Ostrany is started"
CREATING = "need to create filtering services, creating..."
CREATED = "filtering services created successfully."
RELOADING = "need to reload filtering services, reloading..."
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")
NO_POLICIES = "br::cfg::policies_loader - no policies loaded"
ONE_DEFAULT = "br::cfg::policies_loader - one-and-only-one default policy must be present"


def feed_fifo(path, text, timeout=20.0):
    """Waits for the next reader of the FIFO at path and hands it text as the whole file."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


class FirstCreation(harness.InstallationTest):
    """The construction reads one policies.json and the first creation the next: a FIFO hands each its own."""

    def run_with_creation_failing(self, args):
        good = self.inst.read("etc/policies.json")
        path = self.inst.path("etc", "policies.json")
        os.remove(path)
        os.mkfifo(path)
        proc = harness.start_ostranyd(self.inst.env, args)
        try:
            feed_fifo(path, good)
            # The construction has read its policies once it reports the start; the creation reads next.
            self.assertTrue(self.inst.wait_for_log(STARTED), self.inst.daemon_log())
            feed_fifo(path, "[]")
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(err, "main - fatal exception, error: " + NO_POLICIES + "; application has stopped abnormally.")
        log = self.inst.daemon_log()
        self.assertNotIn(CREATED, log)
        self.assertLess(log.index(STARTED), log.index(CREATING))
        return log

    def test_console_mode_ends_on_the_fatal_path(self):
        log = self.run_with_creation_failing(["--console"])
        self.assertIn("[error] unexpected exception in daemon, error " + NO_POLICIES, log)

    def test_service_mode_stops_and_ends_with_code_one(self):
        log = self.run_with_creation_failing([])
        first = "[error] unexpected exception during reload, error " + NO_POLICIES
        second = "[info] first time reload failed, application was not fully initialize, stopping..."
        self.assertIn(first, log)
        self.assertIn(second, log)
        self.assertLess(log.index(first), log.index(second))
        self.assertLess(log.index(second), log.index("need to stop, stopping..."))


class Reload(harness.InstallationTest):

    def test_broken_policies_keep_the_previous_configuration_until_fixed(self):
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            good = self.inst.read("etc/policies.json")
            broken = json.loads(good)
            broken[0]["enabled"] = False
            broken.append(dict(broken[0], name="office", enabled=True, schedules=[],
                               members={"user_name": [], "user_ip": [], "user_subnet": [], "user_range": [],
                                        "user_group": [], "local_addrs": False}))
            self.inst.write("etc/policies.json", json.dumps(broken))
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(KEPT + ONE_DEFAULT), self.inst.daemon_log())
            self.assertIsNone(proc.poll())

            self.inst.write("etc/policies.json", good)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            self.assertIsNone(proc.poll())
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        log = self.inst.daemon_log()
        self.assertEqual(log.count(RELOADING), 2)
        self.assertEqual(log.count(KEPT), 1)
        self.assertLess(log.index(KEPT), log.index(RELOADED))


if __name__ == "__main__":
    unittest.main()

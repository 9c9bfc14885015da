"""ostranyd in service mode: reload on SIGHUP, stop on SIGTERM, status reports to the supervisor."""
import os
import shutil
import signal
import socket
import tempfile
import unittest

import harness

CREATED = "filtering services created successfully."
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")


class ServiceMode(harness.InstallationTest):

    def test_reload_failure_keeps_running_and_stop_is_orderly(self):
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            good = self.inst.read("etc/policies.json")

            self.inst.write("etc/policies.json", "[]")
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(KEPT + "br::cfg::policies_loader - no policies loaded"),
                            self.inst.daemon_log())
            self.assertIsNone(proc.poll())

            self.inst.write("etc/policies.json", good)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        log = self.inst.daemon_log()
        self.assertEqual(log.count("need to reload filtering services, reloading..."), 2)
        self.assertLess(log.index(RELOADED), log.index("need to stop, stopping..."))

    def test_sigint_stops_too(self):
        proc = harness.start_ostranyd(self.inst.env)
        self.assertTrue(self.inst.wait_for_log(CREATED))
        code, _, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual(code, 0, err)
        self.assertIn("need to stop, stopping...", self.inst.daemon_log())

    def test_status_goes_to_notify_socket(self):
        d = tempfile.mkdtemp(prefix="ostrany-notify-")
        path = os.path.join(d, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(harness.scaled(15))
        env = self.inst.env
        env["NOTIFY_SOCKET"] = path
        try:
            proc = harness.start_ostranyd(env)
            try:
                self.assertEqual(sock.recv(256), b"READY=1")
            finally:
                code, _, err = harness.stop(proc)
            self.assertEqual(code, 0, err)
            self.assertEqual(sock.recv(256), b"STOPPING=1")
        finally:
            sock.close()
            shutil.rmtree(d, ignore_errors=True)

    def test_debug_level_logs_status_reports(self):
        self.inst.write("etc/logging.json", '{"log_level": 0}\n')
        proc = harness.start_ostranyd(self.inst.env)
        self.assertTrue(self.inst.wait_for_log(CREATED))
        code, _, err = harness.stop(proc)
        self.assertEqual(code, 0, err)
        self.assertTrue(self.inst.wait_for_log("[debug] service status: state 4"), self.inst.daemon_log())


if __name__ == "__main__":
    unittest.main()

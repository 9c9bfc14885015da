"""ostranyd in console mode, and the fatal path at start."""
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[ostranyd\] \[(debug|info|warning|error)\] (.*)$")


def messages(log):
    out = []
    for line in log.splitlines():
        m = LINE.match(line)
        assert m, "line not in the daemon log layout: %r" % line
        out.append((m.group(1), m.group(2)))
    return out


HANGUP_IGNORED = "console mode ignores the hang-up signal (SIGHUP); restart the proxy to apply new settings"


class ConsoleMode(harness.InstallationTest):

    def test_starts_creates_once_and_stops_in_order(self):
        proc = harness.start_ostranyd(self.inst.env, ["first", "--CoNsOlE", "last"])
        try:
            self.assertTrue(self.inst.wait_for_log("filtering services created successfully."),
                            self.inst.daemon_log())
            # SIGHUP means nothing to a console: no reload follows, and the log says so.
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(HANGUP_IGNORED), self.inst.daemon_log())
            self.assertIsNone(proc.poll())
        finally:
            code, out, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        time.sleep(0.1)
        got = [m for _, m in messages(self.inst.daemon_log())]
        self.assertEqual(got, [
            "Ostrany 4.9 is starting...",
            "Ostrany is started",
            "need to create filtering services, creating...",
            "filtering services created successfully.",
            HANGUP_IGNORED,
            "need to stop, stopping...",
        ])

    def test_console_shows_the_listeners_and_the_daemon_log(self):
        # A configured port of 0 gets one from the system: the line shows the bound one.
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["secure_proxy"]["port"] = "0"
        self.inst.write("etc/network.json", json.dumps(cfg))
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        shown = b""
        try:
            deadline = time.monotonic() + 15 * harness.TIME_SCALE
            while shown.count(b"\n") < 3 and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.5)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    shown += chunk
            lines = shown.decode().splitlines()
            self.assertEqual(len(lines), 3, lines)
            self.assertEqual(lines[0], "Ostrany is listening on http://127.0.0.1:%d" % self.inst.plain_port)
            m = re.fullmatch(r"Ostrany is listening on https://127\.0\.0\.1:(\d+)", lines[1])
            self.assertTrue(m, lines[1])
            self.assertNotIn(int(m.group(1)), (0, self.inst.plain_port))
            # The port shown is the one that answers.
            with socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=5):
                pass
            self.assertEqual(lines[2], "Ostrany writes its daemon log to " +
                             os.path.normpath(self.inst.daemon_log_path()))
            self.assertTrue(self.inst.wait_for_log("filtering services created successfully."))
        finally:
            code, out, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(out, "")  # nothing more after start

    def test_sigterm_ends_with_code_zero(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        self.assertTrue(self.inst.wait_for_log("filtering services created successfully."))
        code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("need to stop, stopping...", self.inst.daemon_log())

    def test_policies_refused_while_building_are_fatal(self):
        # The application reads the policies while it is built, before any creation of the filters.
        self.inst.write("etc/policies.json", "[]")
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1)
        self.assertEqual(err, "main - fatal exception, error: br::cfg::policies_loader - no policies loaded; "
                              "application has stopped abnormally.")
        log = self.inst.daemon_log()
        self.assertIn("[error] unexpected exception in daemon, error br::cfg::policies_loader - no policies loaded",
                      log)
        self.assertNotIn("Ostrany is started", log)


class StartUpChecks(harness.InstallationTest):

    def prepare_temp(self):
        temp = os.path.join(self.inst.var, "temp")
        for d in ("ADBLOCK_1/deep", "cats_x", "custom_", "other"):
            os.makedirs(os.path.join(temp, d))
        open(os.path.join(temp, "adblock_list.txt"), "w").close()
        return temp

    def run_briefly(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        self.assertTrue(self.inst.wait_for_log("filtering services created successfully."), self.inst.daemon_log())
        return harness.stop(proc)

    def test_temp_is_cleared_unless_debugging(self):
        temp = self.prepare_temp()
        self.run_briefly()
        self.assertEqual(sorted(os.listdir(temp)), ["adblock_list.txt", "other"])

    def test_debug_level_keeps_temp(self):
        temp = self.prepare_temp()
        self.inst.write("etc/logging.json", '{\r\n  "log_level": 0\r\n}\r\n')
        self.run_briefly()
        self.assertEqual(sorted(os.listdir(temp)), ["ADBLOCK_1", "adblock_list.txt", "cats_x", "custom_", "other"])

    def test_level_on_a_second_line_is_not_debug(self):
        temp = self.prepare_temp()
        self.inst.write("etc/logging.json", '{"log_level":\n 0}')
        self.run_briefly()
        self.assertEqual(sorted(os.listdir(temp)), ["adblock_list.txt", "other"])

    def test_missing_client_limits_stop_construction(self):
        cfg = json.loads(self.inst.read("etc/network.json"))
        del cfg["client"]["single_bandwidth_cap_after"]
        self.inst.write("etc/network.json", json.dumps(cfg))
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("main - fatal exception, error: "), err)
        self.assertIn("single_bandwidth_cap_after", err)
        self.assertNotIn("Ostrany is started", self.inst.daemon_log())

    def test_unwritable_log_folder_is_fatal(self):
        logdir = os.path.join(self.inst.var, "log")
        shutil.rmtree(logdir)
        open(logdir, "w").close()  # a file where the folder should be
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("main - fatal exception, error: Failed opening file " + logdir), err)
        self.assertTrue(err.endswith("; application has stopped abnormally."), err)


class ConstructionOrder(harness.InstallationTest):
    """With two faults in files read at different steps, the earlier step's refusal is the one reported."""

    def edit(self, name, change):
        cfg = json.loads(self.inst.read("etc/" + name))
        change(cfg)
        self.inst.write("etc/" + name, json.dumps(cfg))

    def test_earlier_step_is_reported(self):
        faults = {
            "directory": (lambda: self.edit("auth.json", lambda c: c.pop("active_directory")), "active_directory"),
            "policies": (lambda: self.inst.write("etc/policies.json", "[]"), "no policies loaded"),
            "authentication": (lambda: self.edit("auth.json", lambda c: c.pop("local_users_list")),
                               "local_users_list"),
            "limits": (lambda: self.edit("network.json", lambda c: c["client"].pop("total_connections_max")),
                       "total_connections_max"),
            "network": (lambda: self.edit("network.json", lambda c: c.pop("threads")), "threads"),
        }
        order = ["directory", "policies", "authentication", "limits", "network"]
        pristine = {n: self.inst.read("etc/" + n) for n in ("auth.json", "policies.json", "network.json")}
        for earlier, later in zip(order, order[1:]):
            with self.subTest(earlier=earlier, later=later):
                for n, text in pristine.items():
                    self.inst.write("etc/" + n, text)
                faults[later][0]()
                faults[earlier][0]()
                code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
                self.assertEqual(code, 1)
                self.assertIn(faults[earlier][1], err)
                self.assertNotIn(faults[later][1], err)


def can_hide_source_tree():
    return harness.namespaces_available()


class FatalPath(unittest.TestCase):
    """Both candidates of a folder missing. The developer tree is hidden in a private mount namespace."""

    def setUp(self):
        if not can_hide_source_tree():
            self.skipTest("needs a private mount namespace (unshare) to hide the in-tree installation")
        self.inst = harness.make_installation()
        shutil.rmtree(self.inst.var)
        self.empty = tempfile.mkdtemp(prefix="ostrany-empty-")

    def tearDown(self):
        shutil.rmtree(self.inst.root, ignore_errors=True)
        shutil.rmtree(self.empty, ignore_errors=True)

    def test_message_on_stderr_and_in_syslog(self):
        # A datagram socket of the test's own stands in for the system log.
        sock_dir = tempfile.mkdtemp(prefix="ostrany-syslog-")
        sock_path = os.path.join(sock_dir, "log")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        sock.settimeout(5)
        env = self.inst.env
        env["OSTRANY_SYSLOG_SOCKET"] = sock_path
        try:
            script = "mount --bind %s %s && exec %s --console" % (self.empty, harness.IN_TREE,
                                                                  harness.program("ostranyd"))
            p = subprocess.run([*harness.unshare(), "sh", "-c", script], env=env, capture_output=True,
                               text=True, timeout=30)
            developer = os.path.join(harness.IN_TREE, "var")
            installed = self.inst.var
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertEqual(p.stderr,
                             "main - fatal exception, error: construct_var - cannot determine var path, both " +
                             developer + " and " + installed + " do not exist; application has stopped abnormally.")
            entries = []
            try:
                while True:
                    entries.append(sock.recv(65536).decode(errors="replace"))
                    sock.settimeout(0.5)
            except socket.timeout:
                pass
            self.assertEqual(len(entries), 1, entries)
            self.assertTrue(entries[0].startswith("<27>"), entries[0])  # facility daemon, severity error
            self.assertIn("ostranyd[", entries[0])
            self.assertIn("event 1", entries[0])
            self.assertIn(p.stderr, entries[0])
        finally:
            sock.close()
            shutil.rmtree(sock_dir, ignore_errors=True)

if __name__ == "__main__":
    unittest.main()

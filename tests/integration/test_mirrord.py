"""mirrord run for real in a temporary installation and driven by signals sent with kill.

A build with the developer tree takes its data folder from the source tree: there the program runs in
a private mount namespace whose src.res/opt/ostrany is the test's installation (root's own, or an ordinary user's inside a
user namespace; without either the tests skip)."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from test_kestreld import NotifySocket

MIRRORD = harness.program("mirrord")
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (trace|debug|info|warning|error|fatal) "
                  r"(?:\[(app|client|sync_server|sync_common)\] )?(.*)$")
STOP_LINES = ["Got signal to exit, exiting the application ...", "Ostrany Sync is stopped"]
RELOAD_LINES = ["Got signal to reload configuration, reloading the application...",
                "Configuration reload signal handled successfully."]


namespaces_available = harness.namespaces_available


def kill(pid, sig):
    subprocess.run(["kill", "-" + sig, str(pid)], check=True)


class Run:
    """One mirrord process; its standard error read line by line as it comes."""

    def __init__(self, test, args=(), nofile=None):
        """nofile: the program's descriptor limit, soft and hard (it raises the soft one to the hard)."""
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        cmd = [*harness.unshare(), "sh", "-c", script, "sh", test.data, harness.IN_TREE, *harness.nofile(nofile),
               MIRRORD, *args]
        self.proc = subprocess.Popen(cmd, env=test.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.raw = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.raw.append(line.rstrip("\n"))
                self.cond.notify_all()

    def parsed(self):
        """(level, module, message) of every log line; other lines (the usage) as (None, None, text)."""
        with self.cond:
            out = []
            for l in self.raw:
                m = LINE.match(l)
                out.append(m.groups() if m else (None, None, l))
            return out

    def messages(self):
        return [m for _, _, m in self.parsed()]

    def wait_for(self, text, count=1, timeout=15):
        deadline = time.monotonic() + harness.scaled(timeout)
        with self.cond:
            while sum(1 for l in self.raw if l.endswith(text)) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no %r in:\n%s" % (text, "\n".join(self.raw)))
                self.cond.wait(min(left, 0.1))

    def wait_for_message(self, test, timeout=15):
        """Waits for a log message that test accepts: a line is written before what it reports is seen
        to work, but it reaches the test through the reader thread, possibly after."""
        deadline = time.monotonic() + harness.scaled(timeout)
        while not any(test(m) for m in self.messages()):
            if time.monotonic() > deadline or (self.proc.poll() is not None and not self.reader.is_alive()):
                raise AssertionError("no such message in:\n%s" % "\n".join(self.messages()))
            with self.cond:
                self.cond.wait(0.1)

    def finish(self, timeout=20):
        code = self.proc.wait(timeout=harness.scaled(timeout))
        self.reader.join(timeout=5)
        return code


@unittest.skipUnless(namespaces_available(), "mirrord's installation needs a private mount namespace (unshare)")
class MirrordTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrany-mirrord-")
        root = self.tmp.name
        self.data = os.path.join(root, "pd", "Mervoss", "Ostrany", "4.9")
        for d in ("etc", "var/cluster/logs", "var/temp"):
            os.makedirs(os.path.join(self.data, d))
        os.makedirs(os.path.join(root, "pf", "Mervoss", "Ostrany"))
        self.env = dict(os.environ, ProgramData=os.path.join(root, "pd"), ProgramFiles=os.path.join(root, "pf"))
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
            r.proc.stderr.close()
        self.tmp.cleanup()

    def write_config(self, client=None, server=None, settings=None, text=None):
        if text is None:
            text = json.dumps({"Client": client or {"enabled": False}, "Server": server or {"enabled": False},
                               "Settings": settings or {"sync_mode": 0, "verbose_log": False}}, indent=4)
        with open(os.path.join(self.data, "etc", "cluster.json"), "w") as f:
            f.write(text)

    def start(self, *args):
        r = Run(self, args)
        self.runs.append(r)
        return r

    def run_to_end(self, *args):
        r = self.start(*args)
        return r.finish(), r

    def stop(self, r, sig="TERM"):
        kill(r.proc.pid, sig)
        return r.finish()

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    # -- start-up and command line

    def test_without_cluster_json_start_up_fails_whatever_the_command_line(self):
        # Help and a refused command line come first: they look at no file.
        self.assertEqual(self.run_to_end("-h")[0], 0)
        self.assertEqual(self.run_to_end("-bogus")[0], 2)
        for args in ((), ("-log", "trace")):
            code, r = self.run_to_end(*args)
            self.assertEqual(code, 1, args)
            lines = r.parsed()
            self.assertEqual(lines[0][0], "info")
            self.assertRegex(lines[0][2], r"^Ostrany Sync 4\.9\.\S+ \(\S+, \S+, \S+\) is starting\.\.\.$")
            self.assertEqual(lines[-1][:2], ("fatal", None))
            self.assertRegex(lines[-1][2], r"^Ostrany Sync cannot start, error: open \S+/etc/cluster\.json: "
                                           r"no such file or directory$")
            self.assertEqual(len(lines), 2, r.raw)

    def test_command_line_errors_exit_2_and_help_exits_0(self):
        self.write_config()
        for args in (("-bogus",), ("-log",)):
            code, r = self.run_to_end(*args)
            self.assertEqual(code, 2, args)
            self.assertIn("Usage of mirrord:", r.messages())
        self.assertIn("flag provided but not defined: -bogus", self.run_to_end("-bogus")[1].messages())
        code, r = self.run_to_end("-h")
        self.assertEqual(code, 0)
        self.assertIn("\n".join(r.messages()), ["Usage of mirrord:\n  -log string\n    \tlog level (info|warning|debug) "
                                                "(default \"info\")"])

    def test_a_malformed_file_fails_start_up(self):
        self.write_config(text='{"Client": {"enabled": "yes"}}')
        code, r = self.run_to_end()
        self.assertEqual(code, 1)
        self.assertRegex(r.messages()[-1], r"^Ostrany Sync cannot start, error: json: cannot unmarshal string "
                                           r"into field Client\.enabled")

    # -- roles

    def test_neither_role_waits_for_a_stop(self):
        self.write_config()
        for sig in ("TERM", "INT"):
            r = self.start()
            r.wait_for("Neither sync server nor sync client is enabled, doing nothing.")
            self.assertEqual(self.stop(r, sig), 0, sig)
            self.assertEqual(r.messages()[-2:], STOP_LINES)
            self.assertEqual([l for l in r.parsed() if l[0] not in ("info", "debug")], [])

    def test_both_roles_make_a_node_and_the_dump_shows_both_records(self):
        port = harness.free_port()
        self.write_config(client={"enabled": True, "sync_interval": 3, "sync_logs": True, "log_sync_interval": 4,
                                  "server_address": "127.0.0.1", "server_port": port, "Version": "7.1"},
                          server={"enabled": True, "listen_address": "127.0.0.1", "listen_port": port},
                          settings={"sync_mode": 2, "verbose_log": False})
        r = self.start()
        r.wait_for("Client wait-n-sync routine is running...")
        self.assertEqual(self.stop(r), 0)
        lines = r.parsed()
        # Intervals below 5 are raised to 5; the dump shows them as read.
        self.assertIn(("warning", "client", "Sync interval cannot be more frequent than once in 5 seconds, adjusting..."),
                      lines)
        self.assertIn(("warning", "client", "Log sync interval cannot be more frequent than once in 5 seconds, "
                                            "adjusting..."), lines)
        dump = lines[lines.index(("info", "app", ">Constructed configuration")):][:15]
        self.assertEqual(dump, [("info", "app", ">Constructed configuration"),
                                ("info", "sync_server", ">>Cluster server configuration"),
                                ("info", "sync_server", "Enabled = true"),
                                ("info", "sync_server", "ListenAddr = 127.0.0.1"),
                                ("info", "sync_server", "ListenPort = %d" % port),
                                ("info", "sync_server", "SyncMode = 2"),
                                ("info", "client", ">>Cluster client configuration"),
                                ("info", "client", "Enabled = true"),
                                ("info", "client", "SyncInterval = 3"),
                                ("info", "client", "SyncLogs = true"),
                                ("info", "client", "LogSyncInterval = 4"),
                                ("info", "client", "ServerAddress = 127.0.0.1"),
                                ("info", "client", "ServerPort = %d" % port),
                                ("info", "client", "Version = 7.1"),
                                ("info", "client", "SyncMode = 2")])
        messages = r.messages()
        self.assertFalse([m for m in messages if "sync server" in m], messages)
        self.assertEqual(messages[-6:], [STOP_LINES[0], "Stopping client...", "Exiting wait-n-sync routine...",
                                         "Successfully exited wait-n-sync routine.", "Client successfully stopped.",
                                         STOP_LINES[1]])

    def test_master_in_an_https_mode_needs_a_usable_authority(self):
        etc = os.path.join(self.data, "etc")
        key, cert, ec = (os.path.join(self.tmp.name, n) for n in ("ca.key", "ca.crt", "ec.key"))
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Cluster Root", "-days", "2",
                     "-keyout", key, "-out", cert)
        self.openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec)
        def read(path):
            with open(path) as f:
                return f.read()
        cases = [(1, read(key) + read(cert), None),
                 (3, read(key) + read(cert), None),
                 (2, read(cert) + read(key), "failed to parse private key"),
                 (1, read(ec) + read(cert), "the RootCA private key is not an RSA key"),
                 (2, None, "/etc/myca.pem: no such file or directory"),
                 (0, None, None)]
        for mode, myca, error in cases:
            path = os.path.join(etc, "myca.pem")
            if myca is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                with open(path, "w") as f:
                    f.write(myca)
            self.write_config(server={"enabled": True, "listen_address": "127.0.0.1", "listen_port": harness.free_port()},
                              settings={"sync_mode": mode, "verbose_log": True})
            r = self.start()
            if error is None:
                r.wait_for("New application object is constructed successfully.")
                self.assertEqual(self.stop(r), 0)
                self.assertIn("Stopping cluster sync server...", r.messages())
                continue
            self.assertEqual(r.finish(), 1, (mode, error))
            # The debug lines of the supervisor reports (no NOTIFY_SOCKET here) aside.
            self.assertIn("service status: state 1, controls accepted 0, exit code 1", r.messages())
            messages = [m for m in r.messages() if not m.startswith("service status: ")]
            self.assertTrue(messages[-1].startswith("Ostrany Sync cannot start, error: "), messages[-1])
            self.assertTrue(messages[-1].endswith(error), (messages[-1], error))
            self.assertIn("Sync server construction failed, error " + messages[-1].split("error: ", 1)[1], messages)

    # -- log level

    def test_log_level_choice(self):
        verbose_false_other_true = '{"Settings": {"verbose_log": false, "strict": true}, "Client": {}, "Server": {}}'
        verbose = '{"Settings": {"verbose_log": true}}'
        quiet = '{"Settings": {"verbose_log": false}}'
        cases = [(verbose_false_other_true, (), "debug"),
                 (quiet, (), "info"),
                 (quiet, ("-log", "trace"), "debug"),
                 (verbose, ("-log", "error"), "info"),
                 (verbose, ("-log", "warning"), "warning"),
                 (verbose, (), "debug")]
        for text, args, seen in cases:
            self.write_config(text=text)
            r = self.start(*args)
            if seen == "warning":
                # Nothing is logged at that level: the stop comes once the program would have handled it.
                self.assertTrue(harness.wait_until(lambda: harness.takes_signal(r.proc.pid, signal.SIGTERM, MIRRORD), 15))
            else:
                r.wait_for("Neither sync server nor sync client is enabled, doing nothing.")
            self.assertEqual(self.stop(r), 0, (text, args, r.raw))
            levels = {l for l, _, _ in r.parsed()}
            want = {"debug": {"debug", "info"}, "info": {"info"}, "warning": set()}[seen]
            self.assertEqual(levels, want, (text, args, r.raw))

    # -- signals

    def test_each_hang_up_reloads_readiness_is_reported_and_signals_after_the_stop_have_no_effect(self):
        notify = NotifySocket()
        self.addCleanup(notify.close)
        self.env["NOTIFY_SOCKET"] = notify.path
        self.write_config(settings={"verbose_log": True})
        r = self.start()
        self.assertEqual(notify.until("READY=1"), ["READY=1"])
        r.wait_for("Neither sync server nor sync client is enabled, doing nothing.")
        for n in (1, 2):
            kill(r.proc.pid, "HUP")
            r.wait_for(RELOAD_LINES[1], count=n)
        # Running and reloading say nothing to the supervisor; only the stop does.
        self.assertEqual(notify.pending(), [])
        messages = r.messages()
        self.assertEqual(messages.count(RELOAD_LINES[0]), 2)
        i = messages.index(RELOAD_LINES[0])
        self.assertEqual(messages[i:i + 4], [RELOAD_LINES[0], "Reloading application object configuration...",
                                             "Application object successfully reloaded configuration.",
                                             RELOAD_LINES[1]])
        # A second interrupt and a hang-up while the program stops: the stop runs to its end.
        kill(r.proc.pid, "TERM")
        kill(r.proc.pid, "INT")
        kill(r.proc.pid, "HUP")
        self.assertEqual(r.finish(), 0)
        self.assertEqual(notify.until("STOPPING=1"), ["STOPPING=1"])
        self.assertEqual(notify.pending(), [])
        messages = r.messages()
        self.assertEqual(messages.count(RELOAD_LINES[0]), 2)
        self.assertEqual(messages[-4:], [STOP_LINES[0], "Stopping the application object...",
                                         "Application object was successfully stopped.", STOP_LINES[1]])

if __name__ == "__main__":
    unittest.main()

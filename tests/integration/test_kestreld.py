"""kestreld, the antivirus service host, in console and service mode against a data root of its own."""
import datetime
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

TESTDATA = os.path.join(os.environ.get("OSTRANY_TESTDATA_DIR", os.path.join(harness.SOURCE_DIR, "..", "shared",
                                                                            "testdata")), "clamav")
FATAL = "main - fatal exception, error: %s; application is stopped abnormally."
STOPPED = [">> kestreld.exe is stopped", "app instance is destroyed"]
KEPT_OLD = "will now continue running with *old* configuration"


def clamav_testdata(name):
    """A test signature file of the shared peer data; the test skips without that folder."""
    path = os.path.join(TESTDATA, "db", name)
    if not os.path.isdir(TESTDATA):
        raise unittest.SkipTest("the ClamAV test signatures are missing: %s" % TESTDATA)
    return path


class DataRoot:
    """<root>/pd/Mervoss/Ostrany/4.9 with var/temp, var/log and var/spool/clamav; the root's name holds
    "clamav-", so official-only loading accepts the unsigned test databases."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="clamav-kestreld-")
        self.data = os.path.join(self.root, "pd", "Mervoss", "Ostrany", "4.9")
        self.dbdir = os.path.join(self.data, "var", "spool", "clamav")
        self.logdir = os.path.join(self.data, "var", "log")
        for d in (self.dbdir, self.logdir, os.path.join(self.data, "var", "temp")):
            os.makedirs(d)

    @property
    def env(self):
        env = dict(os.environ)
        env["ProgramFiles"] = os.path.join(self.root, "pf")
        env["ProgramData"] = os.path.join(self.root, "pd")
        env.pop("NOTIFY_SOCKET", None)
        # Fatal errors also go to the system log: to a socket of the test's, or nowhere.
        env["OSTRANY_SYSLOG_SOCKET"] = os.path.join(self.root, "syslog")
        return env

    def add_database(self, name):
        shutil.copy(clamav_testdata(name), os.path.join(self.dbdir, name))

    def replace_databases(self, files):
        """Empties the database folder and writes {name: text} into it."""
        for name in os.listdir(self.dbdir):
            os.unlink(os.path.join(self.dbdir, name))
        for name, text in files.items():
            with open(os.path.join(self.dbdir, name), "w") as f:
                f.write(text)

    def log_path(self):
        return os.path.join(self.logdir, "kestreld_" + datetime.date.today().strftime("%Y-%m-%d") + ".log")

    def log(self):
        try:
            with open(self.log_path(), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, count=1, timeout=15.0):
        """The log is flushed every 3 seconds."""
        deadline = time.monotonic() + harness.scaled(timeout)
        while time.monotonic() < deadline:
            if self.log().count(text) >= count:
                return True
            time.sleep(0.2)
        return False

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start(env, *args, nofile=None):
    """nofile: the program's descriptor limit, soft and hard."""
    return subprocess.Popen([*harness.nofile(nofile), harness.program("kestreld"), *args], env=env,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run(env, *args, timeout=30):
    p = subprocess.run([harness.program("kestreld"), *args], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=harness.scaled(timeout))
    return p.returncode, p.stdout, p.stderr


def large_database(path, count=1000000):
    """count MD5 signatures of made-up files: loading them takes seconds."""
    with open(path, "w") as f:
        f.writelines("%s:%d:Generated.%d\n" % (hashlib.md5(b"%d" % i).hexdigest(), 1000 + i % 4096, i)
                     for i in range(count))


class NotifySocket:
    """A datagram socket standing in for systemd's NOTIFY_SOCKET."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ostrany-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def until(self, wanted, timeout=120):
        """The messages received up to and including `wanted`; AssertionError when it does not come. The
        deadline is long: a loaded machine takes a minute to load the large database; it ends at once."""
        got = []
        deadline = time.monotonic() + harness.scaled(timeout)
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                m = self.sock.recv(512).decode()
            except socket.timeout:
                break
            got.append(m)
            if m == wanted:
                return got
        raise AssertionError("no %r among %r" % (wanted, got))

    def pending(self):
        """The messages that have arrived and are not read yet (nothing is waited for)."""
        got = []
        self.sock.setblocking(False)
        try:
            while True:
                got.append(self.sock.recv(512).decode())
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
        return got

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Kestreld(unittest.TestCase):

    def setUp(self):
        self.root = DataRoot()
        self.addCleanup(self.root.remove)


class ConsoleMode(Kestreld):

    def test_missing_folders_stop_the_start_before_any_log(self):
        syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(syslog.close)
        syslog.bind(os.path.join(self.root.root, "syslog"))
        syslog.settimeout(5)
        for folder, name in ((self.root.dbdir, "dbdir"), (self.root.logdir, "logdir")):
            shutil.rmtree(folder)
            code, out, err = run(self.root.env, "--console")
            self.assertEqual(code, 1)
            self.assertEqual(err, FATAL % ("config - unable to detect the path to " + name))
            self.assertEqual(out, "")
            if os.path.isdir(self.root.logdir):
                self.assertEqual(os.listdir(self.root.logdir), [])
            entry = syslog.recv(65536).decode(errors="replace")
            self.assertTrue(entry.startswith("<27>"), entry)  # facility daemon, severity error
            self.assertIn("kestreld[", entry)
            self.assertIn(err, entry)
            os.makedirs(folder)

    def test_runs_with_the_databases_and_stops_in_order(self):
        self.root.add_database("eicar-test.hdb")
        self.root.add_database("eicar-test.ndb")
        proc = start(self.root.env, "--console")
        try:
            self.assertTrue(self.root.wait_for_log("app instance has been reloaded"), self.root.log())
            # SIGHUP is no reload in console mode, and does not end it either; the stop that follows is
            # taken after it.
            proc.send_signal(signal.SIGHUP)
        finally:
            code, out, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual((code, err), (0, ""))
        log = self.root.log()
        for line in (">> kestreld.exe is running as console...", "configuration",
                     "   db dir   : " + self.root.dbdir, "   log dir  : " + self.root.logdir):
            self.assertIn(line, log)
        self.assertRegex(log, r"scanner construction completed in \d+ ms, loaded 2 signatures")
        self.assertNotIn("reloading", log)
        for line in STOPPED:
            self.assertIn(line, log)

    def test_a_log_that_cannot_be_written_is_reported_to_the_system_log_once(self):
        if not harness.namespaces_available():
            self.skipTest("needs a private mount namespace (unshare) for a full disk")
        self.root.add_database("eicar-test.hdb")
        syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(syslog.close)
        syslog.bind(os.path.join(self.root.root, "syslog"))
        # The log folder is a full disk of its own for as long as the service runs.
        script = ('mount -t tmpfs -o size=256k tmpfs "$0" && dd if=/dev/zero of="$0/filler" bs=4096 2>/dev/null; '
                  'exec "$1" --console')
        proc = subprocess.Popen([*harness.unshare(), "sh", "-c", script, self.root.logdir, harness.program("kestreld")],
                                env=self.root.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            syslog.settimeout(harness.scaled(15))
            entry = syslog.recv(65536).decode(errors="replace")
            self.assertTrue(entry.startswith("<27>"), entry)
            self.assertRegex(entry, r" kestreld\[\d+\]: event 1 \(category 0\): cannot write the log file %s/"
                                    r"kestreld_\d{4}-\d\d-\d\d\.log: " % re.escape(self.root.logdir))
            # The log is flushed every 3 seconds: the flushes that fail after the first are not reported.
            syslog.settimeout(harness.scaled(7))
            with self.assertRaises(socket.timeout):
                syslog.recv(65536)
        finally:
            code, _, _ = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0)

    def test_sigint_stops_too_and_a_broken_database_fails_the_start(self):
        self.root.add_database("eicar-test.hdb")
        proc = start(self.root.env, "--console")
        self.assertTrue(self.root.wait_for_log("app instance has been reloaded"), self.root.log())
        code, _, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual((code, err), (0, ""))

        self.root.replace_databases({"broken.ndb": "Broken:0:0:zz\n"})
        code, _, err = run(self.root.env, "--console")
        load_error = ("av::scanner - cannot load definition database from %s, error: 4, msg: Malformed database"
                      % self.root.dbdir)
        self.assertEqual(code, 1)
        self.assertEqual(err, FATAL % load_error)
        self.assertIn("cannot create the application, error " + load_error, self.root.log())


class ServiceMode(Kestreld):

    def setUp(self):
        super().setUp()
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)
        self.env = self.root.env
        self.env["NOTIFY_SOCKET"] = self.notify.path

    def test_status_reports_reloads_and_stop(self):
        large_database(os.path.join(self.root.dbdir, "generated.hdb"))
        self.root.add_database("eicar-test.hdb")
        proc = start(self.env)
        try:
            got = self.notify.until("READY=1")
            # The supervisor is told every second that the start goes on, with time to spare.
            pending = [m for m in got if m.startswith("STATUS=")]
            self.assertTrue(pending, got)
            self.assertEqual(pending[0], "STATUS=starting, checkpoint 1\nEXTEND_TIMEOUT_USEC=3000000")
            self.assertEqual(got[-1], "READY=1")
            self.assertTrue(self.root.wait_for_log("service is running normally"), self.root.log())
            self.assertRegex(self.root.log(), r"loaded 1000001 signatures")

            self.root.replace_databases({"broken.ndb": "Broken:0:0:zz\n"})
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.root.wait_for_log(KEPT_OLD), self.root.log())
            self.assertIn("cannot reload the application, error av::scanner - cannot load definition database "
                          "from %s, error: 4, msg: Malformed database, %s" % (self.root.dbdir, KEPT_OLD),
                          self.root.log())
            self.assertIsNone(proc.poll())

            with open(clamav_testdata("eicar-test.hdb")) as f:
                self.root.replace_databases({"eicar-test.hdb": f.read()})
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.root.wait_for_log("app is reloaded successfully"), self.root.log())
        finally:
            code, out, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.notify.until("STOPPING=1", timeout=5)[-1], "STOPPING=1")
        log = self.root.log()
        self.assertIn(">> kestreld.exe is running as service...", log)
        self.assertEqual(log.count("got signal to reload the app, reloading..."), 2)
        self.assertLess(log.index("app is reloaded successfully"), log.index(STOPPED[1]))
        self.assertLess(log.index(STOPPED[1]), log.index(STOPPED[0]))

    def test_a_first_load_that_fails_reports_stopping_and_exits_1(self):
        self.root.replace_databases({"broken.ndb": "Broken:0:0:zz\n"})
        proc = start(self.env)
        _, err = proc.communicate(timeout=harness.scaled(30))
        code = proc.returncode
        load_error = ("av::scanner - cannot load definition database from %s, error: 4, msg: Malformed database"
                      % self.root.dbdir)
        self.assertEqual(code, 1)
        self.assertEqual(err, FATAL % load_error)
        got = self.notify.until("STOPPING=1", timeout=5)
        self.assertNotIn("READY=1", got)
        self.assertIn("cannot create the application, error " + load_error, self.root.log())

    def test_arguments_other_than_the_exact_console_flag_run_the_service(self):
        self.root.add_database("eicar-test.hdb")
        proc = start(self.env, "--CONSOLE", "-console")
        try:
            self.notify.until("READY=1")
        finally:
            code, _, err = harness.stop(proc)
        self.assertEqual((code, err), (0, ""))
        self.assertIn(">> kestreld.exe is running as service...", self.root.log())

    def test_debug_lines_only_with_the_debug_flag(self):
        self.root.add_database("eicar-test.hdb")
        env = self.root.env  # without NOTIFY_SOCKET the status reports are debug lines
        for args, shown in (((), False), (("--debug",), True)):
            for name in os.listdir(self.root.logdir):
                os.unlink(os.path.join(self.root.logdir, name))
            proc = start(env, *args)
            try:
                self.assertTrue(self.root.wait_for_log("service is running normally"), self.root.log())
            finally:
                code, _, err = harness.stop(proc)
            self.assertEqual((code, err), (0, ""))
            log = self.root.log()
            self.assertEqual("[debug] service status: state 4" in log, shown, log)
            self.assertEqual("[debug]" in log, shown, log)


if __name__ == "__main__":
    unittest.main()

"""The listeners of ostranyd on loopback: plain and TLS proxy ports, client certificates, stop and restart,
accept errors, and the access log of the transactions they served."""
import datetime
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
import idle_flood  # noqa: E402

REQUEST = b"GET http://example.invalid/path?q=1 HTTP/1.1\r\nHost: example.invalid\r\n\r\n"
# example.invalid never resolves: the proxy answers with its DNS error page.
REPLY_STATUS = b"HTTP/1.1 502 Bad Gateway"


def wait_listening(port, timeout=15.0):
    deadline = time.monotonic() + timeout * harness.TIME_SCALE
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def exchange(port, data=REQUEST):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        return harness.read_to_close(s)


def serves(port):
    """Whether the listener on `port` takes a caller and answers it."""
    try:
        return exchange(port).startswith(REPLY_STATUS)
    except OSError:
        return False


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], capture_output=True, check=True, **kw)


class ServerTest(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed (scripts/install-deps)")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            harness.stop(self.proc)
        super().tearDown()

    def start(self, preexec_fn=None):
        if preexec_fn:
            self.proc = subprocess.Popen([harness.program("ostranyd"), "--console"], env=self.inst.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, preexec_fn=preexec_fn)
        else:
            self.proc = harness.start_ostranyd(self.inst.env, ["--console"])
        self.assertTrue(wait_listening(self.inst.plain_port), self.inst.daemon_log())
        self.assertTrue(wait_listening(self.inst.secure_port), self.inst.daemon_log())

    def stop_daemon(self):
        code, _, err = harness.stop(self.proc)
        self.assertEqual(code, 0, err)

    def s_client(self, *args, request=REQUEST):
        """Exit code, received bytes and messages of openssl s_client on the TLS port; it reads until the proxy
        closes."""
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.inst.secure_port,
                            "-quiet", "-CAfile", os.path.join(self.inst.etc, "myca.pem"), *args],
                           input=request, capture_output=True, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def access_log(self):
        name = datetime.date.today().strftime("%Y-%m-%d") + ".access.log"
        with open(os.path.join(self.inst.var, "log", name), "rb") as f:
            return f.read()


class Listeners(ServerTest):

    def test_plain_port_answers_and_every_transaction_is_one_line(self):
        self.start()
        for _ in range(3):
            self.assertTrue(exchange(self.inst.plain_port).startswith(REPLY_STATUS))
        if shutil.which("curl"):
            p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                "-x", "http://127.0.0.1:%d" % self.inst.plain_port, "http://example.invalid/by-curl"],
                               capture_output=True, text=True)
            self.assertEqual(p.stdout, "502", p.stderr)
        self.stop_daemon()
        text = self.access_log()
        self.assertTrue(text.endswith(b"\r\n"))
        lines = text.split(b"\r\n")[:-1]
        self.assertEqual(len(lines), 4 if shutil.which("curl") else 3)
        records = [json.loads(line) for line in lines]
        first = records[0]
        self.assertEqual(list(first), ["timestamp", "thread", "hostname", "session", "flow"])
        self.assertEqual(first["hostname"], socket.gethostname())
        self.assertIsInstance(first["thread"], int)
        self.assertEqual(first["flow"]["request"]["url"], "http://example.invalid/path?q=1")
        self.assertEqual(first["flow"]["meta"]["user_ip"], "127.0.0.1")
        self.assertEqual(first["flow"]["meta"]["cread"], str(len(REQUEST)))
        self.assertEqual(first["flow"]["response"]["code"], 502)
        self.assertEqual(len({r["session"] for r in records}), len(records))
        if len(records) == 4:
            self.assertEqual(records[3]["flow"]["request"]["url"], "http://example.invalid/by-curl")

    def test_tls_port_accepts_tls_1_2_and_1_3_only(self):
        self.start()
        for version in ("-tls1_2", "-tls1_3"):
            code, out, err = self.s_client(version, "-verify_return_error")
            self.assertTrue(out.startswith(REPLY_STATUS), (version, out, err))
        for version in ("-tls1_1", "-tls1"):
            # The client is allowed the old protocol; the proxy refuses it.
            code, out, err = self.s_client(version, "-cipher", "DEFAULT@SECLEVEL=0")
            self.assertNotEqual(code, 0, version)
            self.assertNotIn(REPLY_STATUS, out, version)
        self.stop_daemon()

    def test_stop_with_an_open_connection_releases_the_ports_for_a_restart(self):
        self.start()
        idle = socket.create_connection(("127.0.0.1", self.inst.plain_port))
        try:
            self.assertTrue(harness.wait_until_accepted(idle))
            self.stop_daemon()  # within the harness's time limit, although a browser stays connected
            self.start()
            self.assertTrue(exchange(self.inst.plain_port).startswith(REPLY_STATUS))
            code, out, err = self.s_client("-tls1_3")
            self.assertTrue(out.startswith(REPLY_STATUS), err)
            self.stop_daemon()
        finally:
            idle.close()

    @unittest.skipIf(harness.SANITIZED, harness.NO_VPTR_CHECK_WITHOUT_DESCRIPTORS)
    def test_accept_errors_are_logged_and_the_listener_keeps_accepting(self):
        limit = 48
        self.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        # The first creation opens configuration and data files beside the listeners; it must be done
        # before the descriptors run out, or it fails and the daemon ends.
        self.assertTrue(self.inst.wait_for_log("filtering services created successfully."), self.inst.daemon_log())
        held = []
        try:
            # More connections than the daemon has descriptors: its accepts fail with EMFILE.
            for _ in range(limit + 8):
                held.append(socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=5))
            self.assertTrue(self.inst.wait_for_log(
                "plain_listener::handle_accept - failed to accept a new connection, error 24, info "),
                self.inst.daemon_log())
        finally:
            for s in held:
                s.close()
        # Descriptors come back as the sessions end; the listener serves again.
        self.assertTrue(harness.wait_until(lambda: serves(self.inst.plain_port), 15, step=0.2), self.inst.daemon_log())
        self.assertIsNone(self.proc.poll())
        self.stop_daemon()

    @unittest.skipIf(harness.SANITIZED, harness.NO_VPTR_CHECK_WITHOUT_DESCRIPTORS)
    def test_out_of_descriptors_callers_are_refused_at_once_and_it_is_logged_once(self):
        limit = 64
        self.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        self.assertTrue(self.inst.wait_for_log("filtering services created successfully."), self.inst.daemon_log())
        address = ("127.0.0.1", self.inst.plain_port)
        held = idle_flood.exhaust(address, limit)
        try:
            # Refused callers over more than a second: the log says so once.
            for _ in range(5):
                self.assertTrue(idle_flood.refused_at_once(address, REQUEST), self.inst.daemon_log())
                time.sleep(0.3)
        finally:
            for s in held:
                s.close()
        self.assertTrue(harness.wait_until(lambda: serves(self.inst.plain_port), 15, step=0.2), self.inst.daemon_log())
        self.assertTrue(self.inst.wait_for_log("plain_listener::handle_accept - accepting new connections again, "),
                        self.inst.daemon_log())
        self.assertEqual(self.inst.daemon_log().count(
            "plain_listener::handle_accept - failed to accept a new connection, error 24, info "), 1,
            self.inst.daemon_log())
        self.stop_daemon()


class ClientCertificates(ServerTest):

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="ostrany-certs-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.alice = self.issue("clients", "alice")
        self.mallory = self.issue("strangers", "mallory")
        shutil.copy(os.path.join(self.work, "clients.crt"), os.path.join(self.inst.etc, "client_auth_ca.pem"))
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = 4
        self.inst.write("etc/auth.json", json.dumps(auth))

    def issue(self, authority, user):
        """A client certificate for user from a new authority; returns (certificate, key) paths."""
        w = lambda name: os.path.join(self.work, name)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=%s" % authority, "-keyout", w(authority + ".key"), "-out", w(authority + ".crt"))
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=%s" % user, "-keyout", w(user + ".key"), "-out", w(user + ".csr"))
        with open(w(user + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
        openssl("x509", "-req", "-in", w(user + ".csr"), "-CA", w(authority + ".crt"), "-CAkey", w(authority + ".key"),
                "-CAcreateserial", "-days", "2", "-extfile", w(user + ".ext"), "-out", w(user + ".crt"))
        return w(user + ".crt"), w(user + ".key")

    def test_tls_port_requires_a_certificate_of_the_client_authorities(self):
        self.start()
        for version in ("-tls1_2", "-tls1_3"):
            code, out, err = self.s_client(version, "-cert", self.alice[0], "-key", self.alice[1])
            self.assertTrue(out.startswith(REPLY_STATUS), (version, out, err))
            code, out, err = self.s_client(version)
            self.assertNotIn(REPLY_STATUS, out, version)
            code, out, err = self.s_client(version, "-cert", self.mallory[0], "-key", self.mallory[1])
            self.assertNotIn(REPLY_STATUS, out, version)
        # The certificate request names the accepted authority.
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.inst.secure_port, "-tls1_2",
                            "-cert", self.alice[0], "-key", self.alice[1]],
                           input=b"", capture_output=True, timeout=30)
        self.assertIn(b"Acceptable client certificate CA names", p.stdout)
        self.assertIn(b"CN = clients", p.stdout)
        # The plain port has no certificates to ask for; it still serves.
        self.assertTrue(exchange(self.inst.plain_port).startswith(REPLY_STATUS))
        self.stop_daemon()

    def test_a_missing_authorities_file_stops_the_start(self):
        os.remove(os.path.join(self.inst.etc, "client_auth_ca.pem"))
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1)
        self.assertIn("client tls authentication authorities file is empty or does not exist although the client "
                      "TLS certificate authentication is enabled", err)


if __name__ == "__main__":
    unittest.main()

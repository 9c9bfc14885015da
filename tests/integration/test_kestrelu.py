"""kestrelu, the signature updater, against a mirror on loopback that has no databases."""
import hashlib
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness

FATAL = "main - fatal exception, error: %s; application is stopped abnormally."


class NotFound(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append(self.path)
        self.send_error(404)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


class EndlessDaily(http.server.BaseHTTPRequestHandler):
    """A mirror with databases newer than any, whose bodies never end: each sends `server.body_bytes` of
    zeros and then waits for the client to give up by itself (recorded in `server.gave_up`)."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.requests.append(self.path)
        if self.headers.get("Range"):
            head = ("ClamAV-VDB:18 Dec 2026 06-00 +0000:99999:100:90:%s:x:tester:%d"
                    % ("0" * 32, int(time.time()))).encode().ljust(512, b" ")
            self.send_response(206)
            self.send_header("Content-Length", str(len(head)))
            self.send_header("Content-Range", "bytes 0-511/%d" % (1 << 30))
            self.end_headers()
            self.wfile.write(head)
            return
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"\0" * (1 << 16)
        sent = 0
        try:
            while sent < self.server.body_bytes:
                self.wfile.write(chunk[:self.server.body_bytes - sent])
                sent += min(len(chunk), self.server.body_bytes - sent)
            self.wfile.flush()
            self.connection.settimeout(harness.scaled(20))
            gone = self.connection.recv(1) == b""
        except TimeoutError:
            gone = False
        except OSError:
            gone = True
        self.server.gave_up.append(gone)
        self.close_connection = True

    def log_message(self, *args):
        pass


def tree(folder):
    """{relative path: sha256 of the bytes} of every file below folder."""
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


class Kestrelu(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="clamav-kestrelu-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.data = os.path.join(self.root, "pd", "Mervoss", "Ostrany", "4.9")
        self.dbdir = os.path.join(self.data, "var", "spool", "clamav")
        self.temp = os.path.join(self.data, "var", "temp")
        self.logdir = os.path.join(self.data, "var", "log")
        for d in (self.dbdir, self.temp, self.logdir):
            os.makedirs(d)
        with open(os.path.join(self.dbdir, "daily.hdb"), "w") as f:
            f.write("44d88612fea8a8f36de82e1278abb02f:68:Test.Daily\n")
        with open(os.path.join(self.dbdir, "local.ign2"), "w") as f:
            f.write("Some.Signature\n")
        self.mirror = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        self.mirror.requests = []
        threading.Thread(target=self.mirror.serve_forever, daemon=True).start()
        self.addCleanup(self.mirror.server_close)
        self.addCleanup(self.mirror.shutdown)

    def env(self):
        env = dict(os.environ)
        env["ProgramFiles"] = os.path.join(self.root, "pf")
        env["ProgramData"] = os.path.join(self.root, "pd")
        env["MERVOSS_TESMARQ_KESTRELU_MIRROR"] = "http://127.0.0.1:%d" % self.mirror.server_address[1]
        env["MERVOSS_TESMARQ_KESTRELU_DNSNAME"] = ""
        return env

    def start(self, *args):
        return subprocess.Popen([harness.program("kestrelu"), *args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_a_mirror_without_databases_fails_and_leaves_the_folder_alone(self):
        before = tree(self.dbdir)
        # Leftovers of an earlier run that was cut short.
        out = os.path.join(self.temp, "kestrelu_output")
        tmp = os.path.join(self.temp, "kestrelu_temp")
        os.makedirs(os.path.join(out, "half"))
        for path in (os.path.join(out, "daily.hdb"), os.path.join(out, "half", "x"), os.path.join(tmp, "junk")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("partial")

        first = self.start("--ignored", "arguments")
        deadline = time.monotonic() + harness.scaled(10)
        while not self.mirror.requests:
            self.assertLess(time.monotonic(), deadline, "no request reached the mirror")
            time.sleep(0.05)
        # A second run while the first one works is refused at once.
        second = subprocess.run([harness.program("kestrelu")], env=self.env(), capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=harness.scaled(10))
        lock = os.path.join(self.temp, "kestrelu.lock")
        self.assertEqual((second.returncode, second.stderr),
                         (1, FATAL % ("kestrelu is already running: %s is held by another run" % lock)))

        stdout, stderr = first.communicate(timeout=harness.scaled(60))
        self.assertEqual(first.returncode, 1, stdout)
        self.assertEqual(stderr, FATAL % "database update process failed, error: 11, msg: HTTP GET failed")
        self.assertIn("using intermediate database folder at " + out, stdout)
        self.assertIn("fc_initialize completed successfully", stdout)
        self.assertGreaterEqual(len(self.mirror.requests), 3)  # the library's three tries
        self.assertEqual(tree(self.dbdir), before)
        self.assertFalse(os.path.exists(self.dbdir + ".new"))
        # The work folders were made anew: a copy of the databases, and the library's own state file.
        got = tree(out)
        got.pop("freshclam.dat", None)
        self.assertEqual(got, before)
        self.assertEqual(os.listdir(tmp), [])

    def test_an_endless_database_stops_with_the_disks_reserve_free(self):
        if not harness.namespaces_available():
            self.skipTest("needs a private mount namespace (unshare) for a small disk")
        mirror = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EndlessDaily)
        mirror.requests, mirror.gave_up = [], []
        threading.Thread(target=mirror.serve_forever, daemon=True).start()
        self.addCleanup(mirror.server_close)
        self.addCleanup(mirror.shutdown)
        before = tree(self.dbdir)
        # The work folders lie on a disk of 16 MiB, of which 5 % stay free; each body is more than the
        # room above that reserve and less than the disk: a download that respects the reserve stops
        # by itself, one that does not waits for more.
        size = 16 << 20
        mirror.body_bytes = size - size // 20 // 2
        env = dict(self.env(), MERVOSS_TESMARQ_KESTRELU_MIRROR="http://127.0.0.1:%d" % mirror.server_address[1])
        script = 'mount -t tmpfs -o size=%d tmpfs "$0" && "$1"; code=$?; echo "==left=="; find "$0" -type f -printf "%%P\\n"; exit $code'
        p = subprocess.run([*harness.unshare(), "sh", "-c", script % size, self.temp, harness.program("kestrelu")],
                           env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           timeout=harness.scaled(120))
        self.assertEqual(p.returncode, 1, p.stdout[-3000:])
        self.assertTrue(mirror.gave_up, mirror.requests)
        self.assertEqual(set(mirror.gave_up), {True}, p.stdout[-3000:])
        self.assertEqual(tree(self.dbdir), before)
        # Nothing of the downloads is left on the small disk.
        left = p.stdout.split("==left==\n")[-1].splitlines()
        self.assertFalse([n for n in left if n.startswith("kestrelu_temp/")], left)

    def test_missing_folders(self):
        for folder, name in ((self.logdir, "logdir"), (self.dbdir, "dbdir"), (self.temp, "temp_dir")):
            shutil.rmtree(folder)
            p = subprocess.run([harness.program("kestrelu")], env=self.env(), capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=harness.scaled(10))
            self.assertEqual((p.returncode, p.stderr), (1, FATAL % ("config - unable to detect the path to " + name)))
            self.assertEqual(self.mirror.requests, [])
            os.makedirs(folder)


if __name__ == "__main__":
    unittest.main()

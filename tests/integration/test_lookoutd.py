"""lookoutd run for real in a temporary installation, talked to with curl and driven by signals, against
the stand-in of the Safe Browsing v4 service on loopback.

A build with the developer tree takes its data folder from the source tree: there the program runs in a
private mount namespace whose src.res/opt/ostrany is the test's installation (root's own, or an ordinary user's inside a
user namespace; without either the tests skip)."""
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import harness
import test_mirrord
from test_mirrord import namespaces_available
from test_kestreld import NotifySocket

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
from sbv4_fake import Sbv4Fake  # noqa: E402
import idle_flood  # noqa: E402

LOOKOUTD = harness.program("lookoutd")
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
KEY = "k3y-SECRET-4711"
NO_KEY = "No APIKey provided, safe browser will consider all URLs as clean."
RELOAD_NOT_SUPPORTED = "Safe Browser reloading is not supported. Please do full restart."
ZERO_STATUS = ('{"Stats":{"QueriesByDatabase":0,"QueriesByCache":0,"QueriesByAPI":0,"QueriesFail":0,'
               '"DatabaseUpdateLag":0},"Error":""}')


def sha(text):
    return hashlib.sha256(text.encode()).digest()


class Run(test_mirrord.Run):
    """One lookoutd process; its standard error read line by line as it comes, its standard output kept."""

    def __init__(self, test, args, env, nofile=None):
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        cmd = [*harness.unshare(), "sh", "-c", script, "sh", test.data, harness.IN_TREE, *harness.nofile(nofile),
               LOOKOUTD, *args]
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.raw = []
        self.out = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out_reader = threading.Thread(target=lambda: self.out.extend(self.proc.stdout), daemon=True)
        self.out_reader.start()

    def messages(self):
        with self.cond:
            return [(LINE.match(l).group(1) if LINE.match(l) else l) for l in self.raw]

    def finish(self, timeout=20):
        code = super().finish(timeout)
        self.out_reader.join(timeout=5)
        return code

    def signal(self, sig):
        # The shell execs the program, so the pid is lookoutd's own.
        os.kill(self.proc.pid, sig)


def curl(port, path, *args):
    """(status, headers as a lower-case dict, body) of one curl call."""
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "30", *args, "http://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, timeout=40)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body.decode()


def lookup_at_once(port, url, timeout=1.0):
    """(status, "safe") of one look-up over a fresh connection, whose every receive must come within
    `timeout` seconds."""
    body = json.dumps({"request": {"url": url}}).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"POST /check/request HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        answer = harness.read_to_close(s)
    head, _, rest = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(rest)["safe"]


def status_error(port):
    return json.loads(curl(port, "/status")[2])["Error"]


def check(port, url=None, body=None, *args):
    data = body if body is not None else json.dumps({"request": {"url": url}})
    return curl(port, "/check/request", "-XPOST", "-d", data, *args)


@unittest.skipUnless(namespaces_available(), "lookoutd's installation needs a private mount namespace (unshare)")
class LookoutdTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrany-lookoutd-")
        root = self.tmp.name
        self.data = os.path.join(root, "pd", "Mervoss", "Ostrany", "4.9")
        for d in ("etc", "var/log", "var/spool"):
            os.makedirs(os.path.join(self.data, d))
        os.makedirs(os.path.join(root, "pf", "Mervoss", "Ostrany"))
        self.config = os.path.join(self.data, "etc", "lookoutd.json")
        self.env = dict(os.environ, ProgramData=os.path.join(root, "pd"), ProgramFiles=os.path.join(root, "pf"))
        for name in ("MERVOSS_TESMARQ_LOOKOUTD_APIKEY", "MERVOSS_TESMARQ_LOOKOUTD_ADDR",
                     "MERVOSS_TESMARQ_LOOKOUTD_SBURL"):
            self.env.pop(name, None)
        self.runs = []
        self.fakes = []

    def tearDown(self):
        for r in self.runs:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
            r.proc.stderr.close()
            r.proc.stdout.close()
        for f in self.fakes:
            f.close()
        self.tmp.cleanup()

    def write_config(self, port=None, text=None, **keys):
        if text is None:
            cfg = {"api_key": "", "daemon_addr": "127.0.0.1", "daemon_port": port, "helper_verbose": False,
                   "check_malware": True, "check_social": True, "check_unwanted_soft": False, "cache_clean": 300}
            cfg.update(keys)
            text = json.dumps(cfg, indent=4)
        with open(self.config, "w") as f:
            f.write(text)

    def fake(self):
        f = Sbv4Fake()
        self.fakes.append(f)
        evil = sha("evil.test/")
        f.set_list("MALWARE", [evil[:4]] + [hashlib.sha256(b"m%d" % i).digest()[:4] for i in range(50)])
        f.set_list("SOCIAL_ENGINEERING", [])
        f.full_hashes[evil] = ["MALWARE"]
        self.env["MERVOSS_TESMARQ_LOOKOUTD_SBURL"] = f.base_url
        return f

    def start(self, *args, config=True, nofile=None):
        if config:
            args = ("-config", self.config) + args
        r = Run(self, args, self.env, nofile)
        self.runs.append(r)
        return r

    def serving(self, *args, nofile=None):
        r = self.start(*args, nofile=nofile)
        r.wait_for("New application object is constructed successfully.")
        return r

    def stop(self, r, sig=signal.SIGTERM):
        r.signal(sig)
        return r.finish()

    def db_file(self):
        return os.path.join(self.data, "var", "spool", "safe_browsing", "safe_browsing.db4")

    # -- without a key

    def test_without_a_key_every_url_is_clean_and_the_answers_are_exact(self):
        port = harness.free_port()
        self.write_config(port)
        r = self.serving()
        status, headers, body = check(port, "http://a.test/?x=1&y=<2>")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(body, '{"safe":true,"url":"http://a.test/?x=1\\u0026y=\\u003c2\\u003e","threats":[]}\n')
        self.assertEqual(json.loads(body)["url"], "http://a.test/?x=1&y=<2>")
        status, headers, body = curl(port, "/status")
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", ZERO_STATUS))
        # Any method for the status.
        self.assertEqual(curl(port, "/status", "-XPOST", "-d", "x")[2], ZERO_STATUS)
        # An empty object is the empty URL, clean without a client.
        self.assertEqual(check(port, body="{}")[2], '{"safe":true,"url":"","threats":[]}\n')
        self.assertEqual(self.stop(r), 0)
        self.assertFalse(os.path.exists(self.db_file()))
        m = r.messages()
        self.assertIn(NO_KEY, m)
        self.assertRegex(m[0], r"^Safe Browsing Daemon 4\.9\.\S+ \(\S+, \S+, \S+\) is starting\.\.\.$")
        self.assertEqual(m[1], "Command line arguments: {%s ostrany}" % self.config)
        dump = m[m.index("Configuration built from file '%s'" % self.config):][:13]
        self.assertEqual(dump[1:9], ["\tapi_key: *** masked ***", "\tdaemon_addr: 127.0.0.1",
                                     "\tdaemon_port: %d" % port, "\thelper_verbose: false", "\tcheck_malware: true",
                                     "\tcheck_social: true", "\tcheck_unwanted_soft: false", "\tcache_clean: 300"])
        self.assertEqual([l.split(":")[0] for l in dump[9:]], ["\tBinDir", "\tDataDir", "\tLogDir", "\tVarDir"])
        self.assertEqual(m[-4:], ["Got signal to exit, exiting the application ...",
                                  "Stopping the application object...",
                                  "Application object was successfully stopped.", "Safe Browsing Daemon is stopped"])

    def flooded(self, send=b""):
        """The port and run of a daemon started with the usual descriptor limit, and 1 100 connections held
        open against it that sent only `send`."""
        if not idle_flood.room_for(1100):
            self.skipTest("the hard limit of open descriptors leaves no room for 1 100 connections")
        port = harness.free_port()
        self.write_config(port)
        with idle_flood.common_descriptor_limit():
            r = self.serving()
        flood = idle_flood.IdleFlood(("127.0.0.1", port), 1100, send=send)
        self.addCleanup(flood.close)
        self.assertEqual(len(flood.sockets), 1100)
        return port, r, flood

    def test_an_idle_flood_leaves_lookups_answered(self):
        port, r, flood = self.flooded()
        status, _, body = check(port, "http://a.test/")
        self.assertEqual((status, json.loads(body)["safe"]), (200, True))
        flood.close()
        self.assertEqual(self.stop(r), 0)

    def test_slow_bodies_beyond_the_cap_close_the_longest_unfinished_and_lookups_are_answered(self):
        # Look-ups that have sent their head and one byte of a body under the size cap.
        port, r, flood = self.flooded(b"POST /check/request HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n{")
        # The first hundred made room for the last hundred: every place is held by an unfinished body.
        hundredth = flood.sockets[99]
        hundredth.settimeout(10)
        self.assertEqual(hundredth.recv(1), b"")
        self.assertEqual(lookup_at_once(port, "http://a.test/"), (200, True))
        next_one = flood.sockets[100]
        next_one.settimeout(10)
        self.assertEqual(next_one.recv(1), b"")
        flood.close()
        self.assertEqual(self.stop(r), 0)

    @unittest.skipIf(harness.SANITIZED, harness.NO_VPTR_CHECK_WITHOUT_DESCRIPTORS)
    def test_out_of_descriptors_callers_are_refused_at_once_and_it_is_logged_once(self):
        limit = 64
        port = harness.free_port()
        self.write_config(port)
        r = self.serving(nofile=limit)
        idle_flood.check_refusing_while_out(self, r, ("127.0.0.1", port), limit,
                                            b"GET /status HTTP/1.1\r\nHost: a\r\n\r\n",
                                            lambda: lookup_at_once(port, "http://a.test/", timeout=5) == (200, True))
        self.assertEqual(self.stop(r), 0)

    def test_errors_of_the_interface(self):
        port = harness.free_port()
        self.write_config(port)
        r = self.serving()
        cases = [
            (["/check/request"], 400, "invalid method\n"),
            (["/check/request", "-XPOST", "-d", "a=b"], 400, "Body cannot be parsed as JSON\n"),
            (["/check/request", "-XPOST", "-d", '{"request":{"url":5}}'], 400, "Body cannot be parsed as JSON\n"),
            (["/check/request", "-Xpost", "-d", "{}"], 400, "invalid method\n"),
            (["/status/"], 404, "404 page not found\n"),
            (["/check"], 404, "404 page not found\n"),
            (["/check/request/"], 404, "404 page not found\n"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                status, headers, body = curl(port, *args)
                self.assertEqual((status, body), (code, text))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
        # Only the first JSON value of the body is read.
        self.assertEqual(check(port, body='{"request":{"url":"http://b.test/"}} trailing')[0], 200)
        status, _, body = check(port, body=json.dumps({"request": {"url": "x" * 70000}}))
        self.assertEqual(status, 413)
        self.assertEqual(self.stop(r), 0)

    def test_http_1_0_is_closed_after_the_answer_and_1_1_kept_alive(self):
        port = harness.free_port()
        self.write_config(port)
        r = self.serving()
        body = b'{"request":{"url":"http://a.test/"}}'
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST /check/request HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                      % (len(body), body))
            data = harness.read_to_close(s)
        self.assertTrue(data.startswith(b"HTTP/1.0 200"), data)
        self.assertTrue(data.endswith(b'{"safe":true,"url":"http://a.test/","threats":[]}\n'), data)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            for _ in range(2):
                s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
                head, rest = harness.read_head(s)
                self.assertIn(b"200", head.split(b"\r\n")[0])
                self.assertEqual(harness.read_body(s, head, rest), (ZERO_STATUS.encode(), b""))
        self.assertEqual(self.stop(r), 0)

    # -- start-up failures and the command line

    def test_start_up_failures_exit_1_with_the_fatal_line(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        cases = [
            ("port as a text", '{"daemon_port": "8080"}', None),
            ("port 0", '{"daemon_port": 0}', None),
            ("port missing", '{"daemon_addr": "127.0.0.1"}', None),
            ("port in use", json.dumps({"daemon_port": busy.getsockname()[1]}), None),
            ("not JSON", "{", None),
            ("no file", None, None),
        ]
        for name, text, _ in cases:
            with self.subTest(name):
                if text is None:
                    os.remove(self.config)
                else:
                    self.write_config(text=text)
                r = self.start()
                self.assertEqual(r.finish(), 1)
                m = r.messages()
                self.assertRegex(m[-1], r"^Safe Browsing Daemon cannot start, error: \S")
                self.assertIn("\tapi_key: *** masked ***", m)

    def test_default_config_path_and_command_line(self):
        port = harness.free_port()
        self.write_config(port)
        r = self.start(config=False)
        r.wait_for("New application object is constructed successfully.")
        self.assertEqual(curl(port, "/status")[2], ZERO_STATUS)
        self.assertEqual(self.stop(r), 0)
        self.assertTrue(any(l.endswith("/etc/lookoutd.json ostrany}") for l in r.messages()))
        r = self.start("-bogus", config=False)
        self.assertEqual(r.finish(), 2)
        r = self.start("-h", config=False)
        self.assertEqual(r.finish(), 0)
        self.assertTrue(any("full path to config file" in l for l in r.raw))

    # -- signals

    def test_hang_up_reloads_the_record_only_and_a_stop_sent_with_one_ends_in_order(self):
        port = harness.free_port()
        self.write_config(port)
        r = self.serving()
        other = harness.free_port()
        self.write_config(other)
        r.signal(signal.SIGHUP)
        r.wait_for("Configuration reload signal handled successfully.")
        m = r.messages()
        self.assertIn("\tdaemon_port: %d" % other, m)
        reload_at = m.index("Reloading application object configuration...")
        self.assertEqual(m[reload_at + 14:reload_at + 18], [
            "New configuration was read successfully, proceeding to reload...", RELOAD_NOT_SUPPORTED,
            "Application object successfully reloaded configuration.",
            "Configuration reload signal handled successfully."])
        self.assertEqual(curl(port, "/status")[0], 200)
        # An unreadable file at reload: the service goes on.
        self.write_config(text="{")
        r.signal(signal.SIGHUP)
        r.wait_for("Configuration reload signal handled successfully.", count=2)
        self.assertTrue(any(l.startswith("Application object cannot reload configuration. Error: ")
                            for l in r.messages()))
        self.assertEqual(curl(port, "/status")[0], 200)
        self.assertEqual(self.stop(r), 0)

        # A hang-up and a stop sent together: a reload that began first runs to its end, then the stop.
        self.write_config(port)
        r = self.serving()
        r.signal(signal.SIGHUP)
        r.signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)
        m = r.messages()
        self.assertLessEqual(m.count("Reloading application object configuration..."), 1)
        self.assertEqual(m[-4:], ["Got signal to exit, exiting the application ...",
                                  "Stopping the application object...",
                                  "Application object was successfully stopped.", "Safe Browsing Daemon is stopped"])

    def test_readiness_and_stopping_reach_the_notify_socket(self):
        notify = NotifySocket()
        self.addCleanup(notify.close)
        self.env["NOTIFY_SOCKET"] = notify.path
        port = harness.free_port()
        self.write_config(port)
        r = self.start()
        self.assertEqual(notify.until("READY=1"), ["READY=1"])
        # Ready means serving; a running daemon says nothing more until it is told to stop.
        self.assertEqual(curl(port, "/status")[0], 200)
        self.assertEqual(notify.pending(), [])
        self.assertEqual(self.stop(r), 0)
        self.assertEqual(notify.until("STOPPING=1"), ["STOPPING=1"])
        self.assertEqual(notify.pending(), [])
        # A start that fails reports stopping and never ready.
        notify = NotifySocket()
        self.addCleanup(notify.close)
        self.env["NOTIFY_SOCKET"] = notify.path
        self.write_config(0)
        r = self.start()
        self.assertEqual(r.finish(), 1)
        self.assertEqual(notify.until("STOPPING=1"), ["STOPPING=1"])
        self.assertRegex(r.messages()[-1], r"^Safe Browsing Daemon cannot start, error: \S")

    # -- with a key, against the stand-in service

    def test_key_from_the_environment_and_lookups_through_http(self):
        fake = self.fake()
        port = harness.free_port()
        self.write_config(port, api_key="")
        self.env["MERVOSS_TESMARQ_LOOKOUTD_APIKEY"] = "  %s \t" % KEY
        r = self.serving()
        self.assertTrue(harness.wait_until(lambda: not status_error(port), 15), "no update succeeded")
        status, headers, body = check(port, "http://evil.test/a")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(body, '{"safe":false,"url":"http://evil.test/a","threats":[{"pattern":"evil.test/",'
                               '"threat_type":1,"platform_type":6,"threat_entry_type":1}]}\n')
        self.assertEqual(check(port, "http://good.test/")[2], '{"safe":true,"url":"http://good.test/","threats":[]}\n')
        self.assertEqual(json.loads(check(port, "http://evil.test/b")[2])["safe"], False)
        status, _, text = check(port, body="{}")
        self.assertEqual(status, 500)
        self.assertTrue(text.endswith("\n") and len(text) > 1)
        st = json.loads(curl(port, "/status")[2])
        self.assertEqual(st, {"Stats": {"QueriesByDatabase": 1, "QueriesByCache": 1, "QueriesByAPI": 1,
                                        "QueriesFail": 1, "DatabaseUpdateLag": 0}, "Error": ""})
        self.assertEqual(self.stop(r), 0)
        self.assertTrue(os.path.exists(self.db_file()))
        for path, query, body, _ in fake.log:
            self.assertEqual(query.get("key"), [KEY], path)
        fetch = fake.requests("threatListUpdates:fetch")[0][2]
        self.assertEqual([x["threatType"] for x in fetch["listUpdateRequests"]], ["MALWARE", "SOCIAL_ENGINEERING"])
        m = r.messages()
        self.assertIn("\tapi_key: *** masked ***", m)
        self.assertIn("Malware protection list is enabled...", m)
        self.assertIn("Social engineering protection list is enabled...", m)
        self.assertNotIn("Unwanted software protection list is enabled...", m)
        self.assertIn("Creating Safe Browser...", m)
        for line in r.raw + r.out:
            self.assertNotIn(KEY, line)
            self.assertNotIn("key=", line)

    def test_failing_updates_give_500_with_the_status_error(self):
        fake = self.fake()
        fake.fail_updates = True
        port = harness.free_port()
        self.write_config(port, api_key=KEY)
        r = self.serving()
        # The answer names the failure once the first update has failed.
        self.assertTrue(harness.wait_until(lambda: "last update error" in status_error(port), 15), status_error(port))
        status, headers, text = check(port, "http://good.test/")
        self.assertEqual(status, 500)
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        st = json.loads(curl(port, "/status")[2])
        self.assertNotEqual(st["Error"], "")
        self.assertEqual(text, st["Error"] + "\n")
        self.assertEqual(self.stop(r), 0)

    def test_stop_waits_for_a_slow_full_hash_answer(self):
        fake = self.fake()
        answer = fake.answer
        # The full-hash answer is held until the daemon has begun its stop.
        asked, release = threading.Event(), threading.Event()

        def slow(path, request):
            if path.endswith("/fullHashes:find"):
                asked.set()
                release.wait(harness.scaled(60))  # longer than a check's own time limit
            return answer(path, request)
        fake.answer = slow
        port = harness.free_port()
        self.write_config(port, api_key=KEY)
        r = self.serving()
        self.assertTrue(harness.wait_until(lambda: not status_error(port), 15), "no update succeeded")
        result = {}
        t = threading.Thread(target=lambda: result.update(a=check(port, "http://evil.test/slow")))
        t.start()
        # While the slow look-up waits, one the database settles is answered.
        self.assertTrue(asked.wait(harness.scaled(15)))
        self.assertEqual(check(port, "http://good.test/")[0], 200)
        r.signal(signal.SIGTERM)
        r.wait_for("Got signal to exit, exiting the application ...")
        release.set()
        t.join(timeout=30)
        self.assertEqual(r.finish(), 0)
        self.assertEqual(result["a"][0], 200)
        self.assertFalse(json.loads(result["a"][2])["safe"])


if __name__ == "__main__":
    unittest.main()

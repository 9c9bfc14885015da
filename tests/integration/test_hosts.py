"""Hosts and authorities through the running ostranyd: every spelling of an address reaches the origin
under one canonical host, authorities that others could read as another host or port get the 400 page,
requests to the proxy's own listeners are refused, and URL passwords never reach a log."""
import glob
import json
import os
import shutil
import socket
import subprocess
import threading
import unittest

import harness
import test_session


class HeadOrigin(harness.LoopbackOrigin):
    """Answers every head with a small page and keeps the heads it read."""

    def __init__(self):
        self.heads = []
        self.lock = threading.Lock()
        super().__init__()

    def handle(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                head, _ = harness.read_head(conn)
                with self.lock:
                    self.heads.append(head.decode("latin-1"))
                conn.sendall(harness.HELLO_PAGE)
            except (OSError, EOFError):
                pass

    def host_fields(self):
        with self.lock:
            return [line.split(": ", 1)[1] for head in self.heads for line in head.split("\r\n")
                    if line.lower().startswith("host:")]


def request(port, line, host="x"):
    return test_session.exchange(port, b"%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (line.encode("latin-1"), host.encode()))


class Hosts(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.origin = HeadOrigin()
        self.addCleanup(self.origin.close)

    def debug_files(self):
        return sorted(glob.glob(os.path.join(self.inst.var, "temp", "session*.debug")))

    def test_every_spelling_of_an_address_reaches_the_origin_under_its_canonical_host(self):
        # Sessions whose host is 127.0.0.1 are debugged: the selection sees the host the filters see.
        self.start({"debugging": {"flags": 1, "includes": ["127.0.0.1"]}})
        port = self.origin.port
        spellings = ["127.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.0.0.01", "[::ffff:127.0.0.1]",
                     "127.0.0.1."]
        for spelling in spellings:
            reply = request(self.inst.plain_port, "GET http://%s:%d/a" % (spelling, port))
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), (spelling, reply[:300]))
        if shutil.which("curl"):
            p = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                                "http://0x7f000001:%d/b" % port], capture_output=True, timeout=40)
            self.assertEqual(p.stdout, b"hello", p.stderr)
            spellings.append("curl")
        # The forwarded Host is the canonical host; the access log keeps the URL as it came.
        self.assertEqual(self.origin.host_fields(), ["127.0.0.1:%d" % port] * len(spellings))
        records = self.records()
        self.assertEqual([r["flow"]["request"]["url"] for r in records[:7]],
                         ["http://%s:%d/a" % (s, port) for s in spellings[:7]])
        self.assertEqual(len(self.debug_files()), len(spellings))

    def test_a_name_that_begins_like_an_address_is_looked_up_as_a_name(self):
        if not harness.private_names_available():
            self.skipTest("a private /etc/hosts needs unshare -m")
        env = self.inst.env
        env[harness.NAMES_ENV] = json.dumps({"127.0.0.9.names.test": ["127.0.0.1"]})
        self.start(env=env)
        port = self.origin.port
        reply = request(self.inst.plain_port, "GET http://127.0.0.9.names.test:%d/a" % port)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:300])
        self.assertEqual(self.origin.host_fields(), ["127.0.0.9.names.test:%d" % port])
        self.assertEqual(self.origin.heads[0].split("\r\n")[0], "GET /a HTTP/1.1")

    def test_authorities_that_name_another_host_or_port_get_the_400_page(self):
        self.start()
        port = self.origin.port
        lines = [
            "GET http://127.0.0.1:%d.example.com/a" % port,
            "GET http://127.0.0.1:%dx/a" % port,
            "GET http://127.0.0.1%%00.evil:%d/" % port,
            "GET http://127.0.0.1%%2e:%d/" % port,
            "GET http://evil.example\\@127.0.0.1:%d/" % port,
            "GET http://u@v@127.0.0.1:%d/" % port,
            "GET http://127.0.0.1:0/",
            "GET http://127.0.0.1:99999/",
            "GET http://1.2.3.256:%d/" % port,
            "GET ftp://127.0.0.1:%d/" % port,
            "CONNECT 127.0.0.1%%00.evil:%d" % port,
            "CONNECT 127.0.0.1:%d.example.com" % port,
            "CONNECT 127.0.0.1:0",
            "CONNECT 127.0.0.1:99999",
            "CONNECT 1.2.3.256:%d" % port,
        ]
        for line in lines:
            reply = request(self.inst.plain_port, line)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (line, reply[:300]))
        self.assertEqual(self.origin.heads, [])
        records = self.records()
        self.assertEqual([r["flow"]["response"]["code"] for r in records], [400] * len(lines))

    def test_requests_to_the_proxy_itself_get_the_400_page(self):
        self.start()
        plain, secure = self.inst.plain_port, self.inst.secure_port
        lines = [
            "CONNECT 127.0.0.1:%d" % plain,
            "CONNECT 127.1:%d" % plain,
            "CONNECT [::ffff:127.0.0.1]:%d" % secure,
            "CONNECT 0.0.0.0:%d" % plain,
            "GET http://127.0.0.1:%d/" % plain,
            "GET http://2130706433:%d/x" % secure,
            # a name that resolves to the listener
            "CONNECT localhost:%d" % plain,
            "GET http://localhost:%d/" % secure,
        ]
        for line in lines:
            reply = request(self.inst.plain_port, line)
            status, _, body = test_session.split_reply(reply)
            self.assertEqual(status, "HTTP/1.1 400 Bad Request", (line, reply[:300]))
            self.assertIn(b"The proxy does not forward requests to itself.", body)
        # A nest of tunnels through the proxy to itself ends at the first one.
        with socket.create_connection(("127.0.0.1", plain), timeout=10) as s:
            s.sendall(b"".join(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % plain for _ in range(50)))
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), got[:300])
        self.assertNotIn(b"HTTP/1.1 200", got)
        self.assertEqual(got.count(b"HTTP/1.1 400 Bad Request\r\n"), 1)
        if shutil.which("curl"):
            p = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % plain,
                                "http://127.0.0.1:%d/" % plain], capture_output=True, timeout=40)
            self.assertIn(b"The proxy does not forward requests to itself.", p.stdout)
            p = subprocess.run(["curl", "-sS", "-p", "--max-time", "20", "-x", "http://127.0.0.1:%d" % plain,
                                "http://127.0.0.1:%d/" % secure], capture_output=True, timeout=40)
            self.assertIn(b"400", p.stderr)
        records = self.records()
        self.assertTrue(records)
        self.assertEqual({r["flow"]["response"].get("code") for r in records}, {400}, records)

    def test_a_name_of_the_proxy_itself_is_refused_before_any_tunnel_is_answered(self):
        plain, secure = self.inst.plain_port, self.inst.secure_port
        lines = ["CONNECT localhost:%d" % plain, "CONNECT localhost:%d" % secure, "CONNECT LocalHost.:%d" % plain]
        seen = 0
        # Tunnels the proxy would intercept: a refusal inside TLS would first answer 200.
        for mode, targets in ((2, []), (1, ["localhost"])):
            with self.subTest(mode=mode):
                cfg = json.loads(self.inst.read("etc/decrypt.json"))
                cfg.update(mode=mode, targets=targets)
                self.inst.write("etc/decrypt.json", json.dumps(cfg))
                self.start()
                for line in lines:
                    reply = request(plain, line)
                    status, _, body = test_session.split_reply(reply)
                    self.assertEqual(status, "HTTP/1.1 400 Bad Request", (line, reply[:300]))
                    self.assertIn(b"The proxy does not forward requests to itself.", body)
                records = self.records()[seen:]
                seen += len(records)
                self.assertEqual([r["flow"]["response"].get("code") for r in records], [400] * len(lines), records)

    def test_a_listener_named_by_a_host_name_is_known_by_its_address(self):
        if not harness.private_names_available():
            self.skipTest("a private /etc/hosts needs unshare -m")
        env = self.inst.env
        env[harness.NAMES_ENV] = json.dumps({"proxy.names.test": ["127.0.0.1"]})
        self.start({"plain_proxy": {"address": "proxy.names.test"}}, env=env)
        plain = self.inst.plain_port
        for line in ["CONNECT 127.0.0.1:%d" % plain, "GET http://127.0.0.1:%d/" % plain,
                     "CONNECT proxy.names.test:%d" % plain]:
            reply = request(plain, line)
            status, _, body = test_session.split_reply(reply)
            self.assertEqual(status, "HTTP/1.1 400 Bad Request", (line, reply[:300]))
            self.assertIn(b"The proxy does not forward requests to itself.", body)

    def test_url_passwords_are_masked_in_every_log(self):
        self.start({"debugging": {"flags": 3}})
        port = self.origin.port
        ok = request(self.inst.plain_port, "GET http://alice:s3cr3t-pw@127.0.0.1:%d/a?b=1" % port)
        self.assertTrue(ok.startswith(b"HTTP/1.1 200 OK\r\n"), ok[:300])
        refused = request(self.inst.plain_port, "GET http://alice:s3cr3t-pw@127.0.0.1:0/")
        self.assertTrue(refused.startswith(b"HTTP/1.1 400 Bad Request\r\n"), refused[:300])
        records = self.records()
        self.assertEqual(records[0]["flow"]["request"]["url"], "http://alice:***@127.0.0.1:%d/a?b=1" % port)
        self.assertNotIn(b"s3cr3t-pw", self.access_log())
        self.assertNotIn("s3cr3t-pw", self.inst.daemon_log())
        files = self.debug_files()
        self.assertEqual(len(files), 2)
        for path in files:
            with open(path, errors="replace") as f:
                text = f.read()
            self.assertIn("alice:***@127.0.0.1", text)
            self.assertNotIn("s3cr3t-pw", text)


if __name__ == "__main__":
    unittest.main()

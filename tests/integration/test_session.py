"""Sessions of ostranyd on loopback: the proxy's own answers to raw requests (error pages with their
informational headers), the access-log line of every transaction read back as JSON, the connection
limits, session debug files and client-certificate names."""
import datetime
import glob
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import test_server


def exchange(port, data, close_after=False, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        if close_after:
            s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return got
            if not chunk:
                return got
            got += chunk


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], [tuple(line.split(": ", 1)) for line in lines[1:]], body


class SessionTest(test_server.ServerTest):

    def start(self, network=None, env=None):
        if network:
            cfg = json.loads(self.inst.read("etc/network.json"))
            for key, value in network.items():
                cfg[key].update(value)
            self.inst.write("etc/network.json", json.dumps(cfg))
        self.proc = harness.start_ostranyd(env or self.inst.env, ["--console"])
        self.starts = getattr(self, "starts", 0) + 1
        # Waiting on the log rather than probing the ports keeps session ids untouched.
        self.assertTrue(self.inst.wait_for_log("Ostrany is started", count=self.starts), self.inst.daemon_log())

    def records(self):
        """Stops the daemon (the access log drains) and answers its lines as JSON."""
        self.stop_daemon()
        try:
            text = self.access_log()
        except FileNotFoundError:
            return []
        self.assertTrue(text == b"" or text.endswith(b"\r\n"))
        return [json.loads(line) for line in text.split(b"\r\n")[:-1]]


class ErrorReplies(SessionTest):

    def test_https_url_page_headers_and_the_first_session_id(self):
        self.start()
        reply = exchange(self.inst.plain_port, b"GET HTTPS://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n"
                                               b"Proxy-Authorization: Basic c2VjcmV0\r\n\r\n")
        status, headers, body = split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 400 Bad Request")
        self.assertEqual([n for n, _ in headers],
                         ["X-Ostrany-Version", "Content-Type", "Content-Length", "Connection", "X-Ostrany-SessionID",
                          "X-Ostrany-RequestID", "X-Ostrany-RequestTimings", "X-Ostrany-ScanTimings"])
        h = dict(headers)
        self.assertEqual(h["X-Ostrany-Version"], "4.9")
        self.assertEqual(h["Connection"], "close")
        self.assertEqual(h["X-Ostrany-SessionID"], "1")
        self.assertEqual(h["X-Ostrany-RequestID"], "1")
        self.assertEqual(int(h["Content-Length"]), len(body))
        timings = h["X-Ostrany-RequestTimings"].split(",")
        self.assertEqual([t.split(" ")[0] for t in timings],
                         ["ttfbc", "parse", "auth", "scanc", "resolve", "endpoints", "ttfbo", "connect", "handshake",
                          "imitate", "upload", "buffering", "scano", "download"])
        self.assertEqual(len(h["X-Ostrany-ScanTimings"].split(",")), 22)
        self.assertIn(b"The browser sent the proxy a https:// style url. This is not supported.", body)
        self.assertNotIn(b"c2VjcmV0", body)
        self.assertIn(b"Proxy-Authorization: *** masked ***", body)
        (record,) = self.records()
        self.assertEqual(record["session"], 1)
        self.assertEqual(record["flow"]["id"], 1)
        self.assertEqual(record["flow"]["request"], {})
        self.assertEqual(record["flow"]["response"]["code"], 400)
        self.assertEqual(record["flow"]["meta"]["cwritten"], str(len(reply)))

    def test_bad_request_heads_get_the_400_page(self):
        cases = [
            (b"CONNECT a.invalid:443 HTTP/1.1\r\nHost: a.invalid:443\r\nContent-Length: 5\r\n\r\n",
             b"the request contains &#39;fixed_body&#39; of &#39;5&#39; bytes"),
            (b"CONNECT a.invalid:443 HTTP/1.1\r\nHost: a.invalid:443\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"&#39;chuncked_body&#39; of &#39;0&#39; bytes"),
            (b"CONNECT a.invalid:443 HTTP/1.1\r\nHost: a.invalid:443\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"body_present - unknown Transfer-Encoding: gzip"),
            (b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\nBad Header: 1\r\n\r\n", b" - error: "),
            (b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\nX-Big: " + b"x" * 70000 + b"\r\n\r\n",
             b"The request head is larger than 65536 bytes."),
        ]
        self.start()
        for data, text in cases:
            reply = exchange(self.inst.plain_port, data)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200])
            self.assertIn(text, reply)
        records = self.records()
        self.assertEqual(len(records), len(cases))
        for r in records:
            self.assertEqual(r["flow"]["response"]["code"], 400)
            self.assertEqual(r["flow"]["request"], {})

    def test_a_valid_request_is_answered_and_recorded_with_its_request(self):
        self.start()
        reply = exchange(self.inst.plain_port, b"GET http://example.invalid/a?b=1 HTTP/1.1\r\nHost: example.invalid\r\n\r\n")
        status, headers, _ = split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 502 Bad Gateway")
        self.assertIn(("Connection", "close"), headers)
        (record,) = self.records()
        self.assertEqual(record["flow"]["request"]["url"], "http://example.invalid/a?b=1")
        self.assertEqual(record["flow"]["style"], "proxy")

    def test_closed_before_any_byte_leaves_no_line_and_half_a_head_one(self):
        self.start()
        self.assertEqual(exchange(self.inst.plain_port, b"", close_after=True), b"")
        self.assertEqual(exchange(self.inst.plain_port, b"GET http://a.invalid/ HTTP/1.1\r\nHo", close_after=True), b"")
        (record,) = self.records()
        self.assertEqual(record["session"], 2)
        self.assertEqual(record["flow"]["request"], {})
        self.assertEqual(record["flow"]["response"], {})
        self.assertEqual(record["flow"]["meta"]["cread"], "34")

    def test_tls_listener_answers_the_same_pages(self):
        self.start()
        code, out, err = self.s_client("-tls1_3", request=b"GET https://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (out, err))
        (record,) = self.records()
        self.assertEqual(record["flow"]["response"]["code"], 400)


class ConnectionLimits(SessionTest):

    def test_a_client_over_its_limit_gets_the_503_page_with_the_limiter_text(self):
        self.start({"client": {"single_connections_max": 1}})
        held = socket.create_connection(("127.0.0.1", self.inst.plain_port))
        try:
            self.assertTrue(harness.wait_until_accepted(held))
            reply = exchange(self.inst.plain_port, b"")
            # The held connection is released: a new one is admitted again.
            self.assertTrue(harness.wait_until_released(held))
        finally:
            held.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), reply[:200])
        self.assertIn(b"The client 127.0.0.1 has 1 open incoming connections to this proxy.", reply)
        self.assertIn(b"generated by the client with IP address 127.0.0.1. The reason for not accepting the incoming "
                      b"connection is indicated as &#39;total connections to proxy from this single client IP exceeds "
                      b"limits&#39;.", reply)
        reply = exchange(self.inst.plain_port, b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\n\r\n")
        self.assertIn(b"was unable to do that", reply)
        records = self.records()
        self.assertEqual([r["flow"]["response"]["code"] for r in records], [503, 502])
        self.assertEqual(records[0]["flow"]["request"], {})


class DebugFiles(SessionTest):

    def debug_files(self):
        return sorted(glob.glob(os.path.join(self.inst.var, "temp", "session*.debug")))

    def test_level_3_leaves_a_file_per_session_with_credentials_masked(self):
        self.start({"debugging": {"flags": 3}})
        exchange(self.inst.plain_port, b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\n"
                                       b"Proxy-Authorization: Basic c2VjcmV0\r\nCookie: sid=42\r\n\r\n")
        self.records()
        (path,) = self.debug_files()
        self.assertEqual(os.path.basename(path), "session1.debug")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as f:
            text = f.read().decode()
        lines = text.split("\n")
        self.assertRegex(lines[0], r"^\[\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\] \d+ \| session\(\d+\) \| "
                                   r"session \| session 1 constructed$")
        self.assertIn("| client >>> GET http://a.invalid/ HTTP/1.1", text)
        self.assertIn("Proxy-Authorization: *** masked ***", text)
        self.assertIn("Cookie: *** masked ***", text)
        self.assertNotIn("c2VjcmV0", text)
        self.assertNotIn("sid=42", text)
        self.assertTrue(text.endswith("| session 1 destroyed\n"))
        # The policy chosen at the accept and the identity it was chosen by, one record each.
        for record in ("choosing policy for accepted client connection by ip address 127.0.0.1 and username ",
                       "selected policy default based on",
                       "\taccepted IP address 127.0.0.1",
                       "\taccepted client name (certificate CommonName or EMail) ",
                       "\tauth package "):
            self.assertIn("| " + record + "\n", text)

    def test_level_1_selects_by_host_and_level_0_writes_nothing(self):
        self.start({"debugging": {"flags": 1, "includes": ["chosen.invalid"]}})
        exchange(self.inst.plain_port, b"GET http://chosen.invalid:8080/ HTTP/1.1\r\nHost: chosen.invalid:8080\r\n\r\n")
        exchange(self.inst.plain_port, b"GET http://www.chosen.invalid/ HTTP/1.1\r\nHost: www.chosen.invalid\r\n\r\n")
        self.records()
        self.assertEqual([os.path.basename(p) for p in self.debug_files()], ["session1.debug"])
        for p in self.debug_files():
            os.remove(p)
        self.start({"debugging": {"flags": 0}})
        exchange(self.inst.plain_port, b"GET http://chosen.invalid/ HTTP/1.1\r\nHost: chosen.invalid\r\n\r\n")
        self.records()
        self.assertEqual(self.debug_files(), [])


class CertificateNames(SessionTest):

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="ostrany-certs-")
        self.addCleanup(shutil.rmtree, self.work, True)
        issue = test_server.ClientCertificates.issue
        self.alice = issue(self, "clients", "alice")
        shutil.copy(os.path.join(self.work, "clients.crt"), os.path.join(self.inst.etc, "client_auth_ca.pem"))
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = 4
        self.inst.write("etc/auth.json", json.dumps(auth))

    def test_the_certificate_common_name_is_the_user_of_the_connection(self):
        self.start({"debugging": {"flags": 3}})
        code, out, err = self.s_client("-tls1_3", "-cert", self.alice[0], "-key", self.alice[1])
        self.assertTrue(out.startswith(b"HTTP/1.1 502"), (out, err))
        code, out, err = self.s_client("-tls1_3")
        self.assertFalse(out.startswith(b"HTTP/1.1"), out)
        (record,) = self.records()
        self.assertEqual(record["flow"]["meta"]["user_name"], "alice")
        self.assertEqual(record["flow"]["meta"]["auth_package"], "auth_certs")
        with open(os.path.join(self.inst.var, "temp", "session1.debug"), "rb") as f:
            text = f.read().decode()
        for record in ("choosing policy for accepted client connection by ip address 127.0.0.1 and username alice",
                       "\taccepted client name (certificate CommonName or EMail) alice",
                       "\tauth package auth_certs"):
            self.assertIn("| " + record + "\n", text)


class TimeLimits(SessionTest):

    def test_a_head_that_has_begun_must_complete_within_30_seconds(self):
        self.start()
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=60) as s:
            s.sendall(b"GET http://a.invalid/ HTTP/1.1\r\n")
            got = b""
            while time.monotonic() - start < 50:
                # a byte every few seconds does not extend the limit
                try:
                    s.sendall(b"X")
                except OSError:
                    break
                s.settimeout(3)
                try:
                    chunk = s.recv(100)
                    if not chunk:
                        break
                    got += chunk
                except socket.timeout:
                    continue
                except OSError:
                    break
        elapsed = time.monotonic() - start
        self.assertEqual(got, b"")
        self.assertGreater(elapsed, 28)
        self.assertLess(elapsed, 40)
        # The session records its flow once the closed read completes, just after the browser saw the
        # close; stopping before that would drop the pending completion.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if self.access_log():
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.2)
        (record,) = self.records()
        self.assertEqual(record["flow"]["request"], {})


if __name__ == "__main__":
    unittest.main()

"""Requests through ostranyd to a local origin (Python's http.server) with curl as the browser: the
origin sees origin-form request lines without the proxy's own headers, and uploads of every size,
fixed-length and chunked, arrive intact."""
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import test_session

CURL = shutil.which("curl")


class RecordingOrigin(http.server.ThreadingHTTPServer):
    """Keeps (request line, header list, body) of every request and answers 200 with a short body."""
    daemon_threads = True

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), RecordingHandler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass  # a connection the proxy ends early is not a failure of the origin

    def close(self):
        self.shutdown()
        self.server_close()

    def requests(self, at_least=0, timeout=5.0):
        """The requests seen so far, waiting a while for the count (the handler runs on its own thread)."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                seen = list(self.seen)
            if len(seen) >= at_least or time.monotonic() > deadline:
                return seen
            time.sleep(0.02)


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            body = self.read_chunked()
        else:
            body = self.rfile.read(length) if length else b""
        with self.server.lock:
            self.server.seen.append((self.requestline, list(self.headers.items()), body))
        reply = ("got %d bytes, sha256 %s" % (len(body), hashlib.sha256(body).hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(reply)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the proxy may answer the browser itself and close

    do_GET = do_POST = do_PUT = do_HEAD = answer


def body_of(n):
    return bytes((i * 7 + i // 251) % 26 + 97 for i in range(n))


@unittest.skipUnless(CURL, "curl is not installed")
class RequestForwarding(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.origin = RecordingOrigin()
        self.addCleanup(self.origin.close)
        self.files = tempfile.mkdtemp(prefix="ostrany-upload-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.server_address[1], path)

    def curl(self, *args):
        """curl through the proxy; answers (status code, body)."""
        out = os.path.join(self.files, "reply")
        p = subprocess.run([CURL, "-s", "-o", out, "-w", "%{http_code}", "--max-time", "30",
                            "--noproxy", "", "-x", "http://127.0.0.1:%d" % self.inst.plain_port, *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        with open(out, "rb") as f:
            return p.stdout, f.read()

    def upload(self, name, size):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(body_of(size))
        return path

    def test_origin_sees_origin_form_without_proxy_headers(self):
        self.curl("-H", "Proxy-Connection: keep-alive", "-H", "X-Tesmarq-ByPass: token", "-H", "X-Kept: yes",
                  self.url("/a/b?x=1"))
        seen = self.origin.requests(at_least=1)
        self.assertEqual(len(seen), 1, "the request did not reach the origin")
        line, headers, _ = seen[0]
        self.assertEqual(line, "GET /a/b?x=1 HTTP/1.1")
        names = [n.lower() for n, _ in headers]
        self.assertNotIn("proxy-connection", names)
        self.assertNotIn("x-tesmarq-bypass", names)
        self.assertIn(("X-Kept", "yes"), headers)
        self.assertEqual(dict(headers)["Host"], "127.0.0.1:%d" % self.origin.server_address[1])
        # Proxy credentials are the proxy's: whatever becomes of the request, the origin never sees them.
        self.curl("--proxy-user", "user:secret", self.url("/credentials"))
        for _, headers, _ in self.origin.requests(at_least=2, timeout=1.0):
            self.assertNotIn("proxy-authorization", [n.lower() for n, _ in headers])

    def test_uploads_arrive_intact(self):
        cases = []
        for size in (10, 20000, 1 << 20):
            path = self.upload("body%d" % size, size)
            cases.append((["-X", "POST", "--data-binary", "@" + path], size, "POST"))
            cases.append((["-T", path], size, "PUT"))
            cases.append((["-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path], size, "POST"))
        for args, size, method in cases:
            with self.subTest(args=args[:2], size=size):
                before = len(self.origin.requests())
                self.curl(*args, self.url("/up/%d" % size))
                seen = self.origin.requests(at_least=before + 1)
                self.assertEqual(len(seen), before + 1)
                line, headers, body = seen[-1]
                self.assertEqual(line, "%s /up/%d HTTP/1.1" % (method, size))
                self.assertEqual(len(body), size)
                self.assertEqual(body, body_of(size))
                # A chunked upload goes on chunked as it arrives; the others keep their length.
                if "Transfer-Encoding: chunked" in args:
                    self.assertEqual(dict(headers).get("Transfer-Encoding"), "chunked")
                    self.assertNotIn("content-length", [n.lower() for n, _ in headers])
                else:
                    self.assertEqual(dict(headers).get("Content-Length"), str(size))
                    self.assertNotIn("transfer-encoding", [n.lower() for n, _ in headers])
                self.assertNotIn("expect", [n.lower() for n, _ in headers])

    def test_browser_gets_the_origins_answer(self):
        path = self.upload("big", 1 << 20)
        status, body = self.curl("--data-binary", "@" + path, self.url("/answer"))
        self.assertEqual(status, "200")
        self.assertEqual(body.decode(), "got %d bytes, sha256 %s" % (1 << 20, hashlib.sha256(body_of(1 << 20)).hexdigest()))

    def test_pipelined_requests_are_answered_in_order(self):
        port = self.origin.server_address[1]
        first = ("POST http://127.0.0.1:%d/p1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 5\r\n\r\nhello"
                 % (port, port)).encode()
        second = ("GET http://127.0.0.1:%d/p2 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: close\r\n\r\n"
                  % (port, port)).encode()
        # Both requests in one write: the bytes behind the first are the start of the second.
        reply = test_session.exchange(self.inst.plain_port, first + second)
        self.assertEqual(reply.count(b"HTTP/1.1 200 OK\r\n"), 2, reply[:400])
        self.assertLess(reply.index(b"got 5 bytes"), reply.index(b"got 0 bytes"))
        lines = [line for line, _, _ in self.origin.requests(at_least=2)]
        self.assertEqual(lines[-2:], ["POST /p1 HTTP/1.1", "GET /p2 HTTP/1.1"])


if __name__ == "__main__":
    unittest.main()

"""Origin answers through ostranyd with curl as the browser: a local nginx (started here with a
temporary configuration) and small raw origins for the framing cases. Whole, chunked, close-delimited,
HEAD, 204 and 304 answers, interim answers, keep-alive on both sides, broken heads, 100 MB bodies
that arrive byte for byte while the proxy's memory stays flat, and a throttled browser's rate."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import test_session

CURL = shutil.which("curl")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
BIG = 100 * 1024 * 1024


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def big_block():
    return bytes((i * 31 + i // 977) % 251 for i in range(1 << 20))


def big_digest():
    block = big_block()
    h = hashlib.sha256()
    for _ in range(BIG // len(block)):
        h.update(block)
    return h.hexdigest()


class Nginx:
    """One nginx worker on a free loopback port: static files, a chunked view of them, 204, and an access
    log naming the connection and its request count."""

    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "www")
        os.makedirs(self.root)
        os.chmod(work, 0o755)
        os.chmod(self.root, 0o755)
        with open(os.path.join(self.root, "small"), "wb") as f:
            f.write(b"0123456789" * 2000)
        open(os.path.join(self.root, "empty"), "wb").close()
        block = big_block()
        with open(os.path.join(self.root, "big"), "wb") as f:
            for _ in range(BIG // len(block)):
                f.write(block)
        self.port = harness.free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log crit;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  log_format conn "$connection $connection_requests $request";
  access_log %(w)s/access.log conn;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy; fastcgi_temp_path %(w)s/fcgi;
  uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    location /chunked/ { alias %(root)s/; addition_types *; add_after_body /empty; }
    location = /empty { }
    location = /nocontent { return 204; }
  }
}
""" % {"w": work, "port": self.port, "root": self.root})
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", work + "/", "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
        self.stop()
        raise AssertionError("nginx did not start: " + err[-300:])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def access_lines(self):
        with open(os.path.join(self.work, "access.log")) as f:
            return [line.split() for line in f.read().splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class RawOrigin(harness.LoopbackOrigin):
    """Accepts connections on a free port; for each request read (head and Content-Length body) calls
    answer(head, body, connection), which writes what it likes."""

    def __init__(self, answer):
        self.answer = answer
        self.heads = []
        super().__init__()

    def handle(self, conn):
        with conn:
            data = b""
            while True:
                try:
                    head, data = harness.read_head(conn, data)
                    self.heads.append(head.decode("latin-1"))
                    body, data = harness.read_body(conn, head, data)
                except EOFError:
                    return
                try:
                    if not self.answer(head.decode("latin-1"), body, conn):
                        return
                except OSError:
                    return

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)


@unittest.skipUnless(CURL, "curl is not installed")
@unittest.skipUnless(NGINX, "nginx is not installed")
class Responses(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="ostrany-responses-")
        os.chmod(self.work, 0o755)  # nginx's worker may run as another user
        self.addCleanup(shutil.rmtree, self.work, True)
        self.nginx = Nginx(os.path.join(self.work, "nginx"))
        self.addCleanup(self.nginx.stop)
        # The installed settings throttle each browser to 1 MiB/s after 4 MiB.
        self.start(network={"client": {"enable_limits": False}})

    def curl(self, *args, out=None):
        """curl through the proxy; answers (http code, head text, body bytes)."""
        out = out or os.path.join(self.work, "reply")
        heads = os.path.join(self.work, "heads")
        p = subprocess.run([CURL, "-s", "-o", out, "-D", heads, "-w", "%{http_code}",
                            "--max-time", "%d" % harness.scaled(60),
                            "--noproxy", "", "-x", "http://127.0.0.1:%d" % self.inst.plain_port, *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=harness.scaled(180))
        with open(heads, errors="replace", newline="") as f:
            head = f.read()
        body = b""
        if out.endswith("reply") and os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return p.stdout, head, body

    def test_nginx_answers_in_every_framing(self):
        small = b"0123456789" * 2000
        code, head, body = self.curl(self.nginx.url("/small"))
        self.assertEqual((code, body), ("200", small))
        for name in ("X-Ostrany-SessionID", "X-Ostrany-RequestID", "X-Ostrany-RequestTimings", "X-Ostrany-ScanTimings"):
            self.assertIn(name + ": ", head)
        code, head, body = self.curl(self.nginx.url("/chunked/small"))
        self.assertEqual((code, body), ("200", small))
        code, head, body = self.curl("-I", self.nginx.url("/small"))
        self.assertEqual(code, "200")
        self.assertIn("Content-Length: 20000\r\n", head)
        code, head, body = self.curl(self.nginx.url("/nocontent"))
        self.assertEqual((code, body), ("204", b""))
        code, head, body = self.curl("-z", "Jan 1 2100", self.nginx.url("/small"))
        self.assertEqual((code, body), ("304", b""))
        self.assertNotIn("Content-Length: 0", head)

    def test_keep_alive_carries_the_second_request_on_both_connections(self):
        code, head, body = self.curl(self.nginx.url("/small"), "-o", "/dev/null", self.nginx.url("/chunked/small"))
        self.assertEqual(code, "200200")
        ids = re.findall(r"X-Ostrany-RequestID: (\d+)", head)
        sessions = set(re.findall(r"X-Ostrany-SessionID: (\d+)", head))
        self.assertEqual(ids, ["1", "2"])
        self.assertEqual(len(sessions), 1)
        # nginx logs a request once its answer is out: the second one's line may come after curl ends.
        harness.wait_until(lambda: any("/chunked/small" in l[-2] for l in self.nginx.access_lines()), 10)
        lines = [l for l in self.nginx.access_lines() if "/small" in l[-2] or l[-2].endswith("small")]
        last_two = lines[-2:]
        self.assertEqual(last_two[0][0], last_two[1][0], lines)  # one origin connection
        self.assertEqual(int(last_two[1][1]), int(last_two[0][1]) + 1)

    def test_raw_origins_interim_close_delimited_and_broken_heads(self):
        def interim(head, body, conn):
            reply = hashlib.sha256(body).hexdigest().encode()
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(reply), reply))
            return True

        def close_delimited(head, body, conn):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end")
            return False

        def broken(head, body, conn):
            conn.sendall(b"HTTP/1.1 2x0 Nope\r\n\r\n")
            return False

        upload = os.path.join(self.work, "upload")
        data = os.urandom(1 << 20)
        with open(upload, "wb") as f:
            f.write(data)
        origin = RawOrigin(interim)
        self.addCleanup(origin.close)
        code, head, body = self.curl("-H", "Expect: 100-continue", "--data-binary", "@" + upload, origin.url("/up"))
        self.assertEqual((code, body), ("200", hashlib.sha256(data).hexdigest().encode()))
        self.assertNotIn("100 Continue", head)

        origin = RawOrigin(close_delimited)
        self.addCleanup(origin.close)
        code, head, body = self.curl(origin.url("/stream"))
        self.assertEqual((code, body), ("200", b"until the end"))

        origin = RawOrigin(broken)
        self.addCleanup(origin.close)
        code, head, body = self.curl(origin.url("/broken"))
        self.assertEqual(code, "502")
        self.assertIn(b"Proxy was unable to parse the headers of the response", body)

    def test_a_kept_connection_the_origin_drops_is_replaced_once_for_a_get(self):
        answered = []

        def once_per_connection(head, body, conn):
            if conn in answered:
                return False  # closes the kept connection without an answer, as an idle origin does
            answered.append(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            return True

        origin = RawOrigin(once_per_connection)
        self.addCleanup(origin.close)
        code, head, body = self.curl(origin.url("/one"), "-o", "/dev/null", origin.url("/two"))
        self.assertEqual(code, "200200")
        self.assertEqual(re.findall(r"X-Ostrany-RequestID: (\d+)", head), ["1", "2"])
        self.assertEqual([h.split(" ")[1] for h in origin.heads], ["/one", "/two", "/two"])
        self.assertEqual(len(answered), 2)

    def test_100_mb_bodies_arrive_whole_with_flat_memory(self):
        if harness.SANITIZED:
            self.stop_daemon()
            self.start(env=harness.lean_sanitizer(self.inst.env))
        expected = big_digest()
        block = big_block()

        def streamed(head, body, conn):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            for _ in range(BIG // len(block)):
                conn.sendall(block)
            return False

        origin = RawOrigin(streamed)
        self.addCleanup(origin.close)
        pid = self.proc.pid
        before = harness.peak_rss_kib(pid)
        out = os.path.join(self.work, "download")
        heads = []
        for url in (self.nginx.url("/big"), self.nginx.url("/chunked/big"), origin.url("/big")):
            with self.subTest(url=url):
                started = time.monotonic()
                code, head, _ = self.curl(url, out=out)
                print("%s: %s in %.1f s" % (url, code, time.monotonic() - started))
                self.assertEqual(code, "200")
                self.assertEqual(os.path.getsize(out), BIG)
                self.assertEqual(sha256_file(out), expected)
                os.unlink(out)
                heads.append(head)
        after = harness.peak_rss_kib(pid)
        print("ostranyd peak RSS: %d KiB before, %d KiB after three 100 MB downloads" % (before, after))
        # A body held whole would take 100 MB at least.
        self.assertLess(after - before, 32 * 1024)
        # The bytes the browser got are the ones the access log counts: its head and the body (a
        # chunked body with its framing, at least the body).
        records = [r for r in self.records() if r["flow"]["response"].get("code") == 200]
        self.assertEqual(len(records), 3)
        for record, head, framed in zip(records, heads, (False, True, False)):
            written = int(record["flow"]["meta"]["cwritten"])
            if framed:
                self.assertGreater(written, len(head.encode()) + BIG)
            else:
                self.assertEqual(written, len(head.encode()) + BIG)


class Throttle(test_session.SessionTest):
    """A browser held to its bandwidth: the whole answer takes the time the configured rate gives it."""

    RATE = 2 << 20
    SIZE = 12 << 20  # six seconds at the rate

    def test_a_throttled_browser_gets_its_configured_rate_within_five_percent(self):
        block = os.urandom(1 << 20)

        def big(head, body, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.SIZE)
            for _ in range(self.SIZE // len(block)):
                conn.sendall(block)
            return False

        origin = RawOrigin(big)
        self.addCleanup(origin.close)
        self.start(network={"client": {"enable_limits": True, "single_bandwidth_per_sec": self.RATE}})
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin.url("/big"), origin.port)).encode()
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=30) as s:
            started = time.monotonic()
            s.sendall(request)
            head, rest = harness.read_head(s, b"")
            got = len(rest)
            while got < self.SIZE:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
            elapsed = time.monotonic() - started
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(got, self.SIZE)
        rate = (len(head) + 4 + got) / elapsed
        print("throttled to %d bytes/s: %.0f bytes/s over %.2f s" % (self.RATE, rate, elapsed))
        self.assertLess(abs(rate - self.RATE), 0.05 * self.RATE)


if __name__ == "__main__":
    unittest.main()

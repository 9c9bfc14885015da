"""Chunked request bodies through ostranyd, with raw browsers and raw loopback origins: the body goes on
as it arrives, framed again (sizes in plain hexadecimal, no extensions, no trailer fields), is never held
whole, and a framing error in the middle of it leaves the origin with a body that never ended. Bytes the
browser sends behind the body start its next request."""
import hashlib
import json
import re
import socket
import threading
import time
import unittest

import harness
import test_session

SIZE_LINE = re.compile(rb"(0|[1-9a-f][0-9a-f]*)")


class DrainOrigin(harness.LoopbackOrigin):
    """Reads each request head, then counts the bytes that follow it without keeping them."""

    def __init__(self):
        self.received = {}
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        super().__init__(backlog=64)

    def handle(self, conn):
        with conn:
            try:
                _, rest = harness.read_head(conn)
                with self.changed:
                    self.received[conn] = len(rest)
                while True:
                    part = conn.recv(1 << 20)
                    if not part:
                        return
                    with self.changed:
                        self.received[conn] += len(part)
                        self.changed.notify_all()
            except (OSError, EOFError):
                return

    def wait_for(self, test, timeout):
        with self.changed:
            return self.changed.wait_for(lambda: test(self), timeout=harness.scaled(timeout))


class ChunkOrigin(harness.LoopbackOrigin):
    """Keeps every request it reads: (head, raw body bytes, de-chunked data, size lines); a chunked body
    is read by its framing, a body with Content-Length by its length. Answers 200 with the data's digest."""

    def __init__(self):
        self.requests = []
        self.raw = {}  # connection number: every byte of the body read so far, while it is read
        self.ended = set()  # connection numbers the proxy closed
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.count = 0
        super().__init__()

    def wait_for(self, test, timeout=10):
        with self.changed:
            return self.changed.wait_for(lambda: test(self), timeout=harness.scaled(timeout))

    def _more(self, conn, data, number):
        part = conn.recv(65536)
        if not part:
            raise EOFError
        with self.changed:
            self.raw[number] = self.raw.get(number, b"") + part
            self.changed.notify_all()
        return data + part

    def handle(self, conn):
        with self.lock:
            self.count += 1
            number = self.count
        with conn:
            data = b""
            try:
                while True:
                    head, data = harness.read_head(conn, data)
                    with self.changed:
                        self.raw[number] = data
                    body, sizes, raw_start = b"", [], data
                    if re.search(rb"\r\ntransfer-encoding: *chunked", head, re.I):
                        while True:
                            while b"\r\n" not in data:
                                data = self._more(conn, data, number)
                            line, _, data = data.partition(b"\r\n")
                            sizes.append(line)
                            size = int(line.split(b";")[0], 16)
                            if size == 0:
                                while not data.startswith(b"\r\n") and b"\r\n\r\n" not in data:
                                    data = self._more(conn, data, number)
                                data = data[2:] if data.startswith(b"\r\n") else data.partition(b"\r\n\r\n")[2]
                                break
                            while len(data) < size + 2:
                                data = self._more(conn, data, number)
                            body += data[:size]
                            data = data[size + 2:]
                    else:
                        length = harness.content_length(head)
                        while len(data) < length:
                            data = self._more(conn, data, number)
                        body, data = data[:length], data[length:]
                    with self.changed:
                        whole = self.raw.get(number, b"")
                        self.requests.append((head.decode("latin-1"), whole[:len(whole) - len(data)], body, sizes))
                        self.raw[number] = b""
                        self.changed.notify_all()
                    reply = hashlib.sha256(body).hexdigest().encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(reply), reply))
            except (OSError, EOFError, ValueError):
                with self.changed:
                    self.ended.add(number)
                    self.changed.notify_all()


def read_answers(sock, count):
    """The answers of `count` requests on one browser connection: [(status line, body)]."""
    answers, data = [], b""
    for _ in range(count):
        head, data = harness.read_head(sock, data)
        body, data = harness.read_body(sock, head, data)
        answers.append((head.split(b"\r\n")[0].decode(), body))
    return answers


class ChunkedUploads(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.origin = ChunkOrigin()
        self.addCleanup(self.origin.close)
        self.authority = "127.0.0.1:%d" % self.origin.port

    def post_head(self, path="/up", extra=""):
        return ("POST http://%s%s HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n%s\r\n"
                % (self.authority, path, self.authority, extra)).encode()

    def test_the_origin_gets_the_data_framed_again_and_the_next_request_follows(self):
        self.start()
        data = bytes(range(256)) * 300
        body = (b"A;name=value\r\n" + data[:10] + b"\r\n"
                + b"000F ; q=\"a;b\"\r\n" + data[10:25] + b"\r\n"
                + b"%x\r\n" % (len(data) - 25) + data[25:] + b"\r\n"
                + b"0;last\r\nX-Trailer: dropped\r\nX-Other: also\r\n\r\n")
        nxt = ("GET http://%s/next HTTP/1.1\r\nHost: %s\r\n\r\n" % (self.authority, self.authority)).encode()
        message = self.post_head(extra="Trailer: X-Trailer\r\n") + body + nxt
        for piece in (None, 679, 5000):
            with self.subTest(pieces=piece or "one write"):
                before = len(self.origin.requests)
                with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=harness.scaled(10)) as s:
                    if piece is None:
                        s.sendall(message)
                    else:
                        # Pieces that cut size lines, data and the last chunk anywhere.
                        for at in range(0, len(message), piece):
                            s.sendall(message[at:at + piece])
                            time.sleep(0.002)
                    answers = read_answers(s, 2)
                self.assertEqual(answers, [("HTTP/1.1 200 OK", hashlib.sha256(data).hexdigest().encode()),
                                           ("HTTP/1.1 200 OK", hashlib.sha256(b"").hexdigest().encode())])
                head, raw, got, sizes = self.origin.requests[before]
                names = [line.split(":")[0].strip().lower() for line in head.split("\r\n")[1:]]
                self.assertIn("Transfer-Encoding: chunked", head.split("\r\n"))
                self.assertNotIn("content-length", names)
                self.assertNotIn("trailer", names)
                self.assertEqual(got, data)
                for line in sizes:
                    self.assertTrue(SIZE_LINE.fullmatch(line), line)
                # No trailer fields: the last chunk and the empty line alone.
                self.assertTrue(raw.endswith(b"\r\n0\r\n\r\n"), raw[-60:])
                self.assertEqual(self.origin.requests[before + 1][0].split("\r\n")[0], "GET /next HTTP/1.1")

    def test_a_framing_error_mid_body_cuts_the_origin_off_and_answers_400(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=harness.scaled(10)) as s:
            s.sendall(self.post_head() + b"5\r\nhello\r\n")
            # Streamed: the origin has the first chunk before the body is over.
            self.assertTrue(self.origin.wait_for(lambda o: b"hello\r\n" in o.raw.get(1, b"")),
                            "the first chunk did not reach the origin")
            s.sendall(b"zz\r\nnot a chunk\r\n0\r\n\r\n")
            reply = b""
            while True:
                try:
                    part = s.recv(65536)
                except ConnectionResetError:
                    break
                if not part:
                    break
                reply += part
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply[:200])
        self.assertIn(b"The chunked request body cannot be read", reply)
        # The origin saw its connection end without the last chunk, and answered nothing.
        self.assertTrue(self.origin.wait_for(lambda o: 1 in o.ended))
        self.assertEqual(self.origin.requests, [])
        self.assertNotIn(b"0\r\n\r\n", self.origin.raw.get(1, b""))

    def test_unfinished_chunked_uploads_are_never_held_whole(self):
        origin = DrainOrigin()
        self.addCleanup(origin.close)
        self.authority = "127.0.0.1:%d" % origin.port
        # Only the origin's port: the harness's list of every unprivileged port is itself megabytes of
        # policy, which would hide what the uploads cost.
        policies = json.loads(self.inst.read("etc/policies.json"))
        for p in policies:
            p["rules"]["http"]["http_ports"] = "80,%d" % origin.port
            p["rules"]["http"]["https_ports"] = "443"
        self.inst.write("etc/policies.json", json.dumps(policies))
        self.start(network={"client": {"enable_limits": False}}, env=harness.lean_sanitizer(self.inst.env))
        uploads, size = 40, 31 << 20
        block = b"x" * (1 << 20)
        chunk = b"%x\r\n" % len(block) + block + b"\r\n"
        before = harness.peak_rss_kib(self.proc.pid)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])

        def upload():
            s = socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=harness.scaled(60))
            socks.append(s)
            s.sendall(self.post_head())
            for _ in range(size // len(block)):
                s.sendall(chunk)

        threads = [threading.Thread(target=upload, daemon=True) for _ in range(uploads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(harness.scaled(120))
        # Every byte of every body has passed the proxy, and no body has ended.
        passed = origin.wait_for(
            lambda o: len(o.received) == uploads and all(n >= size for n in o.received.values()), timeout=60)
        after = harness.peak_rss_kib(self.proc.pid)
        print("\n%d unfinished chunked uploads of %d MiB: peak RSS %d KiB before, %d KiB after"
              % (uploads, size >> 20, before, after))
        if harness.SANITIZED:
            self.assertLess(after - before, 48 * 1024)
        else:
            self.assertLess(after, 64 * 1024)
        self.assertTrue(passed, "the uploads did not reach the origin")


if __name__ == "__main__":
    unittest.main()

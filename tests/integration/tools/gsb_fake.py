"""A stand-in for the local safe-browsing lookup service (lookoutd), written from its wire description:
POST /check/request with the body {"request": {"url": ...}}, answered by {"safe", "url", "threats": [{"pattern",
"threat_type", "platform_type", "threat_entry_type"}]}, one exchange per connection.

    fake = GsbFake(json_answer({"safe": True}))
    ... fake.port, fake.requests (each request's raw bytes, head and body), fake.exchanges ...
    fake.close()

An answer is the raw bytes sent back once the request is in; SILENCE reads the request and never answers."""
import json
import re
import socket
import threading

import harness

SILENCE = None


def json_answer(obj, status="200 OK", content_type="application/json"):
    body = json.dumps(obj).encode()
    return raw_answer(status, [("Content-Type", content_type), ("Content-Length", str(len(body)))], body)


def raw_answer(status, headers, body):
    head = "HTTP/1.0 %s\r\n" % status + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    return head.encode() + body


def failure_answer(code=503, body=b"database is not ready"):
    return raw_answer("%d Service Unavailable" % code, [("Content-Type", "text/plain")], body)


def plain_answer(body=b'{"safe": false}'):
    return raw_answer("200 OK", [("Content-Type", "text/plain")], body)


def mixed_case_answer(obj):
    body = json.dumps(obj).encode()
    return raw_answer("200 OK", [("cOnTeNt-TyPe", "Application/JSON; charset=UTF-8")], body)


def unused_port():
    """A loopback port nothing listens on: bound, never listened on, released."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GsbFake:
    def __init__(self, answer, host="127.0.0.1"):
        self.answer = answer
        self.requests = []
        self.lock = threading.Lock()
        self._held = []
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        harness.accept_each(self.sock, self._handle)

    @property
    def exchanges(self):
        with self.lock:
            return len(self.requests)

    def _handle(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                part = conn.recv(65536)
                if not part:
                    return
                data += part
            head = data.split(b"\r\n\r\n", 1)[0]
            m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
            want = len(head) + 4 + (int(m.group(1)) if m else 0)
            while len(data) < want:
                part = conn.recv(65536)
                if not part:
                    break
                data += part
            with self.lock:
                self.requests.append(data)
            if self.answer is SILENCE:
                with self.lock:
                    self._held.append(conn)
                return
            conn.sendall(self.answer)
            conn.close()
        except OSError:
            conn.close()

    def close(self):
        harness.close_listener(self.sock)
        with self.lock:
            for c in self._held:
                c.close()
            self._held = []

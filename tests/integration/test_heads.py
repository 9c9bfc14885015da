"""Heads and their framing through ostranyd on loopback, sent as a hostile browser or origin would send
them: bare-LF line ends in both directions, Transfer-Encoding codings and repeated Transfer-Encoding
lines, HTTP versions, the case of methods, interim answers without end, empty proxy credentials, and
the masking of credentials in the debug records of heads that fail to parse."""
import glob
import os
import socket
import threading
import unittest

import harness
import test_session
from test_session import exchange, split_reply


class Origin(harness.LoopbackOrigin):
    """For each request head (and its Content-Length body) calls answer(head, conn), which writes what it
    likes and says whether the connection goes on. Keeps every head and counts the connections."""

    def __init__(self, answer):
        self.answer = answer
        self.heads = []
        self.connections = 0
        self.lock = threading.Lock()
        super().__init__()

    def accepted(self, conn):
        with self.lock:
            self.connections += 1

    def handle(self, conn):
        with conn:
            conn.settimeout(harness.scaled(20))
            data = b""
            try:
                while True:
                    head, data = harness.read_head(conn, data)
                    with self.lock:
                        self.heads.append(head.decode("latin-1"))
                    _, data = harness.read_body(conn, head, data)
                    if not self.answer(head.decode("latin-1"), conn):
                        return
            except (OSError, EOFError):
                return

    def authority(self):
        return "127.0.0.1:%d" % self.port


def answering(reply):
    """An answer that sends `reply` and closes."""
    def answer(head, conn):
        conn.sendall(reply)
        return False
    return answer


def get(origin, path="/", version="HTTP/1.1", extra=b"", eol=b"\r\n"):
    """A proxy-style GET for `origin` that asks the proxy to close after it."""
    a = origin.authority().encode()
    lines = [b"GET http://" + a + path.encode() + b" " + version.encode(), b"Host: " + a,
             b"Proxy-Connection: close"]
    if extra:
        lines.append(extra)
    return eol.join(lines) + eol + eol


class Heads(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.origins = []

    def origin(self, answer):
        o = Origin(answer)
        self.addCleanup(o.close)
        return o

    def ask(self, data):
        # Well below the head time limits: a head the proxy does not see end fails here, not after them.
        return exchange(self.inst.plain_port, data, timeout=harness.scaled(12))

    def test_bare_lf_heads_complete_in_both_directions(self):
        self.start()
        origin = self.origin(answering(b"HTTP/1.1 200 OK\nContent-Length: 2\nX-Origin: lf\n\nok"))
        reply = self.ask(get(origin, "/lf", eol=b"\n"))
        status, headers, body = split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 200 OK", reply[:300])
        self.assertIn(("X-Origin", "lf"), headers)
        self.assertEqual(body, b"ok")
        # The origin gets the head rebuilt with CR LF line ends.
        self.assertTrue(origin.heads[0].startswith("GET /lf HTTP/1.1\r\nHost: %s" % origin.authority()),
                        origin.heads[0])
        self.assertNotRegex(origin.heads[0], "[^\r]\n")

        # A bare CR is still an error, in both directions.
        reply = self.ask(b"GET http://%s/ HTTP/1.1\r\nHost: %s\r\nX: a\rb\r\n\r\n"
                         % (origin.authority().encode(), origin.authority().encode()))
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200])
        origin = self.origin(answering(b"HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 2\r\n\r\nok"))
        reply = self.ask(get(origin))
        self.assertTrue(reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), reply[:200])
        self.assertIn(b"bare CR in head", reply)

    def test_codings_besides_chunked_get_the_502_page_and_are_logged(self):
        self.start()
        answers = [
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzipped bytes",
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        ]
        for answer in answers:
            with self.subTest(answer=answer[:60]):
                origin = self.origin(answering(answer))
                reply = self.ask(get(origin))
                self.assertTrue(reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), reply[:300])
                self.assertIn(b"holds a coding other than chunked", reply)
                self.assertNotIn(b"hello", reply)
        # The browser's Transfer-Encoding lines are one list as well: chunked is not the last coding.
        origin = self.origin(answering(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        a = origin.authority().encode()
        reply = self.ask(b"POST http://%s/up HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n"
                         b"Transfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n" % (a, a))
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300])
        self.assertEqual(origin.heads, [])
        records = self.records()
        self.assertEqual([r["flow"]["response"]["code"] for r in records], [502, 502, 502, 400])

    def test_versions_on_both_sides(self):
        self.start()
        origin = self.origin(answering(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        reply = self.ask(get(origin, "/v", version="HTTP/1.0"))
        status, _, body = split_reply(reply)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"ok"), reply[:300])
        self.assertTrue(origin.heads[0].startswith("GET /v HTTP/1.1\r\n"), origin.heads[0])

        for version in ("HTTP/2.0", "HTTP/0.9", "HTTP/1.2"):
            with self.subTest(version=version):
                reply = self.ask(get(origin, "/bad", version=version))
                self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300])
                self.assertIn(b"HTTP version is not supported", reply)
        self.assertEqual(len(origin.heads), 1)

        # An HTTP/1.0 browser cannot read chunks: a long chunked answer comes decoded, ended by the close.
        data = bytes((i * 13 + i // 253) % 256 for i in range(300000))

        def chunked(head, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for at in range(0, len(data), 40000):
                part = data[at:at + 40000]
                conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
            conn.sendall(b"0\r\n\r\n")
            return True

        origin = self.origin(chunked)
        a = origin.authority().encode()
        reply = self.ask(b"GET http://%s/long HTTP/1.0\r\nHost: %s\r\n\r\n" % (a, a))
        status, headers, body = split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        names = [h[0].lower() for h in headers]
        self.assertNotIn("transfer-encoding", names)
        self.assertNotIn("content-length", names)
        self.assertIn(("Connection", "close"), headers)
        self.assertEqual(len(body), len(data))
        self.assertTrue(body == data)

    def test_methods_are_case_sensitive(self):
        self.start()
        origin = self.origin(lambda head, conn: False)
        a = origin.authority().encode()
        reply = self.ask(b"connect %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (a, a))
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300])
        self.assertEqual(origin.connections, 0)
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=harness.scaled(12)) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (a, a))
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 "))

    def test_endless_interim_answers_get_the_502_page(self):
        self.start()

        def endless(head, conn):
            while True:
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 50)

        origin = self.origin(endless)
        reply = self.ask(get(origin))
        self.assertTrue(reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), reply[:300])
        self.assertIn(b"more than 100 interim responses", reply)
        (record,) = self.records()
        self.assertEqual(record["flow"]["response"]["code"], 502)

    def test_the_origins_connection_and_the_fields_it_names_stay_with_the_proxy(self):
        self.start()
        fields = b"X-Hop: secret\r\nKeep-Alive: timeout=5\r\nX-Kept: yes\r\nContent-Length: 2\r\n\r\nok"
        cases = [
            (b"Connection: keep-alive, X-Hop\r\n", None),
            (b"Connection: X-Hop\r\nConnection: Upgrade\r\n", None),
            # The proxy closes the browser's connection after an answer whose origin closes: it says so.
            (b"Connection: X-Hop, close\r\n", "close"),
        ]
        for connection, said in cases:
            with self.subTest(connection=connection):
                origin = self.origin(answering(b"HTTP/1.1 200 OK\r\n" + connection + fields))
                a = origin.authority().encode()
                # A browser that keeps its connection: only the origin's words could close it.
                reply = self.ask(b"GET http://%s/ HTTP/1.1\r\nHost: %s\r\n\r\n" % (a, a)) if said else \
                    self.ask(get(origin))
                status, headers, body = split_reply(reply)
                self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"ok"), reply[:300])
                names = [h[0].lower() for h in headers]
                self.assertIn("x-kept", names)
                self.assertNotIn("x-hop", names)
                self.assertNotIn("keep-alive", names)
                self.assertEqual([v for n, v in headers if n.lower() == "connection"], [said] if said else [])

    def test_an_empty_proxy_authorization_is_not_forwarded(self):
        self.start()
        origin = self.origin(answering(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        for value in (b"", b"   "):
            reply = self.ask(get(origin, extra=b"Proxy-Authorization:" + value))
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:300])
        self.assertEqual(len(origin.heads), 2)
        for head in origin.heads:
            self.assertNotIn("proxy-authorization", head.lower())

    def test_failed_heads_keep_their_credentials_out_of_the_debug_records(self):
        self.start({"debugging": {"flags": 3}})
        heads = [
            # folded: the value goes on on the next line
            b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\nProxy-Authorization: Basic\r\n c2VjcmV0MQ==\r\n\r\n",
            # a bare CR: another reader starts a line there
            b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\nX: 1\rProxy-Authorization: Basic c2VjcmV0Mg==\r\n\r\n",
            # white space before the colon
            b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\nProxy-Authorization : Basic c2VjcmV0Mw==\r\n\r\n",
            b"GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\n Cookie\t: sid=c2VjcmV0NA==\r\n\r\n",
        ]
        for head in heads:
            reply = self.ask(head)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300])
            self.assertNotIn(b"c2VjcmV0", reply)
        self.records()
        paths = sorted(glob.glob(os.path.join(self.inst.var, "temp", "session*.debug")))
        self.assertEqual(len(paths), len(heads))
        for path in paths:
            with open(path, "rb") as f:
                text = f.read()
            self.assertIn(b"*** masked ***", text, path)
            self.assertNotIn(b"c2VjcmV0", text, path)


if __name__ == "__main__":
    unittest.main()

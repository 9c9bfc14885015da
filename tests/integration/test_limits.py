"""The session limits of ostranyd at their real values, for the limits short enough to wait for: a head
that arrives slowly but in time is served, an origin address that never answers gets the 504 page
within the connect budget, and a browser that stops reading a large answer does not hold the proxy's
other connections. (The longer limits are covered with shortened limits in the session's unit tests.)"""
import select
import socket
import threading
import time
import unittest

import harness
import test_authentication
import test_session


class DeadAddress:
    """A loopback listener that never accepts, with its accept queue full: connects to it get no answer."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        # The first filler that connects fills the queue of a backlog of 0. Its connect ends when the
        # listener's answer arrives, which may be before the listener has taken the filler's last
        # packet into its queue: a connect made in that gap would be answered. So wait until the
        # kernel lists the queue as full.
        select.select([], self.fillers, [], harness.scaled(10))
        if not harness.wait_until(self.full, harness.scaled(10)):
            raise AssertionError("the listen queue of port %d never filled" % self.port)

    def full(self):
        listen = 10  # the kernel's number for LISTEN; a listener's unread count is its accept queue
        return any(t.local == self.port and t.state == listen and t.unread >= 1 for t in harness.tcp_sockets())

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


class BigOrigin:
    """An origin that answers every request with a large body, as fast as it can be taken."""

    SIZE = 32 << 20

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stop:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(c,), daemon=True).start()

    def talk(self, c):
        with c:
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % self.SIZE)
                block = b"z" * 65536
                for _ in range(self.SIZE // len(block)):
                    c.sendall(block)
            except OSError:
                return

    def close(self):
        self.stop = True
        harness.close_listener(self.listener)


class Limits(test_session.SessionTest):

    def request(self, port, path="/"):
        return ("GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, path, port)).encode()

    def test_a_slow_head_that_completes_in_time_is_answered(self):
        self.start()
        origin = test_authentication.Origin()
        self.addCleanup(origin.close)
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=60) as s:
            for byte in self.request(origin.port, "/slow"):
                s.sendall(bytes([byte]))
                time.sleep(5.0 / 60)  # the head takes about five seconds
            s.settimeout(60)
            reply = s.recv(100)
        self.assertTrue(reply.startswith(b"HTTP/1.1 "), reply)
        (record,) = self.records()
        self.assertEqual(record["flow"]["request"]["url"], "http://127.0.0.1:%d/slow" % origin.port)

    def test_a_dead_address_gets_the_gateway_timeout_page_within_the_connect_budget(self):
        self.start()
        dead = DeadAddress()
        self.addCleanup(dead.close)
        start = time.monotonic()
        reply = test_session.exchange(self.inst.plain_port, self.request(dead.port), timeout=60)
        elapsed = time.monotonic() - start
        self.assertTrue(reply.startswith(b"HTTP/1.1 504 "),
                        "%r after %.1f s; daemon log:\n%s\nrecords: %r" %
                        (reply[:300], elapsed, self.inst.daemon_log()[-3000:], self.records()))
        self.assertGreater(elapsed, 9)   # at least one whole batch was waited for
        self.assertLess(elapsed, 40)     # the whole budget is 30 s
        (record,) = self.records()
        self.assertEqual(record["flow"]["response"]["code"], 504)

    def test_a_browser_that_stops_reading_holds_up_nobody_else(self):
        origin = BigOrigin()
        self.addCleanup(origin.close)
        self.start()
        stalled = socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10)
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(self.request(origin.port, "/stalled"))
        first = stalled.recv(100)
        if first.startswith(b"HTTP/1.1 503"):
            while True:
                chunk = stalled.recv(4096)
                if not chunk:
                    break
                first += chunk
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first)
        # The stalled transfer now waits on this browser: the proxy holds bytes it cannot send it.
        self.assertTrue(harness.wait_until(lambda: harness.queued_towards(stalled) > 0, 10))
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=30) as s:
            s.sendall(self.request(origin.port, "/reader"))
            got = 0
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        self.assertGreater(got, BigOrigin.SIZE)


if __name__ == "__main__":
    unittest.main()

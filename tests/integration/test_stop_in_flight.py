"""ostranyd stopped while its sessions are in the middle of their work: kept-alive connections, an answer
still awaited, tunnels, a connect an origin never answers, TLS connections before and after their
handshake. The stop ends with code 0 and destroys every session on the way (a session's debug file is
written when the session goes); in a sanitizer build the process also ends without a report."""
import glob
import os
import select
import signal
import socket
import ssl
import threading
import time
import unittest

import harness
import test_session


class ScriptedOrigin(harness.LoopbackOrigin):
    """A loopback origin: GET /kept gets a short keep-alive answer, GET /silent none at all; a connection
    whose first bytes are no request head (a tunnel's) gets every byte echoed."""

    def __init__(self):
        self.lock = threading.Lock()
        self.heads = []
        self.conns = []
        super().__init__()

    def accepted(self, conn):
        with self.lock:
            self.conns.append(conn)

    def handle(self, conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                if data.startswith(b"GET "):
                    with self.lock:
                        self.heads.append(data.split(b"\r\n", 1)[0])
                    if data.startswith(b"GET /kept "):
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                else:
                    conn.sendall(data)
        except OSError:
            pass

    def seen(self, line, timeout):
        deadline = time.monotonic() + timeout * harness.TIME_SCALE
        while time.monotonic() < deadline:
            with self.lock:
                if line in self.heads:
                    return True
            time.sleep(0.02)
        return False

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


def silent_port():
    """A loopback listener whose backlog is full, so a further connect gets no answer at all; the
    listener and its fillers are returned to be closed."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        f.setblocking(False)
        f.connect_ex(listener.getsockname())
        fillers.append(f)
    # The first filler that connects fills the queue of a backlog of 0.
    select.select([], fillers, [], harness.scaled(10))
    return listener.getsockname()[1], [listener, *fillers]


def read_until(sock, text, timeout=10):
    sock.settimeout(timeout * harness.TIME_SCALE)
    got = b""
    while text not in got:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


class StopInFlight(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.origin = ScriptedOrigin()
        self.addCleanup(self.origin.close)
        self.held = []
        self.addCleanup(lambda: [s.close() for s in self.held])

    def browser(self, data=b""):
        s = socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10 * harness.TIME_SCALE)
        self.held.append(s)
        if data:
            s.sendall(data)
        return s

    def get(self, path, port=None):
        authority = b"127.0.0.1:%d" % (port or self.origin.port)
        return b"GET http://%s%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, path, authority)

    def test_stop_ends_sessions_in_every_state_cleanly(self):
        silent, silent_sockets = silent_port()
        self.held.extend(silent_sockets)
        self.start({"debugging": {"flags": 3}})

        kept = self.browser(self.get(b"/kept"))
        self.assertTrue(read_until(kept, b"\r\n\r\nok").endswith(b"\r\n\r\nok"))

        self.browser(self.get(b"/silent"))
        self.assertTrue(self.origin.seen(b"GET /silent HTTP/1.1", 10), "the request never reached the origin")

        authority = b"127.0.0.1:%d" % self.origin.port
        tunnel = self.browser(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority))
        self.assertTrue(read_until(tunnel, b"\r\n\r\n").startswith(b"HTTP/1.1 200"))
        tunnel.sendall(b"ping")
        self.assertEqual(read_until(tunnel, b"ping"), b"ping")

        self.browser(self.get(b"/", silent))     # the connect stays pending
        self.browser(b"GET http://127.0.0.1/ HTT")  # half a head
        self.browser()                              # nothing sent yet

        before_handshake = socket.create_connection(("127.0.0.1", self.inst.secure_port))
        self.held.append(before_handshake)
        context = ssl.create_default_context(cafile=os.path.join(self.inst.etc, "myca.pem"))
        context.check_hostname = False
        secure = context.wrap_socket(socket.create_connection(("127.0.0.1", self.inst.secure_port),
                                                              timeout=10 * harness.TIME_SCALE))
        self.held.append(secure)
        secure.sendall(self.get(b"/kept"))
        self.assertTrue(read_until(secure, b"\r\n\r\nok").endswith(b"\r\n\r\nok"))
        self.assertTrue(harness.wait_until(lambda: harness.connecting(self.proc.pid, silent), 10),
                        "the proxy's connect to the silent port is not under way")

        code, _, err = harness.stop(self.proc, signal.SIGTERM)
        self.assertEqual(code, 0, err[-4000:])
        self.assertNotIn("LeakSanitizer", err, err[-4000:])
        self.assertNotIn("AddressSanitizer", err, err[-4000:])
        files = glob.glob(os.path.join(self.inst.var, "temp", "session*.debug"))
        self.assertEqual(len(files), 8, "sessions that outlived the stop wrote no file")  # one per connection
        for path in files:
            with open(path) as f:
                text = f.read()
            number = os.path.basename(path)[len("session"):-len(".debug")]
            self.assertTrue(text.endswith("| session %s destroyed\n" % number), (path, text[-300:]))


if __name__ == "__main__":
    unittest.main()

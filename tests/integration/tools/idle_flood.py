"""Idle connections held open against a server, and the descriptor limits around them.

    with common_descriptor_limit():       # programs started inside inherit the usual soft limit, 1 024
        proc = subprocess.Popen(...)
    flood = IdleFlood(("127.0.0.1", port), 1100)   # or a Unix socket path
    drip = IdleFlood(("127.0.0.1", port), 1100, send=b"POST / HTTP/1.1\r\nContent-Length: 9000\r\n\r\nx")
    ...                                    # a real request must still be answered
    flood.close()
"""
import contextlib
import resource
import socket
import time

COMMON_SOFT_LIMIT = 1024


@contextlib.contextmanager
def common_descriptor_limit():
    """Children started inside the block get the soft limit most systems start services with."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(COMMON_SOFT_LIMIT, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def room_for(count):
    """Raises this process's soft limit so it can hold `count` more descriptors; False when the hard
    limit leaves no room."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = count + 256
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


class IdleFlood:
    """`count` connections that send nothing, or only `send`: the start of a request they never finish,
    as a caller that drips its body looks between two bytes. A connection the server's backlog cannot
    take within `timeout` seconds is given up."""

    def __init__(self, address, count, timeout=2.0, send=b""):
        self.sockets = []
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        for _ in range(count):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.settimeout(timeout)
            try:
                s.connect(address)
                if send:
                    s.sendall(send)
            except OSError:
                s.close()
                continue
            self.sockets.append(s)

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []


def refused_at_once(address, data=b"", timeout=1.0):
    """Whether the server lets a new connection go within `timeout` seconds, having read at most the
    start of `data` and answered nothing: how a listener out of descriptors refuses a caller."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(address)
            if data:
                s.sendall(data)
            return s.recv(1) == b""
        except socket.timeout:
            return False
        except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
            return True


def exhaust(address, limit, data=b""):
    """`limit` + 16 connections held open against a server whose descriptor limit is `limit`, so that
    it has none left; the sockets, some of which it let go already (close them later)."""
    return IdleFlood(address, limit + 16, timeout=2.0, send=data).sockets


def check_refusing_while_out(test, run, address, limit, request, serves):
    """For `test`: an HTTP server of ours (`run`, started with the descriptor limit `limit`) refuses callers
    that send `request` at once while it has no descriptor left, and logs so once; with its descriptors
    back, `serves()` holds again within 10 s and the log says how many were refused meanwhile."""
    held = exhaust(address, limit)
    test.addCleanup(lambda: [s.close() for s in held])
    # Refused callers over more than a second: the log says so once.
    for _ in range(5):
        test.assertTrue(refused_at_once(address, request))
        time.sleep(0.3)
    begun = "HTTP server on %s:%d: cannot accept a new connection (too many open files), refusing " \
            "callers until it can" % address
    run.wait_for(begun)
    for s in held:
        s.close()
    # Its descriptors back, it serves again and says so.
    deadline = time.monotonic() + 10
    while True:
        try:
            if serves():
                break
        except (OSError, ValueError):
            pass
        test.assertLess(time.monotonic(), deadline, "\n".join(run.messages()))
        time.sleep(0.1)
    again = "HTTP server on %s:%d: accepting connections again, " % address
    run.wait_for_message(lambda m: m.startswith(again) and m.endswith(" refused meanwhile"))
    messages = run.messages()
    test.assertEqual(messages.count(begun), 1, messages)

"""Idle connections held open against a server, and the descriptor limits around them.

    with common_descriptor_limit():       # programs started inside inherit the usual soft limit, 1 024
        proc = subprocess.Popen(...)
    flood = IdleFlood(("127.0.0.1", port), 1100)   # or a Unix socket path
    ...                                    # a real request must still be answered
    flood.close()
"""
import contextlib
import resource
import socket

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
    """`count` connections that send nothing. A connection the server's backlog cannot take within
    `timeout` seconds is given up."""

    def __init__(self, address, count, timeout=2.0):
        self.sockets = []
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        for _ in range(count):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.settimeout(timeout)
            try:
                s.connect(address)
            except OSError:
                s.close()
                continue
            self.sockets.append(s)

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

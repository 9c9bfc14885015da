"""A cached Basic user's request latency through ostranyd, alone and while 8 connections keep sending
Basic credentials the proxy has not seen (each costs a password digest), one keep-alive connection of
the cached user throughout. Prints both medians and their ratio; no figure is asserted.

Usage: run_basic_auth.py [--seconds N] [--guessers N]"""
import argparse
import base64
import hashlib
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402


def stored_digest(user, password):
    """The stored form of a local user's password: PBKDF2-HMAC-SHA-1, 1000 rounds, 64 bytes, base64."""
    salt = ("%s:%s" % (user, password)).encode()
    salt += b"=" * max(0, 8 - len(salt))
    return base64.b64encode(hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 1000, 64)).decode()


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def request(origin, credentials):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Authorization: %s\r\n\r\n"
            % (origin.url("1k"), origin.port, credentials)).encode()


def read_reply(sock):
    """Status line of one reply with a Content-Length body (the proxy's pages and the origin's files)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.split(b"\r\n", 1)[0]


def cached_user_latencies(port, origin, seconds):
    """Milliseconds of each request of alice on one keep-alive connection, for `seconds`."""
    out = []
    data = request(origin, basic("alice", "wonderland"))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(data)
        status = read_reply(s)  # proves alice once: later requests hit the cache
        if b" 200 " not in status:
            raise peers.Skip("the cached user was not let through: %r" % status)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            start = time.perf_counter()
            s.sendall(data)
            read_reply(s)
            out.append((time.perf_counter() - start) * 1000.0)
    return out


def guesser(port, origin, index, stop, counts):
    """New connections with credentials never seen before, until `stop`; each gets the closing 407."""
    n = 0
    while not stop.is_set():
        n += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request(origin, basic("bob", "guess-%d-%d" % (index, n))))
                read_reply(s)
                counts[index] += 1
        except OSError:
            pass


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRANY_BENCH_SECONDS", "5")))
    ap.add_argument("--guessers", type=int, default=8)
    args = ap.parse_args(argv)
    peers.raise_nofile()
    proxy_core, origin_core, client_cores = peers.cores()
    print("proxy core %d, origin core %d, client cores %s; %d guessing connections; %d s per figure; load %s"
          % (proxy_core, origin_core, client_cores, args.guessers, args.seconds, peers.loadavg()))
    auth = {"mode": 1, "local_users_list": {"cache_enable": True, "cache_ttl": 7200, "users": [
        {"enable": True, "name": "alice", "password": stored_digest("alice", "wonderland")},
        {"enable": True, "name": "bob", "password": stored_digest("bob", "builder")}]}}
    with peers.Stack() as stack:
        origin = stack.start(peers.Origin, origin_core)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        proxy = stack.start(peers.Ostranyd, proxy_core, auth=auth)
        if isinstance(proxy, str):
            print("skipped: " + proxy)
            return 0
        try:
            alone = cached_user_latencies(proxy.port, origin, args.seconds)
            stop = threading.Event()
            counts = [0] * args.guessers
            threads = [threading.Thread(target=guesser, args=(proxy.port, origin, i, stop, counts), daemon=True)
                       for i in range(args.guessers)]
            for t in threads:
                t.start()
            time.sleep(0.5)  # the guesses are under way before the second figure starts
            try:
                loaded = cached_user_latencies(proxy.port, origin, args.seconds)
            finally:
                stop.set()
                for t in threads:
                    t.join(timeout=15)
        except peers.Skip as e:
            print("skipped: " + str(e))
            return 0
        a, b = statistics.median(alone), statistics.median(loaded)
        print("cached user alone:          median %.3f ms over %d requests" % (a, len(alone)))
        print("with %d guessing connections: median %.3f ms over %d requests (%d guesses answered)"
              % (args.guessers, b, len(loaded), sum(counts)))
        print("ratio loaded/alone: %.2f" % (b / a if a > 0 else float("nan")))
    return 0


if __name__ == "__main__":
    sys.exit(main())

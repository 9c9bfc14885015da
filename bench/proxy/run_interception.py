"""TLS interception: intercepted connections per second to new hosts (every host a certificate of its own,
so every connection imitates a new one) and to a cached host (one origin, the imitation reused), and
intercepted keep-alive requests per second; ostranyd in decryption mode 1 with a test CA, squid with
ssl-bump (the OpenSSL flavour, one worker, its certificate generator helper) with the same CA, and the TLS
origin itself as the limit. Each connection is CONNECT, TLS through the proxy, one GET inside, close.

Targets: new intercepted connections at least 5x squid's, intercepted keep-alive at least 4x squid's and
at least 0.6x the same requests straight to the TLS origin.
During newhost a plain keep-alive client asks for a small page through the same proxy all along: its p99
(target under 20 ms for ostranyd, whose one I/O thread must not wait for the signing of certificates), and
ostranyd's worker pools (peak queue, mean and longest wait, from its debug log at stop). No figure is asserted.

Usage: run_interception.py [newhost|cachedhost|keepalive ...] [--hosts N] [--seconds N]"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients  # noqa: E402
import peers  # noqa: E402

SCENARIOS = ("newhost", "cachedhost", "keepalive")


def host_addresses(n):
    """n loopback addresses other than 127.0.0.1: each one is a host of its own."""
    out = []
    i = 2
    while len(out) < n:
        out.append("127.0.%d.%d" % (i // 250, i % 250 + 1))
        i += 1
    return [a for a in out if a != "127.0.0.1"][:n]


class PlainProbe:
    """One keep-alive browser asking for a small plain page through the proxy, back to back, while the
    scenario runs; keeps the time of every answer."""

    def __init__(self, proxy, origin):
        self.proxy, self.origin = proxy, origin
        self.waits, self.errors = [], 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        url = self.origin.url("1k")
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (url, self.origin.port)).encode()
        while not self.done.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.proxy.port), timeout=10) as s:
                    while not self.done.is_set():
                        start = time.monotonic()
                        s.sendall(request)
                        got = b""
                        while True:
                            head, sep, body = got.partition(b"\r\n\r\n")
                            if sep and len(body) >= 1024:
                                break
                            chunk = s.recv(65536)
                            if not chunk:
                                raise OSError("closed")
                            got += chunk
                        self.waits.append(time.monotonic() - start)
                        time.sleep(0.002)
            except OSError:
                self.errors += 1
                self.done.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(15)

    def summary(self):
        if not self.waits:
            return "no plain answers (%d errors)" % self.errors
        w = sorted(self.waits)
        pick = lambda q: w[min(len(w) - 1, int(len(w) * q))] * 1000  # noqa: E731
        return "%d plain answers, p50 %.2f ms, p99 %.2f ms (target < 20 ms), longest %.2f ms, %d errors" % (
            len(w), pick(0.5), pick(0.99), w[-1] * 1000, self.errors)


def pool_lines(proxy):
    """ostranyd's worker pool and look-up pool figures, logged at debug level when it stops."""
    log = proxy.inst.daemon_log() if hasattr(proxy, "inst") else ""
    out = []
    for line in log.splitlines():
        for name in ("ostrany-work:", "ostrany-lookup:"):
            if name in line:
                out.append(line[line.index(name):].strip())
    return out


def measure(scenario, proxy, origin, addresses, args, client_cores, origin_ca):
    if isinstance(proxy, str):
        return proxy
    if proxy is None:
        proxy_port, cafile = None, origin_ca
    else:
        why = peers.connects(proxy, "localhost:%d" % origin.tls_port)
        if why:
            return why
        proxy_port, cafile = proxy.port, proxy.ca
    procs = len(client_cores)
    timeout = 10
    if scenario == "newhost":
        hosts = [(a, peers.bench_name(a)) for a in addresses]
        parts = [hosts[i::procs] for i in range(procs)]
        jobs = [(clients.handshakes_worker, (proxy_port, part, origin.tls_port, cafile, args.concurrency,
                                             None, timeout, not args.handshake_only)) for part in parts]
    elif scenario == "cachedhost":
        # One connection first, so the imitation is in the cache before the clock runs.
        clients.run_workers(client_cores[:1], [(clients.handshakes_worker, (
            proxy_port, ["localhost"], origin.tls_port, cafile, 1, None, timeout))])
        deadline = time.monotonic() + args.seconds
        jobs = [(clients.handshakes_worker, (proxy_port, ["localhost"], origin.tls_port, cafile,
                                             args.concurrency, deadline, timeout, not args.handshake_only))
                for _ in range(procs)]
    else:
        deadline = time.monotonic() + args.seconds
        jobs = [(clients.keepalive_worker, (proxy_port, "localhost", origin.tls_port, cafile,
                                            args.connections, deadline, timeout)) for _ in range(procs)]
    tally, elapsed = clients.run_workers(client_cores, jobs)
    r = clients.summary(tally, elapsed)
    if tally.ok == 0:
        return "nothing succeeded (%s)" % (tally.kinds or "no attempts")
    return r


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("scenarios", nargs="*", help=" ".join(SCENARIOS))
    ap.add_argument("--hosts", type=int, default=int(os.environ.get("OSTRANY_BENCH_HOSTS", "400")))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRANY_BENCH_SECONDS", "8")))
    ap.add_argument("--concurrency", type=int, default=8, help="connections in flight per client process")
    ap.add_argument("--handshake-only", action="store_true",
                    help="new and cached hosts: count finished TLS handshakes, without the GET inside")
    ap.add_argument("--connections", type=int, default=8, help="keep-alive connections per client process")
    args = ap.parse_args(argv)
    scenarios = args.scenarios or list(SCENARIOS)
    for s in scenarios:
        if s not in SCENARIOS:
            ap.error("unknown scenario %r (choose from %s)" % (s, ", ".join(SCENARIOS)))
    peers.raise_nofile()
    proxy_core, origin_core, client_cores = peers.cores()
    print("proxy core %d, origin core %d, client cores %s; %d new hosts; %d s per timed figure; %s; load %s"
          % (proxy_core, origin_core, client_cores, args.hosts if "newhost" in scenarios else 0,
             args.seconds, "handshakes only" if args.handshake_only else "one GET per connection",
             peers.loadavg()))
    with peers.Stack() as stack:
        try:
            pki = peers.make_origin_ca(stack.work)
            # One interception CA for both proxies, made as the installation makes its own.
            ca_dir = os.path.join(stack.work, "ca")
            subprocess.run([os.path.join(peers.ROOT, "scripts", "dev-certs"), ca_dir], check=True,
                           stdout=subprocess.DEVNULL)
            bump_ca = os.path.join(ca_dir, "myca.pem")
            os.chmod(ca_dir, 0o755)
            os.chmod(bump_ca, 0o644)
        except Exception as e:  # noqa: BLE001
            print("skipped: the test certificates could not be made: %s" % e)
            return 0
        addresses = host_addresses(args.hosts) if "newhost" in scenarios else []
        origin = stack.start(peers.Origin, origin_core, pki=pki, many_hosts=addresses)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        targets = ["localhost"] + addresses

        results = {s: [] for s in scenarios}
        for name in ("direct", "ostranyd", "squid-bump"):
            for s in scenarios:
                # A fresh proxy per scenario: new hosts must find every cache empty.
                if name == "direct":
                    proxy = None
                elif name == "ostranyd":
                    proxy = stack.start(peers.Ostranyd, proxy_core, decrypt_targets=targets,
                                        origin_ca=pki["ca"], ca_file=bump_ca, debug_log=(s == "newhost"))
                else:
                    proxy = stack.start(peers.Squid, proxy_core, bump_ca=bump_ca, origin_ca=pki["ca"])
                probe = None
                try:
                    try:
                        if s == "newhost" and proxy is not None and not isinstance(proxy, str):
                            with PlainProbe(proxy, origin) as probe:
                                r = measure(s, proxy, origin, addresses, args, client_cores, pki["ca"])
                        else:
                            r = measure(s, proxy, origin, addresses, args, client_cores, pki["ca"])
                    except peers.Skip as e:
                        r = str(e)
                    results[s].append((name, r))
                finally:
                    if proxy is not None and not isinstance(proxy, str):
                        stack.stop(proxy)
                if probe is not None:
                    print("%s %s: %s" % (s, name, probe.summary()))
                    if name == "ostranyd":
                        time.sleep(0.5)
                        for line in pool_lines(proxy) or ["worker pool figures not found in the daemon log"]:
                            print("%s %s: %s" % (s, name, line))
        for s in scenarios:
            rows = results[s]
            unit = "req/s" if s == "keepalive" else "conn/s"
            peers.print_table(s, rows, [(unit, "rate", "%.0f"), ("p50 ms", "p50_ms", "%.2f"),
                                        ("p90 ms", "p90_ms", "%.2f"), ("p99 ms", "p99_ms", "%.2f"),
                                        ("ok", "ok", "%d"), ("errors", "errors", "%d")])
            got = dict(rows)
            o, q, d = got.get("ostranyd"), got.get("squid-bump"), got.get("direct")
            if not isinstance(o, dict):
                print("ours/squid, ours/direct: not measured (ostranyd: %s)" % o)
                continue
            target = {"newhost": " (target >= 5)", "keepalive": " (target >= 4)"}.get(s, "")
            print("%s ours/squid: %s%s" % (s, peers.fmt_ratio(o["rate"], q["rate"] if isinstance(q, dict) else None),
                                           target))
            print("%s ours/direct: %s%s" % (s, peers.fmt_ratio(o["rate"], d["rate"] if isinstance(d, dict) else None),
                                            " (target >= 0.6)" if s == "keepalive" else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

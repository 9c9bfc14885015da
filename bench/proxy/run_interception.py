"""TLS interception: intercepted connections per second to new hosts (every host a certificate of its own,
so every connection imitates a new one) and to a cached host (one origin, the imitation reused), and
intercepted keep-alive requests per second; ostranyd in decryption mode 1 with a test CA, squid with
ssl-bump (the OpenSSL flavour, one worker, its certificate generator helper) with the same CA, and the TLS
origin itself as the limit. Each connection is CONNECT, TLS through the proxy, one GET inside, close.

Targets: new intercepted connections at least 5x squid's, intercepted keep-alive at least 4x squid's.
No figure is asserted.

Usage: run_interception.py [newhost|cachedhost|keepalive ...] [--hosts N] [--seconds N]"""
import argparse
import os
import subprocess
import sys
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
                                        origin_ca=pki["ca"], ca_file=bump_ca)
                else:
                    proxy = stack.start(peers.Squid, proxy_core, bump_ca=bump_ca, origin_ca=pki["ca"])
                try:
                    try:
                        r = measure(s, proxy, origin, addresses, args, client_cores, pki["ca"])
                    except peers.Skip as e:
                        r = str(e)
                    results[s].append((name, r))
                finally:
                    if proxy is not None and not isinstance(proxy, str):
                        stack.stop(proxy)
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
            print("ours/squid: %s%s; ours/direct: %s" % (
                peers.fmt_ratio(o["rate"], q["rate"] if isinstance(q, dict) else None), target,
                peers.fmt_ratio(o["rate"], d["rate"] if isinstance(d, dict) else None)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Plain HTTP requests per second and latency through the forward proxy, side by side with squid (one
worker), nginx as a reverse proxy (the best-in-class anchor) and the origin itself (the limit), each proxy
on one core of its own in front of one nginx origin worker.

Scenarios: keepalive (wrk keep-alive connections) and close (a new client connection per request).
Targets: keep-alive rps at least 3x squid's and at least 0.9x nginx's; p99 at most half of squid's; new
connection rps at least 3x squid's and at least half the origin's own (direct). No figure is asserted.

Usage: run_requests.py [keepalive|close ...] [--seconds N] [--connections N] [--size 1k|16k|1m] [--rounds N]"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

SCENARIOS = ("keepalive", "close")


def measure(stack, origin, proxy, args, scenario, client_cores):
    url = origin.url(args.size)
    if isinstance(proxy, str):
        return proxy
    if proxy is not None:
        why = peers.serves(proxy, url)
        if why:
            return why
    conns = args.connections if scenario == "keepalive" else args.close_connections
    # A short warm-up so every peer starts with its origin connections open.
    peers.wrk(stack.work, client_cores, proxy, url, connections=conns, seconds=1, close=scenario == "close")
    return peers.wrk(stack.work, client_cores, proxy, url, connections=conns, seconds=args.seconds,
                     close=scenario == "close")


def report(scenario, rows):
    for _, r in rows:
        if isinstance(r, dict):
            r["p50_ms"] = r["p50"] / 1000.0
            r["p90_ms"] = r["p90"] / 1000.0
            r["p99_ms"] = r["p99"] / 1000.0
    peers.print_table(scenario, rows, [("req/s", "rps", "%.0f"), ("p50 ms", "p50_ms", "%.3f"),
                                       ("p90 ms", "p90_ms", "%.3f"), ("p99 ms", "p99_ms", "%.3f"),
                                       ("errors", "errors", "%d")])
    got = dict(rows)
    ours, squid, nginx = got.get("ostranyd"), got.get("squid"), got.get("nginx-reverse")
    if not isinstance(ours, dict):
        print("ours/squid, ours/nginx: not measured (ostranyd: %s)" % ours)
        return
    if isinstance(squid, dict):
        print("%s ours/squid: rps %s (target >= 3), p99 %s (target <= 0.5)"
              % (scenario, peers.fmt_ratio(ours["rps"], squid["rps"]), peers.fmt_ratio(ours["p99"], squid["p99"])))
    if isinstance(nginx, dict):
        print("%s ours/nginx-reverse: rps %s%s, p99 %s" % (scenario, peers.fmt_ratio(ours["rps"], nginx["rps"]),
                                                           " (target >= 0.9)" if scenario == "keepalive" else "",
                                                           peers.fmt_ratio(ours["p99"], nginx["p99"])))
    direct = got.get("direct")
    if isinstance(direct, dict):
        # A new connection per request costs the proxy two (browser and origin): half the origin's own
        # rate is its limit until origin connections are shared.
        print("%s ours/direct: rps %s%s" % (scenario, peers.fmt_ratio(ours["rps"], direct["rps"]),
                                            " (target >= 0.5)" if scenario == "close" else ""))


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("scenarios", nargs="*", help=" ".join(SCENARIOS))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRANY_BENCH_SECONDS", "8")))
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--close-connections", type=int, default=16)
    ap.add_argument("--size", default="1k", choices=sorted(peers.SIZES))
    ap.add_argument("--rounds", type=int, default=1, help="turns over all peers; the best of each is kept")
    args = ap.parse_args(argv)
    scenarios = args.scenarios or list(SCENARIOS)
    for s in scenarios:
        if s not in SCENARIOS:
            ap.error("unknown scenario %r (choose from %s)" % (s, ", ".join(SCENARIOS)))
    peers.raise_nofile()
    proxy_core, origin_core, client_cores = peers.cores()
    print("proxy core %d, origin core %d, client cores %s; body %s; %d s per figure, best of %d rounds; load %s"
          % (proxy_core, origin_core, client_cores, args.size, args.seconds, args.rounds, peers.loadavg()))
    with peers.Stack() as stack:
        origin = stack.start(peers.Origin, origin_core)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        # One proxy at a time on the proxy core, so none takes cycles from another.
        factories = [("direct", None), ("ostranyd", lambda: stack.start(peers.Ostranyd, proxy_core)),
                     ("squid", lambda: stack.start(peers.Squid, proxy_core)),
                     ("nginx-reverse", lambda: stack.start(peers.NginxReverse, proxy_core, origin))]
        # Rounds take turns over the peers, so a burst of other work on the machine hits each of them;
        # the best round of each peer is kept.
        best = {s: {} for s in scenarios}
        for _ in range(args.rounds):
            for name, factory in factories:
                proxy = factory() if factory else None
                try:
                    for s in scenarios:
                        try:
                            r = measure(stack, origin, proxy, args, s, client_cores)
                        except peers.Skip as e:
                            r = str(e)
                        old = best[s].get(name)
                        if old is None or (isinstance(r, dict) and (not isinstance(old, dict)
                                                                    or r["rps"] > old["rps"])):
                            best[s][name] = r
                finally:
                    if proxy is not None and not isinstance(proxy, str):
                        stack.stop(proxy)
        results = {s: [(name, best[s][name]) for name, _ in factories] for s in scenarios}
        for s in scenarios:
            report(s, results[s])
    return 0


if __name__ == "__main__":
    sys.exit(main())

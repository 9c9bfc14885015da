"""Round trips of a few CONNECT tunnels to an echo origin (16 KiB out, the same 16 KiB back), with no other
load: ostranyd and squid side by side with the same client straight to the echo origin. The subjects take
turns round by round on the same processes, so a change in the machine's load between rounds moves them
alike; compare within a round. Target: rtt/s at least 1.1x squid's. No figure is asserted.

Usage: run_tunnel_rtt.py [ostranyd|squid|direct ...] [--tunnels N] [--seconds N] [--rounds N] [--chunk BYTES]"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients  # noqa: E402
import peers  # noqa: E402

SUBJECTS = ("direct", "ostranyd", "squid")


def one_round(proxy, echo_port, args, client_core):
    """rtt/s, p50, p90, p99 ms and errors of one round, or the reason the subject cannot run."""
    if isinstance(proxy, str):
        return proxy
    port = None
    if proxy is not None:
        why = peers.connects(proxy, "127.0.0.1:%d" % echo_port)
        if why:
            return why
        port = proxy.port
    deadline = time.monotonic() + args.seconds
    tally, _ = clients.run_workers([client_core], [(clients.tunnel_worker, (
        port, echo_port, args.tunnels, deadline, 10, args.chunk))])
    s = clients.summary(tally, args.seconds)
    return {"rtt": s["rate"], "p50": s["p50_ms"], "p90": s["p90_ms"], "p99": s["p99_ms"], "errors": tally.errors}


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("subjects", nargs="*", help=" ".join(SUBJECTS))
    ap.add_argument("--tunnels", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=5, help="seconds per subject and round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--chunk", type=int, default=16384, help="bytes of each round trip")
    args = ap.parse_args(argv)
    subjects = peers.chosen_subjects(ap, args, SUBJECTS)
    peers.raise_nofile()
    proxy_core, _, client_cores = peers.cores()
    spare = peers.spare_cores(proxy_core, *client_cores)
    echo_core = spare[-1] if spare else client_cores[-1]
    print("proxy core %d, echo origin core %d, client core %d; %d tunnel(s) of %d-byte round trips; "
          "%d round(s) of %d s; load %s" % (proxy_core, echo_core, client_cores[0], args.tunnels, args.chunk,
                                            args.rounds, args.seconds, peers.loadavg()))
    with peers.Stack() as stack:
        echo, echo_port = clients.echo_server(core=echo_core)
        try:
            # Idle proxies on the same core cost nothing: both stay up so the rounds can alternate.
            procs = {}
            for name in subjects:
                if name == "direct":
                    procs[name] = None
                else:
                    procs[name] = stack.start(peers.Ostranyd if name == "ostranyd" else peers.Squid, proxy_core)
            results = {name: [] for name in subjects}
            for r in range(args.rounds):
                for name in subjects:
                    results[name].append(one_round(procs[name], echo_port, args, client_cores[0]))
                print("round %d, load %s" % (r + 1, peers.loadavg()))
            cols = [("rtt/s", "rtt", "%.0f"), ("p50 ms", "p50", "%.3f"), ("p90 ms", "p90", "%.3f"),
                    ("p99 ms", "p99", "%.3f"), ("errors", "errors", "%d")]
            rows = []
            for r in range(args.rounds):
                rows += [("%s #%d" % (name, r + 1), results[name][r]) for name in subjects]
            peers.print_table("tunnel round trips, by round", rows, cols)
            medians = []
            for name in subjects:
                done = [x for x in results[name] if isinstance(x, dict)]
                if not done:
                    medians.append((name, results[name][0]))
                    continue
                medians.append((name, {k: statistics.median(x[k] for x in done) for k in done[0]}))
            peers.print_table("median of the rounds", medians, cols)
            got = dict(medians)
            if isinstance(got.get("ostranyd"), dict):
                for other in ("squid", "direct"):
                    if isinstance(got.get(other), dict):
                        print("tunnel round trips ours/%s: rtt/s %s%s, p50 %s" % (
                            other, peers.fmt_ratio(got["ostranyd"]["rtt"], got[other]["rtt"]),
                            " (target >= 1.1)" if other == "squid" else "",
                            peers.fmt_ratio(got["ostranyd"]["p50"], got[other]["p50"])))
        finally:
            echo.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

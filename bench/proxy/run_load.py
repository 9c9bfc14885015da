"""A bounded load through the forward proxy on one core, the same for ostranyd and for squid (one worker):
1 000 concurrent keep-alive clients (wrk) on a small page, 200 concurrent CONNECT tunnels to an echo
origin exchanging 16 KiB round trips, clients whose origin resets every connection, and slow readers of a
large body, all at once, while a probe asks for a page every half second. Reports errors, requests per
second, p50/p99, the proxy's peak resident memory and descriptors during the load, and its memory and
descriptors before and after (from /proc/<pid>/status and /proc/<pid>/fd); plus the keep-alive clients
straight to the origin as the limit. No figure is asserted.

Usage: run_load.py [ostranyd|squid|direct ...] [--seconds N] [--rounds N] [--clients N] [--tunnels N]"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients  # noqa: E402
import peers  # noqa: E402

SUBJECTS = ("direct", "ostranyd", "squid")


class Watch:
    """Samples the proxy's memory and descriptors, and probes that it keeps answering."""

    def __init__(self, proxy, url, probe=True):
        self.proxy, self.url = proxy, url
        self.peak_rss = self.peak_fds = 0
        self.probes = self.probe_failures = 0
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.sample, daemon=True)]
        if probe:
            self.threads.append(threading.Thread(target=self.probe, daemon=True))

    def sample(self):
        while not self.done.is_set():
            try:
                rss, _, fds = peers.proc_status(self.proxy.pid)
            except OSError:
                return
            self.peak_rss, self.peak_fds = max(self.peak_rss, rss), max(self.peak_fds, fds)
            self.done.wait(0.25)

    def probe(self):
        while not self.done.is_set():
            status, _ = peers.probe(self.proxy, self.url, timeout=5.0)
            self.probes += 1
            self.probe_failures += status != 200
            self.done.wait(0.5)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join()


def settle(pid, seconds=10.0):
    """(RSS KiB, descriptors) once the descriptor count stops falling (connections being torn down)."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        rss, _, fds = peers.proc_status(pid)
        if last is not None and fds == last:
            break
        last = fds
        time.sleep(1.0)
    rss, _, fds = peers.proc_status(pid)
    return rss, fds


def active_sessions(proxy):
    """ostranyd's count of live sessions from its published counters (None for other proxies): a
    session still alive after its connection closed would hold its memory."""
    inst = getattr(proxy, "inst", None)
    if inst is None:
        return None
    path = os.path.join(inst.var, "run", "ostranyd.prom")
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("ostrany_sessions_active{"):
                    return int(float(line.split()[-1]))
    except (OSError, ValueError):
        pass
    return None


def run_direct(stack, origin, args, client_cores):
    r = peers.wrk(stack.work, client_cores, None, origin.url("1k"), connections=args.clients,
                  seconds=args.seconds, timeout_s=10)
    return {"rps": r["rps"], "p50": r["p50"] / 1000.0, "p99": r["p99"] / 1000.0, "errors": r["errors"]}


def run_proxy(stack, origin, proxy, args, client_cores, echo_port, reset_port):
    """The whole load when the proxy forwards plain requests; what of it the proxy can carry otherwise
    (the tunnels alone), with the reason the rest was left out."""
    if isinstance(proxy, str):
        return proxy
    plain_skip = peers.serves(proxy, origin.url("1k"))
    tunnel_skip = peers.connects(proxy, "127.0.0.1:%d" % echo_port)
    if plain_skip and tunnel_skip:
        return plain_skip
    if not plain_skip:
        for _ in range(20):  # warm-up: origin connections open, first allocations made
            peers.probe(proxy, origin.url("1k"))
    time.sleep(1.0)
    # Rounds of the same load on the same process: memory kept by the allocator after the first stays
    # level; a leak grows with every round.
    return [one_round(stack, origin, proxy, args, client_cores, echo_port, reset_port, plain_skip, tunnel_skip)
            for _ in range(args.rounds)]


def one_round(stack, origin, proxy, args, client_cores, echo_port, reset_port, plain_skip, tunnel_skip):
    rss0, _, fds0 = peers.proc_status(proxy.pid)
    deadline = time.monotonic() + args.seconds
    timeout = 10
    one = client_cores[-1:]
    tun = resets = slow = None
    if not tunnel_skip:
        tun = clients.Workers(one, [(clients.tunnel_worker, (proxy.port, echo_port, args.tunnels, deadline,
                                                             timeout))])
    if not plain_skip:
        reset_url = "http://127.0.0.1:%d/" % reset_port
        resets = clients.Workers(one, [(clients.reset_worker, (
            proxy.port, reset_url, "127.0.0.1:%d" % reset_port, args.resets, deadline, timeout))])
        slow = clients.Workers(one, [(clients.slow_reader_worker, (
            proxy.port, origin.url("big"), "127.0.0.1:%d" % origin.port, args.slow, deadline, timeout))])
    res = {"plain_skip": plain_skip, "tunnel_skip": tunnel_skip}
    with Watch(proxy, origin.url("1k"), probe=not plain_skip) as watch:
        if not plain_skip:
            w = peers.wrk_start(stack.work, client_cores[:-1] or client_cores, proxy, origin.url("1k"),
                                connections=args.clients, seconds=args.seconds, timeout_s=timeout)
            r = peers.wrk_result(w, args.seconds)
            res.update({"rps": r["rps"], "p50": r["p50"] / 1000.0, "p99": r["p99"] / 1000.0,
                        "errors": r["errors"]})
        if tun:
            tun_tally = tun.wait()[0]
            s = clients.summary(tun_tally, args.seconds)
            res.update({"tunnel_rtt": s["rate"], "tunnel_p99": s["p99_ms"], "tunnel_errors": tun_tally.errors,
                        "tunnel_kinds": tun_tally.kinds, "tunnel_open_max": s["open_max_ms"]})
        if resets:
            res["resets"] = resets.wait()[0]
            res["slow"] = slow.wait()[0]
    settle(proxy.pid)
    time.sleep(5.5)  # ostranyd's counters file is rewritten every five seconds
    res["sessions_after"] = active_sessions(proxy)
    # Measured once the load has been gone for a few seconds: what the process keeps, not what it
    # is still releasing.
    rss1, _, fds1 = peers.proc_status(proxy.pid)
    res.update({"peak_rss": watch.peak_rss, "peak_fds": watch.peak_fds, "rss_before": rss0, "rss_after": rss1,
                "fds_before": fds0, "fds_after": fds1, "probes": watch.probes,
                "probe_failures": watch.probe_failures})
    return res


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("subjects", nargs="*", help=" ".join(SUBJECTS))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRANY_BENCH_LOAD_SECONDS", "20")),
                    help="seconds per round")
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--tunnels", type=int, default=200)
    ap.add_argument("--resets", type=int, default=10, help="clients whose origin resets")
    ap.add_argument("--rounds", type=int, default=2, help="load rounds on the same proxy process")
    ap.add_argument("--slow", type=int, default=20, help="slow readers of a large body")
    args = ap.parse_args(argv)
    subjects = peers.chosen_subjects(ap, args, SUBJECTS)
    peers.raise_nofile()
    proxy_core, origin_core, client_cores = peers.cores()
    # The echo and resetting origins get a core of their own where there is one: beside nginx, their
    # share of the core would shrink as the proxy under test pushes more requests to nginx.
    spare = peers.spare_cores(proxy_core, origin_core, *client_cores)
    small_core = spare[0] if spare else origin_core
    print("proxy core %d, origin core %d, echo and reset origins core %d, client cores %s; %d round(s) of %d s; %d keep-alive clients, %d tunnels, "
          "%d reset clients, %d slow readers; load %s" % (proxy_core, origin_core, small_core, client_cores, args.rounds,
                                                         args.seconds,
                                                         args.clients, args.tunnels, args.resets, args.slow,
                                                         peers.loadavg()))
    with peers.Stack() as stack:
        origin = stack.start(peers.Origin, origin_core, big=True)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        echo, echo_port = clients.echo_server(core=small_core)
        reset, reset_port = clients.reset_server(core=small_core)
        try:
            rows = []
            for name in subjects:
                if name == "direct":
                    try:
                        rows.append((name, run_direct(stack, origin, args, client_cores)))
                    except peers.Skip as e:
                        rows.append((name, str(e)))
                    continue
                proxy = stack.start(peers.Ostranyd if name == "ostranyd" else peers.Squid, proxy_core)
                try:
                    got = run_proxy(stack, origin, proxy, args, client_cores, echo_port, reset_port)
                    if isinstance(got, str) or len(got) == 1:
                        rows.append((name, got if isinstance(got, str) else got[0]))
                    else:
                        rows += [("%s #%d" % (name, i + 1), r) for i, r in enumerate(got)]
                except peers.Skip as e:
                    rows.append((name, str(e)))
                finally:
                    if not isinstance(proxy, str):
                        stack.stop(proxy)
        finally:
            echo.terminate()
            reset.terminate()
        def part(r, skip_key):
            if isinstance(r, dict) and r.get(skip_key):
                return r[skip_key]
            return r
        peers.print_table("keep-alive clients", [(n, part(r, "plain_skip")) for n, r in rows],
                          [("req/s", "rps", "%.0f"), ("p50 ms", "p50", "%.2f"), ("p99 ms", "p99", "%.2f"),
                           ("errors", "errors", "%d")])
        proxies = [(n, r) for n, r in rows if n != "direct"]
        peers.print_table("tunnels (16 KiB round trips)", [(n, part(r, "tunnel_skip")) for n, r in proxies],
                          [("rtt/s", "tunnel_rtt", "%.0f"), ("p99 ms", "tunnel_p99", "%.2f"),
                           ("open max ms", "tunnel_open_max", "%.0f"), ("errors", "tunnel_errors", "%d")])
        peers.print_table("the proxy process", proxies,
                          [("RSS before", "rss_before", "%d"), ("peak RSS", "peak_rss", "%d"),
                           ("RSS after", "rss_after", "%d"), ("fds before", "fds_before", "%d"),
                           ("peak fds", "peak_fds", "%d"), ("fds after", "fds_after", "%d"),
                           ("live sessions", "sessions_after", "%d")])
        for n, r in proxies:
            if not isinstance(r, dict):
                continue
            line = "%s: probes %d, failed %d" % (n, r["probes"], r["probe_failures"])
            if r.get("resets"):
                rt, sl = r["resets"], r["slow"]
                outcomes = ("status", "closed")
                line += "; reset origin: %d outcomes %s, %d failures %s; slow readers: %.1f MB read, %d failures %s" % (
                    rt.ok, {k: v for k, v in rt.kinds.items() if k.startswith(outcomes)}, rt.errors,
                    {k: v for k, v in rt.kinds.items() if not k.startswith(outcomes)}, sl.ok / 1e6, sl.errors,
                    sl.kinds or "")
            if r.get("tunnel_kinds"):
                line += "; tunnel failures %s" % r["tunnel_kinds"]
            print(line)
        got = {}
        for n, r in rows:  # the last round of each stands for it
            got[n.split(" #")[0]] = r
        o, q, d = got.get("ostranyd"), got.get("squid"), got.get("direct")
        if isinstance(o, dict) and not o.get("plain_skip"):
            print("ours/squid: rps %s, p99 %s; ours/direct: rps %s" % (
                peers.fmt_ratio(o["rps"], q["rps"] if isinstance(q, dict) else None),
                peers.fmt_ratio(o["p99"], q["p99"] if isinstance(q, dict) else None),
                peers.fmt_ratio(o["rps"], d["rps"] if isinstance(d, dict) else None)))
        elif "ostranyd" in subjects:
            print("ours/squid, ours/direct: not measured (ostranyd: %s)" % part(o, "plain_skip"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

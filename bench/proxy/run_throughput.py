"""Large-transfer throughput (MB/s) of one download through the forward proxy on one core, side by side with
squid (one worker), nginx as a reverse proxy and the origin itself (the limit): a fixed-length body, a
chunked body, and a CONNECT tunnel to a TLS origin. The proxy's peak resident memory during the transfers
is printed too (bounded buffering keeps it flat whatever the size).

Targets: at least 0.9x direct for tunnels and fixed-length bodies, ahead of squid. No figure is asserted.

Usage: run_throughput.py [fixed|chunked|tunnel ...] [--repeat N]   (OSTRANY_BENCH_BIG_MB: body size)"""
import argparse
import os
import statistics
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

SCENARIOS = ("fixed", "chunked", "tunnel")


class RssWatch:
    """Samples a process's resident memory while a transfer runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, peers.proc_status(self.pid)[0])
            except OSError:
                return
            self.done.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def curl_once(client_cores, argv):
    p = subprocess.run(peers.pinned(client_cores, ["curl", "-s", "-o", "/dev/null", "--max-time", "120",
                                                   "-w", "%{http_code} %{size_download} %{speed_download}"]
                                    + argv), capture_output=True, text=True, timeout=180)
    parts = p.stdout.split()
    if p.returncode != 0 or len(parts) != 3:
        raise peers.Skip("curl failed (exit %d): %s" % (p.returncode, (p.stderr or p.stdout)[-200:]))
    code, size, speed = int(parts[0]), int(parts[1]), float(parts[2])
    if code != 200 or size != peers.BIG_MB * 1024 * 1024:
        raise peers.Skip("answered %d with %d bytes instead of 200 with the whole body" % (code, size))
    return speed / 1e6


def curl_args(origin, proxy, scenario):
    if scenario == "tunnel":
        argv = ["--cacert", origin.pki["ca"], origin.tls_url("big")]
        if proxy is not None:
            if getattr(proxy, "reverse", False):
                raise peers.Skip("a reverse proxy carries no CONNECT tunnel")
            argv = ["-p", "-x", "http://127.0.0.1:%d" % proxy.port] + argv
        return argv
    path = "big" if scenario == "fixed" else "chunked/big"
    if proxy is None:
        return [origin.url(path)]
    if getattr(proxy, "reverse", False):
        return ["-H", "Host: 127.0.0.1:%d" % origin.port, "http://127.0.0.1:%d/%s" % (proxy.port, path)]
    return ["-x", "http://127.0.0.1:%d" % proxy.port, origin.url(path)]


def measure(origin, proxy, scenario, args, client_cores):
    if isinstance(proxy, str):
        return proxy
    if proxy is not None and not getattr(proxy, "reverse", False):
        why = (peers.connects(proxy, "localhost:%d" % origin.tls_port) if scenario == "tunnel"
               else peers.serves(proxy, origin.url("1k")))
        if why:
            return why
    argv = curl_args(origin, proxy, scenario)
    speeds = []
    peak = None
    if proxy is None:
        for _ in range(args.repeat):
            speeds.append(curl_once(client_cores, argv))
    else:
        with RssWatch(proxy.pid) as watch:
            for _ in range(args.repeat):
                speeds.append(curl_once(client_cores, argv))
        peak = watch.peak
    return {"mbps": statistics.median(speeds), "best": max(speeds), "peak_rss": peak}


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("scenarios", nargs="*", help=" ".join(SCENARIOS))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    scenarios = args.scenarios or list(SCENARIOS)
    for s in scenarios:
        if s not in SCENARIOS:
            ap.error("unknown scenario %r (choose from %s)" % (s, ", ".join(SCENARIOS)))
    proxy_core, origin_core, client_cores = peers.cores()
    client_cores = client_cores[:1]  # one download at a time: one client core
    print("proxy core %d, origin core %d, client core %s; %d MB body, median of %d downloads; load %s"
          % (proxy_core, origin_core, client_cores, peers.BIG_MB, args.repeat, peers.loadavg()))
    with peers.Stack() as stack:
        try:
            pki = peers.make_origin_ca(stack.work)
        except Exception as e:  # noqa: BLE001
            print("skipped: the test certificates could not be made: %s" % e)
            return 0
        origin = stack.start(peers.Origin, origin_core, pki=pki, big=True)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        factories = [("direct", None),
                     ("ostranyd", lambda: stack.start(peers.Ostranyd, proxy_core, origin_ca=pki["ca"])),
                     ("squid", lambda: stack.start(peers.Squid, proxy_core)),
                     ("nginx-reverse", lambda: stack.start(peers.NginxReverse, proxy_core, origin))]
        results = {s: [] for s in scenarios}
        for name, factory in factories:
            proxy = factory() if factory else None
            try:
                for s in scenarios:
                    try:
                        r = measure(origin, proxy, s, args, client_cores)
                    except peers.Skip as e:
                        r = str(e)
                    results[s].append((name, r))
            finally:
                if proxy is not None and not isinstance(proxy, str):
                    stack.stop(proxy)
        for s in scenarios:
            rows = results[s]
            peers.print_table(s, rows, [("MB/s", "mbps", "%.0f"), ("best MB/s", "best", "%.0f"),
                                        ("peak RSS KiB", "peak_rss", "%d")])
            got = dict(rows)
            ours, squid, direct = got.get("ostranyd"), got.get("squid"), got.get("direct")
            if not isinstance(ours, dict):
                print("ours/direct, ours/squid: not measured (ostranyd: %s)" % ours)
                continue
            print("%s ours/direct: %s%s; ours/squid: %s" % (
                s, peers.fmt_ratio(ours["mbps"], direct["mbps"] if isinstance(direct, dict) else None),
                " (target >= 0.9)" if s in ("fixed", "tunnel") else "",
                peers.fmt_ratio(ours["mbps"], squid["mbps"] if isinstance(squid, dict) else None)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The cost of the policy work through the proxy: wrk keep-alive requests through ostranyd with filtering
on (a generated million-row category database, two 50 000-entry custom lists, a policy blocking ten
categories and both lists), with all request filters on as well (EasyList + EasyPrivacy, 200 blocked
domains, 20 domain, URL and User-Agent patterns each, 100 address rules, application blocks, a full-size
geo table) and through the same build with the shipped configuration (no database, no lists, a policy
that blocks nothing), in alternating rounds of one run. Every request passes; the host changes every 100
requests among names of the database that no rule blocks. Targets: filtering on keeps at least 0.95 of
the rate of filtering off, all request filters at least 0.90.

Then the same with all request filters beside HTML pages (256 KiB, 1 MiB and 2 MiB, text/html) that a few
clients keep fetching through the HTML filter (the request filters' EasyList) and the language filter
(--no-html leaves it out). With OSTRANY_STEP_PROBE set, a proxy built with the step probe writes its
step-duration histogram at stop; it is printed per daemon (target: no step holding the I/O thread longer
than 1 ms at the 99.9th percentile).

Then the memory of a service-mode daemon with filtering on: resident set after the first build, the peak
while reloading, and after five reloads (target: within 10 % of the first).

Usage: run_filters.py [--seconds N] [--rounds N] [--connections N] [--hosts N] [--no-html]. No figure is
asserted."""
import argparse
import glob
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
sys.path.insert(0, HERE)
import gen_data  # noqa: E402
import peers  # noqa: E402
import run_html  # noqa: E402
from peers import harness  # noqa: E402

STEP_PROBE_ENV = "OSTRANY_STEP_PROBE"
HTML_PAGES = {"256k": 256 << 10, "1m": 1 << 20, "2m": 2 << 20}
HTML_CLIENTS = 3
RELOADED = "filtering services reloaded successfully, new configuration applied."

WRK_LUA = r"""
local hosts = {}
for h in string.gmatch(os.getenv("BENCH_HOSTS"), "[^,]+") do hosts[#hosts + 1] = h end
local port = os.getenv("BENCH_PORT")
local path = os.getenv("BENCH_PATH")
local n, i = 0, 1
request = function()
  n = n + 1
  if n > 100 then
    n, i = 1, i % #hosts + 1
  end
  local h = hosts[i] .. ":" .. port
  return wrk.format("GET", "http://" .. h .. path, {["Host"] = h})
end
""" + peers.WRK_DONE_LUA


def html_page(size):
    """A page of plain markup and prose of about `size` bytes: paragraphs, links and lists in nested blocks."""
    words = ("market river garden window travel yellow season number letter simple people always "
             "between morning answer change country family island mountain picture").split()
    head = b"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Bench page</title></head><body>\n"
    out = [head]
    n, total = 0, len(head)
    while total < size - 20:
        text = " ".join(words[(n * 7 + k) % len(words)] for k in range(60))
        block = ("<div class=\"item\" id=\"b%d\"><h2>Section %d</h2><p>%s.</p><ul><li><a href=\"/a/%d\">%s</a>"
                 "</li><li>%s</li></ul></div>\n" % (n, n, text, n, words[n % len(words)], text[:80])).encode()
        out.append(block)
        total += len(block)
        n += 1
    out.append(b"</body></html>\n")
    return b"".join(out)


def installation(work, filtering, request_filters=False, origin_port=None, html=False):
    inst = harness.make_installation(tempfile.mkdtemp(prefix="ostranyd-", dir=work))
    cfg = json.loads(inst.read("etc/network.json"))
    cfg["threads"] = 1
    cfg["client"]["enable_limits"] = False
    cfg["secure_proxy"]["enable"] = False
    inst.write("etc/network.json", json.dumps(cfg, indent=4))
    inst.summary = None
    if filtering:
        inst.summary = gen_data.generate(inst.var, inst.etc)
        policies = json.loads(inst.read("etc/policies.json"))
        rules = policies[0]["rules"]
        rules["block_categories"]["blocked_categories"] = inst.summary["blocked_categories"]
        rules["block_categories_custom"] = [c["id"] for c in inst.summary["custom"]]
        if request_filters:
            rules.update(gen_data.generate_request_filters(inst.var, inst.etc))
            rules["http"]["http_ports"] = "80,%d" % origin_port
        if html:
            # The language filter over whole pages beside the HTML filter of the request filters' EasyList.
            rules["block_adult"]["fulltext_detection_enable"] = True
            rules["block_adult"]["fulltext_detection_maximum_size"] = 4 << 20
        inst.write("etc/policies.json", json.dumps(policies, indent=4))
    return inst


def passing_hosts(summary, count):
    """Names of the database whose categories the policy does not block and that no custom list holds."""
    listed = set()
    for c in summary["custom"]:
        with open(c["path"]) as f:
            for line in f:
                parts = line.split()
                if parts and not parts[0].startswith("#"):
                    listed.add(parts[-1].lower())
    blocked = summary["blocked_mask"]
    out = []
    for path in sorted(glob.glob(os.path.join(summary["database"], "*.csv"))):
        with open(path) as f:
            next(f)
            for line in f:
                name, _, mask = line.rstrip("\n").partition(",")
                labels = name.split(".")
                if int(mask) & blocked or any(".".join(labels[i:]) in listed for i in range(len(labels))):
                    continue
                out.append(name)
                break
        if len(out) >= count:
            break
    return out


def start(inst, core, console=True, probe=None):
    exe = harness.program("ostranyd")
    argv = [exe, "--console"] if console else [exe]
    # The installation's log may hold the lines of an earlier run.
    created = inst.daemon_log().count(harness.CREATED)
    env = inst.env
    if probe:
        env[STEP_PROBE_ENV] = probe
    proc = subprocess.Popen(peers.pinned(core, harness._with_private_names(argv, env)), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if not inst.wait_for_log(harness.CREATED, timeout=120, count=created + 1):
        proc.kill()
        raise peers.Skip("ostranyd did not build its filters: " + inst.daemon_log()[-400:])
    return proc


def wrk(work, cores, port, hosts, origin_port, connections, seconds):
    script = os.path.join(work, "filters.lua")
    with open(script, "w") as f:
        f.write(WRK_LUA)
    env = dict(os.environ)
    env.update(BENCH_HOSTS=",".join(hosts), BENCH_PORT=str(origin_port), BENCH_PATH="/1k")
    argv = ["wrk", "-t", str(max(1, min(len(cores), connections))), "-c", str(connections), "-d", "%ds" % seconds,
            "--timeout", "5s", "-s", script, "http://127.0.0.1:%d/" % port]
    proc = subprocess.Popen(peers.pinned(cores, argv), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    return peers.wrk_result(proc, seconds)


class PageLoad:
    """Clients on threads, each on a keep-alive connection through the proxy, fetching the HTML pages in
    turn until stopped."""

    def __init__(self, port, urls, count):
        self.port = port
        self.urls = urls
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.pages = self.failed = self.bytes = 0
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def run(self, i):
        conn = None
        k = i
        while not self.stopping.is_set():
            url = self.urls[k % len(self.urls)]
            k += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                conn.request("GET", url)
                r = conn.getresponse()
                body = r.read()
                ok = r.status == 200
                if r.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                ok, body = False, b""
                if conn is not None:
                    conn.close()
                conn = None
            with self.lock:
                if ok:
                    self.pages += 1
                    self.bytes += len(body)
                else:
                    self.failed += 1
        if conn is not None:
            conn.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60)


def rss_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def memory(inst, core):
    proc = start(inst, core, console=False)
    try:
        time.sleep(1)
        first = rss_kib(proc.pid)
        peak = first
        before = inst.daemon_log().count(RELOADED)
        for k in range(1, 6):
            proc.send_signal(signal.SIGHUP)
            end = time.monotonic() + 120
            while time.monotonic() < end and inst.daemon_log().count(RELOADED) < before + k:
                peak = max(peak, rss_kib(proc.pid))
                time.sleep(0.02)
        time.sleep(1)
        after = rss_kib(proc.pid)
        hwm = rss_kib(proc.pid, "VmHWM")
    finally:
        peers.stop_process(proc)
    print("memory (filtering on, service mode): first build %d KiB, reload peak %d KiB (VmHWM %d KiB), "
          "after five reloads %d KiB: %.3f of the first (target <= 1.10)"
          % (first, peak, hwm, after, after / first if first else 0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--hosts", type=int, default=20)
    ap.add_argument("--no-html", action="store_true", help="leave out the run beside HTML pages")
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        print("skip: wrk is not installed (scripts/install-deps)")
        return 0
    if not harness.private_names_available():
        print("skip: the origin's names need a private /etc/hosts (root and unshare -m)")
        return 0
    proxy_core, origin_core, client_cores = peers.cores()
    print("run_filters: load average %s" % peers.loadavg())
    with peers.Stack() as stack:
        pages = {name: html_page(size) for name, size in HTML_PAGES.items()}
        origin = stack.start(run_html.PageOrigin, origin_core, pages)
        if isinstance(origin, str):
            print("skip: " + origin)
            return 0
        on = installation(stack.work, True)
        full = installation(stack.work, True, True, origin.port)
        off = installation(stack.work, False)
        html = None if args.no_html else installation(stack.work, True, True, origin.port, html=True)
        # Twice as many names as needed: the request filters may block some of them.
        candidates = passing_hosts(on.summary, 2 * args.hosts)
        os.environ[harness.NAMES_ENV] = json.dumps({h: ["127.0.0.1"] for h in candidates})
        procs = {}
        probes = {}
        html_run = None
        try:
            for name, inst in (("off", off), ("on", on), ("all", full), ("html", html)):
                if inst is None:
                    continue
                probes[name] = os.path.join(stack.work, "steps-%s.json" % name)
                procs[name] = start(inst, proxy_core, probe=probes[name])
            proxy = type("proxy", (), {"port": full.plain_port})
            hosts = [h for h in candidates
                     if peers.probe(proxy, "http://%s:%d/1k" % (h, origin.port))[0] == 200][:args.hosts]
            if not hosts:
                print("skip: no name passes all request filters")
                return 0
            installs = (("off", off), ("on", on), ("all", full))
            rates = {name: [] for name, _ in installs}
            for name, inst in installs:
                wrk(stack.work, client_cores, inst.plain_port, hosts, origin.port, args.connections, 1)
            for _ in range(args.rounds):
                for name, inst in installs:
                    r = wrk(stack.work, client_cores, inst.plain_port, hosts, origin.port, args.connections,
                            args.seconds)
                    rates[name].append(r["rps"])
                    print("  %-3s %8.0f req/s  p99 %.3f ms  errors %d" % (name, r["rps"], r["p99"] / 1000.0,
                                                                         r["errors"]))
            if html is not None:
                urls = ["http://%s:%d/pages/%s.html" % (hosts[0], origin.port, name) for name in HTML_PAGES]
                if peers.probe(type("proxy", (), {"port": html.plain_port}), urls[-1])[0] != 200:
                    print("skip: the HTML pages are not served through the proxy (see %s)" % html.daemon_log_path())
                else:
                    pages_load = PageLoad(html.plain_port, urls, HTML_CLIENTS)
                    try:
                        r = wrk(stack.work, client_cores, html.plain_port, hosts, origin.port, args.connections,
                                args.seconds)
                    finally:
                        pages_load.stop()
                    html_run = (r, pages_load)
        finally:
            for p in procs.values():
                peers.stop_process(p)
        med = {k: sorted(v)[len(v) // 2] for k, v in rates.items()}
        print("keep-alive, host changing every 100 over %d names: off %.0f req/s, on %.0f req/s, on/off %s "
              "(target >= 0.95)" % (len(hosts), med["off"], med["on"], peers.fmt_ratio(med["on"], med["off"])))
        print("keep-alive, all request filters: %.0f req/s, all/off %s (target >= 0.90)"
              % (med["all"], peers.fmt_ratio(med["all"], med["off"])))
        if html_run:
            r, pages_load = html_run
            print("keep-alive, all request filters beside %d clients fetching HTML pages of up to 2 MiB through the "
                  "HTML and language filters: %.0f req/s, p99 %.3f ms, errors %d; %d pages (%.1f MB), %d failed; "
                  "html/off %s" % (HTML_CLIENTS, r["rps"], r["p99"] / 1000.0, r["errors"], pages_load.pages,
                                   pages_load.bytes / 1e6, pages_load.failed, peers.fmt_ratio(r["rps"], med["off"])))
        for name, path in probes.items():
            print("%-4s %s" % (name, peers.step_probe_line(path)))
        memory(on, proxy_core)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The cost of a realistic policy through the proxy: wrk keep-alive clients browse a mix of HTML pages (20 to
200 KB, plain and gzip), images, ad and tracker URLs and downloads of a few MB through the same ostranyd
build on one core, three ways: with everything on (EasyList and EasyPrivacy, a category database of a
million domains and two 50 000-entry custom lists, the request filters of bench/filters, the heuristics and
language phrase lists, the HTML filter with the lists' hiding rules, one dynamic category), once with the
antivirus off and once on (the real kestreld on a core of its own, with the shared test data's ClamAV
signatures), and with the shipped configuration (plain forwarding); beside them the same clients straight
to the origin. The subjects take turns round by round.

It prints requests/s, p50/p99, the share of blocked answers, the proxy's CPU (user + system, all its
threads) per request and as a share of the wall time (busy: under 100 % when other work took the proxy's
core), with the antivirus on kestreld's CPU per request too (scan us/req), and the chain's cost: the CPU
per request with everything on over plain forwarding's (target: at most 2). The peers of such a
comparison, e2guardian and Privoxy, are existing filtering proxies, which this project does not run: a
line says so in their place. No figure is asserted.

Usage: run_filtering.py [--seconds N] [--rounds N] [--connections N]"""
import argparse
import gzip
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "filters"))
sys.path.insert(0, os.path.join(HERE, "..", "av"))
import peers  # noqa: E402
import gen_data  # noqa: E402
import run_filters  # noqa: E402
import run_html  # noqa: E402
import run_kestreld  # noqa: E402
from peers import harness  # noqa: E402

TESTDATA = os.path.join(peers.ROOT, "..", "shared", "testdata")
LISTS = os.path.join(TESTDATA, "adblock", "easylist")
SIGNATURES = os.path.join(TESTDATA, "clamav", "db")
RPC_SOCKET = "var/run/rpc/a7702920-e7b0-49df-b03a-bbe509d02d79.sock"

PAGE_SIZES = {"20k": 20 << 10, "50k": 50 << 10, "100k": 100 << 10, "200k": 200 << 10}
IMAGE_SIZES = {"4k": 4 << 10, "12k": 12 << 10, "30k": 30 << 10, "60k": 60 << 10}
VISITS = 120
PEERS = ("e2guardian 5.3", "Privoxy 3.0")
NOT_RUN = "not run: an existing filtering proxy, which this project does not run"
BROWSER = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"

WRK_LUA = r"""
local counter = 0
setup = function(thread)
  thread:set("offset", counter)
  counter = counter + 1
end
init = function(args)
  reqs = {}
  for line in io.lines(os.getenv("BENCH_MIX")) do
    local target, host = line:match("^(%S+) (%S+)$")
    reqs[#reqs + 1] = wrk.format("GET", target, {["Host"] = host, ["User-Agent"] = os.getenv("BENCH_UA"),
                                                 ["Accept"] = "*/*", ["Accept-Encoding"] = "gzip, deflate"})
  end
  -- Each thread starts elsewhere in the mix, so the threads do not ask for the same things at once.
  i = (offset or 0) * math.floor(#reqs / tonumber(os.getenv("BENCH_THREADS")))
end
request = function()
  i = i % #reqs + 1
  return reqs[i]
end
""" + peers.WRK_DONE_LUA


class MixOrigin(peers.Origin):
    """The nginx origin of the mix, for every host name: /pages/<size>.html and /gz/<size>.html (the same
    page gzip-coded), /img/<size>.png, /dl/text.zip and /dl/data.bin, /dl/eicar.bin (never in the mix: it
    shows that the antivirus scans), and /ads/ad.js, what an ad URL gets when nothing blocks it."""

    def __init__(self, work, core, pages):
        self.pages = pages
        super().__init__(work, core)

    def config(self):
        rng = random.Random(83)
        folders = {}
        for name in ("pages", "gz", "img", "dl", "ads"):
            folders[name] = os.path.join(self.docroot, name)
            os.makedirs(folders[name], exist_ok=True)
        for name, body in self.pages.items():
            with open(os.path.join(folders["pages"], name + ".html"), "wb") as f:
                f.write(body)
            with open(os.path.join(folders["gz"], name + ".html"), "wb") as f:
                f.write(gzip.compress(body, 6))
        for name, size in IMAGE_SIZES.items():
            with open(os.path.join(folders["img"], name + ".png"), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + rng.randbytes(size - 8))
        # Downloads: a zip of prose and binary data (the scanner opens it), and 4 MB of binary data.
        prose = b"".join(self.pages.values())
        with zipfile.ZipFile(os.path.join(folders["dl"], "text.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("notes.html", prose * (2 * (1 << 20) // len(prose) + 1))
            z.writestr("data.bin", rng.randbytes(3 << 19), compress_type=zipfile.ZIP_STORED)
        with open(os.path.join(folders["dl"], "data.bin"), "wb") as f:
            f.write(rng.randbytes(4 << 20))
        with open(os.path.join(SIGNATURES, "..", "eicar.txt"), "rb") as src, \
                open(os.path.join(folders["dl"], "eicar.bin"), "wb") as f:
            f.write(src.read())
        with open(os.path.join(folders["ads"], "ad.js"), "w") as f:
            f.write("var slot = document.getElementById('ad');\n" * 48)
        text = super().config()
        locations = """
    location /pages/ { types { } default_type "text/html; charset=utf-8"; }
    location /gz/ { types { } default_type "text/html; charset=utf-8"; add_header Content-Encoding gzip; }
    location /img/ { types { } default_type image/png; }
    location /dl/ { types { application/zip zip; } default_type application/octet-stream; }
    location /ads/ { types { } default_type application/javascript; }
    location = /empty { }"""
        return text.replace("    location = /empty { }", locations, 1)


class Folder:
    """A folder of the run outside the stack's work folder, removed when the stack closes."""

    def __init__(self, path):
        self.path = path

    def stop(self):
        shutil.rmtree(self.path, ignore_errors=True)


def installation(root, data_var=None, av=False):
    """An installation in root: one I/O thread, no client limits. With data_var, everything on over the
    generated data in that var folder (copied), with av the antivirus as well; without, the shipped
    configuration."""
    inst = harness.make_installation(root)
    cfg = json.loads(inst.read("etc/network.json"))
    cfg["threads"] = 1
    cfg["client"]["enable_limits"] = False
    cfg["secure_proxy"]["enable"] = False
    inst.write("etc/network.json", json.dumps(cfg, indent=4))
    if data_var is None:
        return inst
    shutil.copytree(os.path.join(data_var, "spool"), os.path.join(inst.var, "spool"), dirs_exist_ok=True)
    with open(os.path.join(data_var, "bench_filters.json")) as f:
        summary = json.load(f)
    for name in ("custom", "adblock", "privacy", "apps", "geoip"):
        shutil.copyfile(os.path.join(data_var, "etc", name + ".json"), os.path.join(inst.etc, name + ".json"))
    policies = json.loads(inst.read("etc/policies.json"))
    rules = policies[0]["rules"]
    rules["block_categories"]["blocked_categories"] = summary["blocked_categories"]
    rules["block_categories_custom"] = [c["id"] for c in summary["custom"]]
    rules.update(summary["rules"])
    rules["block_adult"].update(enable_heuristics=True, fulltext_detection_enable=True)
    run_html.dynamic_category(inst, rules)
    if av:
        rules["av"]["enable"] = True
        avd = json.loads(inst.read("etc/av/avd.json"))
        avd["mode"] = 1
        inst.write("etc/av/avd.json", json.dumps(avd, indent=4))
        spool = os.path.join(inst.var, "spool", "clamav")
        os.makedirs(spool, exist_ok=True)
        for name in ("eicar-test.hdb", "eicar-test.ndb"):
            shutil.copy(os.path.join(SIGNATURES, name), spool)
    inst.write("etc/policies.json", json.dumps(policies, indent=4))
    return inst


def generate(work):
    """The data of the policy with everything on, once, in <work>/data: (its var folder, its summary)."""
    var = os.path.join(work, "data", "var")
    etc = os.path.join(var, "etc")
    summary = gen_data.generate(var, etc)
    summary["rules"] = gen_data.generate_request_filters(var, etc)
    with open(os.path.join(var, "bench_filters.json"), "w") as f:
        json.dump(summary, f)
    return var, summary


def ad_hosts(name, count):
    """Hosts that a whole-host rule of the list blocks (`||host^`), spread over the list."""
    found = []
    with open(os.path.join(LISTS, name + ".txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("||") and line.endswith("^") and all(c.isalnum() or c in ".-" for c in line[2:-1]):
                found.append(line[2:-1].lower())
    step = max(1, len(found) // count)
    return found[::step][:count]


def blocked_category_hosts(summary, count):
    """Names of the database in a category the policy blocks, one per top-level label."""
    out = []
    for name in sorted(os.listdir(summary["database"])):
        if not name.endswith(".csv"):
            continue
        with open(os.path.join(summary["database"], name)) as f:
            next(f)
            for line in f:
                host, _, mask = line.rstrip("\n").partition(",")
                if int(mask) & summary["blocked_mask"]:
                    out.append(host)
                    break
        if len(out) >= count:
            break
    return out


def status_through(proxy_port, url):
    return peers.probe(type("proxy", (), {"port": proxy_port}), url)[0]


def choose(port, origin, candidates, expect, path):
    """The candidates for which the proxy answers `expect` to path."""
    return [h for h in candidates if status_through(port, "http://%s:%d%s" % (h, origin.port, path)) == expect]


def build_mix(rng, sites, ads, trackers, blocked_sites, pages):
    """(kind, host, path) requests, visit after visit: a page of a site and four of its images, one ad or
    tracker URL, a download every eighth visit and a site of a blocked category every twelfth."""
    mix = []
    for v in range(VISITS):
        site = rng.choice(sites)
        coding = "gz" if v % 2 else "pages"
        mix.append(("page", site, "/%s/%s.html" % (coding, rng.choice(pages))))
        for _ in range(4):
            mix.append(("image", site, "/img/%s.png" % rng.choice(sorted(IMAGE_SIZES))))
        third_party = ads if v % 2 == 0 or not trackers else trackers
        mix.append(("ad", rng.choice(third_party), "/ads/ad.js"))
        if v % 8 == 7:
            mix.append(("download", site, "/dl/%s" % ("text.zip" if v % 16 == 7 else "data.bin")))
        if v % 12 == 11 and blocked_sites:
            mix.append(("category", rng.choice(blocked_sites), "/pages/%s.html" % rng.choice(pages)))
    return mix


def write_mix(work, mix, origin_port):
    """Two files of request lines (target and Host): absolute URLs for a forward proxy, paths for the
    origin itself."""
    files = {}
    for form in ("proxy", "direct"):
        path = os.path.join(work, "mix-%s.txt" % form)
        with open(path, "w") as f:
            for _, host, target in mix:
                authority = "%s:%d" % (host, origin_port)
                f.write("%s %s\n" % ("http://" + authority + target if form == "proxy" else target, authority))
        files[form] = path
    return files


def wrk(work, cores, port, mix_file, connections, seconds):
    script = os.path.join(work, "mix.lua")
    with open(script, "w") as f:
        f.write(WRK_LUA)
    # A thread per connection, so that each connection browses its own visits in order (wrk hands a
    # thread's requests to its connections in turn, which would scatter a visit over many of them).
    threads = connections
    env = dict(os.environ, BENCH_MIX=mix_file, BENCH_UA=BROWSER, BENCH_THREADS=str(threads))
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds, "--timeout", "10s",
            "-s", script, "http://127.0.0.1:%d/" % port]
    proc = subprocess.Popen(peers.pinned(cores, argv), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    return peers.wrk_result(proc, seconds)


def one_round(work, cores, subject, mix_files, args):
    port, pids = subject["port"], subject["pids"]
    before = [peers.cpu_seconds(p) for p in pids]
    started = time.monotonic()
    r = wrk(work, cores, port, mix_files[subject["form"]], args.connections, args.seconds)
    wall = time.monotonic() - started
    after = [peers.cpu_seconds(p) for p in pids]
    n = r["requests"] or 1
    out = {"rps": r["rps"], "p50": r["p50"] / 1000.0, "p99": r["p99"] / 1000.0,
           "blocked": 100.0 * r["status"] / n, "errors": r["errors"] - r["status"]}
    if pids:
        out["cpu"] = (after[0] - before[0]) * 1e6 / n
        # Well under 100 while the proxy is the bottleneck: other work on the machine took its core.
        out["busy"] = 100.0 * (after[0] - before[0]) / wall
    if len(pids) > 1:
        out["scan_cpu"] = (after[1] - before[1]) * 1e6 / n
    return out


def wait_for_kestreld(inst, proc, timeout=120):
    path = inst.path(RPC_SOCKET)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return "kestreld stopped (exit %d)" % proc.returncode
        try:
            if run_kestreld.Ours(path).scan_buf(run_kestreld.EICAR)[0] == 1:
                return None
        except (OSError, EOFError, RuntimeError):
            pass
        time.sleep(0.2)
    return "kestreld did not find EICAR within %d s" % timeout


class Process:
    def __init__(self, proc):
        self.proc = proc

    def stop(self):
        peers.stop_process(self.proc)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRANY_BENCH_SECONDS", "5")),
                    help="seconds per subject and round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=32)
    args = ap.parse_args(argv)
    for peer in PEERS:
        print("%s: %s (target: ours at least 2x its req/s at a lower p99)" % (peer, NOT_RUN))
    for what, path in (("EasyList and EasyPrivacy", LISTS), ("the ClamAV test signatures", SIGNATURES)):
        if not os.path.isdir(path):
            print("skipped: %s of the shared test data are not at %s" % (what, os.path.normpath(path)))
            return 0
    for program in ("wrk", "nginx"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed (scripts/install-deps)" % program)
            return 0
    writer = os.path.join(harness.BUILD_DIR, "bench", "bench_text_page")
    for exe in (harness.program("ostranyd"), harness.program("kestreld"), writer):
        if not os.path.exists(exe):
            print("skipped: %s is not built: make build" % exe)
            return 0
    if not harness.private_names_available():
        print("skipped: the origin's names need a private /etc/hosts (root and unshare -m)")
        return 0
    peers.raise_nofile()
    proxy_core, origin_core, client_cores = peers.cores()
    spare = peers.spare_cores(proxy_core, origin_core, *client_cores)
    scan_core = spare[0] if spare else origin_core
    print("proxy core %d, origin core %d, kestreld core %d, client cores %s; %d connections; %d round(s) of "
          "%d s per subject; load %s" % (proxy_core, origin_core, scan_core, client_cores, args.connections,
                                         args.rounds, args.seconds, peers.loadavg()))
    rng = random.Random(89)
    with peers.Stack() as stack:
        pages = run_html.write_pages(writer, stack.work, PAGE_SIZES)
        origin = stack.start(MixOrigin, origin_core, pages)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        data_var, summary = generate(stack.work)
        sites = run_filters.passing_hosts(summary, 40)
        ads, trackers = ad_hosts("easylist", 12), ad_hosts("easyprivacy", 12)
        blocked_sites = blocked_category_hosts(summary, 6)
        os.environ[harness.NAMES_ENV] = json.dumps({h: ["127.0.0.1"] for h in sites + ads + trackers + blocked_sites})

        # The antivirus installation's folder name holds "clamav-" (so the unsigned test signatures load)
        # and stays short (its service socket's path must fit a socket address).
        av_root = tempfile.mkdtemp(prefix="clamav-")
        stack.add(Folder(av_root))
        installs = {"off": installation(os.path.join(stack.work, "off")),
                    "on": installation(os.path.join(stack.work, "on"), data_var),
                    "av": installation(av_root, data_var, av=True)}
        for inst in installs.values():
            if inst is not installs["off"]:
                policies = json.loads(inst.read("etc/policies.json"))
                policies[0]["rules"]["http"]["http_ports"] = "80,%d" % origin.port
                inst.write("etc/policies.json", json.dumps(policies, indent=4))
        kestreld = subprocess.Popen(peers.pinned(scan_core, [harness.program("kestreld"), "--console"]),
                                    env=installs["av"].env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        stack.add(Process(kestreld))
        why = wait_for_kestreld(installs["av"], kestreld)
        if why:
            print("skipped: " + why)
            return 0
        procs = {}
        try:
            for name, inst in installs.items():
                procs[name] = run_filters.start(inst, proxy_core)
                stack.add(Process(procs[name]))
        except peers.Skip as e:
            print("skipped: %s" % e)
            return 0

        # What the policy lets through and what it blocks, asked of the proxy itself.
        on_port = installs["on"].plain_port
        sites = choose(on_port, origin, sites, 200, "/img/4k.png")[:20]
        page_names = [p for p in sorted(PAGE_SIZES) if sites and
                      status_through(on_port, "http://%s:%d/pages/%s.html" % (sites[0], origin.port, p)) == 200
                      and status_through(on_port, "http://%s:%d/gz/%s.html" % (sites[0], origin.port, p)) == 200]
        ads = choose(on_port, origin, ads, 403, "/ads/ad.js")
        trackers = choose(on_port, origin, trackers, 403, "/ads/ad.js")
        blocked_sites = choose(on_port, origin, blocked_sites, 403, "/pages/20k.html")
        if not sites or not page_names or not ads:
            print("skipped: the policy blocks the sites or pages, or lets the ads through (see %s)"
                  % installs["on"].daemon_log_path())
            return 0
        if len(page_names) < len(PAGE_SIZES):
            print("note: the policy blocks some pages; the mix leaves them out: %s"
                  % ", ".join(sorted(set(PAGE_SIZES) - set(page_names))))
        av_port = installs["av"].plain_port
        eicar = status_through(av_port, "http://%s:%d/dl/eicar.bin" % (sites[0], origin.port))
        if eicar != 403:
            print("note: with the antivirus on, the EICAR download answers %s, not 403 (see %s)"
                  % (eicar, installs["av"].daemon_log_path()))
        for name, port in (("plain forwarding", installs["off"].plain_port), ("everything on, antivirus on", av_port)):
            status = status_through(port, "http://%s:%d/dl/data.bin" % (sites[0], origin.port))
            if status != 200:
                print("skipped: %s answers %s to a download (see its log)" % (name, status))
                return 0

        mix = build_mix(rng, sites, ads, trackers, blocked_sites, page_names)
        mix_files = write_mix(stack.work, mix, origin.port)
        kinds = {}
        for kind, _, _ in mix:
            kinds[kind] = kinds.get(kind, 0) + 1
        share = lambda k: 100.0 * kinds.get(k, 0) / len(mix)  # noqa: E731
        print("mix of %d requests over %d sites: %.0f%% HTML pages of 20-200 KB (half gzip), %.0f%% images, "
              "%.0f%% ad and tracker URLs, %.0f%% downloads of 2-4 MB, %.0f%% sites of a blocked category; "
              "the policy blocks %.0f%%" % (len(mix), len(sites), share("page"), share("image"), share("ad"),
                                            share("download"), share("category"), share("ad") + share("category")))

        subjects = [("direct", {"port": origin.port, "pids": [], "form": "direct"}),
                    ("plain forwarding", {"port": installs["off"].plain_port, "pids": [procs["off"].pid],
                                          "form": "proxy"}),
                    ("everything on, av off", {"port": on_port, "pids": [procs["on"].pid], "form": "proxy"}),
                    ("everything on, av on", {"port": av_port, "pids": [procs["av"].pid, kestreld.pid],
                                              "form": "proxy"})]
        for _, subject in subjects:  # warm-up: origin connections open, caches filled
            wrk(stack.work, client_cores, subject["port"], mix_files[subject["form"]], args.connections, 1)
        results = {name: [] for name, _ in subjects}
        for r in range(args.rounds):
            for name, subject in subjects:
                results[name].append(one_round(stack.work, client_cores, subject, mix_files, args))
            print("round %d, load %s" % (r + 1, peers.loadavg()))
        cols = [("req/s", "rps", "%.0f"), ("p50 ms", "p50", "%.2f"), ("p99 ms", "p99", "%.2f"),
                ("blocked %", "blocked", "%.1f"), ("errors", "errors", "%d"), ("CPU us/req", "cpu", "%.1f"),
                ("busy %", "busy", "%.0f"), ("scan us/req", "scan_cpu", "%.1f")]
        rows = []
        for r in range(args.rounds):
            rows += [("%s #%d" % (name, r + 1), results[name][r]) for name, _ in subjects]
        print_table("by round", rows, cols)
        med = {name: {k: statistics.median(x[k] for x in results[name]) for k in results[name][0]}
               for name, _ in subjects}
        print_table("median of the rounds", [(name, med[name]) for name, _ in subjects], cols)
        off, on, av, direct = (med[name] for name in ("plain forwarding", "everything on, av off",
                                                       "everything on, av on", "direct"))
        print("chain cost, everything on, antivirus off: CPU per request %s x plain forwarding's (target <= 2.0)"
              % peers.fmt_ratio(on["cpu"], off["cpu"]))
        print("chain cost, everything on, antivirus on: CPU per request %s x plain forwarding's (target <= 2.0); "
              "with kestreld's %s x" % (peers.fmt_ratio(av["cpu"], off["cpu"]),
                                        peers.fmt_ratio(av["cpu"] + av["scan_cpu"], off["cpu"])))
        print("p99: plain forwarding %.2f ms, everything on %.2f ms (antivirus off), %.2f ms (antivirus on), "
              "direct %.2f ms" % (off["p99"], on["p99"], av["p99"], direct["p99"]))
        print("req/s: everything on/plain forwarding %s (antivirus off), %s (antivirus on); plain forwarding/direct %s"
              % (peers.fmt_ratio(on["rps"], off["rps"]), peers.fmt_ratio(av["rps"], off["rps"]),
                 peers.fmt_ratio(off["rps"], direct["rps"])))
    return 0


def print_table(title, rows, cols):
    print("-- " + title)
    print("%-26s" % "" + "".join("%13s" % h for h, _, _ in cols))
    for name, r in rows:
        print("%-26s" % name + "".join("%13s" % (f % r[k] if r.get(k) is not None else "-") for _, k, f in cols))


if __name__ == "__main__":
    sys.exit(main())

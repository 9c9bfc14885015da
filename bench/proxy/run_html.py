"""The HTML filter's cost through the proxy: an nginx origin serves 1 MiB and 4 MiB pages made from the
page corpus of the text benchmarks, identity and gzip; the same ostranyd build runs twice, one core each,
under a body limit of 8 MiB: with the HTML filter on (the EasyList snapshot as ad-block list, the weighted
phrases and one dynamic category) and off. It prints ms per MiB for both and their difference
(the filtering cost per MiB of HTML; per MiB of the page, since a gzip page that is not rewritten arrives
compressed), and the peak resident memory with 16 pages of 4 MiB in flight.

Targets: at most 25 ms per MiB added; at most 6x the page size of memory per page in flight. No figure is
asserted.

Usage: run_html.py [--repeat N]"""
import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
import harness  # noqa: E402

PAGES = {"1m": 1 << 20, "4m": 4 << 20}
LIMIT = 8 << 20
EASYLIST = os.path.join(peers.ROOT, "..", "shared", "testdata", "adblock", "easylist", "easylist.txt")
SCRAMBLE_KEY = bytes([0x7F, 0x3A, 0x04, 0xB6, 0x3F, 0xB5])
IN_FLIGHT = 16


class PageOrigin(peers.Origin):
    """The nginx origin with the corpus pages: /pages/<name>.html as text/html, /gz/<name>.html the same
    bytes gzip-coded with Content-Encoding: gzip."""

    def __init__(self, work, core, pages):
        self.pages = pages
        super().__init__(work, core)

    def config(self):
        pages_dir = os.path.join(self.docroot, "pages")
        gz_dir = os.path.join(self.docroot, "gz")
        os.makedirs(pages_dir, exist_ok=True)
        os.makedirs(gz_dir, exist_ok=True)
        for name, body in self.pages.items():
            with open(os.path.join(pages_dir, name + ".html"), "wb") as f:
                f.write(body)
            with open(os.path.join(gz_dir, name + ".html"), "wb") as f:
                f.write(gzip.compress(body, 6))
        text = super().config()
        locations = """
    location /pages/ { types { } default_type "text/html; charset=utf-8"; }
    location /gz/ { types { } default_type "text/html; charset=utf-8"; add_header Content-Encoding gzip; }
    location = /empty { }"""
        return text.replace("    location = /empty { }", locations, 1)


def write_pages(writer, work, sizes):
    """The corpus pages of the given sizes, by name, as bench_text_page writes them."""
    pages = {}
    for name, size in sizes.items():
        path = os.path.join(work, name + ".html")
        subprocess.run([writer, "--write-page", str(size), path], check=True)
        with open(path, "rb") as f:
            pages[name] = f.read()
    return pages


def dynamic_category(inst, rules):
    """One dynamic category, gambling, that classifies every page (the classifier file is kept scrambled,
    as the updater stores it); the policy's rules must block "gambling" for it to block."""
    inst.write("etc/dynamic.json", json.dumps({"classifiers": ["gambling"], "token_proximity": 4,
                                               "check_delimiters": False}))
    data = b"__BIAS,0,-5,N\nroulette,1,0.1,S\nslots,1,0.1,S\njackpot,1,0.1,W\n"
    os.makedirs(inst.path("var/spool/categories_dynamic"), exist_ok=True)
    with open(inst.path("var/spool/categories_dynamic/gambling.dat"), "wb") as f:
        f.write(bytes(b ^ SCRAMBLE_KEY[i % 6] for i, b in enumerate(data)))
    rules["dynamic_categorization"].update(enabled=True, classify_type=2, classifiers=["gambling"])


class Ostranyd(peers.Proxy):
    """ostranyd from a temporary installation: one I/O thread, no client limits, the policy's HTML filter on
    or off under the body limit."""
    name = "ostranyd"

    def __init__(self, work, core, html_on):
        exe = harness.program("ostranyd")
        if not os.path.exists(exe):
            raise peers.Skip("ostranyd is not built (%s): make build" % exe)
        self.inst = harness.make_installation(tempfile.mkdtemp(prefix="ostranyd-", dir=work))
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["threads"] = 1
        cfg["client"]["enable_limits"] = False
        cfg["secure_proxy"]["enable"] = False
        self.inst.write("etc/network.json", json.dumps(cfg, indent=4))
        policies = json.loads(self.inst.read("etc/policies.json"))
        rules = policies[0]["rules"]
        rules["block_adult"]["fulltext_detection_maximum_size"] = LIMIT
        if html_on:
            with open(EASYLIST, "rb") as f:
                self.inst.write("var/spool/adblock/easylist/easylist", f.read().decode("utf-8", "replace"))
            self.inst.write("etc/adblock.json", json.dumps([{"id": "easylist", "format": "easylist"}]))
            rules["block_ads"] = ["easylist"]
            rules["block_adult"]["fulltext_detection_enable"] = True
            rules["block_categories"]["blocked_categories"] = ["gambling"]
            dynamic_category(self.inst, rules)
        self.inst.write("etc/policies.json", json.dumps(policies))
        self.port = self.inst.plain_port
        env = self.inst.env
        self.proc = subprocess.Popen(peers.pinned(core, harness._with_private_names([exe, "--console"], env)), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not peers.wait_port(self.port, proc=self.proc):
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise peers.Skip("ostranyd did not listen: " + (err or self.inst.daemon_log())[-400:])
        # The listeners open before the full engines are built: wait for them.
        if not self.inst.wait_for_log(harness.CREATED, timeout=120):
            self.stop()
            raise peers.Skip("ostranyd did not build its filtering services: " + self.inst.daemon_log()[-400:])


def download(client_cores, proxy, url):
    p = subprocess.run(peers.pinned(client_cores, ["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w",
                                                   "%{http_code} %{size_download} %{time_total}",
                                                   "-x", "http://127.0.0.1:%d" % proxy.port, url]),
                       capture_output=True, text=True, timeout=90)
    parts = p.stdout.split()
    if p.returncode != 0 or len(parts) != 3 or parts[0] != "200":
        raise peers.Skip("curl failed (exit %d): %s" % (p.returncode, (p.stderr or p.stdout)[-200:]))
    return int(parts[1]), float(parts[2])


def ms_per_mib(client_cores, proxy, url, page_size, repeat):
    """Milliseconds per MiB of HTML: a gzip page that is not rewritten arrives compressed, so the page's
    own size, not the bytes on the wire, is the measure."""
    download(client_cores, proxy, url)  # the origin's and the proxy's first answer warm up
    runs = []
    for _ in range(repeat):
        _, seconds = download(client_cores, proxy, url)
        runs.append(seconds * 1000 / (page_size / (1 << 20)))
    return statistics.median(runs)


def peak_in_flight(client_cores, proxy, url):
    before = peers.proc_status(proxy.pid)[0]
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], peers.proc_status(proxy.pid)[0])
            done.wait(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    threads = [threading.Thread(target=download, args=(client_cores, proxy, url)) for _ in range(IN_FLIGHT)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    return before, peak[0]


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)
    if not os.path.exists(EASYLIST):
        print("skipped: the EasyList snapshot is not at %s" % EASYLIST)
        return 0
    writer = os.path.join(harness.BUILD_DIR, "bench", "bench_text_page")
    if not os.path.exists(writer):
        print("skipped: bench_text_page is not built (%s): make build" % writer)
        return 0
    proxy_core, origin_core, client_cores = peers.cores()
    print("proxy core %d, origin core %d, client cores %s; body limit %d MiB, median of %d downloads; load %s"
          % (proxy_core, origin_core, client_cores, LIMIT >> 20, args.repeat, peers.loadavg()))
    with peers.Stack() as stack:
        pages = write_pages(writer, stack.work, PAGES)
        origin = stack.start(PageOrigin, origin_core, pages)
        if isinstance(origin, str):
            print("skipped: " + origin)
            return 0
        results = {}
        for label, on in (("filter on", True), ("filter off", False)):
            proxy = stack.start(Ostranyd, proxy_core, on)
            if isinstance(proxy, str):
                print("skipped (%s): %s" % (label, proxy))
                return 0
            try:
                for name in PAGES:
                    for coding in ("pages", "gz"):
                        url = origin.url("%s/%s.html" % (coding, name))
                        results[(label, name, coding)] = ms_per_mib(client_cores, proxy, url, PAGES[name],
                                                                    args.repeat)
                if on:
                    results["rss"] = peak_in_flight(client_cores, proxy, origin.url("pages/4m.html"))
            finally:
                stack.stop(proxy)
        print("%-10s %-9s %14s %14s %14s" % ("page", "coding", "on ms/MiB", "off ms/MiB", "added ms/MiB"))
        for name in PAGES:
            for coding in ("pages", "gz"):
                on, off = results[("filter on", name, coding)], results[("filter off", name, coding)]
                print("%-10s %-9s %14.2f %14.2f %14.2f   (target <= 25)"
                      % (name, "identity" if coding == "pages" else "gzip", on, off, on - off))
        before, peak = results["rss"]
        per_page = (peak - before) * 1024 / IN_FLIGHT
        print("peak RSS with %d pages of 4 MiB in flight: %d KiB (%d KiB before); %.1f x the page size per page "
              "(target <= 6)" % (IN_FLIGHT, peak, before, per_page / PAGES["4m"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

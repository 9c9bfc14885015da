"""lookoutd's HTTP interface against its peers, in the same run: wrk POSTs one check body to
/check/request of the real lookoutd (a key, a loaded database from the v4 stand-in, URLs the database
settles), of a bare Boost.Beast server answering a fixed check body, and of Python's threading HTTP server
as a floor; keep-alive and one connection per lookup (as the proxy sends them), with the servers held to
1 and 4 cores. Prints answers per second, p50 and p99, and ours/bare.

Targets: at least 0.8x the bare server's answers per second and a p99 within 2x of it. Nothing is asserted.

    python3 bench/gsb/run_lookoutd.py [--seconds 5] [--connections 32]"""
import argparse
import hashlib
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "tools"))
import harness  # noqa: E402
import test_lookoutd as base  # noqa: E402
from sbv4_fake import Sbv4Fake  # noqa: E402

BARE = os.path.join(harness.BUILD_DIR, "bench", "bench_gsb_bare_server")
BODY = '{"request":{"url":"http://good.test/"}}'
FIXED = b'{"safe":true,"url":"http://good.test/","threats":[]}\n'


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def cores(n):
    return ",".join(str(i) for i in range(n))


def wrk(port, seconds, connections, close, script_dir):
    script = os.path.join(script_dir, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                % json.dumps(BODY))
        if close:
            f.write('wrk.headers["Connection"] = "close"\n')
        f.write('done = function(summary, latency, requests)\n'
                '  io.write(string.format("RESULT %d %f %d %d %d\\n", summary.requests, summary.duration,'
                ' latency:percentile(50), latency:percentile(99), summary.errors.status + summary.errors.read))\n'
                'end\n')
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % seconds, "-s", script,
                          "http://127.0.0.1:%d/check/request" % port], capture_output=True, text=True).stdout
    m = re.search(r"RESULT (\d+) ([\d.]+) (\d+) (\d+) (\d+)", out)
    n, dur, p50, p99, errors = int(m[1]), float(m[2]), int(m[3]), int(m[4]), int(m[5])
    return {"rps": n / (dur / 1e6), "p50": p50 / 1000.0, "p99": p99 / 1000.0, "errors": errors}


class Floor(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(FIXED)))
        self.end_headers()
        self.wfile.write(FIXED)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    args = ap.parse_args()
    if not base.namespaces_available():
        print("skip: lookoutd's installation needs a private mount namespace (root)")
        return
    for p in (base.LOOKOUTD, BARE):
        if not os.path.exists(p):
            print("skip: %s is not built" % p)
            return

    # A loaded database: 100 000 prefixes per list, none of them good.test's.
    fake = Sbv4Fake(encoding="rice")
    for i, threat in enumerate(("MALWARE", "SOCIAL_ENGINEERING", "UNWANTED_SOFTWARE")):
        fake.set_list(threat, [hashlib.sha256(b"%d-%d" % (i, j)).digest()[:4] for j in range(100000)])


    t = base.LookoutdTest("run")
    t.setUp()
    t.env["MERVOSS_TESMARQ_LOOKOUTD_SBURL"] = fake.base_url
    rows = []
    try:
        with tempfile.TemporaryDirectory() as scratch:
            for n in (1, 4):
                port = harness.free_port()
                t.write_config(port, api_key="bench-key", check_malware=True, check_social=True,
                               check_unwanted_soft=True)
                r = base.Run(t, ("-config", t.config), t.env)
                t.runs.append(r)
                r.wait_for("New application object is constructed successfully.")
                deadline = time.time() + 60
                while json.loads(base.curl(port, "/status")[2])["Error"] and time.time() < deadline:
                    time.sleep(0.1)
                subprocess.run(["taskset", "-a", "-p", "-c", cores(n), str(r.proc.pid)], capture_output=True)
                bare = subprocess.Popen(["taskset", "-c", cores(n), BARE, str(n)], stdout=subprocess.PIPE, text=True)
                bare_port = int(bare.stdout.readline())
                floor = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Floor)
                floor.daemon_threads = True
                threading.Thread(target=floor.serve_forever, daemon=True).start()
                try:
                    for close in (False, True):
                        mode = "close" if close else "keep-alive"
                        ours = wrk(port, args.seconds, args.connections, close, scratch)
                        peer = wrk(bare_port, args.seconds, args.connections, close, scratch)
                        low = wrk(floor.server_address[1], args.seconds, args.connections, close, scratch)
                        rows.append((n, mode, ours, peer, low))
                finally:
                    floor.shutdown()
                    floor.server_close()
                    bare.kill()
                    bare.wait()
                    t.stop(r)
    finally:
        t.tearDown()
        fake.close()

    print("lookoutd /check/request, wrk -c %d, %d s per run; answers/s, p50 and p99 in ms" %
          (args.connections, args.seconds))
    print("%-5s %-10s %12s %12s %12s %8s %10s" % ("cores", "mode", "lookoutd", "bare beast", "python",
                                                 "ours/bare", "p99 ratio"))
    for n, mode, ours, peer, low in rows:
        print("%-5d %-10s %12.0f %12.0f %12.0f %8.2f %10.2f" % (n, mode, ours["rps"], peer["rps"], low["rps"],
                                                               ours["rps"] / peer["rps"],
                                                               ours["p99"] / max(peer["p99"], 0.001)))
        print("      %-10s p50 %.2f/%.2f/%.2f  p99 %.2f/%.2f/%.2f  errors %d/%d/%d" % (
            "", ours["p50"], peer["p50"], low["p50"], ours["p99"], peer["p99"], low["p99"],
            ours["errors"], peer["errors"], low["errors"]))
    print("targets: ours/bare >= 0.80, p99 ratio <= 2.00")
    print("loadavg:", loadavg())


if __name__ == "__main__":
    main()

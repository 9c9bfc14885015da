#!/usr/bin/env python3
"""sweeperd's purge beside `rm -rf` through xargs, in one run, over identical copies of one installation.

400 days of access logs, day databases and day report trees (about 10 000 files), retention 30 days:
sweeperd lists the three folders, judges every item and deletes the expired ones; the peer gets the list
of exactly those items and removes them with `xargs -0 rm -rf`. Each round builds two fresh copies and
times both, alternating which goes first. Prints the median wall time of each and ours/peer (target at
most 1.5), with the load average. Options: --rounds N (default 5), --days N (default 400), --dir FOLDER
(where the copies are built; a tmpfs such as /dev/shm leaves the disk out), --build DIR.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RETENTION = 30
# Files of one day tree: a small report root with a few user and domain folders.
TREE = (["generated.json", "summary.json", "graph.json", "downloaded_files.json", "uploaded_files.json"] +
        ["users/top_users_by_request_url.table.json", "users/top_users_by_request_url.total.json"] +
        ["users/u%d/%s" % (u, f) for u in range(3) for f in ("summary.json", "graph.json", "searches.json")] +
        ["domains/top_domains_by_request_url.table.json", "domains/top_domains_by_request_url.total.json"] +
        ["domains/d%d/%s" % (d, f) for d in range(2) for f in ("summary.json", "graph.json")])


def build_copy(root, days):
    logs, stats, reports = (os.path.join(root, n) for n in ("log", "stats", "reports"))
    for d in (logs, stats, reports):
        os.makedirs(d)
    today = datetime.date.today()
    expired = []
    for ago in range(days):
        day = (today - datetime.timedelta(days=ago)).isoformat()
        items = [os.path.join(logs, day + ".access.log"), os.path.join(stats, day + ".sqlite")]
        for p in items:
            with open(p, "wb") as f:
                f.write(b"x" * 512)
        tree = os.path.join(reports, day)
        for rel in TREE:
            p = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write("{}")
        if ago > RETENTION:
            expired += items + [tree]
    config = os.path.join(root, "purger.json")
    with open(config, "w") as f:
        json.dump({"enable": True, "retention_days": RETENTION, "purge_logs": True, "purge_stats": True,
                   "purge_reports": True, "stats_dir": stats, "reports_dir": reports, "log_dirs": [logs]}, f)
    return config, expired


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--days", type=int, default=400)
    ap.add_argument("--dir", default=None, help="where the copies are built (default: the temporary folder)")
    ap.add_argument("--build", default=os.environ.get("OSTRANY_BUILD_DIR",
                                                      os.path.join(os.path.dirname(__file__), "..", "..", "build")))
    args = ap.parse_args()
    sweeperd = os.path.join(args.build, "bin", "sweeperd")
    if not os.path.exists(sweeperd):
        print("sweeperd not built at %s: skipped" % sweeperd)
        return 0
    files = args.days * (2 + len(TREE))
    print("%d days, %d files, retention %d days, %d rounds" % (args.days, files, RETENTION, args.rounds))
    ours, peer = [], []
    for r in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="ostrany-bench-sweeperd-", dir=args.dir) as tmp:
            a, b = os.path.join(tmp, "ours"), os.path.join(tmp, "peer")
            config, _ = build_copy(a, args.days)
            _, expired = build_copy(b, args.days)
            listing = os.path.join(tmp, "expired.list")
            with open(listing, "wb") as f:
                f.write(b"".join(p.encode() + b"\0" for p in expired))
            subprocess.run(["sync"], check=False)

            def run_ours():
                ours.append(timed([sweeperd, "-action", "purge", "-config", config]))

            def run_peer():
                with open(listing, "rb") as f:
                    peer.append(timed(["xargs", "-0", "rm", "-rf"], stdin=f))

            for run in ((run_ours, run_peer) if r % 2 == 0 else (run_peer, run_ours)):
                run()
            left_ours = sum(len(fs) + len(ds) for _, ds, fs in os.walk(a))
            left_peer = sum(len(fs) + len(ds) for _, ds, fs in os.walk(b))
            if left_ours != left_peer:
                print("warning: %d entries left by sweeperd, %d by the peer" % (left_ours, left_peer))
    o, p = statistics.median(ours), statistics.median(peer)
    print("%-28s %10s" % ("", "median s"))
    print("%-28s %10.3f" % ("sweeperd -action purge", o))
    print("%-28s %10.3f" % ("xargs -0 rm -rf", p))
    print("ours/peer %.2f (target <= 1.5)" % (o / p))
    with open("/proc/loadavg") as f:
        print("load average: %s" % " ".join(f.read().split()[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

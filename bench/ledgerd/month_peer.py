#!/usr/bin/env python3
"""The peer of the month benchmark: reads and decodes with Python's json every file that the month
merge reads from its day trees.

month_peer.py <month tree> <day tree>...: the files of the report roots, their top tables, and the
user and domain folders of the names the month tree holds. Reads them once to warm the cache, then
times a second pass and prints its seconds.
"""
import json
import os
import sys
import time

KINDS = ["by_request_size", "by_request_url", "by_response_size", "blocked", "offensive", "excluded"]
TOD = ["time_of_day_by_request_url.json", "time_of_day_by_request_size.json", "time_of_day_by_response_size.json"]


def tables(family):
    return [f"{family}s/top_{family}s_{k}.table.json" for k in KINDS]


def files(month, days):
    root = ["summary.json", "downloaded_files.json", "uploaded_files.json", "graph.json"] + tables("user") + tables("domain")
    user = ["summary.json", "downloaded_files.json", "uploaded_files.json", "graph.json", "searches.json",
            "videos.json"] + TOD + tables("domain")
    domain = ["summary.json", "graph.json"] + TOD + tables("user")
    names = {f: sorted(e.name for e in os.scandir(os.path.join(month, f)) if e.is_dir()) for f in ("users", "domains")}
    out = []
    for d in days:
        out += [os.path.join(d, f) for f in root]
        for n in names["users"]:
            out += [os.path.join(d, "users", n, f) for f in user]
        for n in names["domains"]:
            out += [os.path.join(d, "domains", n, f) for f in domain]
    return [p for p in out if os.path.exists(p)]


def read_all(paths):
    size = 0
    for p in paths:
        with open(p, "rb") as f:
            data = f.read()
        size += len(data)
        json.loads(data)
    return size


paths = files(sys.argv[1], sys.argv[2:])
read_all(paths)
t0 = time.perf_counter()
size = read_all(paths)
print(f"{time.perf_counter() - t0:.6f} {len(paths)} {size}")

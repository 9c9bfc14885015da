#!/usr/bin/env python3
"""Reads a day or real-time report tree with Python's json and checks it against its database.

check_tree.py <tree> <database> day|realtime: every file of the report formats is there and decodes;
every user and domain folder belongs to a name of its top tables and its summary agrees with the
sqlite3 shell's counts over that name's records. Prints one line per fault; exits 1 when any.
"""
import json
import os
import subprocess
import sys

tree, database, kind = sys.argv[1:4]
faults = []
KINDS = ["by_request_size", "by_request_url", "by_response_size", "blocked", "offensive", "excluded"]
TOD = ["time_of_day_by_request_url.json", "time_of_day_by_request_size.json", "time_of_day_by_response_size.json"]


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except Exception as e:  # noqa: BLE001 - every failure is a fault of the tree
        faults.append(f"{path}: {e}")
        return None


def sql(query):
    out = subprocess.run(["sqlite3", "-readonly", "-json", database, query], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out) if out.strip() else []


def tables(folder, family):
    names = set()
    for k in KINDS:
        rows = load(os.path.join(folder, f"top_{family}s_{k}.table.json"))
        total = load(os.path.join(folder, f"top_{family}s_{k}.total.json"))
        if rows is None or total is None:
            continue
        if total.get("value") != sum(r["value"] for r in rows):
            faults.append(f"{folder}: total of {k} is not the sum of its rows")
        names.update(r["user_id" if family == "user" else "domain"] for r in rows)
    return names


def files(folder, names):
    for n in names:
        if not os.path.isfile(os.path.join(folder, n)):
            faults.append(f"{folder}: {n} missing")
        else:
            load(os.path.join(folder, n))


def summary_matches(folder, column, value, counts):
    s = load(os.path.join(folder, "summary.json"))
    want = counts.get(value)
    if s is None or want is None:
        faults.append(f"{folder}: no summary or no records for {value!r}")
        return
    got = (s["request_url"], s["request_size"], s["response_size"], s["verdict_block"])
    if got != want:
        faults.append(f"{folder}: summary {got} but sqlite3 says {want} for {column} {value!r}")


def counts_by(column):
    rows = sql(f"SELECT {column} AS name, COUNT(*) AS n, SUM(request_size) AS rq, SUM(response_size) AS rs, "
               f"SUM(verdict = 'block') AS b FROM records GROUP BY {column}")
    return {r["name"]: (r["n"], r["rq"], r["rs"], r["b"]) for r in rows}


graph_files = ["summary.json", "graph.json"]
root_files = graph_files + ["downloaded_files.json", "uploaded_files.json"]
files(tree, root_files + (["generated.json"] if kind == "day" else []))
if kind == "realtime" and os.path.exists(os.path.join(tree, "generated.json")):
    faults.append("the real-time tree has a generated.json")
if kind == "day":
    g = load(os.path.join(tree, "generated.json"))
    if g and (g["success"] is not True or g["error"] != ""):
        faults.append(f"generated.json: {g}")
all_counts = sql("SELECT COUNT(*) AS n, SUM(request_size) AS rq, SUM(response_size) AS rs, "
                 "SUM(verdict = 'block') AS b FROM records")[0]
summary = load(os.path.join(tree, "summary.json"))
if summary and (summary["request_url"], summary["request_size"], summary["response_size"]) != (
        all_counts["n"], all_counts["rq"], all_counts["rs"]):
    faults.append(f"root summary {summary} against {all_counts}")

for family, column, sub_family in (("user", "user_id", "domain"), ("domain", "domain", "user")):
    parent = os.path.join(tree, family + "s")
    names = tables(parent, family)
    counts = counts_by(column)
    folders = {n.replace(":", "_"): n for n in names if "/" not in n}
    present = {d for d in os.listdir(parent) if os.path.isdir(os.path.join(parent, d))}
    if present != set(folders):
        faults.append(f"{parent}: folders {sorted(present)}, tables name {sorted(folders)}")
    for folder_name, value in folders.items():
        folder = os.path.join(parent, folder_name)
        if not os.path.isdir(folder):
            continue
        summary_matches(folder, column, value, counts)
        sub = os.path.join(folder, sub_family + "s")
        sub_names = tables(sub, sub_family)
        if any(os.path.isdir(os.path.join(sub, d)) for d in os.listdir(sub)):
            faults.append(f"{sub}: holds folders")
        if family == "user":
            files(folder, root_files + ["searches.json", "videos.json"] + TOD)
            if any(v["user_id"] != value for v in load(os.path.join(folder, "videos.json")) or []):
                faults.append(f"{folder}: videos of another user")
        else:
            files(folder, graph_files + TOD)
            for t in TOD:
                rows = load(os.path.join(folder, t)) or []
                if [r["name"] for r in rows] != [value]:
                    faults.append(f"{folder}/{t}: {rows}")
            if sub_names != {u for u, d in [(r["u"], r["d"]) for r in sql(
                    "SELECT DISTINCT user_id AS u, domain AS d FROM records")] if d == value}:
                faults.append(f"{sub}: users {sorted(sub_names)}")
        graph = load(os.path.join(folder, "graph.json")) or []
        if kind == "day" and sum(p["request_url"] for p in graph) != counts[value][0]:
            faults.append(f"{folder}: the graph counts {sum(p['request_url'] for p in graph)} records")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)

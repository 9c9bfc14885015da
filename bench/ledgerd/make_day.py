#!/usr/bin/env python3
"""Fills an empty day database (made by the collector) with one skewed day of traffic.

make_day.py <database> <records> [YYYY-MM-DD]: one day (2024-05-06 unless given) in UTC, 500 users and 20 000 domains, both drawn with
Zipf-like weights, a few per cent of searches and video pages, a mix of verdicts and categories.
"""
import random
import sqlite3
import sys

path, count = sys.argv[1], int(sys.argv[2])
date = sys.argv[3] if len(sys.argv) > 3 else "2024-05-06"
rnd = random.Random(59 if len(sys.argv) <= 3 else int(date.replace("-", "")))
users = [f"10.{i // 250}.{i % 250}.{rnd.randrange(1, 250)}" for i in range(490)] + [f"fe80::{i:x}" for i in range(10)]
domains = [f"site{i}.example" for i in range(20000 - 2)] + ["google.com", "youtube.com"]
rnd.shuffle(domains)
user_weights = [1 / (i + 1) ** 1.1 for i in range(len(users))]
domain_weights = [1 / (i + 1) ** 1.05 for i in range(len(domains))]
verdicts = ["forward"] * 90 + ["block"] * 6 + ["bypass"] * 2 + ["adapt"] * 2
offensive = [0, 0, 0, 0, 0x2, 1 << 35, 1 << 16, 1 << 45]

db = sqlite3.connect(path)
db.execute("BEGIN")
rows = []
for n in range(count):
    second = n * 86400 // count
    ts = f"{date} {second // 3600:02d}:{second // 60 % 60:02d}:{second % 60:02d}"
    if n % 3:
        ts += f".{rnd.randrange(1, 999999):06d}".rstrip("0")
    rows.append((ts, n))
    if len(rows) == 50000 or n == count - 1:
        us = rnd.choices(users, weights=user_weights, k=len(rows))
        ds = rnd.choices(domains, weights=domain_weights, k=len(rows))
        batch = []
        for (ts, i), u, d in zip(rows, us, ds):
            if d == "google.com":
                url = f"https://www.google.com/search?q=term+{i % 97}"
            elif d == "youtube.com":
                url = f"https://www.youtube.com/watch?v=vid{i % 5000}"
            else:
                url = f"https://www.{d}/page/{i % 1000}"
            batch.append((ts, i % 1000, i // 7, u, u, "", rnd.randrange(200, 3000), rnd.randrange(300, 2000000), 200,
                          "OK", rnd.randrange(1, 500), "GET", rnd.choice(offensive), rnd.choice(verdicts), 1,
                          "default", "", "", "", "", d, url))
        db.executemany(
            "INSERT INTO records (timestamp, milliseconds, session, user_id, user_ip, user_name, request_size, "
            "response_size, response_code, response_status, response_time, request_method, categories, verdict, "
            "scan_time, policy, member, module, param1, param2, domain, request_url) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", batch)
        rows = []
db.commit()
db.close()

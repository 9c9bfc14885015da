#!/usr/bin/env python3
"""Writes geo-IP country range tables in the provider's DB1 layout: one range a line,
"start","end","country code","country name", each address as its decimal number.

Usage: geo_table.py OUT [options] [ROW ...]

A ROW is START-END=COUNTRY with START and END address texts (IPv4 dotted or IPv6; the kind of the
first row decides the table, mixed kinds are refused), e.g. 10.0.0.0-10.0.0.255=AU or
2001:db8::-2001:db8::ffff=DE. COUNTRY may be "-".

  --generate N   N ranges more, disjoint and ascending, random countries (with --v6: IPv6)
  --seed S       for --generate (default 1)
  --v6           the generated ranges are IPv6
  --header       a line of column names first (the provider's files have none)
  --bare         no double quotes around the fields
  --crlf         lines end with CR LF

As a module: rows_text(rows, ...) and generate(n, v6, seed).
"""
import argparse
import ipaddress
import random
import sys

HEADER = '"ip_from","ip_to","country_code","country_name"'
COUNTRIES = ["AU", "CN", "DE", "FR", "GB", "JP", "RU", "US", "BR", "IN", "ZA", "-"]


def parse_row(text):
    span, _, country = text.rpartition("=")
    start, sep, end = span.partition("-")
    if not sep:
        # IPv6 texts hold no "-"; a start and an end are needed
        raise SystemExit("geo_table.py: a row is START-END=COUNTRY: " + text)
    a, b = ipaddress.ip_address(start), ipaddress.ip_address(end)
    if a.version != b.version:
        raise SystemExit("geo_table.py: mixed address kinds in " + text)
    return int(a), int(b), country, a.version


def generate(n, v6=False, seed=1):
    """n disjoint ascending ranges (start, end, country) with gaps between some of them."""
    rng = random.Random(seed)
    bits = 128 if v6 else 32
    step = (1 << bits) // (n + 1)
    rows = []
    for i in range(n):
        start = (i + 1) * step - rng.randrange(step // 2)
        end = start + rng.randrange(max(1, step // 2))
        rows.append((start, end, rng.choice(COUNTRIES)))
    return rows


def rows_text(rows, header=False, bare=False, crlf=False):
    q = "" if bare else '"'
    eol = "\r\n" if crlf else "\n"
    lines = [HEADER] if header else []
    for start, end, country in rows:
        name = "-" if country == "-" else "Country " + country
        lines.append(f"{q}{start}{q},{q}{end}{q},{q}{country}{q},{q}{name}{q}")
    return "".join(line + eol for line in lines)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("rows", nargs="*")
    p.add_argument("--generate", type=int, default=0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--v6", action="store_true")
    p.add_argument("--header", action="store_true")
    p.add_argument("--bare", action="store_true")
    p.add_argument("--crlf", action="store_true")
    a = p.parse_intermixed_args(argv)
    parsed = [parse_row(r) for r in a.rows]
    if len({r[3] for r in parsed} | ({6 if a.v6 else 4} if a.generate else set())) > 1:
        raise SystemExit("geo_table.py: one table holds one address kind")
    rows = [r[:3] for r in parsed] + generate(a.generate, a.v6, a.seed)
    with open(a.out, "w", newline="") as f:
        f.write(rows_text(rows, a.header, a.bare, a.crlf))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

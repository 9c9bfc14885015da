#!/usr/bin/env python3
"""Data for the filter benchmarks: a category database and two custom category lists.

Writes, under the var folder given:
  spool/categories/                     the CSV category database (index.json and one <tld>.csv per
                                        top-level label, rows sorted byte-wise), --rows rows in all:
                                        every host of the request corpus and its registered domain,
                                        then filler names
  spool/categories_custom/bench_domains/domains   a domain list of --custom entries
  spool/categories_custom/bench_hosts/hosts       a hosts file of --custom entries
  bench_filters.json                    what was written: paths, the ten categories a benchmark policy
                                        blocks (names and mask), the list ids, counts
and, with --etc, <etc>/custom.json naming the two lists.

The same seed gives the same files. Both lists hold some of the corpus's names, so a policy blocking
them blocks part of the corpus.
"""
import argparse
import json
import os
import random
import sys
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.normpath(
    os.path.join(HERE, "..", "..", "..", "shared", "testdata", "adblock", "matching-test-requests.json"))

# Bits of the category table that carry a category.
CATEGORY_BITS = [1, 2, 3] + list(range(5, 31)) + list(range(32, 39)) + list(range(40, 48)) + list(range(49, 56))
# The ten categories the benchmark's policy blocks: (bit, name in policies.json).
BLOCKED = [(2, "advertising"), (12, "cracks_hacking_illegal"), (14, "drugs"), (23, "gambling"),
           (35, "nudity_pornography"), (36, "p2p_file_sharing"), (40, "proxy_anonymizer"), (44, "self_harm"),
           (50, "user_tracking"), (52, "weapons")]
FILLER_TLDS = ["com", "net", "org", "de", "uk", "fr", "ru", "io", "info", "nl", "it", "pl", "es", "jp", "br"]
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789"


def corpus_hosts(path):
    with open(path, encoding="utf-8") as f:
        requests = json.load(f)
    hosts = set()
    for r in requests:
        for url in (r.get("url", ""), r.get("sourceUrl", "")):
            try:
                host = urlsplit(url).hostname
            except ValueError:
                continue
            if host and "." in host and not host.replace(".", "").isdigit():
                hosts.add(host.lower().rstrip("."))
    return sorted(hosts)


def registered(host):
    labels = host.split(".")
    # Two labels, three under a short second-level label (co.uk, com.au): close enough for data.
    n = 3 if len(labels) >= 3 and len(labels[-2]) <= 3 and len(labels[-1]) == 2 else 2
    return ".".join(labels[-n:])


def masks(rng, count):
    # Seven in ten names carry one category, the others two.
    singles = [1 << b for b in CATEGORY_BITS]
    pairs = [(1 << a) | (1 << b) for a in CATEGORY_BITS for b in CATEGORY_BITS if a < b]
    kinds = rng.choices((0, 1), weights=(7, 3), k=count)
    ones = iter(rng.choices(singles, k=count))
    twos = iter(rng.choices(pairs, k=count))
    return [next(twos) if k else next(ones) for k in kinds]


# Byte -> name character; 252 = 7 * 36 keeps the characters even, the four bytes above are dropped.
_NAME_CHARS = bytes((ALPHABET * 8)[:252], "ascii") + b"\0\0\0\0"


def filler(rng, taken, count):
    """`count` new names not in `taken` (which takes them): a 5..14-character label, in three of ten a
    2..6-character label before it, under one of the filler top-level labels."""
    out = []
    while len(out) < count:
        need = count - len(out) + 16
        pool = rng.randbytes(need * 24).translate(_NAME_CHARS).replace(b"\0", b"").decode("ascii")
        # One random byte per name for each choice (the small bias of "%" does not matter here).
        lengths = [5 + b % 10 for b in rng.randbytes(need)]
        prefixes = [2 + b % 5 for b in rng.randbytes(need)]
        with_prefix = [b < 77 for b in rng.randbytes(need)]  # three in ten
        tlds = [FILLER_TLDS[b % len(FILLER_TLDS)] for b in rng.randbytes(need)]
        pos = 0
        for i in range(need):
            n = lengths[i] + (prefixes[i] + 1 if with_prefix[i] else 0)
            if pos + n > len(pool):
                break
            if with_prefix[i]:
                name = pool[pos:pos + prefixes[i]] + "." + pool[pos + prefixes[i]:pos + n - 1]
            else:
                name = pool[pos:pos + n]
            pos += n
            name += "." + tlds[i]
            if name not in taken:
                taken.add(name)
                out.append(name)
                if len(out) == count:
                    break
    return out


def write_database(folder, rows):
    os.makedirs(folder, exist_ok=True)
    texts = {mask: str(mask) for mask in set(rows.values())}
    by_tld = {}
    for name, mask in rows.items():
        by_tld.setdefault(name[name.rindex(".") + 1:], []).append(name + "," + texts[mask])
    files = []
    for tld in sorted(by_tld):
        # "," sorts below every byte of a name, so the lines sort as their names do (byte order).
        lines = sorted(by_tld[tld])
        with open(os.path.join(folder, tld + ".csv"), "w", encoding="ascii", newline="\n") as f:
            f.write("name,categories\n")
            f.write("\n".join(lines))
            f.write("\n")
        files.append({"name": tld, "raw": "00", "pack": "00"})
    with open(os.path.join(folder, "index.json"), "w", encoding="ascii") as f:
        json.dump({"module": "cats", "format": "csv", "created": "2026-01-01", "files": files}, f)
    return len(files)


def write_list(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("".join(line + "\n" for line in lines))


def generate(var, etc=None, corpus=DEFAULT_CORPUS, rows=1_000_000, custom=50_000, listed=500, seed=47):
    """Writes the files (see the module's text) and returns the summary it also writes to
    <var>/bench_filters.json."""
    rng = random.Random(seed)
    hosts = corpus_hosts(corpus)
    domains = sorted({registered(h) for h in hosts})
    names = list(dict.fromkeys(domains + hosts))
    if len(names) > rows:
        raise ValueError(f"the corpus alone gives {len(names)} rows, more than {rows}")
    taken = set(names)
    names += filler(rng, taken, rows - len(names))
    database = os.path.join(var, "spool", "categories")
    tlds = write_database(database, dict(zip(names, masks(rng, len(names)))))

    listed = min(listed, custom)
    custom_root = os.path.join(var, "spool", "categories_custom")
    in_domains = rng.sample(domains, min(listed, len(domains)))
    in_hosts = rng.sample(hosts, min(listed, len(hosts)))
    domains_path = os.path.join(custom_root, "bench_domains", "domains")
    hosts_path = os.path.join(custom_root, "bench_hosts", "hosts")
    write_list(domains_path, in_domains + filler(rng, taken, custom - len(in_domains)))
    write_list(hosts_path, ["0.0.0.0 " + h for h in in_hosts + filler(rng, taken, custom - len(in_hosts))])
    if etc:
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "custom.json"), "w", encoding="ascii") as f:
            json.dump([{"id": "bench_domains", "format": "domains"}, {"id": "bench_hosts", "format": "hosts"}], f)

    summary = {
        "database": database,
        "rows": len(names),
        "tld_files": tlds,
        "corpus_hosts": len(hosts),
        "corpus_domains": len(domains),
        "blocked_categories": [name for _, name in BLOCKED],
        "blocked_mask": sum(1 << bit for bit, _ in BLOCKED),
        "custom": [
            {"id": "bench_domains", "format": "domains", "path": domains_path, "entries": custom,
             "corpus_names": in_domains},
            {"id": "bench_hosts", "format": "hosts", "path": hosts_path, "entries": custom,
             "corpus_names": in_hosts},
        ],
    }
    with open(os.path.join(var, "bench_filters.json"), "w", encoding="ascii") as f:
        json.dump(summary, f, indent=1)
    return summary


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--var", required=True, help="var folder to write spool/... into")
    p.add_argument("--etc", help="also write <etc>/custom.json naming the two lists")
    p.add_argument("--corpus", default=DEFAULT_CORPUS, help="request corpus (JSON array of {url, sourceUrl})")
    p.add_argument("--rows", type=int, default=1_000_000, help="rows of the category database")
    p.add_argument("--custom", type=int, default=50_000, help="entries of each custom list")
    p.add_argument("--listed", type=int, default=500, help="corpus names in each custom list")
    p.add_argument("--seed", type=int, default=47)
    a = p.parse_args(argv)
    try:
        generate(a.var, a.etc, a.corpus, a.rows, a.custom, a.listed, a.seed)
    except ValueError as e:
        sys.exit(str(e))
    print(os.path.join(a.var, "bench_filters.json"))


if __name__ == "__main__":
    main()

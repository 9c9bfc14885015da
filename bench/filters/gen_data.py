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

With --request-filters (and --etc), the data of the request filters as well:
  spool/adblock/easylist/easylist, spool/privacy/easyprivacy/easylist   EasyList and EasyPrivacy, named
                                        in <etc>/adblock.json and <etc>/privacy.json
  spool/apps/bench/apps.json            an application list (names of the corpus, networks off loopback),
                                        named in <etc>/apps.json
  spool/geoip/ip2location/db/ip4|ip6/   a full-size geo table: 250 000 IPv4 and 250 000 IPv6 ranges
                                        (loopback in a country no policy blocks), <etc>/geoip.json with a key
  spool/iwf/iwflist.dat, spool/ctiru/ctiru.dat   10 000 generated URL prefixes each, a few of the corpus
and in bench_filters.json under "rules" the policy members that use them: 200 blocked domains, 20
domain, URL and User-Agent patterns each, 100 address rules, the application specifications, the two
list ids and the blocked countries (the blocklists stay off: "block_iwf"/"block_ctiru" turn them on).

The same seed gives the same files. Both lists hold some of the corpus's names, so a policy blocking
them blocks part of the corpus.
"""
import argparse
import json
import os
import random
import shutil
import sys
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.normpath(
    os.path.join(HERE, "..", "..", "..", "shared", "testdata", "adblock", "matching-test-requests.json"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
import blocklist_dat  # noqa: E402
import geo_table  # noqa: E402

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


def item(value):
    return {"value": value, "comment": "", "enable": True}


def app_definition(app_id, domains, networks):
    return {"id": app_id, "priority": 1, "name": app_id, "description": "", "url": "",
            "detection": {"domains": domains, "networks": networks,
                          "contents": {"method": [], "content_type": [], "cookie": [], "user-agent": []}}}


def corpus_urls(path):
    with open(path, encoding="utf-8") as f:
        return sorted({r["url"] for r in json.load(f) if r.get("url", "").startswith(("http://", "https://"))})


def generate_request_filters(var, etc, corpus=DEFAULT_CORPUS, seed=49, blocklist_entries=10_000, geo_rows=250_000):
    """Writes the request filters' data (see the module's text); returns the policy members that use it."""
    rng = random.Random(seed)
    lists = os.path.join(os.path.dirname(corpus), "easylist")
    for module, name in (("adblock", "easylist"), ("privacy", "easyprivacy")):
        target = os.path.join(var, "spool", module, name, "easylist")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(lists, name + ".txt"), target)
        with open(os.path.join(etc, module + ".json"), "w", encoding="ascii") as f:
            json.dump([{"id": name, "format": "easylist"}], f)

    hosts = corpus_hosts(corpus)
    domains = sorted({registered(h) for h in hosts})
    taken = set(hosts) | set(domains)
    # Twenty applications known by names of the corpus, ten by networks off loopback.
    app_domains = rng.sample(domains, 40)
    apps = [app_definition("app%d" % i, ["." + app_domains[2 * i], "." + app_domains[2 * i + 1]], [])
            for i in range(20)]
    apps += [app_definition("net%d" % i, [], ["10.%d.0.0/16" % i, "2001:db8:%x::/48" % i]) for i in range(10)]
    path = os.path.join(var, "spool", "apps", "bench", "apps.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="ascii") as f:
        json.dump(apps, f)
    with open(os.path.join(etc, "apps.json"), "w", encoding="ascii") as f:
        json.dump([{"id": "bench", "format": "json_v1"}], f)

    # A full-size table; the range holding 127.0.0.1 gets a country the policy does not block.
    blocked_countries = ["CN", "RU"]
    rows4 = geo_table.generate(geo_rows, False, seed)
    loopback = 0x7F000001
    rows4 = [(a, b, "AU" if a <= loopback <= b else c) for a, b, c in rows4]
    rows6 = geo_table.generate(geo_rows, True, seed + 1)
    geo = os.path.join(var, "spool", "geoip", "ip2location", "db")
    for sub, name, rows in (("ip4", "IP2LOCATION-LITE-DB1.CSV", rows4), ("ip6", "IP2LOCATION-LITE-DB1.IPV6.CSV", rows6)):
        os.makedirs(os.path.join(geo, sub), exist_ok=True)
        with open(os.path.join(geo, sub, name), "w", newline="") as f:
            f.write(geo_table.rows_text(rows, crlf=True))
    with open(os.path.join(etc, "geoip.json"), "w", encoding="ascii") as f:
        json.dump({"apikey": "bench"}, f)

    # The blocklists: generated prefixes, some a host alone, and a few URLs of the corpus.
    urls = corpus_urls(corpus)
    for module, name in (("iwf", "iwflist.dat"), ("ctiru", "ctiru.dat")):
        entries = ["http://" + u.split("://", 1)[1] for u in rng.sample(urls, 20)]
        for n in filler(rng, taken, blocklist_entries - len(entries)):
            if rng.random() < 0.3:
                entries.append("http://%s/" % n)
            else:
                path_part = "/".join(rng.choice(("img", "cat", "p", "view", "files", "a1b2")) + str(rng.randrange(1000))
                                     for _ in range(rng.randrange(1, 5)))
                entries.append("http://%s/%s" % (n, path_part))
        folder = os.path.join(var, "spool", module)
        os.makedirs(folder, exist_ok=True)
        blocklist_dat.write(os.path.join(folder, name), entries)

    listed_domains = rng.sample(domains, 100) + filler(rng, taken, 100)
    words = ["casino", "poker", "warez", "torrent", "crack", "keygen", "betting", "payday", "pills", "dating"]
    agents = ["evilbot", "scrapy", "sqlmap", "nikto", "masscan", "zgrab", "httrack", "wget/1\\.1", "libwww",
              "python-urllib", "go-http-client/1\\.0", "curl/7\\.1", "java/1\\.6", "nmap", "dirbuster",
              "wpscan", "havij", "acunetix", "netsparker", "w3af"]
    addresses = []
    for i in range(100):
        kind = i % 5
        if kind == 0:
            addresses.append("192.0.2.%d" % (i + 1))
        elif kind == 1:
            addresses.append("198.51.%d.0/24" % i)
        elif kind == 2:
            addresses.append("203.0.113.%d-203.0.113.%d" % (i, i + 1))
        elif kind == 3:
            addresses.append("2001:db8:%x::1" % (0x100 + i))
        else:
            addresses.append("2001:db8:%x::/48" % (0x200 + i))
    return {
        "block_domains": [item(d) for d in listed_domains],
        "block_domains_regex": [item(r".*\.%s[0-9]*\.(com|net)$" % w) for w in words] +
                               [item(r"^(www\.)?%s-[a-z]+\.org$" % w) for w in words],
        "block_urls": [item(r".*/%s/.*\.(exe|zip)$" % w) for w in words] +
                      [item(r".*[?&]%s=[0-9]+.*" % w) for w in words],
        "block_useragents": [item(".*%s.*" % a) for a in agents],
        "block_domains_ip": [item(a) for a in addresses],
        "block_apps": [item(v) for v in ["bench/app%d" % i for i in range(10)] + ["*/app1%d" % i for i in range(10)] +
                       ["bench/net%d" % i for i in range(10)]],
        "block_ads": ["easylist"],
        "protect_privacy": ["easyprivacy"],
        "block_geoip": [item(c) for c in blocked_countries],
    }


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--var", required=True, help="var folder to write spool/... into")
    p.add_argument("--etc", help="also write <etc>/custom.json naming the two lists")
    p.add_argument("--corpus", default=DEFAULT_CORPUS, help="request corpus (JSON array of {url, sourceUrl})")
    p.add_argument("--rows", type=int, default=1_000_000, help="rows of the category database")
    p.add_argument("--custom", type=int, default=50_000, help="entries of each custom list")
    p.add_argument("--listed", type=int, default=500, help="corpus names in each custom list")
    p.add_argument("--seed", type=int, default=47)
    p.add_argument("--request-filters", action="store_true",
                   help="also the request filters' data and policy members (needs --etc)")
    a = p.parse_args(argv)
    try:
        summary = generate(a.var, a.etc, a.corpus, a.rows, a.custom, a.listed, a.seed)
    except ValueError as e:
        sys.exit(str(e))
    if a.request_filters:
        if not a.etc:
            sys.exit("--request-filters needs --etc")
        summary["rules"] = generate_request_filters(a.var, a.etc, a.corpus)
        with open(os.path.join(a.var, "bench_filters.json"), "w", encoding="ascii") as f:
            json.dump(summary, f, indent=1)
    print(os.path.join(a.var, "bench_filters.json"))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Address acls with the membership Python's ipaddress module gives for them.

Prints one JSON object per line: the value tokens of one acl line, whether building it must fail (a
subnet whose address reads but whose prefix does not fit 32 bits), and client addresses with whether the
acl holds for each. Tokens are read as the acl reads them: with "/" a subnet, else with "-" a range, else
a single address; anything unreadable is skipped. The texts come from the generators of the member-list
oracle, plus values and addresses drawn from small networks so that many of them meet.

Usage: acl_oracle.py [seed] [count]
"""
import ipaddress
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "libs", "blogic_config_factory"))
import ip_oracle  # noqa: E402


def entry(token):
    """(kind, family, value) of one token, "throw", or None when it is skipped."""
    if "/" in token:
        e = ip_oracle.expect_subnet(token)
        if e["result"] == "throw":
            return "throw"
        if e["result"] in ("v4", "v6"):
            return ("subnet", e["result"], (bytes.fromhex(e["bytes"]), e["prefix"]))
        return None
    if "-" in token:
        e = ip_oracle.expect_range(token)
        if e["result"] in ("v4", "v6"):
            return ("range", e["result"], (bytes.fromhex(e["from"]), bytes.fromhex(e["to"])))
        return None
    e = ip_oracle.expect_ip(token)
    if e["result"] in ("v4", "v6"):
        return ("single", e["result"], (bytes.fromhex(e["bytes"]), e["scope"]))
    return None


def leading_bits_equal(a, b, n):
    x, y = int.from_bytes(a, "big"), int.from_bytes(b, "big")
    width = len(a) * 8
    return n == 0 or (x >> (width - n)) == (y >> (width - n))


def holds(entries, client):
    e = ip_oracle.expect_ip(client)
    if e["result"] not in ("v4", "v6"):
        return False
    family, value, scope = e["result"], bytes.fromhex(e["bytes"]), e["scope"]
    for kind, fam, v in entries:
        if fam != family:
            continue
        if kind == "single" and v == (value, scope):
            return True
        if kind == "range" and (v[0], 0) <= (value, scope) <= (v[1], 0):
            return True
        if kind == "subnet" and leading_bits_equal(v[0], value, v[1]):
            return True
    return False


def near_v4(r):
    return "10.0.%d.%d" % (r.randrange(2), r.randrange(256))


def near_v6(r):
    text = "2001:db8::%x:%x" % (r.randrange(2), r.randrange(256))
    if r.random() < 0.1:
        text += "%" + r.choice(["0", "3"])
    return text


def near_token(r):
    pick = r.random()
    if pick < 0.2:
        return near_v4(r)
    if pick < 0.3:
        return near_v6(r)
    if pick < 0.5:
        return near_v4(r) + "/" + str(r.choice([r.randrange(34), 16, 23, 24, 31, 32]))
    if pick < 0.6:
        return near_v6(r).split("%")[0] + "/" + str(r.choice([r.randrange(130), 112, 119, 120, 127, 128]))
    if pick < 0.8:
        return near_v4(r) + "-" + near_v4(r)
    if pick < 0.9:
        return near_v6(r).split("%")[0] + "-" + near_v6(r).split("%")[0]
    return r.choice(["localhost", "10.0.0.1/999999999999", "x/999999999999", "10.0.0.1:80", "::ffff:10.0.0.1"])


def random_token(r):
    pick = r.random()
    if pick < 0.3:
        return ip_oracle.rand_v4(r)
    if pick < 0.6:
        return ip_oracle.rand_v6(r)
    sep = "/" if pick < 0.8 else "-"
    if r.random() < 0.5:
        return ip_oracle.rand_v4(r) + sep + (str(r.randrange(35)) if sep == "/" else ip_oracle.rand_v4(r))
    return ip_oracle.rand_v6(r).split("%")[0] + sep + (str(r.randrange(131)) if sep == "/" else ip_oracle.rand_v6(r).split("%")[0])


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    r = random.Random(seed)
    for _ in range(count):
        tokens = [near_token(r) if r.random() < 0.75 else random_token(r) for _ in range(r.randrange(1, 7))]
        tokens = [t for t in tokens if t and not any(c.isspace() for c in t)]
        if not tokens:
            continue
        parsed = [entry(t) for t in tokens]
        throws = "throw" in parsed
        entries = [p for p in parsed if p not in (None, "throw")]
        clients = [near_v4(r) if r.random() < 0.4 else near_v6(r) if r.random() < 0.6 else
                   (ip_oracle.rand_v4(r) if r.random() < 0.5 else ip_oracle.rand_v6(r)) for _ in range(8)]
        clients += [t.split("/")[0].split("-")[0] for t in tokens]
        out = {"values": tokens, "throws": throws,
               "clients": [{"text": c, "holds": (not throws) and holds(entries, c)} for c in clients]}
        sys.stdout.write(json.dumps(out) + "\n")


if __name__ == "__main__":
    main()

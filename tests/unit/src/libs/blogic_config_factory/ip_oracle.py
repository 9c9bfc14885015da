#!/usr/bin/env python3
"""Address texts with the answers Python's ipaddress module gives for them.

Prints one JSON object per line. Each case names the member loader it is for ("ip", "range",
"subnet"), the text, and what the loader must make of it: the family and value, "error" when the text
is no address of that kind, or "throw" when a subnet prefix does not fit 32 bits. Lines of kind
"ip_set", "range_set" and "subnet_set" list every valid text of one kind with the distinct values they
must give, in the order the sets keep them.

Usage: ip_oracle.py [seed] [count]
"""
import ipaddress
import json
import random
import re
import sys

V4 = re.compile(r"\d+\.\d+\.\d+\.\d+", re.ASCII)
V4_RANGE = re.compile(r"(\d+\.\d+\.\d+\.\d+)-(\d+\.\d+\.\d+\.\d+)", re.ASCII)
V6_RANGE = re.compile(r"([\w\d:]+)-([\w\d:]+)", re.ASCII)
V4_SUBNET = re.compile(r"(\d+\.\d+\.\d+\.\d+)/(\d+)", re.ASCII)
V6_SUBNET = re.compile(r"([\w\d:]+)/(\d+)", re.ASCII)
SCOPE_MAX = 2**32 - 1


def v4(text):
    try:
        return ipaddress.IPv4Address(text)
    except ValueError:
        return None


def v6(text):
    """The address and its numeric scope id, or None; only decimal scope ids within 32 bits count."""
    try:
        a = ipaddress.IPv6Address(text)
    except ValueError:
        return None
    scope = 0
    if a.scope_id is not None:
        if not re.fullmatch(r"[0-9]+", a.scope_id, re.ASCII) or int(a.scope_id) > SCOPE_MAX:
            return None
        scope = int(a.scope_id)
        a = ipaddress.IPv6Address(text.split("%", 1)[0])
    return a, scope


def hexof(a):
    return a.packed.hex()


def expect_ip(text):
    if V4.fullmatch(text):
        a = v4(text)
        if a is not None:
            return {"result": "v4", "bytes": hexof(a), "scope": 0}
    got = v6(text)
    if got is not None:
        return {"result": "v6", "bytes": hexof(got[0]), "scope": got[1]}
    return {"result": "error"}


def expect_range(text):
    m = V4_RANGE.fullmatch(text)
    if m:
        a, b = v4(m.group(1)), v4(m.group(2))
        if a is not None and b is not None and int(b) >= int(a):
            return {"result": "v4", "from": hexof(a), "to": hexof(b)}
    m = V6_RANGE.fullmatch(text)
    if m:
        a, b = v6(m.group(1)), v6(m.group(2))
        if a is not None and b is not None and (b[0].packed, b[1]) >= (a[0].packed, a[1]):
            return {"result": "v6", "from": hexof(a[0]), "to": hexof(b[0])}
    return {"result": "error"}


def expect_subnet(text):
    for pattern, parse, family, top in ((V4_SUBNET, v4, "v4", 32), (V6_SUBNET, v6, "v6", 128)):
        m = pattern.fullmatch(text)
        if not m:
            continue
        a = parse(m.group(1))
        if a is None:
            continue
        prefix = int(m.group(2))
        if prefix > SCOPE_MAX:
            return {"result": "throw"}
        if prefix <= top:
            addr = a if family == "v4" else a[0]
            return {"result": family, "bytes": hexof(addr), "prefix": prefix}
    return {"result": "error"}


def rand_v4(r):
    parts = []
    for _ in range(4):
        pick = r.random()
        if pick < 0.05:
            parts.append(r.choice(["256", "999", "300", "01", "00", "000", "1000", "0x1", ""]))
        elif pick < 0.25:
            parts.append(r.choice(["0", "255", "1", "254", "10", "127"]))
        else:
            parts.append(str(r.randrange(256)))
    text = ".".join(parts)
    pick = r.random()
    if pick < 0.03:
        text = text.rsplit(".", 1)[0]
    elif pick < 0.06:
        text += "." + str(r.randrange(256))
    elif pick < 0.08:
        text = text.replace(".", "..", 1)
    return text


def rand_group(r):
    n = r.choice([1, 2, 3, 4, 4, 4])
    g = "".join(r.choice("0123456789abcdefABCDEF") for _ in range(n))
    if r.random() < 0.02:
        g += r.choice(["0", "g", "_"])
    return g


def rand_v6(r):
    groups = [rand_group(r) if r.random() > 0.3 else "0" for _ in range(8)]
    tail_v4 = r.random() < 0.15
    if tail_v4:
        groups = groups[:6]
    # Compress one run of groups with "::" most of the time.
    if r.random() < 0.7:
        i = r.randrange(len(groups) + 1)
        j = r.randrange(i, len(groups) + 1)
        head, rest = groups[:i], groups[j:]
        text = ":".join(head) + "::" + ":".join(rest)
    else:
        text = ":".join(groups)
    if tail_v4:
        sep = "" if text.endswith(":") else ":"
        text += sep + rand_v4(r)
    pick = r.random()
    if pick < 0.03:
        text += ":" + rand_group(r)
    elif pick < 0.05:
        text = text.replace(":", ":::", 1)
    elif pick < 0.07:
        text = text + "::1" if "::" in text else text
    if r.random() < 0.15:
        text += "%" + r.choice(["0", "3", "25", "4294967295", "4294967296", "eth0", "", "1%2", "007"])
    return text


def fixed_ips():
    return [
        "192.168.1.10", "0.0.0.0", "255.255.255.255", "1.2.3.256", "1.2.3", "1.2.3.4.5", "01.2.3.4",
        "1.2.3.04", "::", "::1", "0::1", "0:0:0:0:0:0:0:1", "fe80::1%3", "fe80::1%0", "fe80::1%",
        "fe80::1%eth0", "fe80::1%4294967295", "fe80::1%4294967296", "::ffff:1.2.3.4", "::ffff:1.2.3.04",
        "::1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1::2::3", "::1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7::", "12345::", "[::1]", "::1\x00", "1.2.3.4\x00", "1.2.3.4 5",
        "\u0661.2.3.4", "ABCD:EF01::", "abcd:ef01::", "g::1", "host.example", "1.2.3.4/8", "localhost",
    ]


def fixed_ranges():
    return [
        "10.0.0.1-10.0.0.9", "10.0.0.9-10.0.0.1", "10.0.0.5-10.0.0.5", "9.0.0.1-10.0.0.0", "10.0.0.0-9.0.0.1",
        "0.0.0.0-255.255.255.255", "1.2.3.4-1.2.3.256", "::1-::2", "::2-::1", "::-::", "::1-1.2.3.4",
        "fe80::1%3-fe80::2", "::ffff:1.2.3.4-::ffff:1.2.3.5", "1.2.3.4 - 1.2.3.5", "1.2.3.4--1.2.3.5",
        "2001:db8::-2001:db8::ffff", "ff::-fe::", "a_b::-::1", "1.2.3.4-",
    ]


def fixed_subnets():
    return [
        "10.1.2.3/8", "10.0.0.0/8", "1.2.3.4/32", "1.2.3.4/33", "1.2.3.4/0", "1.2.3.4/08",
        "1.2.3.4/4294967295", "1.2.3.4/4294967296", "1.2.3.4/99999999999999999999", "::/0", "::1/128",
        "::1/129", "fe80::1%3/64", "::ffff:1.2.3.4/96", "2001:db8::/4294967296", "1.2.3.256/8",
        "1.2.3.4/", "/8", "1.2.3.4/-1", "1.2.3.4/ 8", "::1/0128",
    ]


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    r = random.Random(seed)

    ips = fixed_ips() + [rand_v4(r) if r.random() < 0.5 else rand_v6(r) for _ in range(count)]

    def rand_pair(sep, top4=32, top6=128, subnet=False):
        if r.random() < 0.5:
            a = rand_v4(r)
            b = str(r.choice([r.randrange(top4 + 3), top4, top4 + 1])) if subnet else rand_v4(r)
        else:
            a = rand_v6(r).split("%")[0] if r.random() < 0.9 else rand_v6(r)
            b = str(r.choice([r.randrange(top6 + 3), top6, top6 + 1])) if subnet else rand_v6(r).split("%")[0]
        if not subnet and r.random() < 0.2:
            b = a
        return a + sep + b

    ranges = fixed_ranges() + [rand_pair("-") for _ in range(count)]
    subnets = fixed_subnets() + [rand_pair("/", subnet=True) for _ in range(count)]

    out = sys.stdout
    for kind, texts, expect in (("ip", ips, expect_ip), ("range", ranges, expect_range),
                                ("subnet", subnets, expect_subnet)):
        valid = []
        for t in texts:
            e = expect(t)
            e.update({"kind": kind, "text": t})
            out.write(json.dumps(e) + "\n")
            if e["result"] in ("v4", "v6"):
                valid.append((t, e))

        # The whole valid list as one member array: the distinct values, IPv4 then IPv6, in set order.
        def key(e):
            if kind == "ip":
                return (bytes.fromhex(e["bytes"]), e["scope"])
            if kind == "range":
                return (bytes.fromhex(e["from"]), bytes.fromhex(e["to"]))
            return (bytes.fromhex(e["bytes"]), e["prefix"])

        def family_order(family):
            keys = sorted({key(e) for _, e in valid if e["result"] == family})
            return [[k[0].hex(), k[1].hex() if isinstance(k[1], bytes) else k[1]] for k in keys]

        out.write(json.dumps({"kind": kind + "_set", "texts": [t for t, _ in valid],
                              "v4": family_order("v4"), "v6": family_order("v6")}) + "\n")


if __name__ == "__main__":
    main()

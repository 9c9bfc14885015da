#!/usr/bin/env python3
"""Policy selection and exclusions through the proxy: wrk through ostranyd with 50 policies (subnets,
ranges, user names, schedules) before the default, which holds 500 domain, 50 URL-pattern, 100 address,
20 application and 10 category exclusions and allows bypasses, beside the same build with the shipped
configuration (one policy, no exclusions), in alternating rounds of one run. The client is held by no
policy, so every connection's selection walks all 50. Figures: a new connection per request (target: at
least 0.90 of the rate with filtering off) and keep-alive (target: at least 0.93).

Usage: run_policies.py [--seconds N] [--rounds N] [--connections N]. No figure is asserted."""
import argparse
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
sys.path.insert(0, HERE)
import peers  # noqa: E402
import run_filters  # noqa: E402

DAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]


def item(value):
    return {"value": value, "enable": True, "referer": False,
            "exclude": {"filter": True, "decrypt": False, "auth": False, "cache": False}}


def members(names=(), ips=(), ranges=(), subnets=()):
    entry = lambda values: [{"value": v, "enable": True} for v in values]
    return {"user_name": entry(names), "user_ip": entry(ips), "user_range": entry(ranges),
            "user_subnet": entry(subnets), "user_group": [], "local_addrs": False}


def many_policies(template):
    out = []
    for i in range(50):
        p = json.loads(json.dumps(template))
        p["name"] = "policy%d" % i
        p["priority"] = 100 - i
        p["schedules"] = []
        kind = i % 4
        if kind == 0:
            p["members"] = members(subnets=["10.%d.0.0/16" % i])
        elif kind == 1:
            p["members"] = members(ranges=["10.200.%d.1-10.200.%d.9" % (i, i)])
        elif kind == 2:
            p["members"] = members(names=["user%da" % i, "User%dB" % i])
        else:
            p["members"] = members(ips=["10.201.%d.1" % i])
            p["schedules"] = [{"days": {d: True for d in DAYS}, "from": {"hours": 0, "minutes": 0},
                               "to": {"hours": 23, "minutes": 59}}]
        out.append(p)
    d = json.loads(json.dumps(template))
    x = d["exclusions"]
    x["domain_name"] = [item(("." if i % 2 else "") + "excluded%d.example" % i) for i in range(500)]
    x["request_uri"] = [item(r"https?://u%d\.example/path/.*" % i) for i in range(50)]
    x["domain_ip"] = [item("192.0.2.%d" % (i + 1)) for i in range(40)]
    x["domain_range"] = [item("198.51.%d.10-198.51.%d.20" % (i, i)) for i in range(30)]
    x["domain_subnet"] = [item("203.0.%d.0/24" % i) for i in range(30)]
    x["app"] = [item("list%d/app%d" % (i, i)) for i in range(20)]
    x["category"] = [item(c) for c in ("dating", "gambling", "games", "news", "sports", "travel", "shopping",
                                       "weapons", "drugs", "alcohol_tobacco")]
    d["bypass"] = {"bypass_allowed": True, "validate_token": False, "filters": []}
    out.append(d)
    return out


def installation(work, with_policies):
    inst = run_filters.installation(work, False)
    if with_policies:
        template = json.loads(inst.read("etc/policies.json"))[0]
        template["use_global_exclusions"] = False
        inst.write("etc/policies.json", json.dumps(many_policies(template), indent=4))
    return inst


class Port:
    def __init__(self, port):
        self.port = port


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=16)
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        print("skip: wrk is not installed (scripts/install-deps)")
        return 0
    proxy_core, origin_core, client_cores = peers.cores()
    print("run_policies: load average %s" % peers.loadavg())
    with peers.Stack() as stack:
        origin = stack.start(peers.Origin, origin_core)
        if isinstance(origin, str):
            print("skip: " + origin)
            return 0
        url = "http://127.0.0.1:%d/1k" % origin.port
        insts = {"off": installation(stack.work, False), "on": installation(stack.work, True)}
        procs = {}
        try:
            for name, inst in insts.items():
                procs[name] = run_filters.start(inst, proxy_core)
            for scenario in ("close", "keepalive"):
                close = scenario == "close"
                rates = {"off": [], "on": []}
                for name, inst in insts.items():
                    peers.wrk(stack.work, client_cores, Port(inst.plain_port), url, args.connections, 1, close)
                for _ in range(args.rounds):
                    for name, inst in insts.items():
                        r = peers.wrk(stack.work, client_cores, Port(inst.plain_port), url, args.connections,
                                      args.seconds, close)
                        rates[name].append(r["rps"])
                        print("  %-9s %-3s %8.0f req/s  p99 %.3f ms  errors %d"
                              % (scenario, name, r["rps"], r["p99"] / 1000.0, r["errors"]))
                med = {k: sorted(v)[len(v) // 2] for k, v in rates.items()}
                print("%s: off %.0f req/s, on %.0f req/s, on/off %s (target >= %s)"
                      % (scenario, med["off"], med["on"], peers.fmt_ratio(med["on"], med["off"]),
                         "0.90" if close else "0.93"))
        except peers.Skip as e:
            print("skip: %s" % e)
        finally:
            for p in procs.values():
                peers.stop_process(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())

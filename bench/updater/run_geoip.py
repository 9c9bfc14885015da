"""A geo-IP run of the real updater beside its everyday peers, in the same run on the same archives: nginx
on loopback serves two archives the size of the provider's DB1 tables (IPv4 and IPv6) behind the
download service's path; `updater` with only its geoip module enabled (fresh data folder each round,
so both tables are downloaded, unpacked, checked and installed) runs beside `curl -o` of both archives
+ `unzip -o` + `md5sum` of both tables. The record check (`updater_bench_tool verify-geoip`) is timed
apart. Prints seconds (median of the rounds), ours/peer and the peak RSS of each program.

Targets: the updater's run at most 1.5x the peers' wall time, its RSS at most 64 MiB. Nothing is asserted.
The updater finds its folders in the source tree: it runs in a private mount namespace (needs root).

    python3 bench/updater/run_geoip.py [--v4-rows 250000] [--v6-rows 450000] [--rounds 3]"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_download  # noqa: E402
from run_download import BUILD, GNU_TIME, ROOT, TOOL, loadavg, run_measured, skip  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import geo_table  # noqa: E402
import harness  # noqa: E402  (on the path through run_download)

UPDATER = os.path.join(BUILD, "bin", "updater")
V4, V6 = "IP2LOCATION-LITE-DB1.CSV", "IP2LOCATION-LITE-DB1.IPV6.CSV"


def make_archives(www, work, v4_rows, v6_rows):
    out = {}
    for kind, name, rows, v6 in (("DB1LITECSV", V4, v4_rows, False), ("DB1LITECSVIPV6", V6, v6_rows, True)):
        csv = os.path.join(work, name)
        with open(csv, "w") as f:
            f.write(geo_table.rows_text(geo_table.generate(rows, v6=v6, seed=7)))
        zpath = os.path.join(www, kind + ".zip")
        with zipfile.ZipFile(zpath, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            z.write(csv, name)
            z.writestr("LICENSE-CC-BY-SA-4.0.TXT", "licence\n")
        out[kind] = (csv, zpath)
    return out


# The provider's service: /download/?file=<kind> answers with <kind>.zip.
ROUTE_HTTP = ("map $arg_file $archive { DB1LITECSV /DB1LITECSV.zip; DB1LITECSVIPV6 /DB1LITECSVIPV6.zip; "
              "default /none; }")
ROUTE_SERVER = "location = /download/ { try_files $archive =404; }"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--v4-rows", type=int, default=250000)
    ap.add_argument("--v6-rows", type=int, default=450000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not os.access(GNU_TIME, os.X_OK):
        skip("GNU time is not installed")
    for exe in ("nginx", "curl", "md5sum", "unzip", "unshare"):
        if shutil.which(exe) is None:
            skip("%s is not installed" % exe)
    for exe in (TOOL, UPDATER):
        if not os.access(exe, os.X_OK):
            skip("%s is not built" % exe)
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        skip("needs a private mount namespace (root)")

    work = tempfile.mkdtemp(prefix="ostrany-bench-geoip-")
    os.chmod(work, 0o755)  # nginx's worker may run as another user
    proc = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        archives = make_archives(www, work, args.v4_rows, args.v6_rows)
        proc, port = run_download.start_nginx(work, www, ROUTE_HTTP, ROUTE_SERVER)
        base = "http://127.0.0.1:%d" % port
        env = dict(os.environ, MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY="1", MERVOSS_TESMARQ_UPDATER_GEOIPURL=base,
                   MERVOSS_TESMARQ_UPDATER_VERSIONURL=base, MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN="bench")
        ours, peers, checks = [], [], []
        rss = {"updater": 0, "curl": 0, "unzip": 0, "md5sum": 0, "record check": 0}
        for _ in range(args.rounds):
            data = os.path.join(work, "data")
            shutil.rmtree(data, ignore_errors=True)
            for d in ("etc", "var/log", "var/spool", "var/temp"):
                os.makedirs(os.path.join(data, d))
            with open(os.path.join(data, "etc", "updater.json"), "w") as f:
                json.dump({"runners": {"geoip": {"enable": True}}}, f)
            script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
            t, kib, _ = run_measured(["unshare", "-m", "sh", "-c", script, "sh", data, harness.IN_TREE, UPDATER],
                                     env=env)
            tables = os.path.join(data, "var/spool/geoip/ip2location/db")
            for rel, kind in (("ip4/" + V4, "DB1LITECSV"), ("ip6/" + V6, "DB1LITECSVIPV6")):
                with open(os.path.join(tables, rel), "rb") as a, open(archives[kind][0], "rb") as b:
                    if a.read() != b.read():
                        raise RuntimeError("installed %s differs from the published table" % rel)
            ours.append(t)
            rss["updater"] = max(rss["updater"], kib)

            peer = 0.0
            out = os.path.join(work, "peer")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            for kind in ("DB1LITECSV", "DB1LITECSVIPV6"):
                z = os.path.join(out, kind + ".zip")
                t1, k1, _ = run_measured(["curl", "-s", "-f", "-o", z, base + "/download/?token=bench&file=" + kind])
                t2, k2, _ = run_measured(["unzip", "-o", "-q", z, "-d", os.path.join(out, kind)])
                name = V4 if kind == "DB1LITECSV" else V6
                t3, k3, _ = run_measured(["md5sum", os.path.join(out, kind, name)])
                peer += t1 + t2 + t3
                rss["curl"] = max(rss["curl"], k1)
                rss["unzip"] = max(rss["unzip"], k2)
                rss["md5sum"] = max(rss["md5sum"], k3)
            peers.append(peer)

            check = 0.0
            for kind in ("DB1LITECSV", "DB1LITECSVIPV6"):
                t, kib, _ = run_measured([TOOL, "verify-geoip", kind, archives[kind][0]])
                check += t
                rss["record check"] = max(rss["record check"], kib)
            checks.append(check)

        o, p, c = statistics.median(ours), statistics.median(peers), statistics.median(checks)
        sizes = ", ".join("%s %.1f MB (zip %.1f MB)" % (k, os.path.getsize(v[0]) / 1e6, os.path.getsize(v[1]) / 1e6)
                          for k, v in archives.items())
        print("load average %s; %s; median of %d rounds" % (loadavg(), sizes, args.rounds))
        print("geoip run:    ours %.2f s, curl -o + unzip -o + md5sum %.2f s, ours/peer %.2f (target <= 1.5)"
              % (o, p, o / p))
        print("record check: %.2f s of the run (both tables), %.0f%% of it" % (c, 100 * c / o))
        run_download.print_rss(rss, "target for the updater <= 64")
    finally:
        run_download.stop_nginx(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

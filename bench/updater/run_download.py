"""The updater's download (with its MD5) and its unzip against their everyday peers, in the same run on the
same files: nginx on loopback serves a 256 MiB file and a zip of a 256 MiB CSV file;
`updater_bench_tool download` runs beside `curl -o` + `md5sum`, `updater_bench_tool unzip` beside
`unzip -o`. Prints MB/s (median of the rounds), ours/peer, and the peak RSS of each program.

Targets: download with MD5 at least 0.9x the peers' MB/s, unzip at least 0.8x unzip's, RSS at most 32 MiB.
Nothing is asserted.

    python3 bench/updater/run_download.py [--mb 256] [--rounds 3]"""
import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("OSTRANY_BUILD_DIR", os.path.join(ROOT, "build"))
TOOL = os.path.join(BUILD, "bench", "tools", "updater_bench_tool")
GNU_TIME = "/usr/bin/time"
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import harness  # noqa: E402


def skip(why):
    print("skip: " + why)
    sys.exit(0)


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def run_measured(argv, env=None):
    """(seconds, peak RSS KiB, stdout) of one program, failing loudly on a non-zero exit. GNU time reports
    the peak: a child forked from this Python process would count the interpreter's pages as its own."""
    with tempfile.NamedTemporaryFile() as figures, tempfile.TemporaryFile() as errors:
        start = time.monotonic()
        r = subprocess.run([GNU_TIME, "-f", "%M", "-o", figures.name, *argv], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=errors, env=env)
        elapsed = time.monotonic() - start
        if r.returncode != 0:
            errors.seek(0)
            raise RuntimeError("%s failed with exit code %d: %s" % (" ".join(argv), r.returncode,
                                                                    errors.read().decode(errors="replace")[-2000:]))
        with open(figures.name) as f:
            kib = int(f.read().split()[-1])
    return elapsed, kib, r.stdout.decode()


def make_files(www, mb):
    big = os.path.join(www, "big.bin")
    block = os.urandom(1 << 20)
    with open(big, "wb") as f:
        for i in range(mb):
            f.write(block[i:] + block[:i])
    rng = random.Random(1)
    rows = []
    size = 0
    while size < 4 << 20:
        row = "%d,%d.%d.%d.%d,%s,%s,%.6f,%.6f\n" % (
            rng.randrange(1 << 32), rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256),
            rng.choice(["US", "DE", "FR", "GB", "JP", "BR", "IN"]),
            "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(4, 16))),
            rng.uniform(-90, 90), rng.uniform(-180, 180))
        rows.append(row)
        size += len(row)
    chunk = "".join(rows).encode()
    csv = os.path.join(os.path.dirname(www), "table.csv")
    with open(csv, "wb") as f:
        written = 0
        while written < mb << 20:
            part = chunk[:(mb << 20) - written]
            f.write(part)
            written += len(part)
    zpath = os.path.join(www, "table.zip")
    with zipfile.ZipFile(zpath, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.write(csv, "table.csv")
    os.unlink(csv)
    return big, zpath


def start_nginx(work, docroot, http_extra="", server_extra=""):
    """nginx serving docroot on a loopback port; the extras go into its http and server blocks."""
    port = harness.free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log crit;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on; tcp_nopush on;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy; fastcgi_temp_path %(w)s/fcgi;
  uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  %(http)s
  server { listen 127.0.0.1:%(port)d; root %(root)s; %(server)s }
}
""" % {"w": work, "port": port, "root": docroot, "http": http_extra, "server": server_extra})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work + "/", "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            skip("nginx did not start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    skip("nginx did not listen")


def stop_nginx(proc):
    if proc is None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def print_rss(rss, target):
    print("peak RSS (MiB): " + ", ".join("%s %.1f" % (k, v / 1024) for k, v in rss.items()) + " (%s)" % target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not os.access(GNU_TIME, os.X_OK):
        skip("GNU time is not installed")
    for exe in ("nginx", "curl", "md5sum", "unzip"):
        if shutil.which(exe) is None:
            skip("%s is not installed" % exe)
    if not os.access(TOOL, os.X_OK):
        skip("%s is not built" % TOOL)

    work = tempfile.mkdtemp(prefix="ostrany-bench-updater-")
    os.chmod(work, 0o755)  # nginx's worker may run as another user
    proc = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        big, zpath = make_files(www, args.mb)
        proc, port = start_nginx(work, www)
        url = "http://127.0.0.1:%d/big.bin" % port
        mb = os.path.getsize(big) / 1e6
        unpacked_mb = args.mb * (1 << 20) / 1e6
        expected = subprocess.run(["md5sum", big], capture_output=True, text=True).stdout.split()[0].upper()

        ours_dl, peer_dl, ours_uz, peer_uz = [], [], [], []
        rss = {"ours download": 0, "curl": 0, "md5sum": 0, "ours unzip": 0, "unzip": 0}
        for _ in range(args.rounds):
            out = os.path.join(work, "ours.bin")
            t, kib, digest = run_measured([TOOL, "download", url, out])
            if digest.strip() != expected:
                raise RuntimeError("our MD5 %s, expected %s" % (digest.strip(), expected))
            ours_dl.append(mb / t)
            rss["ours download"] = max(rss["ours download"], kib)
            os.unlink(out)

            out = os.path.join(work, "peer.bin")
            t1, kib1, _ = run_measured(["curl", "-s", "-f", "-o", out, url])
            t2, kib2, digest = run_measured(["md5sum", out])
            if digest.split()[0].upper() != expected:
                raise RuntimeError("md5sum disagrees")
            peer_dl.append(mb / (t1 + t2))
            rss["curl"] = max(rss["curl"], kib1)
            rss["md5sum"] = max(rss["md5sum"], kib2)
            os.unlink(out)

            target = os.path.join(work, "ours-unzip")
            t, kib, _ = run_measured([TOOL, "unzip", zpath, target])
            ours_uz.append(unpacked_mb / t)
            rss["ours unzip"] = max(rss["ours unzip"], kib)
            shutil.rmtree(target)

            target = os.path.join(work, "peer-unzip")
            t, kib, _ = run_measured(["unzip", "-o", "-q", zpath, "-d", target])
            peer_uz.append(unpacked_mb / t)
            rss["unzip"] = max(rss["unzip"], kib)
            shutil.rmtree(target)

        d_ours, d_peer = statistics.median(ours_dl), statistics.median(peer_dl)
        u_ours, u_peer = statistics.median(ours_uz), statistics.median(peer_uz)
        print("load average %s; %d MiB file, zip of a %d MiB CSV (%.1f MB compressed); median of %d rounds"
              % (loadavg(), args.mb, args.mb, os.path.getsize(zpath) / 1e6, args.rounds))
        print("download + MD5: ours %.0f MB/s, curl -o + md5sum %.0f MB/s, ours/peer %.2f (target >= 0.9)"
              % (d_ours, d_peer, d_ours / d_peer))
        print("unzip:          ours %.0f MB/s, unzip -o %.0f MB/s, ours/peer %.2f (target >= 0.8)"
              % (u_ours, u_peer, u_ours / u_peer))
        print_rss(rss, "target for ours <= 32")
    finally:
        stop_nginx(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

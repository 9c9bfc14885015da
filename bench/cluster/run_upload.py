"""A node's log upload against its everyday peer, in the same run on the same file: a real master (mirrord,
mode 0, 127.0.0.1) receives a large access log from a real node (mirrord's log cycle, multipart body
read from the file while it is sent) and from `curl -F` beside it. Prints MB/s (median of the rounds),
ours/peer, the node's peak RSS and curl's.

Targets: at least 0.8x curl's MB/s; the node's peak RSS independent of the file's size (at most 64 MiB).
Nothing is asserted.

    python3 bench/cluster/run_upload.py [--mb 256] [--rounds 3]"""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import test_mirrord as base  # noqa: E402
import test_mirrord_cluster as cluster  # noqa: E402

STAMP = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) ")


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def stamp(line):
    return datetime.datetime.strptime(STAMP.match(line).group(1), "%Y/%m/%d %H:%M:%S.%f")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmHWM:"):
                return int(l.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not base.namespaces_available():
        print("skip: mirrord's installations need private mount namespaces (root)")
        return
    if not os.path.exists(base.MIRRORD):
        print("skip: no mirrord in this build")
        return

    p = cluster.Pair(None, 0, sync_logs=True)
    try:
        log = os.path.join(p.node_data, "var", "log", "2026-01-01.access.log")
        line = b'{"timestamp":"2026-01-01T10:00:00.123456","session":1,"flow":{"style":"proxy"}}\r\n'
        with open(log, "wb") as f:
            for _ in range(args.mb * (1 << 20) // len(line)):
                f.write(line)
        size = os.path.getsize(log)
        p.start()
        ours = []
        done = "2026-01-01.access.log' was uploaded successfully"
        for r in range(args.rounds):
            p.node.wait_for(done, count=r + 1, timeout=600)
            raw = p.node.raw
            begin = [l for l in raw if "Uploading local file" in l and "2026-01-01.access.log" in l][r]
            end = [l for l in raw if done in l][r]
            ours.append((stamp(end) - stamp(begin)).total_seconds())
            # One more line: another size, so the next cycle sends the file again.
            with open(log, "ab") as f:
                f.write(line)
        node_rss = peak_rss_kib(p.node.proc.pid)

        peer = []
        peer_rss = 0
        url = "http://127.0.0.1:%d/logs/upload/" % p.port
        for _ in range(args.rounds):
            with tempfile.NamedTemporaryFile() as figures:
                start = time.monotonic()
                subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figures.name, "curl", "-s", "-o", "/dev/null",
                                "-F", "file=@%s;filename=peer.log" % log, url], check=True)
                peer.append(time.monotonic() - start)
                with open(figures.name) as f:
                    peer_rss = max(peer_rss, int(f.read().split()[-1]))
        p.stop()
    finally:
        p.cleanup()

    mb = size / (1 << 20)
    ours_rate, peer_rate = mb / statistics.median(ours), mb / statistics.median(peer)
    print("log upload of %.0f MiB to a mirrord master, median of %d rounds (load %s)" % (mb, args.rounds, loadavg()))
    print("  node (mirrord)  %8.1f MB/s  peak RSS %6.1f MiB" % (ours_rate, node_rss / 1024))
    print("  curl -F         %8.1f MB/s  peak RSS %6.1f MiB" % (peer_rate, peer_rss / 1024))
    print("  ours/peer       %8.2f" % (ours_rate / peer_rate))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""kestreld's scanning interface over its socket beside clamd, in one run, over one database folder.

  scan_buf  scans/s and MB/s with 1 and 8 callers and 4 KiB, 64 KiB, 1 MiB and 10 MiB bodies, each caller
            on a connection of its own; clamd gets the same bodies through INSTREAM in an IDSESSION (one
            connection per caller too)
  scan_file one folder of files: each file by scan_file from 8 callers, beside
            clamdscan --multiscan --fdpass on the folder

Both load the same generated database (100 000 MD5 and 10 000 body signatures plus EICAR) from a
"clamav-" folder; clamd runs with a configuration of its own that turns on only the archive parser, as
kestreld scans. Prints ours/peer for every row. Options: --seconds N (per row, default 2), --build DIR.
"""
import argparse
import multiprocessing
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

INTERFACE = uuid.UUID("a7702920-e7b0-49df-b03a-bbe509d02d79").bytes
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
SIZES = [("4 KiB", 4 << 10), ("64 KiB", 64 << 10), ("1 MiB", 1 << 20), ("10 MiB", 10 << 20)]


def recv_exact(s, n):
    data = bytearray()
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise EOFError("connection closed")
        data += part
    return bytes(data)


class Ours:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)

    def _call(self, opnum, body_parts):
        size = sum(len(p) for p in body_parts)
        self.s.sendall(b"ORP1" + INTERFACE + struct.pack("<HHII", 1, 0, opnum, size))
        for p in body_parts:
            self.s.sendall(p)
        magic, status, length = struct.unpack("<4sII", recv_exact(self.s, 12))
        body = recv_exact(self.s, length)
        if status != 0:
            raise RuntimeError("rpc status %d" % status)
        return struct.unpack("<I", body[:4])[0], body[4:].split(b"\0")[0]

    def scan_buf(self, data):
        n = struct.pack("<I", len(data))
        return self._call(0, [n, data, n + b"\0" * 68])

    def scan_file(self, path):
        name = path.encode() + b"\0"
        return self._call(2, [struct.pack("<I", len(name)), name, b"\0" * 68])


class Clamd:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.s.sendall(b"zIDSESSION\0")
        self.buffer = b""

    def scan_buf(self, data):
        self.s.sendall(b"zINSTREAM\0")
        view = memoryview(data)
        for at in range(0, len(data), 1 << 20):
            chunk = view[at:at + (1 << 20)]
            self.s.sendall(struct.pack(">I", len(chunk)))
            self.s.sendall(chunk)
        self.s.sendall(struct.pack(">I", 0))
        while b"\0" not in self.buffer:
            part = self.s.recv(4096)
            if not part:
                raise EOFError("clamd closed the session")
            self.buffer += part
        answer, _, self.buffer = self.buffer.partition(b"\0")
        return answer


def caller(kind, path, data, seconds, start_at, out):
    c = Ours(path) if kind == "ours" else Clamd(path)
    while time.time() < start_at:
        time.sleep(0.001)
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        c.scan_buf(data)
        n += 1
    out.put(n)


def rate(kind, path, data, callers, seconds):
    out = multiprocessing.Queue()
    start_at = time.time() + 0.3
    procs = [multiprocessing.Process(target=caller, args=(kind, path, data, seconds, start_at, out))
             for _ in range(callers)]
    for p in procs:
        p.start()
    total = sum(out.get() for _ in procs)
    for p in procs:
        p.join()
    return total / seconds


def file_worker(path, files, next_file, start_at, out):
    c = Ours(path)
    while time.time() < start_at:
        time.sleep(0.0005)
    found = 0
    while True:
        # The files are handed out one at a time, as clamd's own queue does.
        with next_file.get_lock():
            i = next_file.value
            next_file.value += 1
        if i >= len(files):
            break
        status, _ = c.scan_file(files[i])
        found += status == 1
    out.put((found, time.time()))


def scan_folder_ours(path, folder, callers):
    """Seconds from a common start (callers already connected) to the last caller's end, and the hits."""
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    out = multiprocessing.Queue()
    next_file = multiprocessing.Value("i", 0)
    start_at = time.time() + 0.5
    procs = [multiprocessing.Process(target=file_worker, args=(path, files, next_file, start_at, out))
             for _ in range(callers)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    return max(end for _, end in results) - start_at, sum(found for found, _ in results)


def make_database(dbdir, rng):
    with open(os.path.join(dbdir, "bench.hdb"), "w") as f:
        for i in range(100000):
            f.write("%032x:%d:Bench.Md5.%d\n" % (rng.getrandbits(128), 1000 + rng.randrange(100000), i))
        f.write("44d88612fea8a8f36de82e1278abb02f:68:Bench.EICAR.HDB\n")
    with open(os.path.join(dbdir, "bench.ndb"), "w") as f:
        for i in range(10000):
            f.write("Bench.Body.%d:0:*:%s\n" % (i, rng.randbytes(16).hex()))
        f.write("Bench.EICAR.NDB:0:0:%s\n" % EICAR.hex())


def wait_for(test, what, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if test():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("%s did not get ready" % what)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.environ.get("OSTRANY_BUILD_DIR", os.path.join(here, "..", "..", "build")))
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rows", default="buf,file", help="which parts to run: buf, file or both")
    args = ap.parse_args()
    clamd_bin = shutil.which("clamd") or ("/usr/sbin/clamd" if os.path.exists("/usr/sbin/clamd") else None)
    clamdscan = shutil.which("clamdscan")
    if not clamd_bin or not clamdscan:
        print("run_kestreld: clamd or clamdscan is not installed (scripts/install-deps); skipped")
        return 0

    root = tempfile.mkdtemp(prefix="clamav-bench-")
    data = os.path.join(root, "pd", "Mervoss", "Ostrany", "4.9")
    dbdir = os.path.join(data, "var", "spool", "clamav")
    for d in (dbdir, os.path.join(data, "var", "temp"), os.path.join(data, "var", "log"), os.path.join(root, "ctmp")):
        os.makedirs(d)
    rng = random.Random(71)
    make_database(dbdir, rng)
    folder = os.path.join(root, "files")
    os.makedirs(folder)
    for i in range(200):
        with open(os.path.join(folder, "f%03d.bin" % i), "wb") as f:
            f.write(EICAR if i % 50 == 0 else rng.randbytes(256 << 10))

    ours_path = os.path.join(data, "var", "run", "rpc", "a7702920-e7b0-49df-b03a-bbe509d02d79.sock")
    clamd_path = os.path.join(root, "clamd.sock")
    conf = os.path.join(root, "clamd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "LocalSocket " + clamd_path, "Foreground yes", "DatabaseDirectory " + dbdir,
            "TemporaryDirectory " + os.path.join(root, "ctmp"), "MaxThreads 8", "MaxConnectionQueueLength 64",
            "StreamMaxLength 64M", "MaxScanSize 256M", "MaxFileSize 64M", "OfficialDatabaseOnly no",
            "ScanArchive yes", "ScanPE no", "ScanELF no", "ScanOLE2 no", "ScanPDF no", "ScanSWF no", "ScanHTML no",
            "ScanXMLDOCS no", "ScanHWP3 no", "ScanOneNote no", "ScanImage no", "ScanImageFuzzyHash no", "ScanMail no",
            "PhishingScanURLs no", "HeuristicAlerts no", "Bytecode yes", "SelfCheck 0", "LogTime no",
        ]) + "\n")
    env = dict(os.environ, ProgramData=os.path.join(root, "pd"), ProgramFiles=os.path.join(root, "pf"))
    ours = subprocess.Popen([os.path.join(args.build, "bin", "kestreld"), "--console"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = subprocess.Popen([clamd_bin, "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: Ours(ours_path).scan_buf(EICAR)[0] == 1, "kestreld")

        def clamd_ready():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(clamd_path)
                s.sendall(b"zPING\0")
                return s.recv(16).startswith(b"PONG")
        wait_for(clamd_ready, "clamd")
        assert b"FOUND" in Clamd(clamd_path).scan_buf(EICAR), "clamd does not find EICAR"

        rows = args.rows.split(",")
        if "buf" in rows:
            scan_buf_rows(ours_path, clamd_path, rng, args.seconds)
        if "file" in rows:
            scan_file_rows(ours_path, conf, clamdscan, folder)
    finally:
        for proc in (ours, peer):
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(root, ignore_errors=True)
    return 0


def scan_buf_rows(ours_path, clamd_path, rng, seconds):
    print("scan_buf over the socket (%.1f s a row); ratio = ours/clamd, target >= 1.0" % seconds)
    print("%-8s %7s | %12s %10s | %12s %10s | %6s" % ("size", "callers", "ours scans/s", "ours MB/s",
                                                      "clamd scans/s", "clamd MB/s", "ratio"))
    for label, size in SIZES:
        body = rng.randbytes(size)
        for callers in (1, 8):
            a = rate("ours", ours_path, body, callers, seconds)
            b = rate("clamd", clamd_path, body, callers, seconds)
            print("%-8s %7d | %12.0f %10.1f | %12.0f %10.1f | %6.2f" % (label, callers, a, a * size / 1e6, b,
                                                                       b * size / 1e6, a / b if b else 0))


def scan_file_rows(ours_path, conf, clamdscan, folder):
    # Best of three rounds each, alternating; the files are in the page cache for both after the first.
    ours_s = peer_s = float("inf")
    for _ in range(3):
        took, found = scan_folder_ours(ours_path, folder, 8)
        ours_s = min(ours_s, took)
        started = time.monotonic()
        p = subprocess.run([clamdscan, "-c", conf, "--multiscan", "--fdpass", "--no-summary", "--infected",
                            folder], capture_output=True, text=True)
        peer_s = min(peer_s, time.monotonic() - started)
    peer_found = p.stdout.count("FOUND")
    total_mb = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) / 1e6
    print("scan_file of one folder (200 files, %.1f MB; 8 callers, clamd 8 threads): ours %.3f s (%d found), "
          "clamdscan --multiscan --fdpass %.3f s (%d found), ratio (peer time/ours) %.2f, target >= 0.9"
          % (total_mb, ours_s, found, peer_s, peer_found, peer_s / ours_s))


if __name__ == "__main__":
    sys.exit(main())

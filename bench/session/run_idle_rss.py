"""Resident memory per idle browser connection: 10 000 connections held open on the plain proxy port
without a byte sent, RSS of the proxy before and after, divided; the same for squid with one worker.
Target: at most 32 KiB per idle connection, and below squid's."""
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness  # noqa: E402

CONNECTIONS = 10000
TARGET_KIB = 32


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def hold_idle(port, pid):
    """Opens CONNECTIONS idle connections; answers the RSS growth per connection in KiB."""
    time.sleep(1.0)
    before = rss_kib(pid)
    held = []
    try:
        for _ in range(CONNECTIONS):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        time.sleep(2.0)  # every accept and session start has run
        alive = 0
        for s in held[:: max(1, CONNECTIONS // 200)]:
            s.setblocking(False)
            try:
                alive += 1 if s.recv(1) != b"" else 0
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        after = rss_kib(pid)
    finally:
        for s in held:
            s.close()
    if alive < len(held[:: max(1, CONNECTIONS // 200)]):
        raise RuntimeError("the server closed idle connections during the measurement")
    return before, after, (after - before) / CONNECTIONS


def ours():
    inst = harness.make_installation()
    try:
        cfg = json.loads(inst.read("etc/network.json"))
        cfg["client"]["enable_limits"] = False
        cfg["secure_proxy"]["enable"] = False
        inst.write("etc/network.json", json.dumps(cfg))
        proc = harness.start_ostranyd(inst.env, ["--console"])
        try:
            if not wait_port(inst.plain_port):
                raise RuntimeError("ostranyd did not listen: " + inst.daemon_log())
            return hold_idle(inst.plain_port, proc.pid)
        finally:
            harness.stop(proc)
    finally:
        shutil.rmtree(inst.root, ignore_errors=True)


def squid():
    exe = shutil.which("squid") or ("/usr/sbin/squid" if os.path.exists("/usr/sbin/squid") else None)
    if not exe:
        return None, "squid is not installed (scripts/install-deps)"
    work = tempfile.mkdtemp(prefix="ostrany-bench-squid-")
    os.chmod(work, 0o777)
    port = harness.free_port()
    conf = os.path.join(work, "squid.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "http_port 127.0.0.1:%d" % port,
            "workers 1",
            "http_access allow localhost",
            "http_access deny all",
            "cache deny all",
            "cache_mem 8 MB",
            "access_log none",
            "cache_log %s/cache.log" % work,
            "pid_filename %s/squid.pid" % work,
            "coredump_dir %s" % work,
            "max_filedescriptors %d" % (CONNECTIONS + 1024),
            "shutdown_lifetime 1 seconds",
            ""]))
    proc = subprocess.Popen([exe, "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        if not wait_port(port):
            proc.kill()
            _, err = proc.communicate(timeout=10)
            return None, "squid did not start: " + err.decode(errors="replace")[-500:]
        return hold_idle(port, proc.pid), None
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = CONNECTIONS + 2048
    if hard != resource.RLIM_INFINITY and hard < need:
        print("skipped: the descriptor limit %d is below %d" % (hard, need))
        return 0
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    o_before, o_after, o_per = ours()
    print("ostranyd: RSS %d KiB idle, %d KiB with %d idle connections: %.2f KiB per connection (target %d KiB)"
          % (o_before, o_after, CONNECTIONS, o_per, TARGET_KIB))
    result, why = squid()
    if result is None:
        print("squid: skipped, " + why)
        return 0
    s_before, s_after, s_per = result
    print("squid (1 worker): RSS %d KiB idle, %d KiB with %d idle connections: %.2f KiB per connection"
          % (s_before, s_after, CONNECTIONS, s_per))
    print("ours/squid: %.2f" % (o_per / s_per if s_per > 0 else float("inf")))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Plain requests beside slow service calls: does a filter that waits on a service hold up the requests that
need no service? One ostranyd (one I/O thread, pinned to one core) per scenario, an nginx origin, and a
stand-in of the service on loopback:

  av     the antivirus service (its local RPC interface on the socket of the proxy's settings) taking 2 s per
         scan and answering clean; 8 clients keep downloading a 16 KiB body the antivirus filter scans
  gsb    the safe-browsing service (HTTP on the address and port of lookoutd.json) answering each look-up
         "safe" after 1.9 s; 8 clients keep asking for URLs never asked before (no cached answer)
  ldap   a directory controller on loopback (SASL GSSAPI bind against a throw-away Kerberos realm) that binds
         and never answers a search; a policy names one of its groups, and 8 clients keep authenticating
         (Basic, users of the local user store, a new user each time, so no cached membership)

Beside them, a few keep-alive connections from 127.0.0.2 GET a 1 KiB page under a policy selected by that
address, which no service touches; each request's latency is measured, first with no service load, then with
the 8 clients running. Per scenario it prints p50/p99 of both and the ratio p99(with)/p99(without); target:
within 2x. No figure is asserted.

With OSTRANY_STEP_PROBE naming a file, a proxy built with the step probe writes its step-duration histogram
there at stop ({"steps", "p99_9_us", "max_us", "over_1ms"}); it is printed after each scenario.

Usage: run_services.py [av] [gsb] [ldap] [--seconds N] [--plain N] [--load N] [--quick]"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import peers  # noqa: E402
from peers import harness  # noqa: E402

sys.path.insert(0, os.path.join(peers.ROOT, "tests", "integration"))
from tools import av_fake, gsb_fake  # noqa: E402

SCENARIOS = ("av", "gsb", "ldap")
SCAN_SECONDS = 2.0
LOOKUP_SECONDS = 1.9
PLAIN_SOURCE = "127.0.0.2"
PLAIN_PATH = "1k"
SCANNED_PATH = "16k"
STEP_PROBE_ENV = "OSTRANY_STEP_PROBE"
TARGET = 2.0
# A plain request still unanswered after this long counts at this latency (a lower bound) and as failed.
PLAIN_TIMEOUT = 15.0

DIRECTORY_BASE = "dc=scripted"
STAFF = "cn=staff,ou=groups," + DIRECTORY_BASE
PLAIN_USER = ("plain", "plain-password")
LOAD_USERS = 400


# ---------------------------------------------------------------- stand-ins

def closed_with(stack, item, close):
    """item, closed when the stack closes."""
    stack.add(type("closer", (), {"stop": lambda self: close()})())
    return item


class SlowAv(av_fake.AvFake):
    """The antivirus stand-in of the integration tests, each scan taking SCAN_SECONDS."""

    def _answer(self, opnum, body):
        time.sleep(SCAN_SECONDS)
        return super()._answer(opnum, body)

    def started(self):
        with self.cond:
            return self.connections


class SlowGsb(gsb_fake.GsbFake):
    """The safe-browsing stand-in of the integration tests, answering safe after LOOKUP_SECONDS."""

    def __init__(self):
        super().__init__(gsb_fake.json_answer({"safe": True}))

    def _handle(self, conn):
        conn.settimeout(30)
        # Sleeping before the read leaves the request unanswered just as long.
        time.sleep(LOOKUP_SECONDS)
        super()._handle(conn)

    def started(self):
        return self.exchanges


def silent_directory(realm):
    """A scripted controller that binds (SASL GSSAPI, keys of ldap/127.0.0.1 from the realm) and never
    answers a search; None when the tools for it are missing."""
    from tools import ldap_scripted

    class SilentSearches(ldap_scripted.ScriptedLdap):
        def handle(self, conn):
            session = ldap_scripted._Session(self)
            buffer = b""
            try:
                while True:
                    n = ldap_scripted.whole_element(buffer)
                    if n is None:
                        part = conn.recv(65536)
                        if not part:
                            return
                        buffer += part
                        continue
                    message, buffer = buffer[:n], buffer[n:]
                    _, body, _ = ldap_scripted.parse(message)
                    op = ldap_scripted.elements(body)[1][0]
                    if op == 0x63:  # a search request: read, never answered
                        with self.lock:
                            self.filters.append(message)
                        continue
                    answer = session.answer(message)
                    if answer is None:
                        return
                    conn.sendall(answer)
            except OSError:
                return
            finally:
                session.release()
                conn.close()

        def started(self):
            with self.lock:
                return len(self.filters)

    return SilentSearches("127.0.0.1", harness.free_port(), realm.path("ldap.keytab"))


# ---------------------------------------------------------------- the proxy

def policy(template, name, priority, **members):
    p = json.loads(json.dumps(template))
    entry = lambda values: [{"value": v, "enable": True} for v in values]
    p.update(name=name, priority=priority, schedules=[], use_global_exclusions=False,
             members={"user_name": [], "user_ip": entry(members.get("ips", [])), "user_range": [], "user_subnet": [],
                      "user_group": members.get("groups", []), "local_addrs": False})
    return p


def digest(user, password):
    """The local user store's stored form of a password (PBKDF2-SHA1, 1000 rounds, the name as salt)."""
    salt = (user + ":" + password).encode()
    salt += b"=" * max(0, 8 - len(salt))
    return base64.b64encode(hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 1000, 64)).decode()


def load_users():
    return [("user%04d" % i, "pass-%04d" % i) for i in range(LOAD_USERS)]


class Proxy:
    """ostranyd from a temporary installation (one I/O thread, no client limits, no TLS listener) whose first
    policy, selected by PLAIN_SOURCE, turns every service off; `configure` sets up the rest."""

    def __init__(self, work, core, scenario, configure, env_extra=None):
        exe = harness.program("ostranyd")
        if not os.path.exists(exe):
            raise peers.Skip("ostranyd is not built (%s): make build" % exe)
        # A short root: the antivirus service's socket path must fit a socket address.
        self.inst = harness.make_installation(tempfile.mkdtemp(prefix="osv-", dir="/tmp"))
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["threads"] = 1
        cfg["client"]["enable_limits"] = False
        cfg["secure_proxy"]["enable"] = False
        self.inst.write("etc/network.json", json.dumps(cfg, indent=4))
        template = json.loads(self.inst.read("etc/policies.json"))[0]
        plain = policy(template, "plain", 9, ips=[PLAIN_SOURCE])
        default = json.loads(json.dumps(template))
        policies = configure(self.inst, template, plain, default)
        self.inst.write("etc/policies.json", json.dumps(policies, indent=4))
        self.probe = os.path.join(work, "steps-%s.json" % scenario)
        env = self.inst.env
        env.update(env_extra or {})
        env[STEP_PROBE_ENV] = self.probe
        self.port = self.inst.plain_port
        self.proc = subprocess.Popen(peers.pinned(core, harness._with_private_names([exe, "--console"], env)),
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not self.inst.wait_for_log(harness.CREATED, timeout=120):
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise peers.Skip("ostranyd did not build its filtering services: " + (err or self.inst.daemon_log())[-400:])

    def stop(self):
        peers.stop_process(self.proc)
        if self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self.inst.root, ignore_errors=True)


# ---------------------------------------------------------------- clients

def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def plain_client(port, url, seconds, credentials):
    """One keep-alive connection from PLAIN_SOURCE asking for url for `seconds`: the latencies in ms of all
    its requests, failed ones included, and how many failed (a failed request opens a new connection)."""
    latencies, failures = [], 0
    headers = {"Proxy-Authorization": credentials} if credentials else {}
    end = time.monotonic() + seconds
    conn = None
    while time.monotonic() < end:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PLAIN_TIMEOUT,
                                              source_address=(PLAIN_SOURCE, 0))
        start = time.perf_counter()
        try:
            conn.request("GET", url, headers=headers)
            r = conn.getresponse()
            r.read()
            ok = r.status == 200
            if r.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            ok = False
            conn.close()
            conn = None
        latencies.append((time.perf_counter() - start) * 1000.0)
        if not ok:
            failures += 1
    if conn is not None:
        conn.close()
    return latencies, failures


def plain_main(argv):
    """The plain clients in a process of their own (no lock shared with the stand-ins): prints their figures."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int)
    ap.add_argument("--url")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--connections", type=int)
    ap.add_argument("--credentials", default="")
    a = ap.parse_args(argv)
    results = [None] * a.connections

    def run(i):
        results[i] = plain_client(a.port, a.url, a.seconds, a.credentials)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(a.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"latencies": [x for r in results for x in r[0]], "failures": sum(r[1] for r in results)}))
    return 0


def plain_run(cores, port, url, seconds, connections, credentials):
    argv = [sys.executable, os.path.abspath(__file__), "--plain-client", "--port", str(port), "--url", url,
            "--seconds", str(seconds), "--connections", str(connections), "--credentials", credentials or ""]
    p = subprocess.run(peers.pinned(cores, argv), capture_output=True, text=True, timeout=seconds + 120)
    if p.returncode != 0:
        raise peers.Skip("the plain clients failed: " + p.stderr[-300:])
    return json.loads(p.stdout)


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(q / 100.0 * len(s)))]


class Load:
    """`count` clients on threads, each asking request(i, n) in a loop until stopped; counts the answers."""

    def __init__(self, count, request):
        self.request = request
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.done = 0
        self.failed = 0
        self.seq = 0
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def next(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def run(self, i):
        while not self.stopping.is_set():
            try:
                ok = self.request(i, self.next())
            except (OSError, http.client.HTTPException):
                ok = False
            if self.stopping.is_set():
                return  # ended by the proxy's stop: not counted
            with self.lock:
                if ok:
                    self.done += 1
                else:
                    self.failed += 1

    def stop(self):
        self.stopping.set()

    def join(self):
        deadline = time.monotonic() + 15
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))


def fetch(port, url, headers=None, close=False):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", url, headers=dict(headers or {}, **({"Connection": "close"} if close else {})))
        r = conn.getresponse()
        r.read()
        return r.status == 200
    finally:
        conn.close()


class KeepAlive:
    """One keep-alive connection per load client."""

    def __init__(self, port):
        self.port = port
        self.conns = {}

    def get(self, i, url, headers=None):
        conn = self.conns.get(i)
        if conn is None:
            conn = self.conns[i] = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", url, headers=headers or {})
            r = conn.getresponse()
            r.read()
            if r.will_close:
                conn.close()
                del self.conns[i]
            return r.status == 200
        except (OSError, http.client.HTTPException):
            conn.close()
            self.conns.pop(i, None)
            raise


# ---------------------------------------------------------------- scenarios

def av_scenario(stack, origin):
    folder = None
    fake = {}

    def configure(inst, template, plain, default):
        nonlocal folder
        cfg = json.loads(inst.read("etc/av/avd.json"))
        cfg["mode"] = 1
        inst.write("etc/av/avd.json", json.dumps(cfg, indent=4))
        folder = os.path.join(inst.var, "run", "rpc")
        os.makedirs(folder, mode=0o750, exist_ok=True)
        fake["av"] = av = SlowAv(folder)
        closed_with(stack, av, av.close)
        default["rules"]["av"] = {"enable": True}
        return [plain, default]

    def request(proxy, ka):
        url = origin.url(SCANNED_PATH)
        return lambda i, n: ka.get(i, url)

    return {"configure": configure, "request": request, "fake": fake, "key": "av",
            "what": "antivirus, %g s a scan, 16 KiB bodies" % SCAN_SECONDS}


def gsb_scenario(stack, origin):
    gsb = SlowGsb()
    fake = {"gsb": closed_with(stack, gsb, gsb.close)}

    def configure(inst, template, plain, default):
        inst.write("etc/lookoutd.json", json.dumps({"api_key": "bench", "daemon_addr": "127.0.0.1",
                                                    "daemon_port": fake["gsb"].port, "cache_clean": 600}))
        default["rules"]["safe_browsing"] = dict(default["rules"]["safe_browsing"], enable=True)
        return [plain, default]

    def request(proxy, ka):
        # A query never asked before: no cached answer.
        return lambda i, n: ka.get(i, origin.url(PLAIN_PATH + "?look-up=%d" % n))

    return {"configure": configure, "request": request, "fake": fake, "key": "gsb",
            "what": "safe browsing, %g s a look-up, new URLs" % LOOKUP_SECONDS}


def ldap_scenario(stack, origin):
    realm = harness.TestRealm()
    closed_with(stack, realm, realm.close)
    if realm.skip_reason or realm.failure:
        raise peers.Skip(realm.skip_reason or realm.failure)
    if not (realm.add_principal("ldap/127.0.0.1", keytab="ldap.keytab")
            and realm.add_principal("proxy", keytab="proxy.keytab")):
        raise peers.Skip("cannot add the directory's principals to the test realm")
    # The controller's GSSAPI runs in this process: the realm's settings and a replay cache of its own.
    os.environ.update(KRB5_CONFIG=realm.env["KRB5_CONFIG"], KRB5RCACHEDIR=realm.env["KRB5RCACHEDIR"])
    try:
        dc = silent_directory(realm)
    except OSError as e:
        raise peers.Skip("the scripted directory cannot run: %s" % e)
    closed_with(stack, dc, dc.close)
    users = load_users()
    env = {"KRB5_CONFIG": realm.env["KRB5_CONFIG"], "KRB5_KTNAME": realm.env["KRB5_KTNAME"],
           "KRB5_CLIENT_KTNAME": "FILE:" + realm.path("proxy.keytab"), "KRB5CCNAME": "MEMORY:ostranyd",
           "KRB5RCACHEDIR": realm.env["KRB5RCACHEDIR"]}

    def configure(inst, template, plain, default):
        auth = json.loads(inst.read("etc/auth.json"))
        auth["mode"] = 1
        auth["local_users_list"]["users"] = [{"enable": True, "name": u, "password": digest(u, p)}
                                             for u, p in users + [PLAIN_USER]]
        auth["active_directory"].update(dc1addr="127.0.0.1", dc1port=dc.port, dc2addr="", dc2port=dc.port, base_dn=DIRECTORY_BASE,
                                        search_timeout=10)
        inst.write("etc/auth.json", json.dumps(auth, indent=4))
        staff = policy(template, "staff", 5, groups=[{"enable": True, "name": "Staff", "dn": STAFF,
                                                     "sid": "S-1-5-21-1-2-3-1101", "rid": "1101",
                                                     "recursive": False}])
        return [plain, staff, default]

    def request(proxy, ka):
        url = origin.url(PLAIN_PATH)

        def one(i, n):
            # A user not asked about before: no cached membership.
            user, password = users[n % len(users)]
            return fetch(proxy.port, url, {"Proxy-Authorization": basic(user, password)}, close=True)
        return one

    return {"configure": configure, "request": request, "fake": {"ldap": dc}, "key": "ldap", "env": env,
            "credentials": basic(*PLAIN_USER),
            "what": "directory that never answers a search, Basic users of a group policy"}


def wait_started(fake, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fake.started():
            return True
        time.sleep(0.05)
    return False


def run_scenario(name, stack, origin, cores, args):
    proxy_core, client_cores = cores
    s = {"av": av_scenario, "gsb": gsb_scenario, "ldap": ldap_scenario}[name](stack, origin)
    proxy = Proxy(stack.work, proxy_core, name, s["configure"], s.get("env"))
    fake = s["fake"][s["key"]]
    url = origin.url(PLAIN_PATH)
    credentials = s.get("credentials")
    load = None
    try:
        # A probe first: the plain page must be served, then a warm-up of the plain connections.
        status = plain_client(proxy.port, url, 0.2, credentials)
        if status[1]:
            raise peers.Skip("the plain page is not served through the proxy (see %s)" % proxy.inst.daemon_log_path())
        alone = plain_run(client_cores, proxy.port, url, args.seconds, args.plain, credentials)
        load = Load(args.load, s["request"](proxy, KeepAlive(proxy.port)))
        try:
            if not wait_started(fake):
                raise peers.Skip("the load never reached the %s stand-in" % name)
            beside = plain_run(client_cores, proxy.port, url, args.seconds, args.plain, credentials)
        finally:
            load.stop()
    finally:
        # Stopped before the load is joined: a client held in a stalled call then ends at once.
        proxy.stop()
        if load:
            load.join()
    a, b = alone["latencies"], beside["latencies"]
    p = lambda v, q: percentile(v, q)
    fmt = lambda v: "-" if v is None else "%.2f ms" % v
    print("%s (%s): plain requests alone p50 %s p99 %s (%d requests, %d failed); beside %d clients p50 %s p99 %s "
          "(%d requests, %d failed, a failure counted at its wait, at most %g s; %d service-bound answers, %d failed)"
          % (name, s["what"], fmt(p(a, 50)), fmt(p(a, 99)), len(a), alone["failures"], args.load, fmt(p(b, 50)),
             fmt(p(b, 99)), len(b), beside["failures"], PLAIN_TIMEOUT, load.done, load.failed))
    ratio = peers.fmt_ratio(p(b, 99), p(a, 99))
    print("%s: with/without p99 ratio %s (target <= %.0f)" % (name, ratio, TARGET))
    print("%s: %s" % (name, peers.step_probe_line(proxy.probe)))


def main(argv):
    if argv[:1] == ["--plain-client"]:
        return plain_main(argv[1:])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("subjects", nargs="*", help="av, gsb, ldap (all when none)")
    ap.add_argument("--seconds", type=float, default=8.0, help="length of each measured phase")
    ap.add_argument("--plain", type=int, default=4, help="plain keep-alive connections")
    ap.add_argument("--load", type=int, default=8, help="clients whose requests call the service")
    ap.add_argument("--quick", action="store_true", help="3-second phases")
    args = ap.parse_args(argv)
    if args.quick:
        args.seconds = 3.0
    subjects = peers.chosen_subjects(ap, args, SCENARIOS)
    if not harness.private_names_available():
        print("skip: the proxy's names need a private /etc/hosts (root and unshare -m)")
        return 0
    try:
        socket.create_connection(("127.0.0.1", 9), source_address=(PLAIN_SOURCE, 0), timeout=1).close()
    except ConnectionRefusedError:
        pass
    except OSError as e:
        print("skip: no loopback source address %s: %s" % (PLAIN_SOURCE, e))
        return 0
    proxy_core, origin_core, client_cores = peers.cores()
    print("run_services: load average %s" % peers.loadavg())
    saved_env = dict(os.environ)
    for name in subjects:
        with peers.Stack() as stack:
            origin = stack.start(peers.Origin, origin_core)
            if isinstance(origin, str):
                print("skip: " + origin)
                return 0
            try:
                run_scenario(name, stack, origin, (proxy_core, client_cores), args)
            except peers.Skip as e:
                print("%s: skipped: %s" % (name, e))
        os.environ.clear()
        os.environ.update(saved_env)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

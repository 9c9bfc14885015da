"""The programs the proxy benchmarks run side by side, each on loopback with a temporary configuration and
free ports: a local nginx origin, ostranyd from a temporary installation, Debian's squid (and the OpenSSL
flavour for ssl-bump), nginx as a reverse proxy, plus the load generators (wrk, curl).

Every proxy is pinned to one core of its own with taskset; the origin gets another, the load generators
the rest. Nothing here asserts on a figure."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import harness  # noqa: E402

# The OpenSSL flavour of squid conflicts with the GnuTLS one as a Debian package; scripts/install-deps
# unpacks it here instead, so both live side by side.
SQUID_OPENSSL_ROOT = os.path.join(HERE, "peers", "squid-openssl")

SIZES = {"1k": 1024, "16k": 16 * 1024, "1m": 1024 * 1024}
BIG_MB = int(os.environ.get("OSTRANY_BENCH_BIG_MB", "256"))


class Skip(Exception):
    """A peer that cannot run here: the benchmark prints the reason and goes on."""


# ---------------------------------------------------------------- cores, ports, processes

def cores():
    """(proxy core, origin core, client cores). Core 0 is left to the rest of the machine."""
    aff = sorted(os.sched_getaffinity(0))
    if len(aff) >= 5:
        return aff[1], aff[2], aff[3:6]
    if len(aff) >= 3:
        return aff[0], aff[1], aff[2:]
    return aff[0], aff[0], aff


def spare_cores(*taken):
    """The cores this process may use besides core 0 and the ones taken."""
    return [c for c in sorted(os.sched_getaffinity(0)) if c not in (0, *taken)]


def chosen_subjects(ap, args, known):
    """The subjects named on the command line (all of `known` when none); an unknown one is an error."""
    subjects = args.subjects or list(known)
    for s in subjects:
        if s not in known:
            ap.error("unknown subject %r (choose from %s)" % (s, ", ".join(known)))
    return subjects


def loadavg():
    """The machine's 1-minute load average as text: other work on it moves every figure."""
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def pinned(core_list, argv):
    if shutil.which("taskset") is None:
        return list(argv)
    if isinstance(core_list, int):
        core_list = [core_list]
    return ["taskset", "-c", ",".join(str(c) for c in core_list)] + list(argv)


def free_port():
    return harness.free_port()


def wait_port(port, timeout=20.0, proc=None, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(proc, timeout=15):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def raise_nofile(need=65536):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need if hard == resource.RLIM_INFINITY else min(need, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def proc_status(pid):
    """(VmRSS KiB, VmHWM KiB, open descriptors) of a running process."""
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm, len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    """User plus system CPU seconds of a running process, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold blanks and parentheses: the fields start after its last ")".
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- certificates

def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_origin_ca(folder):
    """A test CA for the TLS origins and one server certificate for localhost and 127.0.0.1."""
    key = os.path.join(folder, "origin-ca.key")
    ca = os.path.join(folder, "origin-ca.pem")
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", ca, "-days", "30", "-subj", "/O=Ostrany bench/CN=Bench origin CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    leaf_key = os.path.join(folder, "origin.key")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", leaf_key)
    leaf = sign_leaf(folder, "origin", leaf_key, key, ca, "localhost", ["DNS:localhost", "IP:127.0.0.1"])
    return {"ca": ca, "ca_key": key, "key": leaf_key, "cert": leaf}


def sign_leaf(folder, name, leaf_key, ca_key, ca, cn, sans):
    csr = os.path.join(folder, name + ".csr")
    crt = os.path.join(folder, name + ".pem")
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % ",".join(sans))
    openssl("req", "-new", "-key", leaf_key, "-out", csr, "-subj", "/O=Ostrany bench/CN=" + cn)
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "30",
            "-sha256", "-extfile", ext, "-out", crt)
    return crt


def bench_name(addr):
    """The host name a certificate of make_many_leaves carries beside its address (a client sends it as
    the server name; a proxy that imitates from the greeting needs one)."""
    return "h" + addr.replace(".", "-") + ".bench.test"


def make_many_leaves(folder, pki, addresses):
    """One certificate per loopback address, each with a subject of its own, so that every address is a
    new host for an imitating proxy. Signed in parallel batches of openssl processes."""
    out = os.path.join(folder, "hosts")
    os.makedirs(out, exist_ok=True)
    pending = []
    for addr in addresses:
        crt = os.path.join(out, addr + ".crt")
        argv = ["openssl", "req", "-new", "-key", pki["key"], "-subj", "/O=Ostrany bench/CN=" + addr,
                "-CA", pki["ca"], "-CAkey", pki["ca_key"], "-days", "30", "-sha256",
                "-addext", "subjectAltName=DNS:%s,IP:%s" % (bench_name(addr), addr), "-addext", "basicConstraints=CA:FALSE",
                "-addext", "extendedKeyUsage=serverAuth", "-set_serial",
                str(int.from_bytes(os.urandom(8), "big")), "-out", crt]
        pending.append(argv)
    procs = []
    for argv in pending:
        procs.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        if len(procs) >= 8:
            for p in procs:
                if p.wait() != 0:
                    raise Skip("openssl req -CA failed: " + p.stderr.read().decode(errors="replace")[-300:])
            procs = []
    for p in procs:
        if p.wait() != 0:
            raise Skip("openssl req -CA failed: " + p.stderr.read().decode(errors="replace")[-300:])
    # nginx reads key and certificate from one file per address.
    with open(pki["key"]) as f:
        key_text = f.read()
    for addr in addresses:
        crt = os.path.join(out, addr + ".crt")
        with open(crt) as f:
            text = f.read()
        with open(os.path.join(out, addr + ".pem"), "w") as f:
            f.write(text + key_text)
    return out


# ---------------------------------------------------------------- nginx origin

class Origin:
    """One nginx worker serving static files of a few sizes over plain HTTP and TLS; /chunked/<file> gives
    the same bytes without a length (chunked), /close/<file> on a plain HTTP/1.0 port gives them
    close-delimited. With many_hosts, a TLS port on each of those loopback addresses with a certificate of
    its own."""

    def __init__(self, work, core, pki=None, big=False, many_hosts=None, tls_port=None):
        self.work = os.path.join(work, "origin")
        os.makedirs(self.work, exist_ok=True)
        self.docroot = os.path.join(self.work, "www")
        os.makedirs(self.docroot, exist_ok=True)
        for name, size in SIZES.items():
            with open(os.path.join(self.docroot, name), "wb") as f:
                f.write((b"0123456789abcdef" * (size // 16 + 1))[:size])
        open(os.path.join(self.docroot, "empty"), "wb").close()
        if big:
            block = os.urandom(1024 * 1024)
            with open(os.path.join(self.docroot, "big"), "wb") as f:
                for _ in range(BIG_MB):
                    f.write(block)
        self.port = free_port()
        self.tls_port = tls_port or free_port()
        self.pki = pki
        self.many_hosts = many_hosts or []
        self.hosts_dir = None
        if self.many_hosts:
            self.hosts_dir = make_many_leaves(self.work, pki, self.many_hosts)
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.config())
        self.proc = subprocess.Popen(pinned(core, ["nginx", "-c", conf, "-p", self.work + "/", "-g", "daemon off;"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_port(self.port, proc=self.proc):
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise Skip("the nginx origin did not start: " + err[-400:])

    def config(self):
        w = self.work
        tls = ""
        if self.pki:
            tls = """
  server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s; ssl_certificate_key %s;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off; ssl_session_tickets off;
    root %s;
  }""" % (self.tls_port, self.pki["cert"], self.pki["key"], self.docroot)
        if self.many_hosts:
            listens = "\n".join("    listen %s:%d ssl;" % (a, self.tls_port) for a in self.many_hosts
                                if a != "127.0.0.1")
            tls += """
  server {
%s
    ssl_certificate %s/$server_addr.pem; ssl_certificate_key %s/$server_addr.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off; ssl_session_tickets off;
    root %s;
  }""" % (listens, self.hosts_dir, self.hosts_dir, self.docroot)
        return """
worker_processes 1;
worker_rlimit_nofile 65536;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log crit;
events { worker_connections 60000; multi_accept on; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 100000000; keepalive_timeout 300s;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy; fastcgi_temp_path %(w)s/fcgi;
  uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  server {
    listen 127.0.0.1:%(port)d backlog=65535;
    root %(root)s;
    location /chunked/ { alias %(root)s/; addition_types *; add_after_body /empty; }
    location = /empty { }
  }%(tls)s
}
""" % {"w": w, "port": self.port, "root": self.docroot, "tls": tls}

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d/%s" % (host, self.port, path)

    def tls_url(self, path, host="localhost"):
        return "https://%s:%d/%s" % (host, self.tls_port, path)

    def stop(self):
        stop_process(self.proc)


# ---------------------------------------------------------------- proxies under measure

class Proxy:
    name = "proxy"
    proc = None
    port = None
    ca = None  # the CA file a client trusts for intercepted tunnels

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        stop_process(self.proc)


class Ostranyd(Proxy):
    """ostranyd from a temporary installation made from src.res/opt/ostrany: one I/O thread, no client
    limits, the TLS listener off. decrypt_targets turns decryption mode 1 on for those hosts; auth replaces
    keys of etc/auth.json."""
    name = "ostranyd"

    def __init__(self, work, core, decrypt_targets=None, origin_ca=None, imitation_cache=True, ca_file=None,
                 debug_log=False, auth=None):
        exe = harness.program("ostranyd")
        if not os.path.exists(exe):
            raise Skip("ostranyd is not built (%s): make build" % exe)
        self.inst = harness.make_installation(tempfile.mkdtemp(prefix="ostranyd-", dir=work))
        if debug_log:
            # The daemon log at debug level: the worker pools report their figures there at stop.
            self.inst.write("etc/logging.json", '{"log_level": 0}')
        if ca_file:
            shutil.copyfile(ca_file, os.path.join(self.inst.etc, "myca.pem"))
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["threads"] = 1
        cfg["client"]["enable_limits"] = False
        cfg["secure_proxy"]["enable"] = False
        self.inst.write("etc/network.json", json.dumps(cfg, indent=4))
        if auth:
            # Keys of etc/auth.json replaced whole ("mode", "local_users_list", ...).
            conf = json.loads(self.inst.read("etc/auth.json"))
            conf.update(auth)
            self.inst.write("etc/auth.json", json.dumps(conf, indent=4))
        if decrypt_targets:
            dec = json.loads(self.inst.read("etc/decrypt.json"))
            dec["mode"] = 1
            dec["targets"] = list(decrypt_targets)
            dec["ca"]["cache_enable"] = bool(imitation_cache)
            self.inst.write("etc/decrypt.json", json.dumps(dec, indent=4))
        env = self.inst.env
        if origin_ca:
            # The origins' test CA joins the system trust store the default origin verification reads.
            store = os.path.join(self.inst.root, "trust.pem")
            with open(store, "w") as dst:
                for src in ("/etc/ssl/certs/ca-certificates.crt", origin_ca):
                    if os.path.exists(src):
                        with open(src) as f:
                            dst.write(f.read() + "\n")
            env["SSL_CERT_FILE"] = store
        self.ca = os.path.join(self.inst.etc, "myca.pem")
        self.port = self.inst.plain_port
        # Its own /etc/hosts and a resolver on loopback, as the integration tests run it: no name it
        # looks up leaves the machine. The wrappers exec, so the pid ends as ostranyd's own.
        self.proc = subprocess.Popen(pinned(core, harness._with_private_names([exe, "--console"], env)), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not wait_port(self.port, proc=self.proc):
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise Skip("ostranyd did not listen: " + (err or self.inst.daemon_log())[-400:])

    @property
    def pid(self):
        # taskset execs the program, so the pid is ostranyd's own.
        return self.proc.pid


def squid_exe(openssl_flavour=False):
    if openssl_flavour:
        exe = os.path.join(SQUID_OPENSSL_ROOT, "usr", "sbin", "squid")
        return exe if os.path.exists(exe) else None
    return shutil.which("squid") or ("/usr/sbin/squid" if os.path.exists("/usr/sbin/squid") else None)


class Squid(Proxy):
    """Squid with one worker, no cache, the access log buffered into the temporary folder (ostranyd writes
    one too). With bump_ca, the OpenSSL flavour bumps every CONNECT with that CA and its certificate
    generator helper."""
    name = "squid"

    def __init__(self, work, core, bump_ca=None, origin_ca=None, imitation_cache=True, max_fd=65536):
        exe = squid_exe(openssl_flavour=bool(bump_ca))
        if not exe:
            if bump_ca:
                raise Skip("the OpenSSL flavour of squid is not unpacked in %s (scripts/install-deps)"
                           % SQUID_OPENSSL_ROOT)
            raise Skip("squid is not installed (scripts/install-deps)")
        self.work = tempfile.mkdtemp(prefix="squid-", dir=work)
        os.chmod(self.work, 0o777)
        self.port = free_port()
        lines = [
            "workers 1",
            "http_access allow localhost",
            "http_access deny all",
            "cache deny all",
            "cache_mem 8 MB",
            "access_log stdio:%s/access.log" % self.work,
            "buffered_logs on",
            "cache_log %s/cache.log" % self.work,
            "pid_filename %s/squid.pid" % self.work,
            "coredump_dir %s" % self.work,
            "max_filedescriptors %d" % max_fd,
            "shutdown_lifetime 1 seconds",
            "client_persistent_connections on",
            "server_persistent_connections on",
            "forwarded_for delete",
            "via off",
            "pipeline_prefetch 0",
            "half_closed_clients off",
            "netdb_filename none",
            "dns_nameservers 127.0.0.1",  # no lookup leaves the machine
        ]
        if bump_ca:
            certgen = os.path.join(SQUID_OPENSSL_ROOT, "usr", "lib", "squid", "security_file_certgen")
            db = os.path.join(self.work, "ssl_db")
            subprocess.run([certgen, "-c", "-s", db, "-M", "64MB"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["chown", "-R", "proxy:proxy", db], check=False)
            opts = "cafile=%s" % origin_ca if origin_ca else "flags=DONT_VERIFY_PEER"
            lines += [
                "http_port 127.0.0.1:%d ssl-bump generate-host-certificates=on "
                "dynamic_cert_mem_cache_size=%s tls-cert=%s" % (self.port, "16MB" if imitation_cache else "0",
                                                                  bump_ca),
                "sslcrtd_program %s -s %s -M 64MB" % (certgen, db),
                "sslcrtd_children 1 startup=1 idle=1",
                "tls_outgoing_options %s" % opts,
                # Stare at the origin before bumping, so the imitation mirrors the origin's own
                # certificate, as ostranyd's does.
                "acl step1 at_step SslBump1",
                "acl step2 at_step SslBump2",
                "ssl_bump peek step1",
                "ssl_bump stare step2",
                "ssl_bump bump all",
            ]
            self.ca = bump_ca
        else:
            lines.append("http_port 127.0.0.1:%d" % self.port)
        self.conf = os.path.join(self.work, "squid.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(pinned(core, [exe, "-N", "-f", self.conf]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not wait_port(self.port, proc=self.proc, timeout=30):
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            try:
                with open(os.path.join(self.work, "cache.log"), errors="replace") as f:
                    err += f.read()
            except OSError:
                pass
            self.stop()
            raise Skip("squid did not start: " + err[-500:])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class NginxReverse(Proxy):
    """nginx as a reverse proxy in front of the same origin: one worker, keep-alive upstream, access log
    buffered into the temporary folder. Clients address it as an origin, not as a forward proxy."""
    name = "nginx-reverse"
    reverse = True

    def __init__(self, work, core, origin):
        self.work = os.path.join(work, "nginx-reverse")
        os.makedirs(self.work, exist_ok=True)
        self.port = free_port()
        w = self.work
        conf = os.path.join(w, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
worker_rlimit_nofile 65536;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log crit;
events { worker_connections 60000; multi_accept on; }
http {
  default_type application/octet-stream;
  access_log %(w)s/access.log combined buffer=64k flush=3s;
  keepalive_requests 100000000; keepalive_timeout 300s;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy; fastcgi_temp_path %(w)s/fcgi;
  uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  upstream origin { server 127.0.0.1:%(origin)d; keepalive 1024; keepalive_requests 100000000; }
  server {
    listen 127.0.0.1:%(port)d backlog=65535;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_buffering on;
      proxy_max_temp_file_size 0;
    }
  }
}
""" % {"w": w, "port": self.port, "origin": origin.port})
        self.proc = subprocess.Popen(pinned(core, ["nginx", "-c", conf, "-p", w + "/", "-g", "daemon off;"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_port(self.port, proc=self.proc):
            self.stop()
            raise Skip("nginx as a reverse proxy did not start")


# ---------------------------------------------------------------- probes

def probe(proxy, url, timeout=5.0):
    """(status, first body bytes) of one GET of url through a forward proxy (None: direct)."""
    m = re.match(r"http://([^/:]+):(\d+)(/.*)?$", url)
    host, port, path = m.group(1), int(m.group(2)), m.group(3) or "/"
    if proxy is None or getattr(proxy, "reverse", False):
        target_port = port if proxy is None else proxy.port
        line = "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (path, host, port)
    else:
        target_port = proxy.port
        line = "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (url, host, port)
    try:
        with socket.create_connection(("127.0.0.1", target_port), timeout=timeout) as s:
            s.sendall(line.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if len(data) > 4096:
                    break
    except OSError as e:
        return None, str(e)
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(m.group(1)) if m else None), data[:300]


def connects(proxy, hostport, timeout=5.0):
    """None when proxy answers a CONNECT to hostport with a 200; otherwise the reason."""
    try:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
            s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (hostport, hostport)).encode())
            data = s.recv(4096)
    except OSError as e:
        return "no answer to CONNECT (%s)" % e
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    if m and m.group(1) == b"200":
        return None
    if m:
        return "answers %s to CONNECT (see its log)" % m.group(1).decode()
    return "no HTTP answer to CONNECT"


def serves(proxy, url):
    """None when proxy forwards a GET of url with a 200; otherwise the reason it cannot be measured."""
    status, head = probe(proxy, url)
    if status == 200:
        return None
    if status is None:
        return "no HTTP answer (%s)" % (head if isinstance(head, str) else head[:80])
    return "answers %d instead of forwarding (see its log)" % status


# ---------------------------------------------------------------- wrk

# The closing report every wrk script ends with: one BENCH line of JSON the harness reads.
WRK_DONE_LUA = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH {\"requests\":%d,\"duration_us\":%d,\"bytes\":%d,\"p50\":%d,\"p90\":%d,\"p99\":%d," ..
    "\"connect\":%d,\"read\":%d,\"write\":%d,\"status\":%d,\"timeout\":%d}\n",
    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), e.connect, e.read, e.write, e.status, e.timeout))
end
"""

WRK_LUA = r"""
local target = os.getenv("BENCH_TARGET")
if target ~= nil and target ~= "" then wrk.path = target end
""" + WRK_DONE_LUA


def wrk_start(work, client_cores, proxy, url, connections=64, seconds=8, close=False, timeout_s=5, threads=None):
    """Starts wrk against url, directly or through proxy; wrk_result reads its figures."""
    if shutil.which("wrk") is None:
        raise Skip("wrk is not installed (scripts/install-deps)")
    script = os.path.join(work, "bench.lua")
    with open(script, "w") as f:
        f.write(WRK_LUA)
    m = re.match(r"http://([^/]+)(/.*)$", url)
    hostport, path = m.group(1), m.group(2)
    env = dict(os.environ)
    if proxy is None:
        connect_url = url
        env["BENCH_TARGET"] = path
    elif getattr(proxy, "reverse", False):
        connect_url = "http://127.0.0.1:%d%s" % (proxy.port, path)
        env["BENCH_TARGET"] = path
    else:
        connect_url = "http://127.0.0.1:%d%s" % (proxy.port, path)
        env["BENCH_TARGET"] = url  # absolute form: the request line a browser sends a forward proxy
    threads = threads or max(1, min(len(client_cores), connections))
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
            "--timeout", "%ds" % timeout_s, "-s", script, "-H", "Host: " + hostport]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(connect_url)
    return subprocess.Popen(pinned(client_cores, argv), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def wrk_result(proc, seconds):
    try:
        out, err = proc.communicate(timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    m = re.search(r"^BENCH (\{.*\})$", out, re.M)
    if not m:
        raise Skip("wrk gave no figures: " + (err or out)[-300:])
    r = json.loads(m.group(1))
    secs = r["duration_us"] / 1e6
    r["rps"] = r["requests"] / secs if secs else 0.0
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    return r


def wrk(work, client_cores, proxy, url, connections=64, seconds=8, close=False, timeout_s=5):
    """Runs wrk against url, directly or through proxy; answers a dict of figures."""
    return wrk_result(wrk_start(work, client_cores, proxy, url, connections, seconds, close, timeout_s), seconds)


# ---------------------------------------------------------------- printing

def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "n/a"
    return "%.2f" % (a / b)


def print_table(title, rows, cols):
    """rows: list of (name, dict or None-with-reason); cols: list of (header, key, format)."""
    print("-- " + title)
    head = "%-16s" % "" + "".join("%14s" % h for h, _, _ in cols)
    print(head)
    for name, r in rows:
        if isinstance(r, str):
            print("%-16s skipped: %s" % (name, r))
            continue
        print("%-16s" % name + "".join("%14s" % (fmtv % r[k] if r.get(k) is not None else "-")
                                       for _, k, fmtv in cols))


class Stack:
    """Starts peers and stops every one of them at the end, whatever happens."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="ostrany-bench-proxy-")
        os.chmod(self.work, 0o755)
        self.items = []

    def add(self, item):
        self.items.append(item)
        return item

    def start(self, factory, *args, **kwargs):
        """The started peer, or the reason it cannot run (a string)."""
        try:
            return self.add(factory(self.work, *args, **kwargs))
        except Skip as e:
            return str(e)

    def stop(self, item):
        if item in self.items:
            self.items.remove(item)
            item.stop()

    def close(self):
        for item in reversed(self.items):
            try:
                item.stop()
            except Exception:
                pass
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def step_probe_line(path):
    """The step histogram a proxy built with the step probe wrote at stop, as one line."""
    try:
        with open(path) as f:
            s = json.load(f)
    except (OSError, ValueError):
        return "step probe: not available in this build"
    return ("step probe: %s steps, p99.9 %s us, max %s us, %s over 1 ms (target: p99.9 <= 1000 us)"
            % (s.get("steps"), s.get("p99_9_us"), s.get("max_us"), s.get("over_1ms")))

"""Helpers for the end-to-end tests: temporary installations and the real programs of this build."""
import collections
import datetime
import grp
import json
import os
import random
import re
import shutil
import socket
import signal
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("OSTRANY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("OSTRANY_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BIN_DIR = os.path.join(BUILD_DIR, "bin")
IN_TREE = os.path.join(SOURCE_DIR, "src.res", "opt", "ostrany")
# Waits for the programs stretch by this factor in slower builds (make test-asan sets it).
TIME_SCALE = float(os.environ.get("OSTRANY_TIME_SCALE", "1"))
# Set by the sanitizer build: its programs carry the sanitizer's allocator, shadow memory and all.
SANITIZED = os.environ.get("OSTRANY_SANITIZED") == "1"


def scaled(seconds):
    """A wait for the programs of this build: seconds in the normal build, longer in slower builds."""
    return seconds * TIME_SCALE


def lean_sanitizer(env):
    """env for a program whose memory a test measures. In the sanitizer build, freed blocks stay resident in
    its quarantine (256 MB unless told) and every thread touches a fake stack of about 11 MB over time: a
    small quarantine and no fake stacks leave the figure about the program's own buffers, with every heap
    access still checked."""
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4:detect_stack_use_after_return=0"
    return env


def program(name):
    return os.path.join(BIN_DIR, name)


# The protocol filter allows only ports 80 and 443 unless a policy lists others; the loopback origins
# and peers of the tests listen on ports the kernel or free_port hands out, so every policy written
# through an installation allows them, unless it names its ports itself.
ORIGIN_PORTS = ",".join(str(p) for p in range(1024, 65536))


def with_origin_ports(text):
    try:
        policies = json.loads(text)
    except ValueError:
        return text
    if not isinstance(policies, list):
        return text
    for p in policies:
        rules = p.get("rules") if isinstance(p, dict) else None
        if not isinstance(rules, dict):
            continue
        http = rules.setdefault("http", {})
        if not isinstance(http, dict):
            continue
        for key in ("http_ports", "https_ports"):
            if not http.get(key):
                http[key] = ("80," if key == "http_ports" else "443,") + ORIGIN_PORTS
    return json.dumps(policies)


class Installation:
    """An installed layout in a temporary folder: <root>/pf/Mervoss/Ostrany and <root>/pd/Mervoss/Ostrany/4.9."""

    def __init__(self, root):
        self.root = root
        self.program_files = os.path.join(root, "pf")
        self.program_data = os.path.join(root, "pd")
        self.bin = os.path.join(self.program_files, "Mervoss", "Ostrany")
        self.data = os.path.join(self.program_data, "Mervoss", "Ostrany", "4.9")
        self.etc = os.path.join(self.data, "etc")
        self.var = os.path.join(self.data, "var")

    @property
    def env(self):
        env = dict(os.environ)
        env["ProgramFiles"] = self.program_files
        env["ProgramData"] = self.program_data
        env.pop("NOTIFY_SOCKET", None)
        return env

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def write(self, rel, text):
        if rel == "etc/policies.json":
            text = with_origin_ports(text)
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def daemon_log_path(self):
        return os.path.join(self.var, "log", "ostranyd_" + datetime.date.today().strftime("%Y-%m-%d") + ".log")

    def daemon_log(self):
        try:
            with open(self.daemon_log_path(), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=45.0, count=1):
        """Waits until the daemon log holds text (count times); the log is flushed every 3 seconds. The wait
        is long because a loaded machine may take that long to start a daemon; it ends as soon as the text is there."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < deadline:
            if self.daemon_log().count(text) >= count:
                return True
            time.sleep(0.2)
        return False


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A loopback port that nothing uses now (others test on this machine at the same time). It is
    taken below the ephemeral range: a port the kernel hands out itself can become the source port of
    any outgoing connection before the daemon binds it."""
    low, _ = _ephemeral_ports()
    if low > 11024:
        for _ in range(64):
            port = random.randrange(10000, low)
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, step=0.05):
    """Polls condition until it holds or the (scaled) deadline passes; its last value."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def takes_signal(pid, sig, path):
    """True once the process runs the program at path (a wrapper that execs it comes first) and takes sig
    itself: it has a handler for it, or every one of its threads blocks it to wait for it (the SigCgt and
    SigBlk masks in /proc; a thread that does not block it would let it end the process)."""
    bit = 1 << (int(sig) - 1)

    def mask(path, name):
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1], 16)
        return 0
    try:
        if os.path.realpath("/proc/%d/exe" % pid) != os.path.realpath(path):
            return False
        if mask("/proc/%d/status" % pid, "SigCgt") & bit:
            return True
        tasks = os.listdir("/proc/%d/task" % pid)
        return bool(tasks) and all(mask("/proc/%d/task/%s/status" % (pid, t), "SigBlk") & bit for t in tasks)
    except OSError:
        return False


TcpSocket = collections.namedtuple("TcpSocket", "local remote state inode unsent unread")


def tcp_sockets():
    """Every TCP socket the kernel lists here: its local and remote ports, its state (the kernel's number:
    1 established, 2 connecting), its inode (0 for a connection still waiting in a listen queue: an accept
    gives it one), the bytes it has sent that the peer has not acknowledged yet, and the bytes it holds
    that its program has not read."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    unsent, unread = (int(v, 16) for v in fields[4].split(":"))
                    found.append(TcpSocket(int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16),
                                           int(fields[3], 16), int(fields[9]), unsent, unread))
        except OSError:
            continue
    return found


def socket_inodes(pid):
    """The inodes of the sockets the process holds open."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[len("socket:["):-1]))
    except OSError:
        pass
    return inodes


def connecting(pid, port):
    """True while the process has a connect to the loopback port under way (its SYN unanswered)."""
    mine = socket_inodes(pid)
    return any(t.remote == port and t.state == 2 and t.inode in mine for t in tcp_sockets())


def _ends(sock):
    """This loopback connection's two ends as the kernel lists them: (sock's, the other's)."""
    here, there = sock.getsockname()[1], sock.getpeername()[1]
    ours = peers = None
    for t in tcp_sockets():
        if (t.local, t.remote) == (here, there):
            ours = t
        elif (t.local, t.remote) == (there, here):
            peers = t
    return ours, peers


def queued_towards(sock):
    """The bytes the other end of this loopback connection has sent or queued and sock has not got yet."""
    _, peer = _ends(sock)
    return peer.unsent if peer else 0


def delivered(sock):
    """True once every byte sent on sock, and its end when it was shut, has reached the other end's
    kernel (acknowledged), whether or not its program has read it; also once the connection is gone."""
    try:
        ours, _ = _ends(sock)
    except OSError:
        return True
    # FIN_WAIT1, CLOSING and LAST_ACK: the end is not acknowledged yet.
    return ours is None or (ours.unsent == 0 and ours.state not in (4, 9, 11))


def read_by_peer(sock):
    """True once the program at the other end has read every byte sent on sock so far."""
    ours, peer = _ends(sock)
    return ours is not None and peer is not None and ours.unsent == 0 and peer.unread == 0


def wait_until_accepted(sock, timeout=10):
    """Waits until the program at the other end of sock has accepted the connection."""
    return wait_until(lambda: (_ends(sock)[1] or TcpSocket(0, 0, 0, 0, 0, 0)).inode != 0, timeout)


def wait_until_released(sock, timeout=10):
    """Ends sock's sending side and reads until the program closes its own end: it has let the
    connection go then. False when it did not within the (scaled) time."""
    sock.settimeout(timeout * TIME_SCALE)
    try:
        sock.shutdown(socket.SHUT_WR)
        while sock.recv(65536):
            pass
    except socket.timeout:
        return False
    except OSError:
        pass
    return True


def close_listener(sock, thread=None):
    """Closes a listening socket that a thread may be blocked accepting on. A closed listener stays
    listening while a thread is in accept, and its descriptor's number is soon another listener's, so
    that thread could take a later test's connections: shutting it down wakes the accept first."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    if thread is not None and thread is not threading.current_thread():
        thread.join(5)
    sock.close()


def accept_each(sock, handle, accepted=None):
    """Accepts on the listener `sock` on a thread of its own until the listener is closed, and hands each
    connection to `handle` on a thread of its own, after `accepted` (when given) on the accepting
    thread. The accepting thread."""
    def serve():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            if accepted is not None:
                accepted(conn)
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return thread


class LoopbackOrigin:
    """A loopback listener that hands each accepted connection to `handle` on a thread of its own. A
    subclass sets what `handle` needs before it calls this constructor: accepting starts at once."""

    def __init__(self, backlog=16, address="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((address, port))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self._server = accept_each(self.sock, self.handle, self.accepted)

    def accepted(self, conn):
        """Called on the accepting thread before the connection's own thread starts."""

    def handle(self, conn):
        raise NotImplementedError

    def close(self):
        close_listener(self.sock, self._server)


# A small whole answer for origins that only need to answer something.
HELLO_PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"


def read_head(conn, data=b""):
    """Reads from `conn` until a message head ends, `data` being bytes already read: (head, the bytes
    after it). EOFError (with what came) when the peer closes first."""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            raise EOFError(data)
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_to_close(sock):
    """All that the peer sends until it closes the connection."""
    got = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return got
        got += chunk


def content_length(head):
    """The Content-Length a head declares, 0 without one."""
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    return int(m.group(1)) if m else 0


def read_body(conn, head, data=b""):
    """The Content-Length body behind `head`, `data` being the bytes read after it: (body, the bytes
    after the body). EOFError (with what came) when the peer closes before the body is whole."""
    length = content_length(head)
    while len(data) < length:
        part = conn.recv(65536)
        if not part:
            raise EOFError(data)
        data += part
    return data[:length], data[length:]


def peak_rss_kib(pid):
    """The process's peak resident memory (VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def group_of_nobody():
    """The first of the groups nogroup and nobody that this machine has, as (name, id); (None, None) without."""
    for name in ("nogroup", "nobody"):
        try:
            return name, grp.getgrnam(name).gr_gid
        except KeyError:
            pass
    return None, None


def install_programs(test, root):
    """Installs the built programs below `root` (0755) as the package lays them out, for `test`; the
    programs' folder there."""
    os.chmod(root, 0o755)
    r = subprocess.run(["cmake", "--install", BUILD_DIR, "--component", "programs"],
                       env=dict(os.environ, DESTDIR=root), capture_output=True, text=True, timeout=scaled(120))
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    return os.path.join(root, "opt", "Mervoss", "Ostrany")


def make_installation(tmpdir=None):
    """Copies the in-tree installation into a temporary installed layout and returns it."""
    root = tmpdir or tempfile.mkdtemp(prefix="ostrany-it-")
    inst = Installation(root)
    shutil.copytree(os.path.join(IN_TREE, "bin"), inst.bin)
    # Keys of the in-tree installation that this user may not read (a tree another user built) are made
    # anew below.
    shutil.copytree(os.path.join(IN_TREE, "etc"), inst.etc,
                    ignore=lambda folder, names: [n for n in names if not os.access(os.path.join(folder, n), os.R_OK)])
    inst.write("etc/policies.json", inst.read("etc/policies.json"))
    # The development CA and listener certificate are made at build time; a tree built without make
    # gets its own here.
    subprocess.run([os.path.join(SOURCE_DIR, "scripts", "dev-certs"), inst.etc], check=True,
                   stdout=subprocess.DEVNULL)
    for sub in ("log", "temp", "spool"):
        os.makedirs(os.path.join(inst.var, sub), exist_ok=True)
    src_spool = os.path.join(IN_TREE, "var", "spool")
    if os.path.isdir(src_spool):
        shutil.copytree(src_spool, os.path.join(inst.var, "spool"), dirs_exist_ok=True)
    # The listeners get ports of their own, never the shipped ones.
    cfg = json.loads(inst.read("etc/network.json"))
    inst.plain_port = free_port()
    inst.secure_port = free_port()
    cfg["plain_proxy"]["address"] = "127.0.0.1"
    cfg["plain_proxy"]["port"] = str(inst.plain_port)
    cfg["secure_proxy"]["address"] = "127.0.0.1"
    cfg["secure_proxy"]["port"] = str(inst.secure_port)
    inst.write("etc/network.json", json.dumps(cfg, indent=4))
    return inst


_unshare = None


def unshare():
    """The command that runs a program in a private mount namespace: root's own, or, for an ordinary
    user, one inside a user namespace where that user is root; [] when neither can be made here."""
    global _unshare
    if _unshare is None:
        _unshare = []
        for cmd in (["unshare", "-m"], ["unshare", "-r", "-m"]):
            try:
                if subprocess.run([*cmd, "true"], capture_output=True).returncode == 0:
                    _unshare = cmd
                    break
            except OSError:
                break
    return _unshare


# Why a program run out of descriptors cannot run under the sanitizers: UBSan's vptr check, on a miss of
# its cache, probes the vtable's memory through a pipe; with no descriptor left the probe fails and the
# program is stopped for an "invalid vptr" it does not have.
NO_VPTR_CHECK_WITHOUT_DESCRIPTORS = "the sanitizer's vptr check needs a descriptor of its own"


def nofile(limit):
    """The command words that start a program with `limit` as its soft and hard descriptor limit
    (none for None): the hard one too, since the background programs raise the soft limit to it."""
    return [] if limit is None else ["prlimit", "--nofile=%d:%d" % (limit, limit)]


def namespaces_available():
    """True when programs can run in a private mount namespace (unshare)."""
    return bool(unshare())


def private_names_available():
    """True when programs can run in a private mount namespace, where the tests give them their own
    /etc/hosts and a resolver that never leaves the machine."""
    return namespaces_available()


# Names a test adds for the proxy: {name: [address, ...]}; the proxy resolves them from its own
# /etc/hosts. Every other name fails at once: the resolver asks 127.0.0.1, where no DNS server runs.
NAMES_ENV = "OSTRANY_IT_NAMES"
# A test's own (loopback) name server in place of 127.0.0.1; it is asked once, with a 12 s time-out.
NAMESERVER_ENV = "OSTRANY_IT_NAMESERVER"


def _with_private_names(cmd, env):
    if not private_names_available():
        return cmd
    if env.get("ProgramData"):
        folder = os.path.join(os.path.dirname(env["ProgramData"]), "names")
        os.makedirs(folder, exist_ok=True)
    else:
        folder = tempfile.mkdtemp(prefix="ostrany-names-")
    hosts = os.path.join(folder, "hosts")
    resolv = os.path.join(folder, "resolv.conf")
    lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost"]
    for name, addresses in json.loads(env.get(NAMES_ENV, "{}")).items():
        lines += ["%s %s" % (a, name) for a in addresses]
    with open(hosts, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(resolv, "w") as f:
        if env.get(NAMESERVER_ENV):
            f.write("nameserver %s\noptions timeout:12 attempts:1\n" % env[NAMESERVER_ENV])
        else:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"'
    return [*unshare(), "sh", "-c", script, "sh", hosts, resolv, *cmd]


def silent_nameserver(test):
    """For `test`: a UDP socket on port 53 of a loopback address of its own, which takes the questions and
    answers none, and its address; closed when the test ends. The test skips where there can be none."""
    if not os.path.exists("/etc/resolv.conf"):
        test.skipTest("/etc/resolv.conf is missing, so no name server can be set for the daemon alone")
    for last in random.sample(range(100, 250), 20):
        address = "127.0.%d.%d" % (random.randint(1, 250), last)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((address, 53))
        except OSError:
            s.close()
            continue
        test.addCleanup(s.close)
        return s, address
    test.skipTest("no loopback address with a free port 53")


NOBODY = 65534


def unprivileged(tree):
    """subprocess arguments that run a program where file modes hold it back. Root passes every mode: then
    the program runs as nobody, who is given `tree` (the test's temporary files) so that only the modes
    count. An ordinary user runs it as is."""
    if os.geteuid() != 0:
        return {}
    os.chown(tree, NOBODY, NOBODY)
    for folder, subfolders, files in os.walk(tree):
        for name in subfolders + files:
            os.chown(os.path.join(folder, name), NOBODY, NOBODY, follow_symlinks=False)
    return {"user": NOBODY, "group": NOBODY, "extra_groups": []}


def run_ostranyd(env, args=(), timeout=30):
    """Runs ostranyd to its end; returns (exit code, stdout, stderr)."""
    p = subprocess.run(_with_private_names([program("ostranyd"), *args], env), env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout * TIME_SCALE)
    return p.returncode, p.stdout, p.stderr


def start_ostranyd(env, args=()):
    """Starts ostranyd; the process object is ostranyd itself (the namespace wrapper execs into it)."""
    return subprocess.Popen(_with_private_names([program("ostranyd"), *args], env), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(proc, sig=signal.SIGTERM, timeout=20):
    """Sends sig and waits; returns (exit code, stdout, stderr)."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout * TIME_SCALE)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("program did not end within %s s after signal %s" % (timeout, sig))
    return proc.returncode, out, err


class InstallationTest(unittest.TestCase):
    """A test with a fresh temporary installation in self.inst, removed afterwards."""

    def setUp(self):
        self.inst = make_installation()

    def tearDown(self):
        shutil.rmtree(self.inst.root, ignore_errors=True)

    def assert_console_start(self):
        """Starts ostranyd in a console, waits until it has created the filtering services and stops it."""
        proc = start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
        finally:
            code, _, err = stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)


# What the daemon logs once the engines and policies of a generation are built.
CREATED = "filtering services created successfully."
PLAIN_REQUEST = b"GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n"


def fatal_line(text):
    """The line a start that failed with `text` writes to standard error."""
    return "main - fatal exception, error: " + text + "; application has stopped abnormally."


def answer_head(port, request=PLAIN_REQUEST, timeout=10):
    """The status line and the sorted header names of the plain listener's answer to one request, read
    until it closes: the page itself numbers the session and shows the time."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        got = read_to_close(s)
    head = got.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    return [head[0]] + sorted(l.split(b":", 1)[0].lower() for l in head[1:])


# ---- A throw-away Kerberos realm ----

REALM = "OSTRANY.TEST"


def run_quiet(args, env, **kw):
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, **kw).returncode


def free_udp_tcp_port():
    """A port free for both TCP and UDP, below the ephemeral range like the daemon's (free_port)."""
    for _ in range(20):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise OSError("no free port")


class TestRealm:
    """A realm of the test's own: a KDC on loopback, the principal alice (password "alice-password", her
    keys also in client.keytab), a keytab for HTTP/localhost, and an NTLM users file for gss-ntlmssp.
    Missing tools are a reason to skip (skip_reason); with the tools installed, a realm that cannot be set
    up is a failure (failure). env holds the variables that point programs at the realm."""

    TOOLS = ("/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit")

    def __init__(self):
        self.kdc = None
        self.skip_reason = None
        self.failure = None
        missing = [t for t in self.TOOLS if not os.access(t, os.X_OK)]
        if missing:
            self.skip_reason = ("MIT KDC tools not installed (%s); scripts/install-deps installs krb5-kdc, "
                                "krb5-admin-server and krb5-user" % ", ".join(missing))
            return
        self.dir = tempfile.mkdtemp(prefix="ostrany-realm-")
        d = self.path
        kdc = "127.0.0.1:%d" % free_udp_tcp_port()
        with open(d("krb5.conf"), "w") as f:
            f.write("[libdefaults]\n default_realm = %s\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                    " rdns = false\n dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                    "[realms]\n %s = {\n  kdc = %s\n }\n[domain_realm]\n localhost = %s\n" % (REALM, REALM, kdc, REALM))
        with open(d("kdc.conf"), "w") as f:
            f.write("[kdcdefaults]\n kdc_listen = %s\n kdc_tcp_listen = %s\n[realms]\n %s = {\n"
                    "  database_name = %s\n  key_stash_file = %s\n  acl_file = %s\n  kdc_listen = %s\n"
                    "  kdc_tcp_listen = %s\n }\n" % (kdc, kdc, REALM, d("principal"), d("stash"), d("kadm5.acl"),
                                                     kdc, kdc))
        open(d("kadm5.acl"), "w").close()
        with open(d("ntlm_users"), "w") as f:
            f.write("OSTRANY:bob:bobpass\n")
        self.env = dict(os.environ, KRB5_CONFIG=d("krb5.conf"), KRB5_KDC_PROFILE=d("kdc.conf"),
                        KRB5CCNAME="FILE:" + d("ccache"), KRB5_KTNAME="FILE:" + d("http.keytab"),
                        NTLM_USER_FILE=d("ntlm_users"),
                        # The replay cache of the realm's own: the shared one in /var/tmp is named by the
                        # user id, which a program in a user namespace shares with root.
                        KRB5RCACHEDIR=d(""))
        if (run_quiet(["/usr/sbin/kdb5_util", "-r", REALM, "-P", "master-of-the-test", "create", "-s"], self.env) != 0
                or not self.add_principal("alice", password="alice-password", keytab="client.keytab")
                or not self.add_principal("HTTP/localhost", keytab="http.keytab")):
            self.failure = "cannot create the test realm with kdb5_util and kadmin.local"
            return
        self.kdc = subprocess.Popen(["/usr/sbin/krb5kdc", "-n", "-r", REALM], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if self.kinit():
                return
            time.sleep(0.1)
        self.failure = "the test KDC did not answer kinit"

    def path(self, name):
        return os.path.join(self.dir, name)

    def add_principal(self, name, password=None, keytab=None):
        """Adds a principal (a random key without a password) and, with keytab, writes its keys into that
        file of the realm's folder; True when kadmin.local did both."""
        admin = lambda query: run_quiet(["/usr/sbin/kadmin.local", "-r", REALM, "-q", query], self.env) == 0
        added = admin("addprinc -pw %s %s" % (password, name) if password else "addprinc -randkey " + name)
        if added and keytab:
            added = admin("ktadd -k %s%s %s" % (self.path(keytab), " -norandkey" if password else "", name))
        return added

    def kinit(self, name="alice", keytab="client.keytab"):
        """Initial credentials of a principal from its keytab into the realm's ccache."""
        return run_quiet(["/usr/bin/kinit", "-k", "-t", self.path(keytab), name + "@" + REALM], self.env) == 0

    def usable(self, test):
        """Skips or fails `test` when the realm is not there."""
        if self.skip_reason:
            test.skipTest(self.skip_reason)
        if self.failure:
            test.fail(self.failure)

    def close(self):
        if self.kdc:
            self.kdc.send_signal(signal.SIGTERM)
            self.kdc.wait(10)
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)

"""Helpers for the end-to-end tests: temporary installations and the real programs of this build."""
import atexit
import datetime
import json
import os
import shutil
import socket
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("OSTRANY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("OSTRANY_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BIN_DIR = os.path.join(BUILD_DIR, "bin")
IN_TREE = os.path.join(SOURCE_DIR, "src.res", "opt", "ostrany")


def program(name):
    return os.path.join(BIN_DIR, name)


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

    def wait_for_log(self, text, timeout=15.0, count=1):
        """Waits until the daemon log holds text (count times); the log is flushed every 3 seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.daemon_log().count(text) >= count:
                return True
            time.sleep(0.2)
        return False


def free_port():
    """A loopback port that nothing listens on now (others test on this machine at the same time)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_installation(tmpdir=None):
    """Copies the in-tree installation into a temporary installed layout and returns it."""
    root = tmpdir or tempfile.mkdtemp(prefix="ostrany-it-")
    inst = Installation(root)
    shutil.copytree(os.path.join(IN_TREE, "bin"), inst.bin)
    shutil.copytree(os.path.join(IN_TREE, "etc"), inst.etc)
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


_NAMES_PROBE = []
_NAMES_DIRS = []


def private_names_available():
    """True when a program can run with a private /etc/hosts (root, unshare and bind mounts work here)."""
    if not _NAMES_PROBE:
        ok = False
        if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount"):
            with tempfile.NamedTemporaryFile("w") as f:
                p = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && '
                                    'mount --bind "$1" /etc/nsswitch.conf', "sh", f.name],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                ok = p.returncode == 0
        _NAMES_PROBE.append(ok)
    return _NAMES_PROBE[0]


def _remove_names_dirs():
    for d in _NAMES_DIRS:
        shutil.rmtree(d, ignore_errors=True)


def with_private_names(cmd, hosts=(), nameserver=None):
    """The command run in a private mount namespace where names resolve from a hosts file alone: localhost
    and the (address, name) pairs given. No name query leaves the machine. With a (loopback) nameserver
    address, names missing from the file are asked there, once, with a 12 s time-out. Without that facility
    the command is returned as it is."""
    if not private_names_available():
        return cmd
    if not _NAMES_DIRS:
        atexit.register(_remove_names_dirs)
    d = tempfile.mkdtemp(prefix="ostrany-names-")
    _NAMES_DIRS.append(d)
    hosts_file = os.path.join(d, "hosts")
    with open(hosts_file, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        for address, name in hosts:
            f.write("%s %s\n" % (address, name))
    nss_file = os.path.join(d, "nsswitch.conf")
    with open(nss_file, "w") as f:
        f.write("passwd: files\ngroup: files\nshadow: files\nhosts: files%s\nnetworks: files\n"
                "protocols: files\nservices: files\n" % (" dns" if nameserver else ""))
    script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && shift 2 && exec "$@"'
    files = [hosts_file, nss_file]
    if nameserver:
        resolv_file = os.path.join(d, "resolv.conf")
        with open(resolv_file, "w") as f:
            f.write("nameserver %s\noptions timeout:12 attempts:1\n" % nameserver)
        script = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
                  'mount --bind "$3" /etc/resolv.conf && shift 3 && exec "$@"')
        files.append(resolv_file)
    return ["unshare", "-m", "sh", "-c", script, "sh", *files, *cmd]


def _block_stop_signals():
    # A signal sent while the wrapper still runs stays pending for the daemon, which takes it with sigwait.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})


def run_ostranyd(env, args=(), timeout=30, hosts=(), nameserver=None):
    """Runs ostranyd to its end; returns (exit code, stdout, stderr)."""
    p = subprocess.run(with_private_names([program("ostranyd"), *args], hosts, nameserver), env=env,
                       stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout, preexec_fn=_block_stop_signals)
    return p.returncode, p.stdout, p.stderr


def start_ostranyd(env, args=(), hosts=(), nameserver=None):
    return subprocess.Popen(with_private_names([program("ostranyd"), *args], hosts, nameserver), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=_block_stop_signals)


def stop(proc, sig=signal.SIGTERM, timeout=20):
    """Sends sig and waits; returns (exit code, stdout, stderr)."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout)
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

"""Master and node as two real mirrord processes, each with its own installation, on 127.0.0.1: the node
deploys the master's newer archive and restarts the proxy through a stand-in systemctl, refuses bad archives
with its etc untouched, and uploads its logs. The real `config` passes an archive of the shipped settings
and refuses a broken one; the other cycles use a stand-in that answers as a test needs. Each process runs in a private mount namespace whose
src.res/opt/ostrany is its own data folder; the node's executables folder (where its stand-in `config`
lies) is mounted over the build's bin folder (root needed; without it the tests skip)."""
import datetime
import http.server
import json
import os
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import harness
import test_mirrord as base
from test_mirrord_server import free_port

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
from download_site import DownloadSite  # noqa: E402

OK_ANSWER = '{"success":"true","message":""}'
SHOW = "show -p ActiveState --value ostranyd"
SAME = "Downloaded the same configuration as we have now, no need to sync."
RESTARTED = "Successfully restarted services after configuration sync"


def bin_candidates():
    """Where a build with the developer tree looks for its executables."""
    out = []
    for d in (os.path.join(harness.SOURCE_DIR, "build", "bin"), os.path.join(harness.SOURCE_DIR, "build-debug", "bin"),
              harness.BIN_DIR):
        if os.path.isdir(d) and d not in out:
            out.append(d)
    return out


class Process(base.Run):
    """mirrord in a namespace of its own: its data folder over the in-tree installation and, for a node,
    its executables folder over the build's bin folders."""

    def __init__(self, data, env, bin_dir=None, mounts=()):
        extra = list(mounts)
        mounts = ['mount --bind "%s" "%s"' % (data, harness.IN_TREE)]
        program = base.MIRRORD
        if bin_dir:
            mounts += ['mount --bind "%s" "%s"' % (bin_dir, d) for d in bin_candidates()]
            program = os.path.join(bin_dir, "mirrord")
        mounts += extra
        script = " && ".join(mounts) + ' && exec "$0"'
        self.proc = subprocess.Popen([*harness.unshare(), "sh", "-c", script, program], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.raw = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def count(self, text):
        return sum(1 for m in self.messages() if text in m)

    def wait_for(self, text, count=1, timeout=15):
        """Until `count` lines hold the text anywhere."""
        deadline = time.monotonic() + harness.scaled(timeout)
        with self.cond:
            while sum(1 for l in self.raw if text in l) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no %r in:\n%s" % (text, "\n".join(self.raw)))
                self.cond.wait(min(left, 0.1))


def write_zip(path, entries, compression=zipfile.ZIP_STORED):
    """entries: (name, bytes or None for a folder, unix mode). Written beside and renamed, so the master never
    serves half an archive."""
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w", compression=compression) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = compression
            z.writestr(info, b"" if data is None else data)
    os.rename(tmp, path)


def archive(stamp, without=(), extra=()):
    """The usual archive: templates/, av/, traffic/, policies.json and config.json with the stamp."""
    entries = [("templates/", None, 0o40755), ("templates/block.html", b"new page", 0o100644),
               ("templates/sub/deep.html", b"deep", 0o100644),
               ("av/", None, 0o40755), ("av/av.json", b"new av", 0o100644),
               ("traffic/", None, 0o40755), ("traffic/traffic.json", b"new traffic", 0o100644),
               ("policies.json", b"new policies", 0o100644),
               ("config.json", json.dumps({"timestamp": stamp, "version": 7}).encode(), 0o100644)]
    return [e for e in entries if not any(e[0].startswith(w) for w in without)] + list(extra)


def tree(root):
    """Every entry below the folder: relative path → bytes (folders as None, links as their target)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = None
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


class Pair:
    """A master and a node, each with its installation below one temporary folder."""

    def __init__(self, test, mode, sync_logs=False, myca=None):
        self.test = test
        self.mode = mode
        self.root = tempfile.mkdtemp(prefix="ostrany-cluster-")
        self.port = free_port()
        self.master_data = self.installation("master", ("etc", "var/cluster/logs", "var/temp"))
        self.node_data = self.installation("node", ("etc", "var/log", "var/temp"))
        self.archives = os.path.join(self.master_data, "var", "cluster")
        self.etc = os.path.join(self.node_data, "etc")
        self.node_folder = os.path.join(self.archives, "logs", "127.0.0.1")
        settings = {"sync_mode": mode, "verbose_log": True}
        self.write_json(self.master_data, "cluster.json", {
            "Client": {"enabled": False},
            "Server": {"enabled": True, "listen_address": "127.0.0.1", "listen_port": self.port},
            "Settings": settings})
        self.write_json(self.node_data, "cluster.json", {
            "Client": {"enabled": True, "sync_interval": 5, "sync_logs": sync_logs, "log_sync_interval": 5,
                       "server_address": "127.0.0.1", "server_port": self.port},
            "Server": {"enabled": False}, "Settings": settings})
        if myca:
            for data in (self.master_data, self.node_data):
                with open(os.path.join(data, "etc", "myca.pem"), "w") as f:
                    f.write(myca)
        # The node's etc after an earlier deploy.
        for rel, data in (("templates/block.html", b"old page"), ("av/av.json", b"old av"),
                          ("traffic/traffic.json", b"old traffic"), ("policies.json", b"old policies"),
                          ("config.json", json.dumps({"timestamp": 1000, "version": 1}).encode())):
            self.write(os.path.join(self.etc, rel), data)
        # Its executables: mirrord itself, the file the folder choice looks for, the stand-in config.
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        shutil.copy2(base.MIRRORD, os.path.join(self.bin, "mirrord"))
        self.write(os.path.join(self.bin, "ostranyd"), b"")
        self.script(os.path.join(self.bin, "config"),
                    'd=$(dirname "$0")\necho "$@" >> "$d/config.record"\n'
                    'if [ -f "$d/answer" ]; then cat "$d/answer"; else echo \'%s\'; fi\n'
                    'exit $(cat "$d/code" 2>/dev/null || echo 0)\n' % OK_ANSWER)
        # systemctl on PATH: "active" for the number of polls in its file "active", then "inactive".
        self.path = os.path.join(self.root, "path")
        os.makedirs(self.path)
        self.script(os.path.join(self.path, "systemctl"),
                    'd=$(dirname "$0")\necho "$*" >> "$d/record"\n'
                    'case "$1" in\n'
                    '  stop) sleep $(cat "$d/stop_delay" 2>/dev/null || echo 0);;\n'
                    '  show) n=$(grep -c "^show" "$d/record"); if [ "$n" -le "$(cat "$d/active" 2>/dev/null || '
                    'echo 1)" ]; then echo active; else echo inactive; fi;;\n'
                    'esac\n')
        self.master = self.node = None

    def installation(self, name, folders):
        data = os.path.join(self.root, name, "pd", "Mervoss", "Ostrany", "4.9")
        for d in folders:
            os.makedirs(os.path.join(data, d))
        os.makedirs(os.path.join(self.root, name, "pf", "Mervoss", "Ostrany"))
        return data

    def env(self, name):
        env = dict(os.environ, ProgramData=os.path.join(self.root, name, "pd"),
                   ProgramFiles=os.path.join(self.root, name, "pf"), no_proxy="127.0.0.1")
        env["PATH"] = self.path + ":" + env.get("PATH", "/usr/bin:/bin")
        return env

    @staticmethod
    def write(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def write_json(self, data, name, value):
        self.write(os.path.join(data, "etc", name), json.dumps(value, indent=4).encode())

    def script(self, path, body):
        self.write(path, ("#!/bin/sh\n" + body).encode())
        os.chmod(path, 0o755)

    def offer(self, number, entries, compression=zipfile.ZIP_STORED):
        write_zip(os.path.join(self.archives, "%d-cluster.zip" % number), entries, compression)

    def start(self):
        self.master = Process(self.master_data, self.env("master"))
        self.master.wait_for("New application object is constructed successfully.")
        self.node = Process(self.node_data, self.env("node"), self.bin)
        self.node.wait_for("Client wait-n-sync routine is running...")

    def stop(self):
        codes = []
        for p in (self.node, self.master):
            if p and p.proc.poll() is None:
                base.kill(p.proc.pid, "TERM")
            codes.append(p.finish(timeout=60) if p else None)
        return codes

    def cleanup(self):
        for p in (self.node, self.master):
            if p:
                if p.proc.poll() is None:
                    p.proc.kill()
                    p.proc.wait()
                p.proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def lines(self, name):
        path = os.path.join(self.bin if name == "config.record" else self.path, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def unpacked(self):
        # As the node sees its own installation.
        return os.path.join(harness.IN_TREE, "var", "temp", "cluster_client_unpacked")


class GreetingFlood:
    """`count` TLS greetings kept waiting at once against 127.0.0.1:port: each connection sends a ClientHello
    without a server name and nothing more; once the server answers or closes it, a new one takes its place."""

    def __init__(self, port, count):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        self.hello = outgoing.read()
        self.port = port
        self.count = count
        self.greeted = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _greet(self, sel):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", self.port))
            sel.register(s, selectors.EVENT_WRITE)
        except OSError:
            s.close()

    def _run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.count):
            self._greet(sel)
        while not self.stopping.is_set():
            for key, events in sel.select(timeout=0.2):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        s.send(self.hello)
                        self.greeted += 1
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    except OSError:
                        pass
                sel.unregister(s)
                s.close()
                self._greet(sel)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        return self.greeted


def in_parallel(fns):
    """Runs the callables on threads of their own; the first failure is raised after all ended."""
    errors = []

    def wrap(fn):
        try:
            fn()
        except BaseException as e:  # noqa: B902 - handed back to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(fn,)) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@unittest.skipUnless(base.namespaces_available(), "each mirrord installation needs a private mount namespace (unshare)")
class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ostrany-cluster-ca-")
        key, crt = (os.path.join(cls.tmp.name, n) for n in ("ca.key", "ca.crt"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/C=DE/O=Cluster/CN=Cluster Root", "-days", "2", "-keyout", key, "-out", crt, "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, capture_output=True, timeout=60)
        with open(key) as k, open(crt) as c:
            cls.myca = k.read() + c.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.pairs = []

    def tearDown(self):
        for p in self.pairs:
            p.cleanup()

    def pair(self, mode=0, **kw):
        p = Pair(self, mode, myca=self.myca if mode else None, **kw)
        self.pairs.append(p)
        return p

    # -- a newer archive

    def test_a_newer_archive_is_deployed_and_the_proxy_restarted_in_modes_0_2_and_3(self):
        pairs = [self.pair(mode) for mode in (0, 2, 3)]
        for p in pairs:
            p.offer(5, archive(2000))
            with open(os.path.join(p.path, "active"), "w") as f:
                f.write("2")

        def check(p):
            started = time.monotonic()
            p.start()
            p.node.wait_for(RESTARTED, timeout=90)
            self.assertLess(time.monotonic() - started, harness.scaled(15) + 3, p.mode)
            now = tree(p.etc)
            self.assertEqual(now["templates/block.html"], b"new page")
            self.assertEqual(now["templates/sub/deep.html"], b"deep")
            self.assertEqual(now["templates.bak/block.html"], b"old page")
            self.assertEqual(now["av/av.json"], b"new av")
            self.assertEqual(now["traffic/traffic.json"], b"new traffic")
            self.assertEqual(now["policies.json"], b"new policies")
            self.assertEqual(now["policies.json.bak"], b"old policies")
            self.assertEqual(json.loads(now["config.json"])["timestamp"], 2000)
            self.assertIn("cluster.json", now)
            self.assertEqual(os.stat(os.path.join(p.etc, "policies.json")).st_mode & 0o777, 0o644)
            self.assertEqual(p.lines("record"), ["stop ostranyd", SHOW, SHOW, SHOW, "start ostranyd"])
            self.assertEqual(p.lines("config.record"), ["--path=" + p.unpacked()])
            # Later cycles find the same stamp and leave everything as it is.
            p.node.wait_for(SAME, timeout=15)
            self.assertEqual(tree(p.etc), now)
            self.assertEqual(len(p.lines("record")), 5)
            self.assertEqual(p.stop(), [0, 0])
            messages = p.node.messages()
            self.assertEqual(messages.count(RESTARTED), 1)
            self.assertFalse([l for l in p.node.parsed() if l[0] in ("error", "warning", "fatal")
                              and "cannot deploy" not in l[2]], p.node.raw)

        in_parallel([lambda p=p: check(p) for p in pairs])

    # -- bad archives

    def test_bad_archives_leave_etc_as_it_was_and_restart_nothing(self):
        link = ("link", b"/etc/passwd", 0o120777)
        cases = [
            # (archive entries, config's answer and exit code, the node's line, cycles to watch)
            (archive(2000, extra=[("../evil", b"evil", 0o100644)]), None,
             "Failed to unpacked downloaded configuration archive '", 1),
            (archive(2000, extra=[link]), None, "Failed to unpacked downloaded configuration archive '", 1),
            (archive(2000, without=("config.json",)), None,
             "Cannot check the freshness of their configuration from file '", 1),
            (archive(500), None, "Downloaded older configuration than we have now, no need to sync.", 2),
            (archive(2000, without=("av/",)), None, "Failed to deploy the synced configuration at '", 1),
            (archive(2000), ('{"success":true,"message":""}', 0),
             "Version check failed, cannot parse the result of configuration verification command", 1),
            (archive(2000), (OK_ANSWER, 1), "Version check failed, cannot run configuration verification command", 1),
        ]
        pairs = [self.pair() for _ in cases]

        def check(p, entries, answer, line, cycles):
            p.offer(9, entries)
            if answer:
                p.write(os.path.join(p.bin, "answer"), answer[0].encode())
                p.write(os.path.join(p.bin, "code"), str(answer[1]).encode())
            before = tree(p.etc)
            p.start()
            p.node.wait_for(line, count=cycles, timeout=10 * cycles + 5)
            # The node's stop waits for the cycle under way: whatever it would change is changed by then.
            self.assertEqual(p.stop(), [0, 0])
            self.assertEqual(tree(p.etc), before, line)
            self.assertEqual(p.lines("record"), [], line)
            self.assertFalse(os.path.exists(os.path.join(p.node_data, "var", "temp", "evil")))
            self.assertFalse(os.path.exists(os.path.join(p.node_data, "var", "evil")))
            self.assertNotIn(RESTARTED, p.node.messages())

        in_parallel([lambda p=p, c=c: check(p, *c) for p, c in zip(pairs, cases)])
        # The verification failures name what config said.
        self.assertIn("Version check failed, cannot run configuration verification command, error: exit status 1",
                      "\n".join(pairs[6].node.messages()))

    # -- logs

    def test_logs_are_uploaded_by_name_size_and_digest(self):
        p = self.pair(sync_logs=True)
        log = os.path.join(p.node_data, "var", "log")
        today = datetime.date.today().strftime("%Y-%m-%d") + ".access.log"
        files = {"2026-01-01.access.log": b'{"a": 1}\r\n', "cache.log": b"cache\n", "other.log": b"other bytes\n",
                 today: b'{"l": 1}\r\n{"l": 2}\r\n{"l": 3}\r\n'}
        for name, data in files.items():
            p.write(os.path.join(log, name), data)
        os.makedirs(os.path.join(log, "sub"))
        p.start()
        uploaded = "/realtime.log' was uploaded successfully to URL '"

        p.node.wait_for(uploaded, timeout=15)
        stored = tree(p.node_folder)
        self.assertEqual(sorted(stored), ["2026-01-01.access.log", "other.log", "realtime.log"])
        self.assertEqual(stored["2026-01-01.access.log"], files["2026-01-01.access.log"])
        self.assertEqual(stored["realtime.log"], b'{"l": 1}\r\n{"l": 2}\r\n{"l": 3}\r')
        # The master has no archive: its 404 is logged and nothing is kept.
        self.assertIn("Cannot retrieve config archive, error HTTP response code invalid (404 instead of 200)",
                      p.node.messages())
        self.assertEqual(os.listdir(os.path.join(p.node_data, "var", "temp", "cluster_client")), [])

        # The next cycle sends only the excerpt.
        p.node.wait_for(uploaded, count=2, timeout=10)
        self.assertEqual(sorted(tree(p.node_folder)), ["2026-01-01.access.log", "other.log", "realtime.log",
                                                        "realtime.log.bak"])
        self.assertEqual(p.node.count("No files to upload, doing nothing"), 1)

        # A file edited at the same size goes again; an upload answered 500 ends the step, the files after it wait.
        p.write(os.path.join(log, "other.log"), b"OTHER BYTES\n")
        p.write(os.path.join(log, "p" * 251 + ".log"), b"the master can't store this name\n")
        p.write(os.path.join(log, "zz.log"), b"waits\n")
        p.node.wait_for(uploaded, count=3, timeout=10)
        stored = tree(p.node_folder)
        self.assertEqual(stored["other.log"], b"OTHER BYTES\n")
        self.assertEqual(stored["other.log.bak"], b"other bytes\n")
        self.assertNotIn("zz.log", stored)
        self.assertIn("LogsSyncer cannot upload packed access logs, error: HTTP response code invalid (500 instead of "
                      "200)", p.node.messages())
        self.assertEqual(p.stop(), [0, 0])

    def test_links_and_fifos_in_the_log_folder_are_never_uploaded(self):
        p = self.pair(sync_logs=True)
        log = os.path.join(p.node_data, "var", "log")
        secret = os.path.join(p.root, "secret")
        p.write(secret, b"root only\n")
        os.chmod(secret, 0o600)
        p.write(os.path.join(log, "plain.log"), b"plain\n")
        os.symlink(secret, os.path.join(log, "secret.log"))
        os.mkfifo(os.path.join(log, "pipe.log"))
        # Today's log, whose tail goes up as the excerpt, is a link as well.
        today = datetime.date.today().strftime("%Y-%m-%d") + ".access.log"
        os.symlink(secret, os.path.join(log, today))
        p.start()
        p.node.wait_for("No files to upload, doing nothing", timeout=20)
        stored = tree(p.node_folder)
        self.assertEqual(stored, {"plain.log": b"plain\n"})
        self.assertIn("LogsSyncer cannot upload realtime access log, error: open %s: too many levels of symbolic links"
                      % os.path.join(harness.IN_TREE, "var", "log", today), p.node.messages())
        self.assertEqual(p.stop(), [0, 0])

    def test_a_refused_archive_leaves_nothing_in_the_nodes_temporary_folder(self):
        # The node's var/temp is a small file system: the archive's one entry, honest about its size and
        # far below the 1 GiB cap, would fill it; the unpack is refused before it starts, as the entry's
        # size would not leave the disk its free reserve (5 %).
        p = self.pair()
        p.offer(4, archive(2000, extra=[("big.bin", b"\0" * (24 << 20), 0o100644)]), zipfile.ZIP_DEFLATED)
        before = tree(p.etc)
        p.master = Process(p.master_data, p.env("master"))
        p.master.wait_for("New application object is constructed successfully.")
        p.node = Process(p.node_data, p.env("node"), p.bin,
                         mounts=['mount -t tmpfs -o size=8m tmpfs "%s"' % os.path.join(harness.IN_TREE, "var", "temp")])
        p.node.wait_for("Failed to unpacked downloaded configuration archive '", count=2, timeout=30)
        # The node's view of its temporary folder, through its own namespace.
        # An ordinary user's node runs in a user namespace of its own: the mount namespace is entered through it.
        inside = ["-U", "--preserve-credentials"] if "-r" in harness.unshare() else []
        seen = subprocess.run(["nsenter", "-t", str(p.node.proc.pid), *inside, "-m", "find",
                               os.path.join(harness.IN_TREE, "var", "temp"), "-type", "f"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(seen.returncode, 0, seen.stderr)
        self.assertEqual(seen.stdout, "")
        messages = "\n".join(p.node.messages())
        with zipfile.ZipFile(os.path.join(p.archives, "4-cluster.zip")) as z:
            announced = sum(i.file_size for i in z.infolist())
        self.assertIn("not enough free space, %d more bytes would leave less than the %d bytes kept free on the disk"
                      % (announced, (8 << 20) // 20), messages)
        self.assertNotIn("no space left on device", messages)
        self.assertEqual(tree(p.etc), before)
        self.assertEqual(p.stop(), [0, 0])

    def test_a_node_killed_before_the_restart_restarts_the_proxy_when_it_starts_again(self):
        p = self.pair()
        p.offer(3, archive(2000))
        p.write(os.path.join(p.path, "stop_delay"), b"30")
        p.start()
        p.node.wait_for("Telling service to stop...", timeout=15)
        p.node.proc.kill()
        p.node.proc.wait()
        self.assertEqual(json.loads(tree(p.etc)["config.json"])["timestamp"], 2000)
        self.assertNotIn("start ostranyd", p.lines("record"))
        os.unlink(os.path.join(p.path, "stop_delay"))
        p.node.proc.stderr.close()
        p.node = Process(p.node_data, p.env("node"), p.bin)
        p.node.wait_for("Successfully restarted services after an interrupted configuration sync", timeout=30)
        p.node.wait_for(SAME, timeout=15)
        self.assertEqual(p.lines("record")[-1], "start ostranyd")
        self.assertEqual(p.lines("record").count("start ostranyd"), 1)
        self.assertEqual(p.stop(), [0, 0])
        # Restarted once: the marker went with the restart.
        self.assertEqual(p.node.count("restarting them now"), 1)

    # -- hostile peers

    def server_certificate(self):
        """A certificate for 127.0.0.1 from the cluster's authority: (certificate file, key file)."""
        t = self.tmp.name
        key, csr, crt, ext = (os.path.join(t, "srv." + n) for n in ("key", "csr", "crt", "ext"))
        if not os.path.exists(crt):
            with open(ext, "w") as f:
                f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
            for args in (["req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
                          "-out", csr],
                         ["x509", "-req", "-in", csr, "-CA", os.path.join(t, "ca.crt"), "-CAkey",
                          os.path.join(t, "ca.key"), "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", crt]):
                subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
        return crt, key

    def test_a_redirect_from_the_verified_master_to_plain_http_is_not_followed(self):
        p = self.pair(mode=2)
        plain = DownloadSite(p.root)
        self.addCleanup(plain.close)
        body = os.path.join(p.root, "a.zip")
        write_zip(body, archive(2000))
        with open(body, "rb") as f:
            plain.answers["/a.zip"] = (200, [("Content-Disposition", "attachment; filename=9-cluster.zip")], f.read())
        location = plain.url("/a.zip")

        class Redirect(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

        master = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self.server_certificate())
        master.socket = ctx.wrap_socket(master.socket, server_side=True)
        threading.Thread(target=master.serve_forever, daemon=True).start()
        self.addCleanup(master.server_close)
        self.addCleanup(master.shutdown)
        p.write_json(p.node_data, "cluster.json", {
            "Client": {"enabled": True, "sync_interval": 5, "sync_logs": False, "server_address": "127.0.0.1",
                       "server_port": master.server_address[1]},
            "Server": {"enabled": False}, "Settings": {"sync_mode": 2, "verbose_log": True}})
        before = tree(p.etc)
        p.node = Process(p.node_data, p.env("node"), p.bin)
        p.node.wait_for("Cannot retrieve config archive, error", timeout=20)
        self.assertIn("Cannot retrieve config archive, error GET https://127.0.0.1:%d/config/zip/: refused a redirect "
                      "from https to %s" % (master.server_address[1], location), p.node.messages())
        self.assertEqual(plain.paths(), [])
        self.assertEqual(tree(p.etc), before)
        self.assertEqual(p.lines("record"), [])
        base.kill(p.node.proc.pid, "TERM")
        self.assertEqual(p.node.finish(timeout=30), 0)

    # -- the real check

    def real_config_pair(self):
        """A node whose installation is a working proxy configuration and whose executables folder holds the
        real config; the master offers an archive made of the shipped settings."""
        p = self.pair()
        shutil.copytree(os.path.join(harness.IN_TREE, "etc"), p.etc, dirs_exist_ok=True,
                        ignore=lambda folder, names: [n for n in names if n.endswith(".pem") or n == "cluster.json"])
        subprocess.run([os.path.join(harness.SOURCE_DIR, "scripts", "dev-certs"), p.etc], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copytree(os.path.join(harness.IN_TREE, "var", "spool"), os.path.join(p.node_data, "var", "spool"))
        p.write_json(p.node_data, "config.json", {"timestamp": 1000, "version": 1})
        os.remove(os.path.join(p.bin, "config"))
        shutil.copy2(harness.program("config"), os.path.join(p.bin, "config"))
        return p

    def shipped_archive(self, policies):
        etc = os.path.join(harness.IN_TREE, "etc")
        entries = [("traffic/", None, 0o40755)]
        for folder in ("templates", "av"):
            for dirpath, dirs, files in os.walk(os.path.join(etc, folder)):
                rel = os.path.relpath(dirpath, etc)
                entries.append((rel + "/", None, 0o40755))
                for n in files:
                    with open(os.path.join(dirpath, n), "rb") as f:
                        entries.append((rel + "/" + n, f.read(), 0o100644))
        for n in ("adblock.json", "privacy.json", "exclusions.json", "network.json", "decrypt.json", "auth.json"):
            with open(os.path.join(etc, n), "rb") as f:
                entries.append((n, f.read(), 0o100644))
        entries.append(("policies.json", policies, 0o100644))
        entries.append(("config.json", json.dumps({"timestamp": 2000, "version": 8}).encode(), 0o100644))
        return entries

    def test_the_real_config_passes_a_working_archive_and_refuses_a_broken_one(self):
        with open(os.path.join(harness.IN_TREE, "etc", "policies.json"), "rb") as f:
            good = json.dumps(json.loads(f.read()), indent=2).encode()
        working, broken = self.real_config_pair(), self.real_config_pair()
        working.offer(5, self.shipped_archive(good))
        broken.offer(5, self.shipped_archive(b'[{"name": "default", "enabled": tru'))

        def deployed(p):
            p.start()
            p.node.wait_for(RESTARTED, timeout=90)
            self.assertEqual(tree(p.etc)["policies.json"], good)
            self.assertEqual(p.stop(), [0, 0])
            self.assertIn("Successfully deployed configuration from '", "\n".join(p.node.messages()))

        def refused(p):
            before = tree(p.etc)
            p.start()
            p.node.wait_for("Failed to verify unpacked configuration at '", timeout=90)
            self.assertEqual(p.stop(), [0, 0])
            self.assertEqual(tree(p.etc), before)
            self.assertEqual(p.lines("record"), [])
            line = [m for m in p.node.messages() if "Failed to verify unpacked configuration" in m][0]
            self.assertIn("Version check failed, configuration is invalid, error: ", line)
            self.assertIn("policies.json", line)

        in_parallel([lambda: deployed(working), lambda: refused(broken)])

    def test_a_flood_of_greetings_leaves_the_node_its_answers(self):
        p = self.pair(mode=3)
        p.offer(5, archive(2000))
        p.master = Process(p.master_data, p.env("master"))
        p.master.wait_for("New application object is constructed successfully.")
        flood = GreetingFlood(p.port, 400)
        self.addCleanup(flood.stop)
        p.node = Process(p.node_data, p.env("node"), p.bin)
        p.node.wait_for(RESTARTED, timeout=60)
        p.node.wait_for(SAME, timeout=60)
        greeted = flood.stop()
        self.assertGreater(greeted, 400)
        self.assertEqual(json.loads(tree(p.etc)["config.json"])["timestamp"], 2000)
        self.assertEqual(p.stop(), [0, 0])

    # -- stop during a cycle

    def test_term_during_a_cycle_finishes_it_then_exits_0(self):
        p = self.pair()
        p.offer(3, archive(2000))
        p.write(os.path.join(p.path, "stop_delay"), b"3")
        p.start()
        p.node.wait_for("Telling service to stop...", timeout=15)
        base.kill(p.node.proc.pid, "TERM")
        self.assertEqual(p.node.finish(timeout=30), 0)
        messages = p.node.messages()
        self.assertLess(messages.index(RESTARTED), messages.index("Ostrany Sync is stopped"))
        self.assertEqual(p.lines("record")[-1], "start ostranyd")
        self.assertEqual(p.stop(), [0, 0])


if __name__ == "__main__":
    unittest.main()

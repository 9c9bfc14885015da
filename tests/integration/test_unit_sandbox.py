"""The services run as their systemd units run them, in the units' sandboxes, and keep working: the
package's layout (`cmake --install` and the postinst's ostrany-configure in a temporary root, which a
private mount namespace puts at /opt and /var/opt), the unit's command, user (nobody here), UMask and
environment, ProtectSystem=strict with the unit's ReadWritePaths, PrivateTmp, ProtectHome, no new
privileges, the unit's capabilities, MemoryDenyWriteExecute and its system-call and socket-family
filters (tools/unit_sandbox.py). Each service reports READY=1 to a NOTIFY_SOCKET stand-in, serves, and
ends on SIGTERM; the timers' one-shot programs finish their job with the shipped settings and what an
administrator adds to them (an ad-block list from an HTTPS source, the AI service's key). The installed
proxy's --help and --version leave the installation as it was."""
import ctypes.util
import datetime
import http.server
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from test_install import unit_value
from test_kestreld import TESTDATA, NotifySocket, clamav_testdata
from test_kestrelu import FATAL, NotFound
from test_program_words import snapshot
from test_sorterd import KEY, SQLITE3, StandIn, category_db, stats_day
from test_updater import STAMP, texts
from test_updater_runners import DownloadSite, secure_site_context

UNITS = os.path.join(harness.SOURCE_DIR, "packaging", "systemd")
SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools", "unit_sandbox.py")
RPC_TOOL = os.path.join(harness.BUILD_DIR, "tests", "kestrel-rpc")
WRITER = os.path.join(harness.BUILD_DIR, "tests", "access_log_writer")
USER = "nobody"
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def developer_tree():
    """True when this build reads its data from the source tree: the sandbox then puts the data folder
    there too."""
    try:
        with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
            return "OSTRANY_DEVELOPER_TREE:BOOL=ON" in f.read()
    except OSError:
        return False


def missing_tools():
    for tool in ("setpriv", "systemd-analyze", "cmake"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/install-deps test)" % tool
    if not ctypes.util.find_library("seccomp"):
        return "libseccomp is not installed"
    if not os.path.isdir("/opt") or not os.path.isdir("/var/opt"):
        return "the sandbox puts the installation at /opt and /var/opt, which this machine lacks"
    return None


class Notify(NotifySocket):
    """The NOTIFY_SOCKET stand-in beside the installation: the units' private /tmp would hide one there."""

    def __init__(self, folder):
        self.dir = tempfile.mkdtemp(prefix="notify-", dir=folder)
        os.chmod(self.dir, 0o755)
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)


class Sandboxed(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the units' sandboxes are made by root (mount namespaces, another user)")
        why = missing_tools()
        if why:
            self.skipTest(why)
        self.group, self.gid = harness.group_of_nobody()
        if self.gid is None:
            self.skipTest("no group nogroup or nobody on this machine")
        self.uid = pwd.getpwnam(USER).pw_uid
        # Outside /tmp: the units' PrivateTmp hides it.
        self.root = tempfile.mkdtemp(prefix="ostrany-sandbox-", dir=harness.BUILD_DIR)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.programs = harness.install_programs(self, self.root)
        r = subprocess.run([os.path.join(self.programs, "libexec", "ostrany-configure"), "--root", self.root,
                            "--user", USER, "--group", self.group], capture_output=True, text=True,
                           timeout=harness.scaled(120))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.data = os.path.join(self.root, "var", "opt", "Mervoss", "Ostrany", "4.9")
        self.notify = Notify(self.root)
        self.addCleanup(self.notify.close)
        self.procs = []
        self.addCleanup(self.kill_all)

    def kill_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()

    def edit(self, rel, change):
        path = os.path.join(self.data, rel)
        with open(path) as f:
            cfg = json.load(f)
        change(cfg)
        with open(path, "w") as f:  # the file keeps its owner and mode
            json.dump(cfg, f)

    def unit_env(self, unit):
        """What systemd gives a system service of this user, and the NOTIFY_SOCKET of a notify unit."""
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "USER": USER, "LOGNAME": USER, "HOME": pwd.getpwnam(USER).pw_dir, "SHELL": "/usr/sbin/nologin"}
        if unit_value(unit, "Type") == "notify":
            env["NOTIFY_SOCKET"] = self.notify.path
        for key, value in os.environ.items():
            if key.startswith(("ASAN_", "UBSAN_", "LSAN_")):
                env[key] = value
        if harness.SANITIZED:
            # The leak check stops the world with ptrace, which no service's filter allows.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return env

    def sandboxed(self, unit, roots=None):
        """roots: a file that stands at the system's trust store for the run, as if an administrator had
        added a CA to it."""
        command = shlex.split(unit_value(unit, "ExecStart"))
        outer = [os.path.join(UNITS, unit), str(self.uid), str(self.gid), os.path.join(self.root, "opt"),
                 os.path.join(self.root, "var", "opt")]
        if developer_tree():
            outer.append(harness.IN_TREE)
        sandbox = ["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3", SANDBOX, "outer",
                   *outer, "--", *command]
        if roots is None:
            return sandbox
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", roots,
                SYSTEM_ROOTS, *sandbox]

    def run_oneshot(self, unit, roots=None, **env):
        return subprocess.run(self.sandboxed(unit, roots), env=dict(self.unit_env(unit), **env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=harness.scaled(120))

    def seen(self, *parts):
        """A path of the data folder as the programs see it."""
        return os.path.join(harness.IN_TREE if developer_tree() else "/var/opt/Mervoss/Ostrany/4.9", *parts)

    def start(self, unit, **env):
        p = subprocess.Popen(self.sandboxed(unit), env=dict(self.unit_env(unit), **env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def ready(self, proc):
        got = []
        deadline = time.monotonic() + harness.scaled(120)
        while "READY=1" not in got:
            if proc.poll() is not None:
                self.fail("the service ended with %s before READY=1 (%r): %s" %
                          (proc.returncode, got, proc.communicate()[1]))
            self.assertLess(time.monotonic(), deadline, "no READY=1 among %r" % got)
            try:
                got += self.notify.until("READY=1", timeout=1)
            except AssertionError:
                pass

    def stop(self, proc):
        code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def test_ostranyd_serves_the_shipped_configuration(self):
        plain = harness.free_port()

        def ports(cfg):
            cfg["plain_proxy"]["port"] = str(plain)
            cfg["secure_proxy"]["port"] = str(harness.free_port())
        self.edit("etc/network.json", ports)
        proc = self.start("ostranyd.service")
        self.ready(proc)
        # The shipped policy allows ports 80 and 443 only: the protocol filter's 403 page.
        port = harness.free_port()
        head = harness.answer_head(plain, b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                          b"Connection: close\r\n\r\n" % (port, port))
        self.assertTrue(head[0].startswith(b"HTTP/1.1 403"), head)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.notify.until("STOPPING=1")[-1], "STOPPING=1")
        self.stop(proc)
        logs = os.path.join(self.data, "var", "log")
        written = [f for f in os.listdir(logs) if f.endswith(".log")]
        self.assertTrue(written)
        for name in written:
            st = os.stat(os.path.join(logs, name))
            self.assertEqual(st.st_uid, self.uid, name)
            self.assertEqual(stat.S_IMODE(st.st_mode) & 0o027, 0, name)

    def test_kestreld_scans_buffers_and_callers_files_where_they_are(self):
        if not os.access(RPC_TOOL, os.X_OK):
            self.skipTest("the test tool kestrel-rpc is not built")
        shutil.copy(clamav_testdata("eicar-test.hdb"), os.path.join(self.data, "var", "spool", "clamav"))
        # The service loads official databases only, and takes an unsigned one for official only from a
        # folder whose path holds "clamav-": the link names the same folder, the unit's own.
        os.symlink(".", os.path.join(self.root, "var", "opt", "clamav-test"))
        proc = self.start("kestreld.service", ProgramData="/var/opt/clamav-test")
        self.ready(proc)
        with open(os.path.join(TESTDATA, "eicar.txt"), "rb") as f:
            eicar = f.read()
        # Callers' files beside the installation and in the callers' /tmp, which the unit leaves shared.
        callers = tempfile.mkdtemp(prefix="ostrany-caller-")
        self.addCleanup(shutil.rmtree, callers, True)
        os.chmod(callers, 0o755)
        files = {}
        for folder in (self.root, callers):
            for name, body in (("clean.txt", b"nothing to see here\n"), ("eicar.txt", eicar)):
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(body)
                os.chmod(path, 0o644)
                files[path] = name
        # A short name for the service's socket folder: a socket's path holds 107 bytes at most.
        sockets = os.path.join(callers, "rpc")
        os.symlink(os.path.join(self.data, "var", "run", "rpc"), sockets)
        for path, name in sorted(files.items()):
            for command in ("scan-buf", "scan-file"):
                # A caller of the service's group, as the proxy is: the service admits no other.
                r = subprocess.run([RPC_TOOL, "--sockets", sockets, command, path], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=harness.scaled(30), user=self.uid, group=self.gid,
                                   extra_groups=[])
                got = dict(line.partition(" ")[::2] for line in r.stdout.splitlines())
                self.assertEqual((got.get("rpc-status"), got.get("status")), ("0", "1" if name == "eicar.txt" else "0"),
                                 (command, path, r.stdout, r.stderr))
        self.stop(proc)

    def test_lookoutd_answers_lookups(self):
        port = harness.free_port()
        self.edit("etc/lookoutd.json", lambda cfg: cfg.update(daemon_port=port))
        proc = self.start("lookoutd.service")
        self.ready(proc)
        r = subprocess.run(["curl", "-s", "--max-time", "20", "-XPOST", "-d", json.dumps({"url": "http://a.test/"}),
                            "http://127.0.0.1:%d/check/request" % port], capture_output=True, text=True, timeout=30)
        self.assertEqual(json.loads(r.stdout).get("safe"), True, r.stdout + r.stderr)
        self.stop(proc)

    def test_mirrord_serves_as_master(self):
        port = harness.free_port()
        self.edit("etc/cluster.json", lambda cfg: cfg.update(
            Server={"enabled": True, "listen_address": "127.0.0.1", "listen_port": port},
            Settings={"sync_mode": 0, "verbose_log": False}))
        proc = self.start("mirrord.service")
        self.ready(proc)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                            "http://127.0.0.1:%d/logs/list/" % port], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout, "200", r.stderr)
        self.stop(proc)

    def test_the_timers_programs_finish_their_job_with_the_shipped_settings(self):
        if not os.access(WRITER, os.X_OK):
            self.skipTest("the test tool access_log_writer is not built")
        # Yesterday's access log, written by the proxy's own writer as the service's user would have.
        yesterday = datetime.date.today() - datetime.timedelta(days=1)
        logs = os.path.join(self.data, "var", "log")
        noon = datetime.datetime(yesterday.year, yesterday.month, yesterday.day, 12, 0, 0)
        subprocess.run([WRITER, logs], input="%s\thttp://www.example.com/a\talice\t10.1.2.3\t200\n" %
                       noon.strftime("%Y-%m-%d %H:%M:%S.%f"), text=True, check=True, timeout=60)
        log = os.path.join(logs, "%s.access.log" % yesterday.isoformat())
        os.chown(log, self.uid, self.gid)
        os.chmod(log, 0o640)
        for unit in ("ostrany-gatherd.service", "ostrany-ledgerd.service", "ostrany-sweeperd.service"):
            r = self.run_oneshot(unit)
            self.assertEqual(r.returncode, 0, (unit, r.stdout + r.stderr))
        # The folders of the shipped settings ("%ProgramData%" unset) are the data folder's.
        db = os.path.join(self.data, "var", "stats", "%s.sqlite" % yesterday.isoformat())
        self.assertTrue(os.path.isfile(db), os.listdir(os.path.dirname(db)))
        if shutil.which("sqlite3"):
            r = subprocess.run(["sqlite3", "-readonly", db, "select count(*) from records"], capture_output=True,
                               text=True, timeout=20)
            self.assertEqual(r.stdout.strip(), "1", r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.data, "var", "reports", yesterday.isoformat(),
                                                    "summary.json")))

    def test_the_updater_installs_a_new_ad_block_list_from_an_https_source(self):
        if not os.path.isfile(SYSTEM_ROOTS):
            self.skipTest("this machine has no system trust store at " + SYSTEM_ROOTS)
        unit = "ostrany-updater.service"
        www = os.path.join(self.root, "www")
        os.makedirs(www)
        ca, context = secure_site_context(self.root)
        site = DownloadSite(www, tls=context)
        self.addCleanup(site.close)
        listed = "[Adblock Plus 2.0]\n! Title: test\n||ads.example^\nexample.org##.banner\n"
        with open(os.path.join(www, "ads.txt"), "w") as f:
            f.write(listed)
        # As an administrator would: a list added to the shipped (empty) ones, and the site's CA added to
        # the system's trust store.
        self.edit("etc/adblock.json", lambda lists: lists.append(
            {"id": "main", "title": "Main", "format": "easylist", "source_url": site.url("/files/ads.txt")}))
        roots = os.path.join(self.root, "roots.pem")
        with open(SYSTEM_ROOTS) as system, open(ca) as own, open(roots, "w") as out:
            out.write(system.read() + own.read())
        os.chmod(roots, 0o644)
        # The shipped random wait skipped, and the product site's version notice asked of the local site.
        env = {"MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY": "1", "MERVOSS_TESMARQ_UPDATER_VERSIONURL": site.url("/version")}

        def run():
            r = self.run_oneshot(unit, roots, **env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # The updater's lines; the wrapper's own (telling the proxy to reload) carry no time stamp.
            return texts("\n".join(line for line in r.stderr.splitlines() if re.match(STAMP, line)))

        lines = run()
        temp = self.seen("var/spool/adblock/main/easylist.temp")
        for line in ("updating 'Main' ...", "definition file %s is valid." % temp,
                     "Updater result is need-to-reload, telling caller to reload the services..."):
            self.assertIn(line, lines)
        # Judged by the real verifier of the updater's bin folder.
        self.assertTrue([line for line in lines if line.startswith("running /") and
                         line.endswith("/verifier %s ..." % temp)], lines)
        folder = os.path.join(self.data, "var", "spool", "adblock", "main")
        self.assertEqual(sorted(os.listdir(folder)), ["easylist", "state.json"])
        with open(os.path.join(folder, "easylist")) as f:
            self.assertEqual(f.read(), listed)
        self.assertEqual(os.stat(os.path.join(folder, "easylist")).st_uid, self.uid)
        self.assertEqual([r["path"] for r in site.requests if not r["path"].startswith("/version")],
                         ["/files/ads.txt"])
        # The next run finds the list fresh and says nothing changed.
        lines = run()
        self.assertIn("Updater result is up-to-date, no need to do anything...", lines)

    def test_the_installed_proxys_help_and_version_touch_nothing(self):
        # As an administrator tries them, as root and outside any sandbox: the installed program with the
        # installation at its folders. A start would empty var/temp and leave a root-owned daemon log.
        os.makedirs(os.path.join(self.data, "var", "temp", "adblock_1", "inner"))
        before = snapshot(self.root)
        script = 'mount --rbind "$1" /opt && mount --rbind "$2" /var/opt && shift 2 && exec "$@"'
        for word in ("--help", "--version"):
            r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", os.path.join(self.root, "opt"),
                                os.path.join(self.root, "var", "opt"), "/opt/Mervoss/Ostrany/ostranyd", word],
                               env=self.unit_env("ostranyd.service"), stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=harness.scaled(30))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout + r.stderr, r"^(Usage: ostranyd|ostranyd 4\.9)")
        self.assertEqual(snapshot(self.root), before)

    def test_sorterd_categorizes_through_an_ai_service(self):
        if not SQLITE3:
            self.skipTest("the sqlite3 shell is not installed")
        service = StandIn()
        self.addCleanup(service.close)
        service.script = {"example.net": (["news_media"], 0.9, "a paper")}
        # An administrator's key and (here) service; the rest as shipped.
        self.edit("etc/sorterd.json", lambda cfg: cfg.update(enable=True, openai=dict(
            cfg["openai"], apikey=KEY, base_url=service.url)))
        var = os.path.join(self.data, "var")
        made = {}
        for folder, write in (("stats", lambda f: stats_day(f, 1, [("example.net", 5)])),
                              ("spool/categories", lambda f: category_db(f, {"com": [("known.com", 1)]}))):
            made[folder] = os.path.join(var, folder)
            os.makedirs(made[folder], exist_ok=True)
            write(made[folder])
        for folder in made.values():
            for name in [""] + os.listdir(folder):
                os.chown(os.path.join(folder, name), self.uid, self.gid)
        r = self.run_oneshot("ostrany-sorterd.service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(service.asked(), ["example.net"])
        # The wrapper hands the new verdicts to the proxy's folder.
        with open(os.path.join(var, "spool", "categories_ai", "net.json")) as f:
            self.assertEqual([v["domain"] for v in json.load(f)], ["example.net"])

    def test_kestrelu_reaches_its_mirror(self):
        # No signed database can be made here: a mirror that has none shows the run gets as far as the
        # download, its work folders made and the mirror asked, and fails as it would outside the sandbox.
        mirror = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        mirror.requests = []
        threading.Thread(target=mirror.serve_forever, daemon=True).start()
        self.addCleanup(mirror.server_close)
        self.addCleanup(mirror.shutdown)
        r = self.run_oneshot("ostrany-kestrelu.service", MERVOSS_TESMARQ_KESTRELU_MIRROR="http://127.0.0.1:%d" %
                             mirror.server_address[1], MERVOSS_TESMARQ_KESTRELU_DNSNAME="")
        self.assertEqual((r.returncode, r.stderr.splitlines()[-1:]),
                         (1, [FATAL % "database update process failed, error: 11, msg: HTTP GET failed"]), r.stdout)
        self.assertIn("fc_initialize completed successfully", r.stdout)
        self.assertGreaterEqual(len(mirror.requests), 1)


if __name__ == "__main__":
    unittest.main()

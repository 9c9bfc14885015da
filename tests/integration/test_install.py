"""`cmake --install` into a temporary root lays out the installation as a package does, never writes over
an existing configuration, and the proxy runs from it: the systemd unit's own command, as an unprivileged
user, reports READY=1 to a NOTIFY_SOCKET stand-in and serves with the shipped configuration. The units
pass `systemd-analyze verify`, and `systemd-analyze security` rates every service's sandbox 4.0 or less."""
import configparser
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import harness

UNITS = os.path.join(harness.SOURCE_DIR, "packaging", "systemd")
PROGRAMS = ("ostranyd", "kestreld", "kestrelu", "lookoutd", "mirrord", "gatherd", "ledgerd", "sweeperd",
            "sorterd", "updater", "tagprobe", "siftcheck")
SERVICE_USER = 65534  # nobody: any user but root shows the unit runs without privileges


def unit_value(name, key):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(UNITS, name))
    return parser["Service"][key]


class Install(unittest.TestCase):

    def setUp(self):
        if shutil.which("cmake") is None:
            self.skipTest("cmake is not installed (scripts/install-deps)")
        self.root = tempfile.mkdtemp(prefix="ostrany-install-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)
        self.programs = os.path.join(self.root, "opt", "Mervoss", "Ostrany")
        self.data = os.path.join(self.root, "var", "opt", "Mervoss", "Ostrany", "4.9")

    def install(self):
        env = dict(os.environ, DESTDIR=self.root)
        r = subprocess.run(["cmake", "--install", harness.BUILD_DIR], env=env, capture_output=True, text=True,
                           timeout=harness.scaled(120))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_layout_and_an_existing_configuration_kept(self):
        self.install()
        for name in PROGRAMS + ("ostrany-password", "ostrany-certs", "ostrany-oneshot"):
            path = os.path.join(self.programs, name)
            self.assertTrue(os.access(path, os.X_OK), path)
        for rel in ("categories_yes.txt", "docs/reference.md", "defaults/etc/policies.json",
                    "defaults/var/spool/adult/weighted.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.programs, rel)), rel)
        for rel in ("etc/policies.json", "etc/network.json", "etc/cluster.json", "etc/updater.json",
                    "etc/gatherd.json", "etc/templates/403.html", "var/spool/adult/weighted.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.data, rel)), rel)
        for folder in ("log", "temp", "run", "spool/clamav"):
            self.assertTrue(os.path.isdir(os.path.join(self.data, "var", folder)), folder)
        for unit in os.listdir(UNITS):
            self.assertTrue(os.path.isfile(os.path.join(self.root, "lib", "systemd", "system", unit)), unit)
        # Keys belong to the machine that uses them: none is installed, not even a developer's own.
        for top in (self.programs, self.data):
            for folder, _, files in os.walk(top):
                self.assertEqual([f for f in files if f.endswith(".pem") and f != "ccadb.pem"], [], folder)

        mine = os.path.join(self.data, "etc", "policies.json")
        with open(mine, "w") as f:
            f.write("[]  mine")
        out = self.install()
        with open(mine) as f:
            self.assertEqual(f.read(), "[]  mine")
        self.assertIn("Kept: " + mine, out)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed (scripts/install-deps test)")
    def test_units_verify(self):
        self.install()
        # Verified where they would run from: the commands they name must exist.
        folder = os.path.join(self.root, "units")
        os.makedirs(folder)
        names = sorted(os.listdir(UNITS))
        for name in names:
            with open(os.path.join(UNITS, name)) as f:
                text = f.read().replace("/opt/Mervoss/Ostrany", self.programs)
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        r = subprocess.run(["systemd-analyze", "verify", *names], cwd=folder, capture_output=True, text=True,
                           timeout=harness.scaled(60))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed (scripts/install-deps test)")
    def test_every_service_unit_is_sandboxed_to_an_exposure_of_at_most_4(self):
        for name in sorted(n for n in os.listdir(UNITS) if n.endswith(".service")):
            r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", "./" + name], cwd=UNITS,
                               capture_output=True, text=True, timeout=harness.scaled(60))
            level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
            self.assertIsNotNone(level, (name, r.stdout, r.stderr))
            self.assertLessEqual(float(level.group(1)), 4.0, (name, r.stdout))

    def test_the_units_command_reports_ready_and_serves_the_shipped_configuration(self):
        # Root runs the service as its own user, as the unit does; an ordinary user runs it as itself.
        as_root = os.geteuid() == 0
        if as_root and shutil.which("setpriv") is None:
            self.skipTest("running the service as another user needs setpriv")
        owner = SERVICE_USER if as_root else os.geteuid()
        self.install()
        etc = os.path.join(self.data, "etc")
        subprocess.run([os.path.join(self.programs, "ostrany-certs"), etc], check=True, capture_output=True)
        # Only the listeners move to ports of this test; every other setting is the shipped one.
        path = os.path.join(etc, "network.json")
        with open(path) as f:
            cfg = json.load(f)
        plain = harness.free_port()
        cfg["plain_proxy"]["port"] = str(plain)
        cfg["secure_proxy"]["port"] = str(harness.free_port())
        with open(path, "w") as f:
            json.dump(cfg, f)
        # As the package's postinst leaves it: the data folder the service user's own.
        if as_root:
            for folder, dirs, files in os.walk(self.data):
                for name in dirs + files:
                    os.chown(os.path.join(folder, name), SERVICE_USER, SERVICE_USER)
            os.chown(self.data, SERVICE_USER, SERVICE_USER)

        command = unit_value("ostranyd.service", "ExecStart").replace("/opt/Mervoss/Ostrany", self.programs)
        self.assertEqual(unit_value("ostranyd.service", "Type"), "notify")
        self.assertEqual(unit_value("ostranyd.service", "ExecReload"), "/bin/kill -HUP $MAINPID")
        notify = os.path.join(self.root, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(notify)
        os.chmod(notify, 0o777)
        sock.settimeout(harness.scaled(60))
        env = dict(os.environ, ProgramFiles=os.path.join(self.root, "opt"),
                   ProgramData=os.path.join(self.root, "var", "opt"), NOTIFY_SOCKET=notify)
        as_user = []
        if as_root:
            as_user = ["setpriv", "--reuid=%d" % SERVICE_USER, "--regid=%d" % SERVICE_USER, "--clear-groups"]
        proc = subprocess.Popen([*as_user, "sh", "-c", "umask 0027 && exec " + command],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            self.assertEqual(sock.recv(256), b"READY=1")
            # The shipped policy allows ports 80 and 443 only: the 403 page of the protocol filter shows the
            # proxy serves with the shipped policies.
            port = harness.free_port()
            head = harness.answer_head(plain, b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                              b"Connection: close\r\n\r\n" % (port, port))
            self.assertTrue(head[0].startswith(b"HTTP/1.1 403"), head)
            proc.terminate()
            self.assertEqual(sock.recv(256), b"STOPPING=1")
            _, err = proc.communicate(timeout=harness.scaled(30))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        logs = os.path.join(self.data, "var", "log")
        written = [f for f in os.listdir(logs) if f.endswith(".log")]
        self.assertTrue(written)
        for name in written:
            st = os.stat(os.path.join(logs, name))
            self.assertEqual(st.st_uid, owner, name)
            self.assertEqual(stat.S_IMODE(st.st_mode) & 0o027, 0, name)


if __name__ == "__main__":
    unittest.main()

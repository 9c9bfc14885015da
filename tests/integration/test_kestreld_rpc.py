"""kestreld's scanning interface over its local socket: through the test tool kestrel-rpc, through the
proxy's antivirus client (the clients probe) and with raw frames."""
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import sys
import uuid

import harness
from test_kestreld import TESTDATA, DataRoot, large_database, start

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
import idle_flood  # noqa: E402

TOOL = os.path.join(harness.BUILD_DIR, "tests", "kestrel-rpc")
PROBE = os.path.join(harness.BUILD_DIR, "tests", "clients_probe")
INTERFACE = "a7702920-e7b0-49df-b03a-bbe509d02d79"
ZEROS = "00" * 64


def have_testdata():
    return os.path.isdir(os.path.join(TESTDATA, "db"))


class Served(unittest.TestCase):
    """A kestreld in console mode over a data root of its own."""

    def setUp(self):
        if not have_testdata():
            self.skipTest("the shared ClamAV test data is absent (%s)" % TESTDATA)
        self.root = DataRoot()
        self.addCleanup(self.root.remove)
        self.sockets = os.path.join(self.root.data, "var", "run", "rpc")
        self.eicar = os.path.join(TESTDATA, "eicar.txt")
        self.clean = os.path.join(self.root.root, "clean.txt")
        with open(self.clean, "wb") as f:
            f.write(b"nothing to see here\n" * 100)
        self.proc = None

    def start(self, *args, wait=True, nofile=None):
        self.proc = start(self.root.env, "--console", *args, nofile=nofile)
        self.addCleanup(self.stop)
        if wait:
            self.wait_ready()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            harness.stop(self.proc, signal.SIGTERM)
        if self.proc:
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()

    def rpc(self, command, operand, *options, **kw):
        """{"rpc-status": n, "status": n, "reason": text, "reason-bytes": hex}, the fields printed."""
        p = subprocess.run([TOOL, *options, command, operand], env=self.root.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=harness.scaled(30), **kw)
        out = {}
        for line in p.stdout.splitlines():
            key, _, value = line.partition(" ")
            out[key] = int(value) if key in ("rpc-status", "status") else value
        return out

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + harness.scaled(timeout)
        while time.monotonic() < deadline:
            got = self.rpc("scan-buf", self.clean)
            if got.get("rpc-status") == 0 and got.get("reason") != "scanner not ready":
                return
            self.assertIsNone(self.proc.poll(), self.root.log())
            time.sleep(0.1)
        self.fail("kestreld did not get ready: " + self.root.log())


class Scans(Served):

    def test_the_interfaces_answers(self):
        self.root.add_database("eicar-test.hdb")
        # An 80-byte signature name for a body of our own.
        long_name = "Long." + "n" * 75
        odd = os.path.join(self.root.root, "odd.bin")
        data = b"hello world"
        with open(os.path.join(self.root.dbdir, "long.hdb"), "w") as f:
            f.write("%s:%d:%s\n" % (hashlib.md5(data).hexdigest(), len(data), long_name))
        with open(odd, "wb") as f:
            f.write(data)
        link = os.path.join(self.root.root, "link-to-eicar")
        os.symlink(self.eicar, link)
        self.start()

        got = self.rpc("scan-buf", self.eicar, "--garbage")
        self.assertEqual(got["rpc-status"], 0)
        self.assertEqual(got["status"], 1)
        self.assertTrue(got["reason"].startswith("Test.EICAR.HDB"), got)

        got = self.rpc("scan-buf", self.clean, "--garbage")
        self.assertEqual((got["status"], got["reason-bytes"]), (0, ZEROS))

        got = self.rpc("scan-buf", odd)
        self.assertEqual(got["status"], 1)
        self.assertEqual(got["reason"], long_name[:63])
        self.assertEqual(got["reason-bytes"], long_name[:63].encode().hex() + "00")

        got = self.rpc("scan-mem", "x", "--garbage")
        self.assertEqual((got["rpc-status"], got["status"], got["reason-bytes"]), (0, 0, ZEROS))

        got = self.rpc("scan-file", "/nonexistent")
        self.assertEqual(got["status"], 2)
        self.assertRegex(got["reason"], r"^error \d+$")

        got = self.rpc("scan-file", self.eicar)
        self.assertEqual(got["status"], 1)
        self.assertTrue(got["reason"].startswith("Test.EICAR.HDB"), got)

        # A link is not followed, even to a file the service could read.
        got = self.rpc("scan-file", link)
        self.assertEqual(got["status"], 2)
        self.assertRegex(got["reason"], r"^error \d+$")

        # The socket and its folder are the service accounts' only.
        self.assertEqual(os.stat(self.sockets).st_mode & 0o7777, 0o750)
        self.assertEqual(os.stat(os.path.join(self.sockets, INTERFACE + ".sock")).st_mode & 0o7777, 0o660)

    def test_raw_frames(self):
        self.root.add_database("eicar-test.hdb")
        self.start()
        path = os.path.join(self.sockets, INTERFACE + ".sock")

        def exchange(frame):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(harness.scaled(5))
            s.connect(path)
            s.sendall(frame)
            head = b""
            while len(head) < 12:
                part = s.recv(12 - len(head))
                if not part:
                    break
                head += part
            s.close()
            return struct.unpack("<4sII", head) if len(head) == 12 else None

        def frame(opnum, length, body=b"", interface=INTERFACE):
            return (b"ORP1" + uuid.UUID(interface).bytes + struct.pack("<HHII", 1, 0, opnum, length) + body)

        record = struct.pack("<I", 0) + b"\0" * 64
        started = time.monotonic()
        self.assertEqual(exchange(frame(0, 1 << 30)), (b"ORP1", 1783, 0))
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(exchange(frame(7, 0)), (b"ORP1", 1745, 0))
        self.assertEqual(exchange(frame(0, 0, interface="11111111-2222-3333-4444-555555555555")),
                         (b"ORP1", 1717, 0))
        body = struct.pack("<I", 2) + b"x\0" + record  # a name whose count leaves the zero out of the text
        self.assertEqual(exchange(frame(1, len(body), body)), (b"ORP1", 0, 68))
        body = struct.pack("<I", 1) + b"x" + record
        self.assertEqual(exchange(frame(1, len(body), body)), (b"ORP1", 1783, 0))
        body = struct.pack("<I", 3) + b"a\0b" + record
        self.assertEqual(exchange(frame(2, len(body), body)), (b"ORP1", 1783, 0))

    def test_the_proxys_client_finds_eicar_and_fails_open_once_stopped(self):
        self.root.add_database("eicar-test.hdb")
        self.start()

        def probe():
            p = subprocess.run([PROBE, "av", "--sockets", self.sockets, "--temp", self.root.root, "--timeout-ms",
                                "5000", self.eicar, self.clean], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=harness.scaled(60))
            return [json.loads(line) for line in p.stdout.splitlines()]

        answers = probe()
        self.assertFalse(answers[0]["safe"], answers)
        self.assertTrue(answers[0]["reason"].startswith("Test.EICAR.HDB"), answers)
        self.assertEqual((answers[1]["safe"], answers[1]["reason"]), (True, ""))
        code, _, err = harness.stop(self.proc, signal.SIGTERM)
        self.assertEqual((code, err), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(self.sockets, INTERFACE + ".sock")))
        answers = probe()
        self.assertEqual([(a["safe"], a["reason"]) for a in answers], [(True, "rpc scan error: 1722")] * 2)
        self.assertIn("rpc server is destroyed", self.root.log())

    def test_a_stale_socket_is_replaced(self):
        self.root.add_database("eicar-test.hdb")
        os.makedirs(self.sockets)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.sockets, INTERFACE + ".sock"))
        stale.close()
        self.start()
        self.assertEqual(self.rpc("scan-buf", self.eicar)["status"], 1)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to call as another user")
    def test_a_caller_of_another_user_outside_the_group_is_refused(self):
        self.root.add_database("eicar-test.hdb")
        self.start()
        # Opened to everyone along the path, so that only the service's own check decides.
        d = self.sockets
        while True:
            os.chmod(d, 0o755)
            if d == self.root.root:
                break
            d = os.path.dirname(d)
        os.chmod(os.path.join(self.sockets, INTERFACE + ".sock"), 0o666)

        def as_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        got = self.rpc("scan-buf", self.clean, preexec_fn=as_nobody)
        self.assertEqual(got, {"rpc-status": 1726})
        self.assertTrue(self.root.wait_for_log("rpc server: refused a caller of user 65534"), self.root.log())
        self.assertEqual(self.rpc("scan-buf", self.eicar)["status"], 1)


    @unittest.skipUnless(os.geteuid() == 0, "needs root to call as another user")
    def test_scan_file_reads_with_the_callers_rights(self):
        self.scan_files_as_nobody(service_user=None)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the service and its caller as other users")
    def test_scan_file_of_a_service_user_checks_the_callers_rights(self):
        # The shipped way: the service runs as a user of its own, which may not take its callers' identity.
        self.scan_files_as_nobody(service_user=1)

    def scan_files_as_nobody(self, service_user):
        """nobody asks for files it may not read: by their mode, by an ACL, behind a folder it may not
        search, and through another process's working folder in /proc; each is answered as a missing
        file. The service runs as root, or as `service_user` (its group the same number)."""
        self.root.add_database("eicar-test.hdb")
        owner = 0 if service_user is None else service_user
        if service_user is not None:
            for folder, dirs, names in os.walk(self.root.root):
                for n in [folder] + [os.path.join(folder, x) for x in dirs + names]:
                    os.chown(n, owner, owner)
        # The socket folder's group admits nobody's group; everyone may pass along the path.
        os.makedirs(self.sockets)
        os.chown(self.sockets, owner, 65534)
        os.chmod(self.sockets, 0o2750)
        d = os.path.dirname(self.sockets)
        while True:
            os.chmod(d, 0o755)
            if d == self.root.root:
                break
            d = os.path.dirname(d)
        with open(self.eicar, "rb") as f:
            eicar = f.read()
        files = {}
        for folder, name, folder_mode, file_mode in (("open", "shared", 0o755, 0o644), ("open", "private", 0o755, 0o600),
                                                     ("closed", "shared", 0o700, 0o644),
                                                     ("open", "acl_denied", 0o755, 0o644)):
            path = os.path.join(self.root.root, folder)
            os.makedirs(path, exist_ok=True)
            os.chmod(path, folder_mode)
            files[(folder, name)] = os.path.join(path, name)
            with open(files[(folder, name)], "wb") as f:
                f.write(eicar)
            os.chmod(files[(folder, name)], file_mode)
        expected = [(("open", "shared"), 1), (("open", "private"), 2), (("closed", "shared"), 2)]
        setfacl = shutil.which("setfacl")
        acl = setfacl and subprocess.run([setfacl, "-m", "u:nobody:---", files[("open", "acl_denied")]],
                                         capture_output=True).returncode == 0
        if acl:
            expected.append((("open", "acl_denied"), 2))
        # A process of root's whose working folder lies in the closed folder.
        holder = subprocess.Popen(["sleep", "60"], cwd=os.path.join(self.root.root, "closed"))
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        files[("proc", "cwd")] = "/proc/%d/cwd/shared" % holder.pid
        expected.append((("proc", "cwd"), 2))
        if service_user is None:
            self.start()
        else:
            def as_service():
                os.setgroups([])
                os.setgid(service_user)
                os.setuid(service_user)
            self.proc = subprocess.Popen([harness.program("kestreld"), "--console"], env=self.root.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, preexec_fn=as_service)
            self.addCleanup(self.stop)
            self.wait_ready()

        def as_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        for key, status in expected:
            with self.subTest(key):
                got = self.rpc("scan-file", files[key], preexec_fn=as_nobody)
                self.assertEqual((got["rpc-status"], got["status"]), (0, status), got)
                if status == 2:
                    # The same answer as for a file that is not there: nothing tells them apart.
                    self.assertEqual(got["reason"], self.rpc("scan-file", files[key] + ".none",
                                                             preexec_fn=as_nobody)["reason"])
                # Root may read the files (a service of its own user only what that user may reach).
                if key[0] != "proc" and (service_user is None or key == ("open", "shared")):
                    self.assertEqual(self.rpc("scan-file", files[key])["status"], 1)
        if not acl:
            self.skipTest("checked all but the ACL: setfacl is missing or %s takes no ACLs" % self.root.root)

    def test_an_idle_flood_holds_no_call_back(self):
        if not idle_flood.room_for(1300):
            self.skipTest("the hard limit of open descriptors leaves no room for 1 300 connections")
        self.root.add_database("eicar-test.hdb")
        with idle_flood.common_descriptor_limit():
            self.start()
        flood = idle_flood.IdleFlood(os.path.join(self.sockets, INTERFACE + ".sock"), 1300)
        self.addCleanup(flood.close)
        self.assertEqual(len(flood.sockets), 1300)
        got = self.rpc("scan-buf", self.eicar)
        self.assertEqual((got["rpc-status"], got["status"]), (0, 1), got)
        # The connections idle longest were closed to make room.
        first = flood.sockets[0]
        first.settimeout(10)
        self.assertEqual(first.recv(1), b"")
        flood.close()

    def test_dripping_frames_beyond_the_cap_hold_no_call_back(self):
        if not idle_flood.room_for(300):
            self.skipTest("the hard limit of open descriptors leaves no room for 300 connections")
        self.root.add_database("eicar-test.hdb")
        self.start()
        path = os.path.join(self.sockets, INTERFACE + ".sock")
        # Callers that began a scan_buf frame and sent one byte of its body: between two bytes of a drip.
        head = b"ORP1" + uuid.UUID(INTERFACE).bytes + struct.pack("<HHII", 1, 0, 0, 100000) + b"x"
        began = time.monotonic()
        flood = idle_flood.IdleFlood(path, 300, send=head)
        self.addCleanup(flood.close)
        self.assertEqual(len(flood.sockets), 300)
        started = time.monotonic()
        got = self.rpc("scan-buf", self.eicar)
        self.assertEqual((got["rpc-status"], got["status"]), (0, 1), got)
        self.assertLess(time.monotonic() - started, 5)
        # The frames begun first were closed to make room; the others when their time ran out, long
        # before the proxy's own antivirus time-out.
        flood.sockets[0].settimeout(10)
        self.assertEqual(flood.sockets[0].recv(1), b"")
        last = flood.sockets[-1]
        last.settimeout(max(1.0, 25 - (time.monotonic() - began)))
        self.assertEqual(last.recv(1), b"")
        flood.close()

    def test_out_of_descriptors_callers_are_refused_at_once_and_it_is_logged_once(self):
        limit = 64
        self.root.add_database("eicar-test.hdb")
        self.start(nofile=limit)
        path = os.path.join(self.sockets, INTERFACE + ".sock")
        held = idle_flood.exhaust(path, limit)
        self.addCleanup(lambda: [s.close() for s in held])
        frame = b"ORP1" + uuid.UUID(INTERFACE).bytes + struct.pack("<HHII", 1, 0, 0, 1) + b"x"
        for _ in range(5):
            self.assertTrue(idle_flood.refused_at_once(path, frame))
            time.sleep(0.3)
        for s in held:
            s.close()
        deadline = time.monotonic() + harness.scaled(10)
        while self.rpc("scan-buf", self.eicar).get("status") != 1:
            self.assertLess(time.monotonic(), deadline, self.root.log())
            time.sleep(0.1)
        began = "rpc server: cannot accept a caller on %s: Too many open files; refusing callers until it can" % path
        self.assertTrue(self.root.wait_for_log("rpc server: accepting callers again on %s, " % path), self.root.log())
        self.assertEqual(self.root.log().count(began), 1, self.root.log())


class Loading(Served):

    def test_calls_during_the_first_load_and_across_a_reload(self):
        large_database(os.path.join(self.root.dbdir, "generated.hdb"), count=600000)
        with open(os.path.join(self.root.dbdir, "eicar.hdb"), "w") as f:
            f.write("44d88612fea8a8f36de82e1278abb02f:68:Old.Eicar\n")
        env = self.root.env
        self.proc = subprocess.Popen([harness.program("kestreld")], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        # The socket is there before the first scanner is.
        deadline = time.monotonic() + harness.scaled(10)
        while not os.path.exists(os.path.join(self.sockets, INTERFACE + ".sock")):
            self.assertLess(time.monotonic(), deadline, self.root.log())
            time.sleep(0.01)
        got = self.rpc("scan-buf", self.eicar)
        self.assertEqual((got["rpc-status"], got["status"], got["reason"]), (0, 2, "scanner not ready"))
        got = self.rpc("scan-file", self.eicar)
        self.assertEqual((got["status"], got["reason"]), (2, "scanner not ready"))
        self.assertEqual(self.rpc("scan-mem", "x")["status"], 0)
        self.wait_ready()
        self.assertTrue(self.rpc("scan-buf", self.eicar)["reason"].startswith("Old.Eicar"))

        # A reload loads the large set again; calls meanwhile are answered by the old scanner.
        with open(os.path.join(self.root.dbdir, "eicar.hdb"), "w") as f:
            f.write("44d88612fea8a8f36de82e1278abb02f:68:New.Eicar\n")
        self.proc.send_signal(signal.SIGHUP)
        seen = []
        deadline = time.monotonic() + harness.scaled(120)  # a deadline only: a loaded machine reloads slowly
        while time.monotonic() < deadline:
            reason = self.rpc("scan-buf", self.eicar)["reason"]
            if not seen or seen[-1] != reason.split(".UNOFFICIAL")[0]:
                seen.append(reason.split(".UNOFFICIAL")[0])
            if reason.startswith("New.Eicar"):
                break
        self.assertEqual(seen, ["Old.Eicar", "New.Eicar"])


if __name__ == "__main__":
    unittest.main()

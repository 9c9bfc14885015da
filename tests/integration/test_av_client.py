"""The antivirus client against a stand-in of the scanning service's local RPC endpoint, through the probe."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from tools import av_fake

PROBE = os.path.join(harness.BUILD_DIR, "tests", "clients_probe")


def call_slots():
    """The client's calls at once, and one caller's share: half the services pool's threads, read from
    the source, within the service's own cap on calls served at once."""
    def constant(path, pattern):
        with open(os.path.join(harness.SOURCE_DIR, *path.split("/"))) as f:
            return int(re.search(pattern, f.read()).group(1))
    threads = constant("src/include.core/records/services.hpp", r"service_threads = (\d+);")
    served = constant("src/platform/rpc/server.hpp", r"max_calls = (\d+);")
    slots = min(threads // 2, served)
    return slots, slots // 2


SLOTS, HALF = call_slots()


class AvClient(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrany-av-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sockets = os.path.join(self.dir, "rpc")
        os.mkdir(self.sockets, 0o750)
        self.files = []
        for i in range(6):
            path = os.path.join(self.dir, "body%d" % i)
            with open(path, "wb") as f:
                f.write(b"body %d " % i + bytes(range(256)) * 40)
            self.files.append(path)

    def more_files(self, count):
        paths = []
        for i in range(count):
            path = os.path.join(self.dir, "many%d" % i)
            with open(path, "wb") as f:
                f.write(b"many %d" % i)
            paths.append(path)
        return paths

    def fake(self, **kw):
        f = av_fake.AvFake(self.sockets, **kw)
        self.addCleanup(f.close)
        return f

    def probe(self, files, *options, timeout_ms=5000):
        p = subprocess.run([PROBE, "av", "--sockets", self.sockets, "--temp", self.dir, "--timeout-ms",
                            str(timeout_ms), *options, *files], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=60 * harness.TIME_SCALE)
        return [json.loads(line) for line in p.stdout.splitlines()], p.stderr, p.returncode

    def interactive(self, timeout_ms=5000):
        p = subprocess.Popen([PROBE, "av", "--sockets", self.sockets, "--temp", self.dir, "--timeout-ms",
                              str(timeout_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)

        def done():
            p.stdin.close()
            p.wait(timeout=20)
            p.stdout.close()
            p.stderr.close()
        self.addCleanup(done)

        def scan(path):
            p.stdin.write(path + "\n")
            p.stdin.flush()
            return json.loads(p.stdout.readline())
        return scan

    def test_service_answers(self):
        cases = [
            (0, "ignored text", {"safe": True, "reason": ""}),
            (1, "Eicar-Test-Signature", {"safe": False, "reason": "Eicar-Test-Signature"}),
            (1, "N" * 70, {"safe": False, "reason": "N" * 64}),  # the whole field when no zero ends it
            (2, "error 7", {"safe": True, "reason": "error 7"}),
            (7, "whatever", {"safe": True, "reason": "unknown status 7"}),
        ]
        for status, reason, expected in cases:
            with self.subTest(status=status, reason=reason):
                f = av_fake.AvFake(self.sockets, status=status, reason=reason)
                try:
                    answers, _, rc = self.probe(self.files[:1])
                finally:
                    f.close()
                self.assertEqual(rc, 0)
                self.assertEqual(answers, [expected])
                with open(self.files[0], "rb") as body:
                    self.assertEqual(f.calls, [body.read()])

    def test_an_empty_body_is_sent_too(self):
        f = self.fake()
        empty = os.path.join(self.dir, "empty")
        open(empty, "wb").close()
        answers, _, _ = self.probe([empty])
        self.assertEqual(answers, [{"safe": True, "reason": ""}])
        self.assertEqual(f.calls, [b""])

    def test_a_stopped_service_fails_open_and_the_next_call_after_its_start_succeeds(self):
        scan = self.interactive()
        self.assertEqual(scan(self.files[0]), {"safe": True, "reason": "rpc scan error: 1722"})
        f = self.fake(status=1, reason="Found")
        self.assertEqual(scan(self.files[0]), {"safe": False, "reason": "Found"})
        # Stopped again and restarted: the connection it held is dropped, not used for a failing call.
        f.close()
        self.fake(status=1, reason="Again")
        self.assertEqual(scan(self.files[0]), {"safe": False, "reason": "Again"})

    def test_silence_times_out(self):
        self.fake(behaviour="silence")
        answers, _, _ = self.probe(self.files[:1], timeout_ms=500)
        self.assertEqual(answers, [{"safe": True, "reason": "rpc scan error: 1818"}])

    def test_a_close_mid_reply_is_a_broken_call_and_the_next_call_connects_anew(self):
        f = self.fake(behaviour="close")
        scan = self.interactive()
        self.assertEqual(scan(self.files[0]), {"safe": True, "reason": "rpc scan error: 1726"})
        f.behaviour = "answer"
        self.assertEqual(scan(self.files[1]), {"safe": True, "reason": ""})
        self.assertEqual(f.connections, 2)

    def test_failures_are_warned_once_per_ten_seconds(self):
        _, err, _ = self.probe(self.files[:3])
        self.assertEqual(err.count("[warning]"), 1, err)
        self.assertIn("rpc scan error: 1722", err)

    def test_calls_run_at_once_each_on_its_own_connection_shared_between_clients(self):
        files = self.more_files(2 * HALF)
        f = self.fake(hold_until=SLOTS)
        answers, _, _ = self.probe(files, "--parallel", "--clients", "2")
        self.assertEqual(answers, [{"safe": True, "reason": ""}] * len(files))
        self.assertEqual(f.peak, SLOTS)
        self.assertEqual(f.connections, SLOTS)
        self.assertEqual(len(f.calls), len(files))

    def test_one_client_holds_half_the_calls_and_waits_with_as_many_more_at_most(self):
        files = self.more_files(2 * HALF + 3)
        # The first calls are held a while, for more than half to be in at once if they could.
        f = self.fake(hold_until=HALF + 1, hold_timeout=harness.scaled(2))
        # The calls' own limit must outlast the hold, in slower builds too.
        answers, _, _ = self.probe(files, "--parallel", "--clients", "1", timeout_ms=int(harness.scaled(5) * 1000))
        refused = {"safe": True, "reason": "too many scans of one client at once"}
        self.assertEqual(answers.count(refused), 3, answers)
        self.assertEqual(answers.count({"safe": True, "reason": ""}), 2 * HALF, answers)
        self.assertEqual(f.peak, HALF)

    def test_a_temporary_folder_that_is_no_folder_fails_the_construction(self):
        for temp in [os.path.join(self.dir, "missing"), self.files[0]]:
            with self.subTest(temp=temp):
                p = subprocess.run([PROBE, "av", "--sockets", self.sockets, "--temp", temp], capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual(p.returncode, 2)
                self.assertIn("error: av::client - path to temp folder is not valid " + temp, p.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to serve as another user")
    def test_a_service_of_another_user_is_refused_unless_it_owns_the_folder(self):
        os.chmod(self.dir, 0o755)
        os.chmod(self.sockets, 0o777)
        server = subprocess.Popen([sys.executable, av_fake.__file__, "--folder", self.sockets, "--uid", "65534",
                                   "--status", "1", "--reason", "Found"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.kill(), server.wait(), server.stdout.close()))
        self.assertEqual(server.stdout.readline().strip(), "ready")
        answers, _, _ = self.probe(self.files[:1])
        self.assertEqual(answers, [{"safe": True, "reason": "rpc scan error: 5"}])
        os.chown(self.sockets, 65534, 65534)
        answers, _, _ = self.probe(self.files[:1])
        self.assertEqual(answers, [{"safe": False, "reason": "Found"}])


if __name__ == "__main__":
    unittest.main()


class ThroughTheProxy(harness.InstallationTest):
    """The client as the proxy's engines build makes it from avd.json and a policy that scans."""

    def test_mode_one_with_a_policy_using_it_builds_the_client_and_makes_no_call(self):
        avd = json.loads(self.inst.read("etc/av/avd.json"))
        avd["mode"] = 1
        self.inst.write("etc/av/avd.json", json.dumps(avd))
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["av"]["enable"] = True
        self.inst.write("etc/policies.json", json.dumps(policies))
        sockets = self.inst.path("var", "run", "rpc")
        os.makedirs(sockets, 0o750)
        fake = av_fake.AvFake(sockets)
        self.addCleanup(fake.close)
        self.inst.write("etc/logging.json", '{\n    "log_level": 0\n}\n')  # debug lines too
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log("filtering services created successfully."), self.inst.daemon_log())
            self.assertTrue(self.inst.wait_for_log("rpc client is being constructed..."), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual(fake.connections, 0)
